/*
 * Keeps one client's connection to the storage service and rebuilds it after a loss. Connecting
 * binds to the server, creates a context, readies the event queue and registers a user; then the
 * proxy is marked connected and the server's identity is recorded or, on a later connection,
 * compared. Disconnecting notes the cached object IDs before flushing the cache, for a
 * reconnection where identities cannot decide. connectLock_ admits one attempt at a time,
 * stateLock_ guards the connected flag and server name, disconnectLock_ the context and identity.
 * callsLock_ is held shared during calls, exclusively while a handle is replaced. disconnectLock_
 * is taken before stateLock_ or callsLock_.
 */
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcObserverMonitors.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Event.h"

namespace {

constexpr uint32_t kClientVersion = 0x40000;
// Added to mode_ for a server on another machine, so a caller's mode 2 goes to the create call as
// 0x10002. RegisterConnection sends the caller's mode without this bit.
constexpr uint32_t kRemoteServerMode = 0x10000;
constexpr uint32_t kFirstRetryDelayMs = 125;
constexpr uint32_t kLongestRetryDelayMs = 2000;
// With steady retry answers CreateContext sleeps 125, 250, 500 and 1000 ms, then 2000 ms 97 times:
// 195875 ms in all, besides the time of the calls.
constexpr uint32_t kMostCreateRetries = 101;
// A reconnection asks for at most this many of the objects cached before.
constexpr size_t kCachedObjectsChecked = 30;

constexpr const char* kSigConnectOnce =
    "HRESULT CcfxRpcStorageProxy::_Connect(const cfxStartupOptions*, IcfxHandleWrapper*, const char*)";
constexpr const char* kSigDisconnect = "HRESULT CcfxRpcStorageProxy::Disconnect(BOOL, BOOL)";
constexpr const char* kSigReconnect =
    "virtual HRESULT CcfxRpcStorageProxy::Reconnect(const cfxStartupOptions*, IcfxHandleWrapper**)";
constexpr const char* kSigCreate = "HRESULT CcfxRpcStorageProxy::Initialize(const cfxStartupOptions*)";

void Trace(const char* text, uint32_t flags = kCfTraceFailure) { cfTraceIfFlagged(text, flags); }
void TraceStatus(const char* format, uint32_t value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  cfTraceIfFlagged(text, kCfTraceFailure);
}

bool IsNil(const cfxID& id) {
  static constexpr cfxID kNil{};
  return std::memcmp(&id, &kNil, sizeof id) == 0;
}
bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The name is the text of a fresh GUID, which RegisterConnection later parses back into one. On
// failure the name is left empty; the GUID text is freed whether or not the copy succeeds.
HRESULT GenerateUniqueConnectionName(std::wstring& name) {
  name.clear();
  GUID guid{};
  if (FAILED(cfxCreateGuid(&guid))) return CFX_E_NOSERVER;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory("HRESULT GenerateUniqueConnectionName(wchar_t*&)");
  wchar_t* text = cfxGuidToString(guid);
  if (text == nullptr) return cfxOutOfMemory("HRESULT GenerateUniqueConnectionName(wchar_t*&)");
  try {
    name = text;
  } catch (const std::bad_alloc&) {
    cfxFree(text);
    return cfxOutOfMemory("HRESULT GenerateUniqueConnectionName(wchar_t*&)");
  }
  cfxFree(text);
  return S_OK;
}

// ---- Life

CcfxRpcStorageProxy::CcfxRpcStorageProxy() = default;

HRESULT CcfxRpcStorageProxy::Create(CcfxRpcStorageProxy** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CZKComObject<CcfxRpcStorageProxy>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxRpcStorageProxy>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigCreate);
  // The first reference is taken before the steps that can fail, so the error path can destroy the
  // object with one Release.
  static_cast<IcfxRemoteStorage*>(made)->AddRef();
  HRESULT result = GenerateUniqueConnectionName(made->proxyKey_);  // any fresh braced GUID text serves
  if (SUCCEEDED(result) && FAILED(CcfxRpcBufferCache::Create(&made->cache_))) result = cfxOutOfMemory(kSigCreate);
  if (SUCCEEDED(result)) {
    try {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      CcfxRpcConnectionManager::AddLiveProxy(made->proxyKey_, made);
    } catch (const std::bad_alloc&) {
      result = cfxOutOfMemory(kSigCreate);
    }
  }
  if (FAILED(result)) {
    // An empty key tells the destructor that there is no live-proxy entry to forget.
    made->proxyKey_.clear();
    static_cast<IcfxRemoteStorage*>(made)->Release();
    return result;
  }
  *out = made;
  return S_OK;
}

