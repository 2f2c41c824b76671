// The manager's registry: creation with the load race, cookies, lookups,
// enumerators and the process-wide instance.
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "rpc/Rpc.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxChangeListNotifier.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/CcfxRpcSingletonServer.h"
#include "source/Servers/Out/Server/cfxChangedIDs.h"
#include "source/Servers/Out/Server/cfxHolder.h"
#include "source/Servers/Out/Server/cfxLoadRetry.h"
#include "source/Servers/Out/Server/cfxNotifyBatch.h"
#include "source/Servers/Out/Server/cfxPeer.h"
#include "source/Servers/Out/Server/cfxServiceLoad.h"
#include "source/Servers/Out/Server/cfxStartFailure.h"
#include "source/Servers/stub2/cfx3.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Lockdown.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/EntryBridge.h"
#include "zk/qal/osdep/NamedEvent.h"
#include "zk/qal/osdep/Thread.h"

namespace {

// These texts go to the allocation reports and name the operation that ran out of memory. Helpers
// report under their caller's text: StartLoad and KeepConfiguration both use kSigCreate.
constexpr char kSigCreate[] = "HRESULT CcfxRpcContextManager::CreateServerContext(const WCHAR*, u32, u32, u32*, void**)";
constexpr char kSigEnum[] =
    "HRESULT CcfxRpcContextManager::CreateEnumContext(void*, u32, bool, bool, u32, unsigned char*, void**)";
constexpr char kSigRemove[] = "HRESULT CcfxRpcContextManager::QueueRemoveObjectID(cfxID)";
constexpr char kSigRemoveAll[] = "HRESULT CcfxRpcContextManager::QueueRemoveObjectIDs(const std::vector<cfxID>&)";
constexpr char kSigNotify[] =
    "HRESULT CcfxRpcContextManager::NotifyChanges(const zk::qal::String&, u32, const unsigned char*, BOOL)";
constexpr char kSigDispatch[] =
    "HRESULT CcfxRemLocalClientNotifier::NotifyChanges(const zk::qal::ANSIString&, u32, const unsigned char*, bool)";
constexpr char kSigAsync[] = "HRESULT CcfxRpcContextManager::AsyncGetCfg(u32, u32)";

// As a signed number this is negative, so it cannot equal a cookie from FreeCookieAfter, which
// gives 1..INT32_MAX.
constexpr int32_t kNoCookie = static_cast<int32_t>(0xBADCBADCu);
constexpr uint32_t kServerSettingsIndex = 3;
constexpr size_t kOfflinePrefixLength = 18;  // "CFXOFFLINESTORAGE="
// A list of this kind was committed by the configuration itself.
constexpr uint32_t kServiceCommitKind = 8;

// The two events tell of a load that this manager did not start itself. Once asyncStarted_ is set,
// the manager's own flags are used instead.
constexpr wchar_t kInitiatedEvent[] = L"ZK:CFX:AsyncGetCfgInitiatedEvent";
constexpr wchar_t kCompletedEvent[] = L"ZK:CFX:AsyncGetCfgCompletedEvent";

// The constructor copies these into hidden_, and IsHiddenObject answers from that set alone.
constexpr cfxID kHiddenObjectIDs[] = {
    {0xbd22eb07, 0xd448, 0x428b, {0xb6, 0x64, 0x9d, 0x4c, 0x0d, 0x01, 0x6d, 0x22}},
    {0xccc0b6de, 0xb050, 0x4ca6, {0x98, 0x07, 0x4f, 0xcc, 0x42, 0x60, 0xe9, 0x5a}},
    {0x06e5da8e, 0xd03e, 0x47a0, {0xb8, 0xa8, 0x7b, 0x5a, 0xbe, 0xb9, 0x37, 0x45}},
    {0x6082ab12, 0xeaa1, 0x49a2, {0x8a, 0xe5, 0x85, 0x41, 0x75, 0x60, 0x1e, 0xba}},
    {0x5b32e3ad, 0xed54, 0x443e, {0x94, 0xa1, 0xc1, 0x5e, 0x15, 0x34, 0xbf, 0x0d}},
    {0x16b09454, 0x2a65, 0x4063, {0x8e, 0x25, 0xf9, 0x56, 0xa8, 0xc5, 0xc0, 0x69}},
    {0xdae3131e, 0x5f17, 0x44b6, {0xa3, 0x4d, 0xd9, 0x1e, 0xb3, 0x45, 0x81, 0x7c}},
};

// The lock guards the pointer, not the object behind it. Instance() hands out a plain pointer, so
// its users must be done with it before Uninitialize deletes the manager.
std::mutex g_instanceLock;
CcfxRpcContextManager* g_instance = nullptr;

// A failed read is traced and does not stop the construction: the manager then runs with whatever
// the call left in the zeroed identity.
GUID ReadServerIdentity() {
  GUID identity{};
  if (FAILED(cfxGetServerIdentity(&identity)))
    cfTraceIfFlagged("CcfxRpcContextManager - the server identity cannot be read from the jar", kCfTraceFailure);
  return identity;
}

// A client name becomes part of file and event names: one path component of
// 1..kCfxMaxClientName characters.
bool UsableClientName(const wchar_t* name) {
  if (name == nullptr) return false;
  const size_t length = std::wcslen(name);
  // A slash or two dots in a row anywhere refuse the name: "a/b" and "a..b" fail, "a.b" passes.
  return length != 0 && length <= kCfxMaxClientName && std::wcschr(name, L'/') == nullptr &&
         std::wcsstr(name, L"..") == nullptr;
}

// The flag test comes first, so that a category that is off costs no formatting. The format must
// take exactly one int, and text past 127 characters is cut.
void TraceNumber(const char* format, int32_t value, uint32_t category) {
  if ((cfTraceGetFlags() & category) == 0) return;
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<int>(value));
  cfTraceIfFlagged(text, category);
}

// Whether a named event is set; an event that cannot be opened counts as clear.
bool EventSet(const wchar_t* name) {
  try {
    zk::qal::osdep::NamedEvent event(zk::qal::String(name), /*manualReset=*/true, /*initiallySet=*/false);
    return event.isSet();
  } catch (...) {
    return false;
  }
}

}  // namespace

// ---- The load thread

class CcfxRpcContextManager::LoadThread final : public zk::qal::osdep::Thread {
 public:
  LoadThread(CcfxRpcContextManager& manager, uint32_t clientVersion)
      : manager_(manager), clientVersion_(clientVersion) {}
  // The thread is stopped here and not left to the base class: run() uses manager_ and its virtual
  // entry belongs to this class, and both are gone by the time the base destructor runs.
  ~LoadThread() override { stop(); }

 private:
  int32_t run() override {
    manager_.AsyncGetCfg(clientVersion_);
    return 0;
  }
  CcfxRpcContextManager& manager_;
  const uint32_t clientVersion_;
};

