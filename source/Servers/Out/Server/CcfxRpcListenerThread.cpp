/*
 * Runs the service's listening on a thread of its own. Initialize registers both interfaces on the
 * caller's thread; Start then launches run, which sets the limits, starts the runtime listening,
 * opens the change port and reports the outcome to the waiting Start through listening_ and
 * ready_. After that run sits in the runtime's wait until Stop ends the listening and joins it.
 * Withdraw comes before Stop and Finalize after it, because both work on the same two binding
 * vectors and Finalize releases them.
 */
#include "source/Servers/Out/Server/CcfxRpcListenerThread.h"

#include <sys/resource.h>

#include <cstdio>

#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/CcfxRpcManager.h"
#include "source/Servers/Out/Server/cfxDescriptorBudget.h"
#include "source/Servers/Out/Server/cfxPeer.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "source/Servers/Out/Server/cfxStartFailure.h"
#include "support/Tracer.h"

namespace {

constexpr uint32_t kMinCallThreads = 1;
constexpr uint32_t kMaxCalls = 1234;

// Nothing is formatted unless the category is on. The format must hold exactly one %ld, since
// status is the only argument; text beyond 255 characters is cut.
void TraceStatus(const char* format, long status, uint32_t category) {
  if ((cfTraceGetFlags() & category) == 0) return;
  char text[256];
  std::snprintf(text, sizeof text, format, status);
  cfTraceIfFlagged(text, category);
}

// The totals the process's descriptors hold, set before anything listens.
void FitCapsToDescriptors() {
  rlimit limit{};
  // A limit that cannot be read, or that is infinite, gives no number to share out, so
  // kCfxDescriptorsAtCaps is used in its place.
  const CfxServiceCaps caps =
      cfxCapsForDescriptors(::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                                ? kCfxDescriptorsAtCaps
                                : static_cast<uint64_t>(limit.rlim_cur));
  RpcServerSetMaxConnections(caps.connections);
  if (CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance()) {
    manager->SetMaxContexts(caps.contexts);
    manager->RemoteNotifier().SetMaxPendingHellos(caps.hellos);
  }
  // Lowered totals do not stop the start; they are only traced, so that connections refused later
  // can be explained.
  if (caps.connections < kRpcMaxConnections) {
    char text[192];
    std::snprintf(text, sizeof text,
                  "CcfxRpcListenerThread: %llu descriptors hold %u connections, %u contexts and %u pending hellos "
                  "at once",
                  static_cast<unsigned long long>(limit.rlim_cur), caps.connections, caps.contexts, caps.hellos);
    cfTraceIfFlagged(text, kCfTraceFailure);
  }
}

}  // namespace

CcfxRpcListenerThread::CcfxRpcListenerThread(bool offline) : offline_(offline) {}

CcfxRpcListenerThread::~CcfxRpcListenerThread() { stop(); }