const ZKInterfaceMapEntry* CcfxRpcStorageProxy::InterfaceMap(CcfxRpcStorageProxy* object) {
  static const ZKInterfaceMapEntry map[] = {
      zkMapEntry<IcfxRemoteStorage>(object, &IID_IcfxRemoteStorage),
      zkMapEntry<IcfxRemoteConfiguration>(object, &IID_IcfxRemoteConfiguration),
      zkMapEntry<IcfxRemoteEventHandler>(object, &IID_IcfxRemoteEventHandler),
      zkMapEntry<IcfxRemoteStorage2>(object, &IID_IcfxRemoteStorage2),
      zkMapEntry<IcfxRemoteStorage3>(object, &IID_IcfxRemoteStorage3),
      kZKMapEndEntry,
  };
  return map;
}

int32_t CcfxRpcStorageProxy::InternalRelease() {
  // The count reaches zero and the registration is dropped under one hold of the library lock, so
  // a thread that looks proxies up under that lock cannot meet one whose count is already zero.
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  const int32_t count = CZKComObjectRootEx<CZKComMultiThreadModelNoCS>::InternalRelease();
  if (count == 0) {
    // Makes the destructor call ProxyDestroyed, the counterpart of the ProxyDying call here.
    dying_ = true;
    CcfxRpcConnectionManager::ProxyDying();
    CcfxRpcConnectionManager::ForgetConnection(this);
  }
  return count;
}

CcfxRpcStorageProxy::~CcfxRpcStorageProxy() {
  Trace("Dtoring StorageProxy", kCfTraceProgress);
  StopCollector();
  if (!proxyKey_.empty()) CcfxRpcConnectionManager::ForgetProxy(proxyKey_);
  Trace("Storage proxy calling disconnect", kCfTraceProgress);
  Disconnect(1, 1);
  // Disconnect returns early when the proxy was already disconnected, so a context still held is
  // ended here. This must come before the binding is freed, because the destroy call goes out on
  // that binding.
  DestroyContext();
  cachedIds_.clear();
  if (binding_ != nullptr) {
    Trace("Storage proxy freeing binding", kCfTraceProgress);
    cfxProxyCalls().freeBinding(&binding_);
  }
  if (cache_ != nullptr) static_cast<IcfxBufferCache*>(cache_)->Release();
  if (queue_ != nullptr) queue_->Release();
  // These are the references that Reconnect left in the map; callers hold their own.
  for (auto& [name, event] : pendingReconnections_) event->Release();
  if (pumpExit_ != nullptr) pumpExit_->Release();
  if (dying_) CcfxRpcConnectionManager::ProxyDestroyed();
}

HRESULT CcfxRpcStorageProxy::Initialize(const cfxStartupOptions* options) {
  const HRESULT result = Connect(options, nullptr);
  if (FAILED(result)) return result;
  // The collector starts only on a live connection. Its result is returned only on failure, so a
  // success code of Connect other than S_OK reaches the caller.
  const HRESULT collector = StartCollector(ApplyCacheSettings(options));
  return FAILED(collector) ? collector : result;
}

// ---- Connecting

HRESULT CcfxRpcStorageProxy::Connect(const cfxStartupOptions* options, IcfxHandleWrapper* completion) {
  if (options == nullptr) return E_POINTER;
  // ConnectOnce changes connectionName_, mode_ and local_ under no other lock, so two attempts
  // must not overlap.
  std::lock_guard<std::recursive_mutex> attempt(connectLock_);
  return ConnectOnce(options, completion);
}

BOOL CcfxRpcStorageProxy::IsDisconnected() {
  std::lock_guard<std::recursive_mutex> guard(stateLock_);
  return connected_ == 0 ? 1 : 0;
}