// ---- The forwarder of the configuration's own lists

class CcfxRpcContextManager::Forwarder final : public IcfxChangeListNotifier {
 public:
  explicit Forwarder(CcfxRpcContextManager& manager) : manager_(manager) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) != 0 &&
        std::memcmp(&iid, &IID_IcfxChangeListNotifier, sizeof(IID)) != 0)
      return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  // The counts are fixed because references do not own this object. The manager deletes it in its
  // destructor, after taking the notifier that points to it off the configuration.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(IcfxChangeList* list) override { return manager_.ForwardCommitted(list); }

 private:
  CcfxRpcContextManager& manager_;
};

// ---- The instance

void CcfxRpcContextManager::Initialize() {
  // The lock is held through the construction, so two callers cannot build two managers. The
  // constructor must therefore not call Instance() or Initialize(), as the mutex is not recursive.
  // After a failure the pointer stays null, and a later call tries again.
  const std::lock_guard<std::mutex> hold(g_instanceLock);
  if (g_instance != nullptr) return;
  try {
    if (CFX_TEST_POINT_NT()) {
      cfxReportAllocationFailure("static void CcfxRpcContextManager::Initialize()");
      return;
    }
    g_instance = new CcfxRpcContextManager();
  } catch (const std::bad_alloc&) {
    cfxReportAllocationFailure("static void CcfxRpcContextManager::Initialize()");
  }
}

CcfxRpcContextManager* CcfxRpcContextManager::Instance() {
  const std::lock_guard<std::mutex> hold(g_instanceLock);
  return g_instance;
}

void CcfxRpcContextManager::Uninitialize() {
  CcfxRpcContextManager* ending = nullptr;
  {
    // The pointer is cleared under the lock but the manager is deleted outside it. The destructor
    // joins threads and may take long; a call of Instance() meanwhile gets null at once instead of
    // waiting.
    const std::lock_guard<std::mutex> hold(g_instanceLock);
    ending = g_instance;
    g_instance = nullptr;
  }
  delete ending;
}

// cfx3Initialize is matched by cfx3Finalize at the end of the destructor. The cut-off handler
// captures this manager and ends only remote contexts, hence the false.
CcfxRpcContextManager::CcfxRpcContextManager() : serverIdentity_(ReadServerIdentity()) {
  for (const cfxID& id : kHiddenObjectIDs) hidden_.insert(id);
  cfx3Initialize();
  // A stream that stopped taking bytes loses its context at once, not at the next change.
  remote_.SetCutOffHandler([this](const CfxReaderId& reader) { EndCutOff({reader}, false); });
}

// The order matters: first the threads that use the manager (notifier queue, load thread,
// injectors), then enumerators, contexts and the configuration, and the runtime last. Ending an
// earlier stage may still need a later one.
CcfxRpcContextManager::~CcfxRpcContextManager() {
  Shutdown(true);
  // The load thread first: its context may still be getting the configuration.
  // A pause between its tries ends at once.
  std::unique_ptr<LoadThread> loader;
  {
    // The thread is taken out under the lock and joined outside it. AsyncGetCfg takes
    // creationLock_ for its pauses and for its last step, so a join under the lock would never
    // end. loadEnding_ is set under the same lock, so that the waiting thread cannot miss it.
    const std::lock_guard<std::mutex> hold(creationLock_);
    loader = std::move(loadThread_);
    loadEnding_ = true;
  }
  loadWake_.notify_all();
  loader.reset();
  std::vector<std::unique_ptr<CcfxInProcessInjector>> injectors;
  {
    const std::lock_guard<std::mutex> hold(creationLock_);
    injectors.swap(injectors_);
  }
  injectors.clear();  // joins
  std::map<int32_t, Registered> contexts;
  std::map<void*, Enumerator> enumerators;
  IcfxConfiguration* configuration = nullptr;
  {
    // Everything is moved out under the lock and destroyed after it, because ending a context
    // releases configuration objects and that should not happen while activationLock_ is held.
    const std::lock_guard<std::mutex> hold(activationLock_);
    contexts.swap(contexts_);
    enumerators.swap(enumerators_);
    configuration = configuration_;
    configuration_ = nullptr;
  }
  enumerators.clear();
  contexts.clear();
  if (configuration != nullptr) {
    // The notifier leaves the source before forwarder_ is deleted below, or the configuration
    // could call a deleted object. The Release here gives back the reference that
    // KeepConfiguration took.
    if (forwarderHandle_ != nullptr) {
      IcfxChangeListSource* source = nullptr;
      if (SUCCEEDED(configuration->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&source))) &&
          source != nullptr) {
        source->RemoveNotifier(forwarderHandle_);
        source->Release();
      }
      forwarderHandle_->Release();
    }
    configuration->Release();
  }
  delete forwarder_;
  // The runtime taken at construction goes back, or it would outlive an unloaded
  // service library. The in-process library it loaded stays mapped all the same
  // (the runtime pins it), with its singleton configuration and that one's
  // threads, for a later manager's runtime to find.
  cfx3Finalize();
}

// ---- Creation

bool CcfxRpcContextManager::Loading(bool initiated, bool completed) const {
  // A load started here is judged by the manager's own flags and the events are ignored. Otherwise
  // the events decide: initiated set and completed clear means loading; both set, or initiated
  // clear, means not loading.
  if (asyncStarted_) return !asyncDone_;
  return initiated && !completed;
}