HRESULT CcfxRpcListenerThread::Initialize(const zk::qal::String& endpoint) {
  // Kept for run, which needs it to name the endpoints when listening fails.
  endpoint_ = endpoint;
  cfTraceIfFlagged("CcfxRpcListenerThread: initializing RPC", kCfTraceProgress);
  if (CcfxRpcManager::InitializeBootstrapServer(cfxRpcBootstrapInterface(), offline_, &bootstrapBindings_) != 0)
    return E_FAIL;
  if (CcfxRpcManager::InitializeServer(cfxRpcServerInterface(), endpoint, offline_, &mainBindings_) != 0) {
    // A failed main registration has already undone itself, so only the bootstrap one is left to
    // take back.
    CcfxRpcManager::FinalizeServer(cfxRpcBootstrapInterface(), &bootstrapBindings_);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CcfxRpcListenerThread::Start() {
  try {
    start("CfxRpcListener", kCfxServiceThreadStack);
  } catch (...) {
    // Without a thread nobody would set ready_, so this must return before the wait.
    return E_FAIL;
  }
  cfTraceIfFlagged("CcfxRpcListenerThread::Start: waiting for listener thread ready", kCfTraceProgress);
  // listening_ starts as true and run clears it before setting ready_ when the start fails, so it
  // may be read only after this wait.
  ready_.wait();
  return listening_ ? S_OK : E_FAIL;
}

int32_t CcfxRpcListenerThread::run() {
  // Connections are capped per local user and per remote address, not only in total.
  RpcServerSetPeerKey(cfxConnectionPeerKey);
  FitCapsToDescriptors();
  cfTraceIfFlagged("CcfxRpcListenerThread: calling RpcServerListen", kCfTraceProgress);
  // The last argument, 1, makes the call return at once instead of blocking. That leaves this
  // thread free to open the change port and release Start before it waits below.
  RPC_STATUS status = RpcServerListen(kMinCallThreads, kMaxCalls, 1);
  TraceStatus("CcfxRpcListenerThread: RpcServerListen returned status=%ld", status, kCfTraceProgress);
  if (status != RPC_S_OK && status != RPC_S_ALREADY_LISTENING) {
    TraceStatus("CcfxRpcListenerThread: RpcServerListen failed with error=%ld, cannot start server", status,
                kCfTraceUnexpected);
    cfxReportStartFailure(CcfxRpcManager::ListenFailureText(endpoint_, offline_, status));
    listening_ = false;
    ready_.set();
    return static_cast<int32_t>(status);
  }
  // Remote clients would never hear of a change without their port: listening
  // without it is a failed start.
  CcfxRpcContextManager* manager = CcfxRpcContextManager::Instance();
  if (manager != nullptr && manager->StartRemoteNotification(offline_) != 0) {
    cfTraceIfFlagged("CcfxRpcListenerThread: the remote clients' change port cannot be opened, cannot start server",
                     kCfTraceUnexpected);
    // The runtime is already listening here, so it is stopped and waited for before Start is
    // released with a failure.
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    listening_ = false;
    ready_.set();
    return -1;
  }
  cfTraceIfFlagged("CcfxRpcListenerThread: ClientNotifierManager initialized", kCfTraceProgress);
  ready_.set();

  cfTraceIfFlagged("CcfxRpcListenerThread: calling RpcMgmtWaitServerListen", kCfTraceProgress);
  // Blocks for as long as the service listens; the stop request in Stop is what ends it.
  status = RpcMgmtWaitServerListen();
  TraceStatus("CcfxRpcListenerThread: RpcMgmtWaitServerListen returned status=%ld", status, kCfTraceProgress);
  // The change port closes with the manager (ServiceCleanup): its clients'
  // contexts live until then.
  cfTraceIfFlagged("CcfxRpcListenerThread: ClientNotifierManager finalized", kCfTraceProgress);
  if (status != RPC_S_OK) {
    TraceStatus("CcfxRpcListenerThread: RpcMgmtWaitServerListen failed with error=%ld, server is not listening",
                status, kCfTraceUnexpected);
    listening_ = false;
  }
  return static_cast<int32_t>(status);
}

HRESULT CcfxRpcListenerThread::Stop() {
  cfTraceIfFlagged("CcfxRpcListenerThread::Stop: stopping RPC listener", kCfTraceProgress);
  const RPC_STATUS status = RpcMgmtStopServerListening(nullptr);
  TraceStatus("CcfxRpcListenerThread::Stop: RpcMgmtStopServerListening returned status=%ld", status,
              kCfTraceProgress);
  // After a refused stop nothing may ever end the thread's wait, so joining it could block for
  // good.
  if (status != RPC_S_OK) return S_OK;
  cfTraceIfFlagged("CcfxRpcListenerThread::Stop: waiting for RPC listener thread to stop", kCfTraceProgress);
  join();
  return S_OK;
}

void CcfxRpcListenerThread::Withdraw() {
  CcfxRpcManager::Withdraw(cfxRpcServerInterface(), mainBindings_);
  CcfxRpcManager::Withdraw(cfxRpcBootstrapInterface(), bootstrapBindings_);
}

HRESULT CcfxRpcListenerThread::Finalize() {
  // Both interfaces are taken down before either status is looked at, so a failure of the main one
  // does not leave the bootstrap one registered.
  const RPC_STATUS main = CcfxRpcManager::FinalizeServer(cfxRpcServerInterface(), &mainBindings_);
  const RPC_STATUS bootstrap = CcfxRpcManager::FinalizeServer(cfxRpcBootstrapInterface(), &bootstrapBindings_);
  return main != 0 || bootstrap != 0 ? E_FAIL : S_OK;
}