// Up to the point where connected_ is set, a failure returns with the proxy still marked
// disconnected; after it, a failed identity step has to go through Disconnect. On success the
// result is the one CreateContext gave.
HRESULT CcfxRpcStorageProxy::ConnectOnce(const cfxStartupOptions* options, IcfxHandleWrapper* completion) {
  // A context left by an earlier connection would be lost: end it first.
  Disconnect(1, 0);
  DestroyContext();
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    // Built before the lock is taken and then swapped in, so a failed allocation leaves the old
    // name whole and readers never see half a name.
    std::wstring name = CcfxRpcConnectionManager::NameOf(options);
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    serverName_.swap(name);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigConnectOnce);
  }
  // The mode field counts only when its flag is set; otherwise the mode is 0, whatever the field
  // holds.
  mode_ = (options->flags & CFX_STARTUP_MODE) != 0 ? options->mode : 0;
  // Never reuse the last attempt's name: the service keys its context by it.
  HRESULT result = GenerateUniqueConnectionName(connectionName_);
  if (FAILED(result)) return result;

  uint32_t rtTarget = 0;
  BOOL offline = 0;
  wchar_t* offlineName = nullptr;
  // A caller may pass a shorter options structure that ends before the later fields. rtTarget is
  // then not read and stays 0, and the storage is treated as not offline.
  if (options->size >= kCfxStartupOptionsSize) {
    rtTarget = options->rtTarget;
    if (SUCCEEDED(cfxIsOfflineStorage(serverName_.c_str(), &offline, &offlineName)) && offlineName != nullptr)
      cfxWcsupr(offlineName);
  }
  BOOL local = 1;
  // Starts from the stored version, so a bind that reports none leaves the earlier value in place.
  uint32_t version = serverVersion_;
  // Made beside the old binding, which a status call of another thread may be
  // using, and put in its place under the calls lock.
  RPC_BINDING_HANDLE made = nullptr;
  result = cfxProxyCalls().bind(serverName_.c_str(), &made, &local, rtTarget, offline, offlineName, &version);
  serverVersion_ = version;
  cfxFree(offlineName);
  if (FAILED(result)) {
    // A failed bind may still have left a handle. It is freed here and the old binding stays in
    // use.
    if (made != nullptr) cfxProxyCalls().freeBinding(&made);
    return result;
  }
  ReplaceBinding(made);
  local_ = local;
  if (!local_) mode_ |= kRemoteServerMode;

  result = CreateContext();
  if (FAILED(result)) return result;
  // Kept because the steps below overwrite result, and the caller is to get the success code of
  // the context's creation.
  const HRESULT created = result;
  result = MakeEventQueue();
  if (SUCCEEDED(result)) result = RegisterConnection(options);
  if (FAILED(result)) {
    // connected_ is not set yet, so Disconnect would do nothing; the context without a registered
    // user is ended directly.
    DestroyContext();
    // The next attempt then takes the reconnection branch. With no identity stored and no cached
    // IDs, CheckServerIdentity accepts the server and records its identity there.
    firstConnection_ = false;
    return result;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    connected_ = 1;
    lastOptions_ = {};
    // Copies no more than the caller supplied. Fields beyond a shorter structure stay zero from
    // the reset above, and size records the number of bytes copied.
    std::memcpy(&lastOptions_, options, std::min<size_t>(options->size, sizeof lastOptions_));
    lastOptions_.size = static_cast<uint32_t>(std::min<size_t>(options->size, sizeof lastOptions_));
    lastOptions_.storageName = nullptr;  // the caller's: serverName_ holds the name
  }
  // The first connection has nothing to compare with, so it only records the identity. Later ones
  // must prove that the server still holds the same storage before the queue is told of the
  // connection.
  if (firstConnection_) {
    cfxID id{};
    result = GetServerId(&id);
    if (result == S_OK) {
      std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
      serverIdentity_ = id;
    } else if (result == CFX_E_NOOBJECT) {
      result = S_OK;  // a service without an identity
    } else {
      if (result != CFX_E_NOSERVER) Trace("We failed to get server's identity...");
      // The proxy is already marked connected, so the failure must undo that. No loss is queued,
      // since the caller gets the error itself.
      Disconnect(1, 0);
    }
  } else {
    result = CheckServerIdentity();
    if (SUCCEEDED(result) && queue_ != nullptr) {
      // The completion travels with the status change, so whoever waits on it learns of the
      // connection only after the identity check passed.
      queue_->QueueConnectionStatusChange(1, completion);
      AfterConnected(completion);
    }
  }
  firstConnection_ = false;
  return FAILED(result) ? result : created;
}