// creationLock_ is held from the first check to the return, except during the polling pauses. That
// is what keeps the count and name checks true until the context is inserted. The cookie stays at
// kNoCookie until then, so an early return never leaves a usable one.
HRESULT CcfxRpcContextManager::CreateServerContext(const wchar_t* clientName, uint32_t mode, uint32_t clientVersion,
                                                   const CcfxRpcCaller& caller, uint32_t* serverVersion,
                                                   int32_t* cookie) {
  if (cookie == nullptr || serverVersion == nullptr) return E_POINTER;
  *cookie = kNoCookie;
  if (!UsableClientName(clientName)) return CFX_E_INVALIDOBJECT;
  try {
    std::unique_lock<std::mutex> creating(creationLock_);
    bool loading = Loading(EventSet(kInitiatedEvent), EventSet(kCompletedEvent));
    // Clients up to kCfxHeldClientVersion are held here and polled for at most kCfxLoadPolls
    // pauses. Newer ones skip this and get CFX_E_RETRY below at once.
    if (loading && clientVersion <= kCfxHeldClientVersion) {
      cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - Version 3 client attempting connection to "
                       "initializing storage--sleeping and polling",
                       kCfTraceProgress);
      for (uint32_t poll = 0; poll < kCfxLoadPolls && loading; ++poll) {
        // The lock is let go for the pause because the load thread needs it to set asyncDone_;
        // sleeping with it held would make each poll see the same state.
        creating.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(kCfxLoadPollMilliseconds));
        creating.lock();
        // asyncStarted_ is read again at each poll, since another caller may have started the load
        // during the pause.
        loading = !(asyncStarted_ ? asyncDone_ : EventSet(kCompletedEvent));
      }
      if (!loading)
        cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - Version 3 client successfully waited for "
                         "storage to finish loading, now connecting",
                         kCfTraceProgress);
    }
    // This also catches a load that ended without a configuration. asyncStarted_ stays true then,
    // so no second thread is started and the client is told to retry.
    if (loading || !HoldsConfiguration()) {
      // Only the load thread opens the storage: a client is never handed an
      // open's answer (one that failed for good is ending the service).
      if (!asyncStarted_) {
        cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - Creating thread to obtain singleton "
                         "configuration asynchronously",
                         kCfTraceProgress);
        const HRESULT started = StartLoad(clientVersion);
        if (FAILED(started)) return started;
      }
      cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - Client tried to get cfg while asynchronous "
                       "thread is still getting the singleton configuration--returning retry code to him",
                       kCfTraceProgress);
      return CFX_E_RETRY;
    }
    // The limit is read once, so that the checks below all work with the same number even if it
    // changes meanwhile.
    const uint32_t total = maxContexts_.load();
    if (GetServerContextCount() >= total) {
      cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - too many contexts", kCfTraceFailure);
      return CFX_E_SERVERBUSY;
    }
    // A name in use is another client's: its delivery record and events must not
    // be taken over (creations are serialised by creationLock_).
    if (NameInUse(clientName)) {
      cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - the client name is in use", kCfTraceFailure);
      return CFX_E_INVALIDOBJECT;
    }
    // Creations are serialised by creationLock_: the count cannot grow before the insertion.
    const uint64_t peer = cfxPeerKey(caller);
    uint32_t ofPeer = 0;
    {
      const std::lock_guard<std::mutex> hold(activationLock_);
      for (const auto& [number, registered] : contexts_) ofPeer += registered.peer == peer ? 1 : 0;
    }
    // The reserve shrinks with the limit. If the constants were 100 reserved of 1000 and the total
    // were 500, 50 places would be kept back. The product is made in 64 bits so that it cannot
    // wrap.
    const auto reserved = static_cast<uint32_t>(uint64_t{kCfxReservedContexts} * total / kCfxMaxContexts);
    // A peer that already has kCfxReservedContextsPerPeer contexts may not use the reserved
    // places; a peer with fewer may fill the server up to the full total. So one busy peer cannot
    // shut out the others.
    const uint32_t places = total - (ofPeer >= kCfxReservedContextsPerPeer ? reserved : 0);
    if (ofPeer >= kCfxMaxContextsPerPeer || GetServerContextCount() >= places) {
      cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - too many contexts of one peer", kCfTraceFailure);
      return CFX_E_SERVERBUSY;
    }
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigCreate);
    // A copy is changed because the caller's record is const. The mode can only take the local
    // standing away; it never makes a remote caller local.
    CcfxRpcCaller who = caller;
    // An address that is not this machine's is remote whatever the mode says.
    if ((mode & kCfxModeRemote) != 0) who.local = false;
    auto context = std::make_shared<CcfxRpcContext>(*this, serverIdentity_, std::move(who));
    const CcfxTimedPhase timing("cfxsvr::CcfxRpcContextManager::CreateServerContext", "CreateServerContext");
    // The context is in no map yet. When this fails, dropping the shared pointer is all the
    // cleanup needed, and no cookie has been used up.
    const HRESULT result = context->Initialize(clientName, offlineName_.c_str(), serverVersion);
    if (FAILED(result)) {
      cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - Failed to initialize RpcContext",
                       kCfTraceFailure);
      return result;
    }
    KeepConfiguration(context->GetConfiguration());
    uint64_t reader = 0;
    // The change channel is made before the context is registered, so that a client without one is
    // refused and never gets a cookie. A local client with no shared memory mapped goes on with
    // reader 0, which DestroyServerContext takes to mean that there is no channel to remove.
    if (context->Caller().local && local_.Mapped()) {
      const CcfxRpcCaller& made = context->Caller();
      const HRESULT added = local_.AddClient(CcfxRemLocalClientNotifier::NarrowName(clientName),
                                             made.userKnown ? std::optional<uint32_t>(made.user) : std::nullopt,
                                             &reader);
      if (added == E_ACCESSDENIED) return CFX_E_INVALIDOBJECT;  // a leaving context's name
      if (FAILED(added)) return added;  // it would never hear of a change
    } else if (!context->Caller().local) {
      const HRESULT added = remote_.Register(CcfxRemLocalClientNotifier::NarrowName(clientName),
                                             context->Caller().peerAddress, &reader);
      if (added == E_ACCESSDENIED) return CFX_E_INVALIDOBJECT;
      if (FAILED(added)) return added;
    }
    // The jar is read and written outside the lock of every call's lookup.
    const int32_t last = LastJarCookie();
    int32_t assigned = 0;
    {
      // The free cookie is chosen and put in the map under one hold of the lock, so that no other
      // insertion can take the number in between.
      const std::lock_guard<std::mutex> hold(activationLock_);
      assigned = FreeCookieAfter(last);
      Registered& registered = contexts_[assigned];
      registered.context = std::move(context);
      registered.peer = peer;
      // DispatchNotifications compares this time with that of each notification, so that changes
      // queued before the context existed are not counted for it.
      registered.made = std::chrono::steady_clock::now();
      registered.reader = reader;
      *cookie = assigned;
    }
    // A jar that cannot be written does not fail the client. The context is registered already,
    // and lastCookie_ remembers the number for as long as this manager lives.
    if (FAILED(cfxSetServerCookie(assigned)))
      TraceNumber("CcfxRpcContextManager - the jar cannot keep the server cookie %d", assigned, kCfTraceFailure);
    CompleteLaunch(clientName);
    // The join happens with creationLock_ held. It cannot hang, because setting asyncDone_ is the
    // load thread's last step under that lock, and this call could only take the lock after the
    // thread let it go.
    if (asyncStarted_ && asyncDone_ && loadThread_ != nullptr) {
      cfTraceIfFlagged("CcfxRpcContextManager::CreateServerContext - Asynchronous thread has served its purpose "
                       "and is now being cleaned up",
                       kCfTraceProgress);
      loadThread_.reset();  // joins: the thread has ended its work
    }
    // The flag is cleared before the start, so that the libraries are tried once and a failure is
    // not repeated for the next client.
    if (injectionPending_) {
      injectionPending_ = false;
      const char* installation = cfxGetStorageDirectory();
      if (installation != nullptr && *installation != '\0') {
        // Test plug-ins only: a failure to start them does not fail the client.
        (void)cfxRunInjectionLibraries(installation, injectors_);
      }
    }
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCreate);
  } catch (...) {
    cfTraceIfFlagged("Caught unexpected exception!", kCfTraceFailure);
    return CFX_E_UNEXPECTED;
  }
}