// Asks the service for a context and repeats the call only while the answer is CFX_E_RETRY.
// Transport errors become CFX_E_SERVERBUSY or CFX_E_NOSERVER and end the loop at once. context_
// and its life object are set together, and only on success.
HRESULT CcfxRpcStorageProxy::CreateContext() {
  const CcfxRpcProxyCalls& calls = cfxProxyCalls();
  // Made first: a context the service made must not be lost for want of it.
  std::shared_ptr<CcfxRpcContextLife> life;
  try {
    life = std::make_shared<CcfxRpcContextLife>(binding_, &callsLock_);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxRpcStorageProxy::CreateContext()");
  }
  uint32_t delay = kFirstRetryDelayMs;
  HRESULT result = S_OK;
  for (uint32_t count = 0;;) {
    NDR_CCONTEXT made = nullptr;
    try {
      // The create answers the context's version, not the service's: the
      // server version stays what the last version probe reported.
      uint32_t contextVersion = 0;
      {
        // Held for the call alone and not over the sleep below, so a thread that needs the lock
        // exclusively does not wait out the retries.
        std::shared_lock<std::shared_mutex> onBinding(callsLock_);
        result = calls.create(binding_, connectionName_.c_str(), mode_, kClientVersion, &contextVersion, &made);
      }
      // CFX_E_UNEXPECTED is reported as an unreachable server, as in the other calls here, so
      // callers have one code to test for a lost service.
      if (result == CFX_E_UNEXPECTED) {
        TraceStatus("caught unknown exception 0x%08lx while creating server context", static_cast<uint32_t>(result));
        result = CFX_E_NOSERVER;
      }
    } catch (const RpcStatusError& error) {
      // Not connected, or refused for a cap on connections.
      if (error.status == RPC_S_SERVER_UNAVAILABLE || error.status == RPC_S_SERVER_TOO_BUSY) {
        Trace("server is busy");
        result = CFX_E_SERVERBUSY;
      } else {
        TraceStatus("caught unknown exception 0x%08lx while creating server context", error.status);
        result = CFX_E_NOSERVER;
      }
    }
    if (result == S_OK || SUCCEEDED(result)) {
      // The same order as in DestroyContext and ForgetContext: disconnectLock_, then callsLock_.
      // Taken the other way round, two threads could block each other.
      std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
      // Within this block the name calls means the lock and hides the call table.
      std::unique_lock<std::shared_mutex> calls(callsLock_);
      context_ = made;
      contextLife_ = std::move(life);
      teardownUnanswered_ = false;  // on a binding of its own: the old one's silence says nothing of it
      return result;
    }
    // A refused create still hands back the service's handle value; no context
    // stands behind it, only this side's record.
    if (made != nullptr) calls.forgetContext(&made);
    if (result != CFX_E_RETRY) break;
    Trace("Client thread sleeping before retrying to get cfg due to retry rpc call code returned from server",
          kCfTraceProgress);
    calls.sleep(delay);
    if (delay < kLongestRetryDelayMs) delay *= 2;
    // Doubling from 125 lands exactly on 2000, so this cap acts only if the constants change: 1500
    // would double to 3000 and be cut to 2000.
    if (delay > kLongestRetryDelayMs) delay = kLongestRetryDelayMs;
    if (++count == kMostCreateRetries) break;
  }
  Trace("failed to connect to RPC server");
  return result;
}

HRESULT CcfxRpcStorageProxy::MakeEventQueue() {
  // Made on the first connection and kept over later ones, which only point it at the new names.
  if (queue_ == nullptr) return cfxProxyCalls().createQueue(local_, connectionName_.c_str(), serverName_.c_str(), &queue_);
  // The service delivers under the new name only, and a restarted one in a
  // region of its own: both queues follow the connection.
  return queue_->Reinitialize(serverName_.c_str(), connectionName_.c_str());
}

// Needs the context from CreateContext and a connectionName_ that is GUID text, since the user's
// GUID is parsed from it.
HRESULT CcfxRpcStorageProxy::RegisterConnection(const cfxStartupOptions* options) {
  const GUID user = cfxGuidFromString(connectionName_.c_str());
  const uint32_t flags = (options->flags & CFX_STARTUP_MODE) != 0 ? options->mode : 0;
  uint32_t identity = 0;
  uint32_t changeNumber = 0;
  HRESULT result = S_OK;
  try {
    std::shared_lock<std::shared_mutex> onBinding(callsLock_);
    result = cfxProxyCalls().registerUser(context_, &user, 1, L"", 1, L"", flags, &identity, &changeNumber);
    if (result == CFX_E_NOSERVER) {
      Trace("cfxRpcServerRegisterUser returned CFX_E_NOSERVER");
    } else if (result == CFX_E_UNEXPECTED) {
      TraceStatus("caught unknown exception 0x%08lx while registering user after connect",
                  static_cast<uint32_t>(result));
      result = CFX_E_NOSERVER;
    }
  } catch (const RpcStatusError& error) {
    TraceStatus("caught unknown exception 0x%08lx while registering user after connect", error.status);
    result = CFX_E_NOSERVER;
  }
  // The object reads in GetServerId and CheckCachedObjects send this value, so registration must
  // come before them. A failed registration leaves the earlier value.
  if (SUCCEEDED(result)) identity_ = identity;
  return result;
}

// Reads the identity as an object with a fixed ID. *id is written only when the answer succeeds
// with exactly the size of one ID; CFX_E_NOOBJECT passes through, and callers take it as a service
// that has no identity.
HRESULT CcfxRpcStorageProxy::GetServerId(cfxID* id) {
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  HRESULT result = S_OK;
  try {
    std::shared_lock<std::shared_mutex> onBinding(callsLock_);
    result = cfxProxyCalls().getObject(context_, identity_, &kServerIdentityObjectID, &buffer, &size);
  } catch (const RpcStatusError& error) {
    TraceStatus("caught unknown exception 0x%08lx while getting server id", error.status);
    return CFX_E_NOSERVER;
  }
  if (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED) {
    TraceStatus("caught unknown exception 0x%08lx while getting server id", static_cast<uint32_t>(result));
    result = CFX_E_NOSERVER;
  } else if (SUCCEEDED(result) && size != sizeof(cfxID)) {
    result = CFX_E_INVALIDOBJECT;  // an identity is exactly one ID
  } else if (SUCCEEDED(result)) {
    std::memcpy(id, buffer, sizeof(cfxID));
  }
  cfxFree(buffer);
  return result;
}

// Equal identities pass and two different ones mean a changed server. When either side has none,
// the cached objects decide. Each failure disconnects without notice before it returns, because
// ConnectOnce has already marked the proxy connected.
HRESULT CcfxRpcStorageProxy::CheckServerIdentity() {
  cfxID now{};
  const HRESULT answer = GetServerId(&now);
  cfxID stored{};
  {
    // The stored identity is copied after the remote call, so disconnectLock_ is not held while
    // the service is being asked.
    std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
    stored = serverIdentity_;
  }
  if (answer == S_OK && Same(now, stored)) return S_OK;
  // A nil stored identity means that none was recorded, so a difference proves nothing and the
  // check goes on to the cached objects.
  if (answer == S_OK && !IsNil(stored)) {
    Trace("Server ID does not match, disconnecting...");
    Disconnect(1, 0);
    return CFX_E_SERVERCHANGED;
  }
  if (answer != S_OK && answer != CFX_E_NOOBJECT) {
    Disconnect(1, 0);
    return answer;
  }
  const HRESULT check = CheckCachedObjects();
  if (check == S_OK) {
    std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
    // Takes over what the server says now, so the next reconnection can compare identities
    // directly. A service without one resets the stored value to nil.
    serverIdentity_ = answer == S_OK ? now : cfxID{};
    return S_OK;
  }
  if (check != CFX_E_NOSERVER) Trace("Server objects do not match, disconnecting...");
  Disconnect(1, 0);
  // A server that stopped answering has not been shown to be different, so CFX_E_NOSERVER is kept.
  // CFX_E_SERVERCHANGED would make the reconnection give up the proxy's registration.
  return check == CFX_E_NOSERVER ? check : CFX_E_SERVERCHANGED;
}