// Starts the load without waiting for a client. A probe context makes the first request: success
// keeps the configuration at once, CFX_E_RETRY starts the load thread, and any other failure goes
// back to the caller with no thread started.
HRESULT CcfxRpcContextManager::LoadConfiguration() {
  try {
    const std::lock_guard<std::mutex> creating(creationLock_);
    // A load already started, even a failed one, or a configuration already held leaves nothing to
    // do, so a second call is harmless.
    if (asyncStarted_ || HoldsConfiguration()) return S_OK;
    // The first server-mode request only marks the service as the first
    // opener (it answers CFX_E_RETRY and touches no file, but refuses a store
    // another process holds); the load thread's own request then opens the
    // storage.
    auto probe = std::make_shared<CcfxRpcContext>(*this, serverIdentity_, CcfxRpcCaller{});
    uint32_t version = 0;
    const HRESULT result = probe->Initialize(L"CfxServiceActivation", offlineName_.c_str(), &version);
    if (SUCCEEDED(result)) {
      KeepConfiguration(probe->GetConfiguration());
      return S_OK;
    }
    if (result != CFX_E_RETRY) return result;
    // Set before the thread starts, because AsyncGetCfg reads it to tell the failure report
    // whether the load belonged to the service's start.
    loadAtStart_ = true;
    return StartLoad(kCfxHeldClientVersion + 1);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxRpcContextManager::LoadConfiguration()");
  } catch (...) {
    cfTraceIfFlagged("Caught unexpected exception!", kCfTraceFailure);
    return CFX_E_UNEXPECTED;
  }
}

// The caller must hold creationLock_, which guards loadThread_ and the flags. The new thread may
// run at once but cannot set asyncDone_ before the caller lets the lock go.
HRESULT CcfxRpcContextManager::StartLoad(uint32_t clientVersion) {
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigCreate);
  loadThread_ = std::make_unique<LoadThread>(*this, clientVersion);
  // The flags are set before the thread starts, so that a quick thread's asyncDone_ is not
  // overwritten. Nothing here clears asyncStarted_ again: one manager makes one load thread.
  asyncStarted_ = true;
  asyncDone_ = false;
  cfxServiceLoadBegins();
  // A thread that cannot start ends no load: the start hears it here, or it
  // would wait for good.
  const auto unstarted = [this] {
    loadThread_.reset();
    asyncDone_ = true;
    cfTraceIfFlagged("CcfxRpcContextManager - the load thread cannot start", kCfTraceFailure);
    cfxReportStartFailure("the thread that loads the configuration cannot start");
    cfxServiceLoadEnds(false);
  };
  try {
    loadThread_->start("CfxServerGetCfg");
  } catch (const std::bad_alloc&) {
    // Lack of memory is thrown on, so that the caller answers it with its own report; any other
    // failure to start becomes E_FAIL. In both cases the load has been marked as ended first.
    unstarted();
    throw;
  } catch (...) {
    unstarted();
    return E_FAIL;
  }
  return S_OK;
}

// One try at the load, made through a context that is never registered: it takes no cookie and no
// place among the clients. A fresh GUID serves as its name, so that it does not clash with a
// client's.
HRESULT CcfxRpcContextManager::LoadOnce() {
  auto context = std::make_shared<CcfxRpcContext>(*this, serverIdentity_, CcfxRpcCaller{});
  GUID name{};
  HRESULT result = cfxCreateGuid(&name);
  if (FAILED(result)) return result;
  wchar_t* text = cfxGuidToString(name);
  if (text == nullptr) return cfxOutOfMemory(kSigAsync);
  uint32_t version = 0;
  result = context->Initialize(text, offlineName_.c_str(), &version);
  // A first server-mode request only marks the service as the first opener
  // (when no activation made it): the next one opens.
  if (result == CFX_E_RETRY) result = context->Initialize(text, offlineName_.c_str(), &version);
  cfxFree(text);
  if (SUCCEEDED(result)) KeepConfiguration(context->GetConfiguration());
  // The context goes here: the manager keeps the configuration.
  return result;
}

// Runs on the load thread and repeats LoadOnce until it succeeds, the retry rule gives up or the
// manager ends. No caller waits for a result, so the outcome is told through the trace, the
// failure report and cfxServiceLoadEnds.
void CcfxRpcContextManager::AsyncGetCfg(uint32_t) {
  HRESULT result = E_FAIL;
  bool ending = false;
  try {
    const CcfxTimedPhase timing("cfxsvr::CcfxRpcContextManager::CreateServerContextAsync", "AsyncGetCfg");
    // The one plain point of this file: with the hook's hang action it holds the
    // load (clients keep hearing CFX_E_RETRY) for the hang time, then the load goes on.
    CFX_TEST_POINT();
    CfxLoadRetry retry;
    for (;;) {
      result = LoadOnce();
      if (SUCCEEDED(result)) {
        cfTraceIfFlagged("CcfxRpcContextManager::AsyncGetCfg - Asynchronously obtained the singleton configuration",
                         kCfTraceProgress);
        break;
      }
      cfTraceIfFlagged("CcfxRpcContextManager::AsyncGetCfg - Failed AsyncGetCfg, but not returning an error!",
                       kCfTraceFailure);
      // An empty pause means that this failure is final. Otherwise it says how long to wait before
      // the next try.
      const std::optional<std::chrono::milliseconds> pause = retry.After(result);
      TraceLoadFailure(result, pause);
      if (!pause) break;
      std::unique_lock<std::mutex> creating(creationLock_);
      // The wait lets creationLock_ go, so clients keep getting their retry answer during the
      // pause. The destructor sets loadEnding_ and wakes it. A separate flag is needed because
      // result still holds the last failure, which must not be reported as a failed load when the
      // manager is only ending.
      if (loadWake_.wait_for(creating, *pause, [&] { return loadEnding_; })) {
        ending = true;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSigAsync);
  } catch (...) {
    cfTraceIfFlagged("Caught unexpected exception!", kCfTraceFailure);
    result = CFX_E_UNEXPECTED;
  }
  // Outside every lock of the manager: ending the service waits for calls that take them.
  if (SUCCEEDED(result)) {
    cfxServiceLoadEnds(true);
  } else if (!ending) {
    bool atStart = false;
    {
      // Held just for the read: the report and cfxServiceLoadEnds below must run without the lock.
      const std::lock_guard<std::mutex> hold(creationLock_);
      atStart = loadAtStart_;
    }
    cfxReportLoadFailed(OfflineFileName(), result, atStart);
    cfxServiceLoadEnds(false);
  }
  // Set last, after the outcome has been reported. Until then clients hear CFX_E_RETRY even if the
  // configuration is already held, and CreateServerContext does not try to join this thread.
  const std::lock_guard<std::mutex> hold(creationLock_);
  asyncDone_ = true;
}

void CcfxRpcContextManager::TraceLoadFailure(HRESULT failure,
                                             const std::optional<std::chrono::milliseconds>& pause) {
  // Returns before the text is built, which also saves the search for the store's holder when
  // failures are not traced.
  if ((cfTraceGetFlags() & kCfTraceFailure) == 0) return;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failure));
  std::string text = std::string("CcfxRpcContextManager::AsyncGetCfg - the load failed with ") + code;
  // Who holds the store, so that the trace of a failed load names it.
  if (failure == CFX_E_READONLYFILE) {
    const std::string holder = cfxStorageHolder(OfflineFileName());
    text += " (the store is held by " + (holder.empty() ? std::string("a process not seen from here") : holder) + ")";
  }
  // For failure 0x80004005 and a pause of 500 ms the text ends in "failed with 0x80004005; it is
  // tried again in 500 ms".
  text += pause ? "; it is tried again in " + std::to_string(pause->count()) + " ms" : "; it is not tried again";
  cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
}