// One object that the server still has is enough to accept it. E_FAIL means that none of those
// asked for was returned: with 50 cached IDs the first 30 are tried, with 3 all three.
HRESULT CcfxRpcStorageProxy::CheckCachedObjects() {
  std::vector<cfxID> ids;
  {
    std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
    // With nothing cached, nothing can contradict the server, so it is accepted.
    if (cachedIds_.empty()) return S_OK;
    // A copy, so that the calls below run without disconnectLock_.
    ids.assign(cachedIds_.begin(), cachedIds_.begin() + std::min(cachedIds_.size(), kCachedObjectsChecked));
  }
  for (const cfxID& id : ids) {
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    HRESULT result = S_OK;
    try {
      std::shared_lock<std::shared_mutex> onBinding(callsLock_);
      result = cfxProxyCalls().getObject(context_, identity_, &id, &buffer, &size);
    } catch (const RpcStatusError& error) {
      TraceStatus("caught unknown exception 0x%08lx while checking server with object buffer", error.status);
      return CFX_E_NOSERVER;
    }
    cfxFree(buffer);
    // Other failures, such as a missing object, only move on to the next ID; a lost server ends
    // the check.
    if (result == S_OK) return S_OK;
    if (result == CFX_E_NOSERVER || result == CFX_E_UNEXPECTED) {
      TraceStatus("caught unknown exception 0x%08lx while checking server with object buffer",
                  static_cast<uint32_t>(result));
      return CFX_E_NOSERVER;
    }
  }
  return E_FAIL;
}

void CcfxRpcStorageProxy::ReplaceBinding(RPC_BINDING_HANDLE made) {
  // Waits for calls that hold the lock shared, so the old handle is not freed under one of them.
  std::unique_lock<std::shared_mutex> alone(callsLock_);
  RPC_BINDING_HANDLE old = std::exchange(binding_, made);
  if (old != nullptr) cfxProxyCalls().freeBinding(&old);
}

// ---- Disconnecting

void CcfxRpcStorageProxy::DestroyContext() {
  std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
  // At unload, or after a teardown call the service did not answer, the
  // service is not called: it ends the context when the connection closes.
  if (binding_ != nullptr && context_ != nullptr && !forceTerminate_ && !teardownUnanswered_ &&
      !CcfxRpcConnectionManager::Unloading()) {
    // Exclusive, so no call that holds the lock shared is still using the context when it is
    // destroyed.
    std::unique_lock<std::shared_mutex> calls(callsLock_);
    // Its enumerators end first: a handle is sent on a context it read only
    // while the context's life lives (CreateEnum).
    if (contextLife_ != nullptr) contextLife_->End();
    const uint32_t status = WithTimeout(kTeardownTimeoutMs, [&]() -> uint32_t {
      // The status is caught inside the timed call and turned into a return value, so no exception
      // of this kind leaves DestroyContext, which the destructor also runs.
      try {
        cfxProxyCalls().destroy(binding_, &context_);
      } catch (const RpcStatusError& error) {
        return error.status;
      }
      return 0;
    });
    if (status != 0) TraceStatus("caught unknown exception 0x%08lx destroying server context", status);
    // After a failure later teardowns skip the service instead of waiting again, until
    // CreateContext gets a context and clears the flag.
    teardownUnanswered_ = status != 0;
  }
  // Drops what is left on this side, also when the service was not called or did not answer.
  // callsLock_ is not recursive, so the block above must have released it before ForgetContext
  // takes it.
  ForgetContext();
}