// The prefix is cut off by its length alone: "CFXOFFLINESTORAGE=/data/a" gives "/data/a". A name
// of 18 characters or fewer has no file part and gives an empty string.
std::string CcfxRpcContextManager::OfflineFileName() const {
  const std::string whole = zk::qal::ANSIString(offlineName_).c_str();
  return whole.size() > kOfflinePrefixLength ? whole.substr(kOfflinePrefixLength) : std::string();
}

bool CcfxRpcContextManager::HoldsConfiguration() {
  const std::lock_guard<std::mutex> hold(activationLock_);
  return configuration_ != nullptr;
}

// The first configuration wins: later contexts come here too and leave at the second test. The
// reference taken is held until the destructor. A configuration that offers no change list source
// is still kept, only without a forwarder.
void CcfxRpcContextManager::KeepConfiguration(IcfxConfiguration* configuration) {
  if (configuration == nullptr) return;
  const std::lock_guard<std::mutex> hold(activationLock_);
  if (configuration_ != nullptr) return;
  configuration->AddRef();
  configuration_ = configuration;
  // The configuration's own lists reach every client through this one forwarder.
  IcfxChangeListSource* source = nullptr;
  if (FAILED(configuration->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&source))) ||
      source == nullptr)
    return;
  forwarder_ = new (std::nothrow) Forwarder(*this);
  auto* handle = forwarder_ == nullptr ? nullptr : new (std::nothrow) CcfxChangeListNotifier(forwarder_);
  if (handle == nullptr) {
    cfxReportAllocationFailure(kSigCreate);
  } else {
    // This reference belongs to forwarderHandle_ and is given back in the destructor. If the
    // source refuses the notifier, it is dropped here and the handle stays null, so there is
    // nothing to remove later.
    handle->AddRef();
    if (SUCCEEDED(source->AddNotifier(handle)))
      forwarderHandle_ = handle;
    else
      handle->Release();
  }
  source->Release();
}

// The jar's settings are looked up by the storage's file name in upper case; without a file name
// the call gets a null name and 0 in place of 1.
int32_t CcfxRpcContextManager::LastJarCookie() {
  int32_t last = 0;
  const wchar_t* name = nullptr;
  std::wstring upper;
  if (!offlineName_.empty() && offlineName_.size() > kOfflinePrefixLength) {
    upper.assign(offlineName_.c_str() + kOfflinePrefixLength);
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    name = upper.c_str();
  }
  const HRESULT read = cfxGetServerSettings(kServerSettingsIndex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, &last, nullptr, nullptr, name != nullptr ? 1 : 0, name, nullptr,
                                            nullptr, nullptr, nullptr);
  if (SUCCEEDED(read)) return last;
  // lastCookie_ is the number FreeCookieAfter gave out last, so the sequence goes on within this
  // process even without the jar.
  const int32_t fallback = lastCookie_.load();
  TraceNumber("CcfxRpcContextManager - the jar cannot be read; the cookie after %d is used", fallback,
              kCfTraceFailure);
  return fallback;
}

// The caller must hold activationLock_, as contexts_ is read here. After 7 comes 8, or 9 if 8 is
// in use; after INT32_MAX, 0 or a negative number comes 1.
int32_t CcfxRpcContextManager::FreeCookieAfter(int32_t last) {
  // Cookies are 1..INT32_MAX: never 0 and never the failure mark.
  auto next = [](int32_t value) { return value <= 0 || value == std::numeric_limits<int32_t>::max() ? 1 : value + 1; };
  int32_t candidate = next(last);
  while (contexts_.count(candidate) != 0) {
    TraceNumber("ERROR: Last server cookie %d is already in the map", candidate, kCfTraceFailure);
    candidate = next(candidate);
  }
  lastCookie_ = candidate;
  return candidate;
}

bool CcfxRpcContextManager::NameInUse(const wchar_t* clientName) {
  // The narrow form is compared only when it is not empty; otherwise two different names that both
  // give an empty one would be taken for the same.
  const std::string narrow = CcfxRemLocalClientNotifier::NarrowName(clientName);
  const std::lock_guard<std::mutex> hold(activationLock_);
  for (const auto& [cookie, entry] : contexts_) {
    const zk::qal::String& name = entry.context->ClientName();
    // Events and channels are named by the narrow form: two names that share it clash too.
    if (std::wcscmp(name.c_str(), clientName) == 0 ||
        (!narrow.empty() && CcfxRemLocalClientNotifier::NarrowName(name) == narrow))
      return true;
  }
  return false;
}

// A server instance that is absent, or a name that gives no client ID, means that no launch is
// waiting. Exceptions end here, because the context is already registered and its client must
// still get its cookie.
void CcfxRpcContextManager::CompleteLaunch(const wchar_t* clientName) {
  CcfxRpcSingletonServer* server = CcfxRpcSingletonServer::Instance();
  if (server == nullptr) return;
  // A launching client names its context after the GUID it was launched with.
  const zk::qal::String id = CcfxRpcSingletonServer::ClientId((std::wstring(L"/ID:") + clientName).c_str());
  if (id.empty()) return;
  try {
    server->CompleteActivation(cfxGuidFromString(id.c_str()));
  } catch (...) {
    cfTraceIfFlagged("CcfxRpcContextManager - a launching client could not be told apart", kCfTraceFailure);
  }
}

// ---- Destruction and lookups