// Clears only this side's record of the context and makes no call to the service. A second call
// finds both members null and returns.
void CcfxRpcStorageProxy::ForgetContext() {
  std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
  // Both change under disconnectLock_ only: nothing to wait for a call over.
  if (context_ == nullptr && contextLife_ == nullptr) return;
  std::unique_lock<std::shared_mutex> calls(callsLock_);
  if (context_ != nullptr) cfxProxyCalls().forgetContext(&context_);
  // Waits for enumerator calls in flight; none runs on this context again.
  if (contextLife_ != nullptr) contextLife_->End();
  contextLife_.reset();
}

HRESULT CcfxRpcStorageProxy::Disconnect(BOOL destroyContext, BOOL notify) {
  std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
  {
    std::lock_guard<std::recursive_mutex> state(stateLock_);
    // The flag is tested and cleared under one lock, so of two callers only one does the teardown
    // and queues the loss; the other gets S_OK.
    if (connected_ == 0) return S_OK;
    connected_ = 0;
  }
  // Told only through a pump, which alone empties the queue.
  if (notify) QueueLostConnection();
  if (destroyContext) DestroyContext();
  uint32_t count = 0;
  cfxID* ids = nullptr;
  if (cache_ == nullptr) {
    ForgetContext();
    return S_OK;
  }
  // The IDs must be read before the flush empties the cache. If the cache is already empty, the
  // earlier list stays, so a second loss soon after the first still leaves CheckCachedObjects
  // something to ask for.
  if (SUCCEEDED(static_cast<IcfxBufferCache2*>(cache_)->GetCachedObjectIDs(&count, &ids)) && count > 0) {
    try {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      cachedIds_.assign(ids, ids + count);
    } catch (const std::bad_alloc&) {
      // Without memory for the new list, an old one must not stand in for it. The disconnection is
      // still carried through; only the result reports the failure.
      cachedIds_.clear();
      delete[] ids;
      static_cast<IcfxBufferCache*>(cache_)->FlushCache();
      ForgetContext();
      return cfxOutOfMemory(kSigDisconnect);
    }
  }
  // Also reached when no IDs were returned; deleting a null pointer does nothing.
  delete[] ids;
  static_cast<IcfxBufferCache*>(cache_)->FlushCache();
  ForgetContext();
  return S_OK;
}

// ---- Reconnecting

HRESULT CcfxRpcStorageProxy::Reconnect(const cfxStartupOptions* options, IcfxHandleWrapper** completion) {
  if (options == nullptr || completion == nullptr) return E_POINTER;
  *completion = nullptr;
  // S_FALSE tells the caller that there was nothing to do; *completion stays null then.
  if (!IsDisconnected()) return S_FALSE;
  const std::wstring name = CcfxRpcConnectionManager::NameOf(options);
  CcfxRpcStorageProxy* registered = nullptr;
  CcfxCriticalSection* lock = nullptr;
  // Gives back the lock of this server name and, where one is registered, a referenced proxy. Both
  // are returned at the end of this method.
  const HRESULT lookup = CcfxRpcConnectionManager::GetConnection(options, &registered, &lock);
  if (lock == nullptr) return lookup;
  HRESULT result = S_OK;
  bool created = false;
  {
    std::lock_guard<CcfxCriticalSection> named(*lock);
    try {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      std::lock_guard<std::mutex> pendingGuard(pendingLock_);
      const auto pending = pendingReconnections_.find(name);
      if (pending != pendingReconnections_.end()) {
        // A reconnection to this name is already pending, perhaps from an attempt that failed.
        // This caller shares its event instead of getting one that nobody would set.
        pending->second->AddRef();
        *completion = pending->second;
      } else {
        auto* event = new zk::qal::osdep::Event(true, false);
        auto* cell = new (std::nothrow) CfxLocalEventCell{event};
        IcfxHandleWrapper* wrapper = nullptr;
        if (cell == nullptr || FAILED(cfxCreateLocalEventWrapper(cell, &wrapper))) {
          // Until the wrapper exists, the cell and the event belong to this method and are deleted
          // here.
          delete cell;
          delete event;
          throw std::bad_alloc();
        }
        pendingReconnections_.emplace(name, wrapper);  // the map's reference
        // The second reference is the caller's; the map keeps the first.
        wrapper->AddRef();
        *completion = wrapper;
        created = true;
      }
    } catch (const std::bad_alloc&) {
      result = cfxOutOfMemory(kSigReconnect);
    }
    if (SUCCEEDED(result)) result = ReconnectLocked(options, registered, lookup, *completion, created);
  }
  // The guard's block has ended, so the lock is free before it is handed back.
  CcfxRpcConnectionManager::ReleaseConnectionLock(name);
  if (registered != nullptr) static_cast<IcfxRemoteStorage*>(registered)->Release();
  return result;
}

HRESULT CcfxRpcStorageProxy::ReconnectLocked(const cfxStartupOptions* options, CcfxRpcStorageProxy* registered,
                                             HRESULT lookup, IcfxHandleWrapper* completion, bool created) {
  // Connected meanwhile by another caller: a completion made by this call has
  // no news coming to it, so it is complete now; a shared one is set by
  // whoever connected (at once, or by the pump once the observers were told).
  const auto connectedMeanwhile = [&] {
    // A shared completion that is still pending is left alone, because the pump will set it once
    // the observers were told. One that is no longer pending is set here, so its waiter cannot
    // hang.
    if (created || !IsPendingReconnection(completion)) cfxRpcSetLocalCompletion(completion);
    if (created) ForgetPendingReconnection(completion);
    return S_OK;
  };
  const std::wstring name = CcfxRpcConnectionManager::NameOf(options);
  if (lookup == E_FAIL) {
    CcfxRpcStorageProxy* now = nullptr;
    // The first lookup was made before the name's lock was held, so another thread may have
    // registered a proxy since. If that is this proxy, the work is done; if another, the name is
    // taken and the result is E_FAIL.
    if (CcfxRpcConnectionManager::GetConnection(options, &now, nullptr) != E_FAIL) {
      const bool mine = now == this;
      static_cast<IcfxRemoteStorage*>(now)->Release();
      return mine ? connectedMeanwhile() : E_FAIL;
    }
    std::wstring before;
    {
      std::lock_guard<std::recursive_mutex> guard(stateLock_);
      // Connect overwrites serverName_, and the old name is needed below to remove the old
      // registration.
      before = serverName_;
    }
    const HRESULT result = Connect(options, completion);
    if (SUCCEEDED(result)) {
      // Only after a successful connection does the proxy move from its old name to the new one;
      // on failure the old entry stays, unless the server proved to be a changed one.
      CcfxRpcConnectionManager::RemoveConnection(before, this);
      return CcfxRpcConnectionManager::AddConnection(name, this);
    }
    if (result == CFX_E_SERVERCHANGED) LeaveForChangedServer(name);
    return result;
  }
  // Another proxy serves this name, and this one must not connect beside it.
  if (registered != this) return E_FAIL;
  if (!IsDisconnected()) return connectedMeanwhile();  // another thread reconnected it
  const HRESULT result = Connect(options, completion);
  if (result == CFX_E_SERVERCHANGED) LeaveForChangedServer(name);
  // Other success codes become S_OK, so that S_FALSE from Reconnect keeps its one meaning of
  // already connected.
  return FAILED(result) ? result : S_OK;
}

void CcfxRpcStorageProxy::LeaveForChangedServer(const std::wstring& name) {
  // Frees the name for another proxy. This one is then filed under its own key, which is unique,
  // so several proxies that left the same name do not collide.
  CcfxRpcConnectionManager::RemoveConnection(name, this);
  CcfxRpcConnectionManager::AddChangedServerProxy(proxyKey_, this);
}

// ---- Status

HRESULT CcfxRpcStorageProxy::GetServerName(wchar_t** name) {
  if (name == nullptr) return E_POINTER;
  // ConnectOnce may swap the name on another thread, so it is copied under the lock.
  std::lock_guard<std::recursive_mutex> guard(stateLock_);
  return cfxDuplicateString2(serverName_.c_str(), name);
}

cfxID CcfxRpcStorageProxy::ServerIdentityForTest() {
  std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
  return serverIdentity_;
}

// Returns a copy made under the lock that Disconnect holds while it replaces the list.
std::vector<cfxID> CcfxRpcStorageProxy::CachedIdsForTest() {
  std::lock_guard<std::recursive_mutex> guard(disconnectLock_);
  return cachedIds_;
}