HRESULT CcfxRpcContextManager::DestroyServerContext(int32_t cookie) {
  cfTraceIfFlagged("CcfxRpcContextManager::DestroyServerContext", kCfTraceProgress);
  std::shared_ptr<CcfxRpcContext> ending;
  std::vector<std::shared_ptr<CcfxRpcEnum>> enumerators;
  uint64_t reader = 0;
  {
    // The context and its enumerators leave the maps under one hold of the lock, so no handle
    // outlives its context there. An unknown cookie gives E_INVALIDARG, which is also what the
    // later of two racing calls gets.
    const std::lock_guard<std::mutex> hold(activationLock_);
    const auto found = contexts_.find(cookie);
    if (found == contexts_.end()) return E_INVALIDARG;
    ending = std::move(found->second.context);
    reader = found->second.reader;
    contexts_.erase(found);
    for (auto e = enumerators_.begin(); e != enumerators_.end();) {
      if (e->second.cookie == cookie) {
        enumerators.push_back(std::move(e->second.enumerator));
        e = enumerators_.erase(e);
      } else {
        ++e;
      }
    }
  }
  // Outside the lock: the last reference may end the context, which releases
  // configuration objects; a delivery waiting for it goes on. Its own channel
  // only: once it left the map a new context may have taken the name up.
  const std::string name = CcfxRemLocalClientNotifier::NarrowName(ending->ClientName());
  // A reader of 0 means that no channel was registered. The serial goes along with the name so
  // that a newer channel under the same name is left alone.
  if (reader != 0) {
    if (ending->Caller().local)
      local_.RemoveClient(name, reader);
    else
      remote_.Unregister(name, reader);
  }
  // The enumerators go before the context they came from, in the same order as in the manager's
  // destructor.
  enumerators.clear();
  ending.reset();
  return S_OK;
}

// The caller gets its own shared reference, so the context lives until the call is over even if
// DestroyServerContext takes it out of the map meanwhile.
HRESULT CcfxRpcContextManager::GetServerContext(int32_t cookie, std::shared_ptr<CcfxRpcContext>& out) {
  const std::lock_guard<std::mutex> hold(activationLock_);
  const auto found = contexts_.find(cookie);
  if (found == contexts_.end() || found->second.context == nullptr) return CFX_E_NOSERVER;
  out = found->second.context;
  return S_OK;
}

// The first hold creates the count at 0 and raises it to 1. Each hold needs one ReleaseGroup, or
// the group's record is never forgotten.
void CcfxRpcContextManager::HoldGroup(const std::wstring& group) {
  const std::lock_guard<std::mutex> hold(groupLock_);
  ++groupUsers_[group];
}

void CcfxRpcContextManager::ReleaseGroup(const std::wstring& group, IcfxConfiguration* configuration) {
  const std::lock_guard<std::mutex> hold(groupLock_);
  const auto found = groupUsers_.find(group);
  // With two holders the first release takes the count from 2 to 1 and returns here; the second
  // reaches 0 and goes on to forget the record. A group that is not known is ignored.
  if (found == groupUsers_.end() || --found->second != 0) return;
  groupUsers_.erase(found);
  // Under the lock: a context that takes the group up meanwhile finds the record gone, never half gone.
  IcfxServerSynchronizedConfiguration2* clients = nullptr;
  // Without a configuration or the interface the count is still gone; only the request to forget
  // is left out.
  if (configuration != nullptr &&
      SUCCEEDED(configuration->QueryInterface(IID_IcfxServerSynchronizedConfiguration2,
                                              reinterpret_cast<void**>(&clients))) &&
      clients != nullptr) {
    clients->ForgetClientTransaction(group.c_str());
    clients->Release();
  }
}

uint32_t CcfxRpcContextManager::GetServerContextCount() {
  const std::lock_guard<std::mutex> hold(activationLock_);
  return static_cast<uint32_t>(contexts_.size());
}

uint64_t CcfxRpcContextManager::NotificationsFor(int32_t cookie) {
  const std::lock_guard<std::mutex> hold(activationLock_);
  const auto found = contexts_.find(cookie);
  // An unknown cookie gives 0, just as a context does that has had no notification yet.
  return found == contexts_.end() ? 0 : found->second.notifications;
}

bool CcfxRpcContextManager::IsHiddenObject(const cfxID& id) const { return hidden_.count(id) != 0; }

int CcfxRpcContextManager::SetOfflineStorageName(const zk::qal::String& name) {
  const std::lock_guard<std::mutex> hold(creationLock_);
  offlineName_ = name;
  // The name is taken over on each call, but the shared memory is made only once: when it is
  // mapped already, a new name does not map it again.
  if (local_.Mapped()) return 0;
  if (name.empty()) return local_.CreateSharedMemory(name, false, nullptr);
  // The file keeps the name as given; the storage's own settings file is found
  // by its name in upper case.
  std::wstring upper(name.c_str());
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return local_.CreateSharedMemory(name, true, upper.c_str());
}

// ---- Enumerators

HRESULT CcfxRpcContextManager::RegisterEnumerator(int32_t cookie, std::shared_ptr<CcfxRpcEnum> enumerator,
                                                  void** handle) {
  // The cookie is checked under the same lock as the insertion. Otherwise an enumerator could be
  // added just after DestroyServerContext had removed its context's others, and would stay in the
  // map.
  const std::lock_guard<std::mutex> hold(activationLock_);
  if (contexts_.count(cookie) == 0) return CFX_E_NOSERVER;  // disconnected meanwhile
  uint32_t owned = 0;
  for (const auto& [key, entry] : enumerators_)
    if (entry.cookie == cookie) ++owned;
  if (owned >= kCfxMaxEnumeratorsPerContext) return CFX_E_SERVERBUSY;
  // The next number not in use; a handle comes round again only after the
  // whole range has been handed out.
  void* key = nullptr;
  do {
    // Numbers run from 1 to kCfxEnumHandleRange and then start over. With a range of 1000, 999 is
    // followed by 1000, and 1000 % 1000 + 1 gives 1. The loop skips handles still in use.
    lastEnumNumber_ = lastEnumNumber_ % kCfxEnumHandleRange + 1;
    key = reinterpret_cast<void*>(static_cast<uintptr_t>(kCfxEnumHandleTag | lastEnumNumber_));
  } while (enumerators_.count(key) != 0);
  enumerators_[key] = Enumerator{std::move(enumerator), cookie};
  *handle = key;
  return S_OK;
}

// The query runs without the manager's lock, so the context may be disconnected meanwhile;
// RegisterEnumerator checks the cookie again for that reason. On failure the handle holds a mark
// and no enumerator.
HRESULT CcfxRpcContextManager::CreateEnumContext(int32_t cookie, bool objectQuery, bool idsOnly, uint32_t size,
                                                 const unsigned char* query, void** handle) {
  if (handle == nullptr) return E_POINTER;
  *handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0xBADCBADCu));
  try {
    std::shared_ptr<CcfxRpcContext> context;
    HRESULT result = GetServerContext(cookie, context);
    if (FAILED(result)) return result;
    std::shared_ptr<CcfxRpcEnum> enumerator;
    result = context->Enum(objectQuery ? 1 : 0, idsOnly ? 1 : 0, size, query, enumerator);
    if (FAILED(result)) return result;
    const HRESULT registered = RegisterEnumerator(cookie, std::move(enumerator), handle);
    // The query's own result is returned and not a plain S_OK, so that another success code from
    // Enum reaches the client.
    return FAILED(registered) ? registered : result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigEnum);
  }
}

HRESULT CcfxRpcContextManager::CloneEnumContext(void* handle, void** clone) {
  if (clone == nullptr) return E_POINTER;
  *clone = nullptr;
  try {
    std::shared_ptr<CcfxRpcEnum> original;
    int32_t cookie = 0;
    {
      // The enumerator and its cookie are copied out under the lock, and the cloning is done
      // without it. The clone belongs to the same context and counts towards that context's limit.
      const std::lock_guard<std::mutex> hold(activationLock_);
      const auto found = enumerators_.find(handle);
      if (found == enumerators_.end()) return CFX_E_NOSERVER;
      original = found->second.enumerator;
      cookie = found->second.cookie;
    }
    std::unique_ptr<CcfxRpcEnum> made;
    const HRESULT result = original->Clone(made);
    if (FAILED(result)) return result;
    return RegisterEnumerator(cookie, std::shared_ptr<CcfxRpcEnum>(std::move(made)), clone);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxRpcEnum::Clone(CcfxRpcEnum**)");
  }
}

// The caller shares ownership, so the enumerator stays alive if its handle is destroyed during the
// call. The cookie is optional.
HRESULT CcfxRpcContextManager::GetEnumContext(void* handle, std::shared_ptr<CcfxRpcEnum>& out, int32_t* cookie) {
  const std::lock_guard<std::mutex> hold(activationLock_);
  const auto found = enumerators_.find(handle);
  if (found == enumerators_.end()) return CFX_E_NOSERVER;
  out = found->second.enumerator;
  if (cookie != nullptr) *cookie = found->second.cookie;
  return S_OK;
}

HRESULT CcfxRpcContextManager::DestroyEnumContext(void* handle) {
  // Declared outside the inner scope so that the enumerator, if this was its last reference, is
  // destroyed after the lock is let go.
  std::shared_ptr<CcfxRpcEnum> ending;
  {
    const std::lock_guard<std::mutex> hold(activationLock_);
    const auto found = enumerators_.find(handle);
    if (found == enumerators_.end()) return E_INVALIDARG;
    ending = std::move(found->second.enumerator);
    enumerators_.erase(found);
  }
  return S_OK;
}

// ---- Notifications

HRESULT CcfxRpcContextManager::NotifyChanges(const zk::qal::String& clientName, uint32_t size,
                                             const unsigned char* data, bool skipOriginator, bool nestable) {
  CcfxRpcNotifierQueue* queue = nullptr;
  try {
    // The queue is made at the first notification. Making it, noting the readers and queueing
    // happen under one lock, so notifications enter the queue in the order in which their readers
    // were noted.
    const std::lock_guard<std::mutex> hold(queueLock_);
    if (queue_ == nullptr) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNotify);
      queue_ = std::make_unique<CcfxRpcNotifierQueue>(
          [this](const std::deque<CcfxRpcNotification>& batch) { DispatchNotifications(batch); });
    }
    // Queued under the lock, so that a shutdown cannot delete the queue meanwhile.
    queue = queue_.get();
    // The readers now known: a change is told to those added before it, never to later ones.
    CcfxRpcReaders readers;
    readers.local = local_.Readers();
    readers.remote = remote_.Readers();
    // Readers are known by the narrow form of the client's name, so the originator's name is
    // narrowed before it is compared. It is taken out of both lists, as it may be local or remote.
    if (skipOriginator) {
      const std::string origin = CcfxRemLocalClientNotifier::NarrowName(clientName);
      const auto isOrigin = [&](const CfxReaderId& reader) { return reader.name == origin; };
      std::erase_if(readers.local, isOrigin);
      std::erase_if(readers.remote, isOrigin);
    }
    const HRESULT result =
        queue->QueueNotification(clientName, size, data, skipOriginator, nestable, std::move(readers));
    // Only what the queue accepted is counted; dispatched_ is its counterpart, raised once a batch
    // has been handed to delivery.
    if (SUCCEEDED(result)) ++queued_;
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigNotify);
  } catch (...) {
    cfTraceIfFlagged("CcfxRpcContextManager::NotifyChanges - the notifier queue cannot start", kCfTraceFailure);
    return E_FAIL;
  }
}

HRESULT CcfxRpcContextManager::QueueRemoveObjectID(const cfxID& id) {
  try {
    const std::lock_guard<std::mutex> hold(removedLock_);
    // An ID already waiting is not queued twice: the set finds duplicates, and the vector is what
    // ForgetObjects gets.
    if (removedSet_.count(id) != 0) return S_OK;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigRemove);
    removed_.push_back(id);
    // If the set cannot take the ID, the vector gives it up again. Otherwise the two would differ,
    // and a later call would queue the same ID a second time.
    try {
      removedSet_.insert(id);
    } catch (...) {
      removed_.pop_back();
      throw;
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRemove);
  }
}

HRESULT CcfxRpcContextManager::QueueRemoveObjectIDs(const std::vector<cfxID>& ids) {
  if (ids.empty()) return S_OK;
  try {
    const std::lock_guard<std::mutex> hold(removedLock_);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigRemoveAll);
    // The room is made before the first ID goes into the set. If an insertion throws partway, the
    // IDs taken so far are in both containers, so the two still agree.
    removed_.reserve(removed_.size() + ids.size());
    // Every ID the set takes fits in the room reserved.
    for (const cfxID& id : ids)
      if (removedSet_.insert(id).second) removed_.push_back(id);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRemoveAll);
  }
}

void CcfxRpcContextManager::DispatchNotifications(const std::deque<CcfxRpcNotification>& batch) {
  {
    // Both locks are held here, activationLock_ first. Code that needs both must take them in this
    // order, or two threads could wait for each other.
    const std::lock_guard<std::mutex> activation(activationLock_);
    const std::lock_guard<std::mutex> removed(removedLock_);
    for (auto& [cookie, entry] : contexts_) {
      // The contexts drop the removed objects before the batch that tells of changes is delivered.
      entry.context->ForgetObjects(removed_);
      // Those queued after the context was made, its own left out when asked.
      for (const CcfxRpcNotification& notification : batch)
        if (notification.queued >= entry.made &&
            (!notification.skipOriginator ||
             std::wcscmp(entry.context->ClientName().c_str(), notification.clientName.c_str()) != 0))
          ++entry.notifications;
    }
    // Cleared under the same hold in which each context was given the list, so an ID queued
    // meanwhile waits for the next batch and is not lost.
    removed_.clear();
    removedSet_.clear();
  }
  // Delivery must run without the locks: a reader that is cut off ends in DestroyServerContext,
  // which takes activationLock_ again.
  Deliver(batch);
  dispatched_ += batch.size();
}

void CcfxRpcContextManager::Deliver(const std::deque<CcfxRpcNotification>& batch) {
  try {
    std::vector<CfxReaderId> cutOff;
    // Remote streams first: handing them over never waits.
    for (const CcfxNotifyMessage& message : cfxPlanNotifyMessages(batch, CfxReaderKind::kRemote))
      remote_.SendTo(message.targets, message.Size(), message.Data(), &cutOff);
    // The remote contexts are ended before local delivery begins, so that they need not wait for
    // it. The list is then emptied, because EndCutOff handles one kind of reader per call.
    EndCutOff(cutOff, false);
    cutOff.clear();
    if (local_.Mapped()) {
      for (const CcfxNotifyMessage& message : cfxPlanNotifyMessages(batch, CfxReaderKind::kLocal))
        local_.NotifyClients(message.targets, message.Size(), message.Data(), &cutOff, message.queued);
      EndCutOff(cutOff, true);
    }
  } catch (const std::bad_alloc&) {
    cfxOutOfMemory(kSigDispatch);
  }
}

// A reader cut off ends its context as a disconnect does, and its RPC
// connection closes: its client learns at its next call and reconnects rather
// than keep a stale cache.
void CcfxRpcContextManager::EndCutOff(const std::vector<CfxReaderId>& readers, bool local) {
  for (const CfxReaderId& reader : readers) {
    // The matches are gathered first and ended after the lock is let go, since
    // DestroyServerContext takes the same lock and erases from the map being walked.
    std::vector<std::pair<int32_t, uint64_t>> ending;  // cookie, connection
    {
      const std::lock_guard<std::mutex> hold(activationLock_);
      for (const auto& [cookie, entry] : contexts_)
        if (entry.reader == reader.serial && entry.context->Caller().local == local)
          ending.emplace_back(cookie, entry.context->Caller().connection);
    }
    for (const auto& [cookie, connection] : ending) {
      cfTraceIfFlagged(("CcfxRpcContextManager: context of client " + reader.name + " ended: cut off").c_str(),
                       kCfTraceFailure);
      // The result is not needed: a context whose client disconnected meanwhile is already gone. A
      // connection of 0 means that there is none to close.
      DestroyServerContext(cookie);
      if (connection != 0) RpcServerConnectionClose(connection);
    }
  }
}

// Answers 0 when it listens and also when there is nothing to do: offline, switched off, or
// settings that cannot be read. Any other value is an error number, EINVAL for a bad port.
int CcfxRpcContextManager::StartRemoteNotification(bool offline) {
  if (offline) return 0;
  BOOL enabled = 0;
  wchar_t* port = nullptr;
  const HRESULT read = cfxGetServerSettings(3, &enabled, nullptr, nullptr, nullptr, &port, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  // The port is copied before cfxFree takes the original; a null port becomes an empty text, which
  // is refused below if the setting is on.
  std::wstring text(port != nullptr ? port : L"");
  cfxFree(port);
  if (FAILED(read) || !enabled) return 0;
  wchar_t* end = nullptr;
  const unsigned long number = std::wcstoul(text.c_str(), &end, 10);
  // The whole text must be a number from 1 to 65535: "2100" passes, while "21x", "0" and "65536"
  // are refused. The empty text has a test of its own, because wcstoul then leaves end at the
  // terminator.
  if (text.empty() || *end != L'\0' || number == 0 || number > 0xFFFF) {
    cfTraceIfFlagged("CcfxRpcContextManager: the change port setting is not a port", kCfTraceFailure);
    cfxReportStartFailure("the remote clients' change port \"" + std::string(zk::qal::ANSIString(zk::qal::String(text.c_str())).c_str()) +
                          "\" (RemoteEventPort3) is not a port number");
    return EINVAL;
  }
  const int listened = remote_.Listen("0.0.0.0", static_cast<uint16_t>(number));
  if (listened != 0) {
    // The port's holder is looked up only to be named in the report; the caller gets the error
    // number from Listen.
    const std::string holder = cfxPortHolder(static_cast<uint16_t>(number));
    cfxReportStartFailure("cannot listen on 0.0.0.0 port " + std::to_string(number) +
                          " for the remote clients' changes: " + std::strerror(listened) +
                          (holder.empty() ? std::string() : " (taken by " + holder + ")"));
  }
  return listened;
}

HRESULT CcfxRpcContextManager::ForwardCommitted(IcfxChangeList* list) {
  if (list == nullptr) return E_POINTER;
  cfxChangeSource source{};
  const HRESULT result = list->GetInfo(&source);
  if (FAILED(result)) return result;
  // Lists of another kind are not forwarded from here: contexts broadcast the ones they commit
  // themselves, and a second sending would tell clients twice.
  if (source.kind != kServiceCommitKind) return result;
  // Made without the gate: its objects' bodies go now, and no read begun before
  // keeps what it read (READS.md).
  try {
    // When the changed objects cannot be listed, all bodies are forgotten. That costs new reads,
    // while keeping them could serve an old state.
    std::vector<cfxID> changed;
    if (FAILED(CcfxChangedIDs::Of(list, changed)))
      bodies_.ForgetAll();
    else
      bodies_.Forget(changed);
  } catch (const std::bad_alloc&) {
    bodies_.ForgetAll();
  }
  CcfxOutputStream stream;
  // From here on a failure only means that no notification goes out. The answer stays that of
  // GetInfo, since the change itself is already committed.
  if (FAILED(stream.Reserve(4096))) return result;
  if (FAILED(list->Save(&stream))) return result;
  const auto* known = dynamic_cast<const CcfxChangeList*>(list);
  // No client made this change, so the name is empty and no reader is left out. The list is
  // nestable only if its depth is known and below kMaxNesting.
  NotifyChanges(zk::qal::String(), stream.Size(), stream.Data(), false,
                known != nullptr && known->Depth() < CcfxChangeList::kMaxNesting);
  return result;
}

// Without force, registered contexts stop the shutdown and the answer is 1; otherwise it is 0.
// Only the notifier queue ends here, and the contexts stay registered.
int CcfxRpcContextManager::Shutdown(bool force) {
  if (!force && GetServerContextCount() != 0) return 1;
  std::unique_ptr<CcfxRpcNotifierQueue> queue;
  {
    // The queue is moved out under the lock and joined after it, so that NotifyChanges is not
    // blocked while the last batch is delivered.
    const std::lock_guard<std::mutex> hold(queueLock_);
    queue = std::move(queue_);
  }
  queue.reset();  // joins its thread, which may be dispatching
  return 0;
}
