#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"

#include <new>
#include <string_view>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxObserverManager.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteConfiguration.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"
#include "support/Tracer.h"

namespace {

constexpr const char* kSigInitialize = "HRESULT CcfxClientConfiguration::Initialize(const cfxStartupOptions*)";
constexpr const char* kSigObserverManager =
    "CcfxObserverManager* CcfxClientConfiguration::GetObserverManager(bool)";
constexpr uint32_t kModeReservedCall = 0x2000;
constexpr wchar_t kPendingListName[] = L"zktessel";

}  // namespace

const ZKInterfaceMapEntry* CcfxClientConfiguration::InterfaceMap(CcfxClientConfiguration* object) {
  // IcfxChangeTarget is left out: only the configuration hands it to its lists.
  static const ZKInterfaceMapEntry map[] = {
      zkMapEntry<IcfxConfiguration6>(object, &IID_IcfxStorage),
      zkMapEntry<IcfxConfiguration6>(object, &IID_IcfxConfiguration),
      zkMapEntry<IcfxConfiguration6>(object, &IID_IcfxConfiguration2),
      zkMapEntry<IcfxConfiguration6>(object, &IID_IcfxConfiguration3),
      zkMapEntry<IcfxConfiguration6>(object, &IID_IcfxConfiguration4),
      zkMapEntry<IcfxConfiguration6>(object, &IID_IcfxConfiguration5),
      zkMapEntry<IcfxConfiguration6>(object, &IID_IcfxConfiguration6),
      zkMapEntry<IcfxServiceStatus>(object, &IID_IcfxServiceStatus),
      zkMapEntry<IcfxRemoteStorageObserver2>(object, &IID_IcfxRemoteStorageObserver),
      zkMapEntry<IcfxRemoteStorageObserver2>(object, &IID_IcfxRemoteStorageObserver2),
      zkMapEntry<IcfxStorageImport>(object, &IID_IcfxStorageImport),
      zkMapEntry<IcfxStorageExport>(object, &IID_IcfxStorageExport),
      zkMapEntry<IcfxClient>(object, &IID_IcfxClient),
      zkMapEntry<IcfxDictionaryDependencies>(object, &IID_IcfxDictionaryDependencies),
      zkMapEntry<IcfxDictionaryMapping>(object, &IID_IcfxDictionaryMapping),
      zkMapEntry<IcfxFastStorage>(object, &IID_IcfxFastStorage),
      zkMapEntry<IcfxChangeNotify>(object, &IID_IcfxChangeNotify),
      zkMapEntry<IcfxChangeNotifyByID>(object, &IID_IcfxChangeNotifyByID),
      zkMapEntry<IcfxSynchronizedStorage>(object, &IID_IcfxSynchronizedStorage),
      zkMapEntry<IcfxEnumStorage>(object, &IID_IcfxEnumStorage),
      zkMapEntry<IcfxSynchronizedConfiguration>(object, &IID_IcfxSynchronizedConfiguration),
      zkMapEntry<IcfxOptModsChangeTarget>(object, &IID_IcfxOptModsChangeTarget),
      kZKMapEndEntry,
  };
  return map;
}

CcfxClientConfiguration::CcfxClientConfiguration() = default;

CcfxClientConfiguration::~CcfxClientConfiguration() {
  TearDown();
  for (const DeferredList& deferred : deferredLists_) deferred.list->Release();
  if (pendingChanges_ != nullptr) pendingChanges_->Release();
  DestroyDictionarySnapshots();
  // Releases every cached object and class proxy, which then find no cache here.
  CcfxClientCache* cache = cache_;
  cache_ = nullptr;
  delete cache;
}

void CcfxClientConfiguration::TearDown() {
  if (tornDown_) return;
  tornDown_ = true;
  cfTraceIfFlagged("Dtoring ClientConfiguration", kCfTraceProgress);
  if (storage_ != nullptr && userRegistered_ && connected_) {
    if (FAILED(storage_->UnregisterUser(userId_)))
      cfTraceIfFlagged("UnregisterUser call failed in dtor!", kCfTraceFailure);
  }
  cfTraceIfFlagged("Releasing Storage Proxy in CCC dtor", kCfTraceProgress);
  if (remoteConfiguration_ != nullptr) remoteConfiguration_->Release();
  if (storage_ != nullptr) storage_->Release();
  remoteConfiguration_ = nullptr;
  storage_ = nullptr;
  cfTraceIfFlagged("Dtoring observer manager in CCC dtor", kCfTraceProgress);
  // Joins its events thread, or detaches it when this runs on it.
  delete observerManager_;
  observerManager_ = nullptr;
}

// ---- Counting

int32_t CcfxClientConfiguration::InternalAddRef() {
  std::lock_guard<std::mutex> guard(countLock_);
  if (released_) return 0;
  return CZKComObjectRootEx<CZKComMultiThreadModelNoCS>::InternalAddRef();
}

void CcfxClientConfiguration::Pin() {
  std::lock_guard<std::mutex> guard(countLock_);
  CZKComObjectRootEx<CZKComMultiThreadModelNoCS>::InternalAddRef();
  ++pins_;
}

void CcfxClientConfiguration::Unpin() {
  {
    std::lock_guard<std::mutex> guard(countLock_);
    --pins_;
  }
  static_cast<IcfxConfiguration6*>(this)->Release();
}

int32_t CcfxClientConfiguration::InternalRelease() {
  int32_t count = 0;
  {
    // A shared one's last step and its registry removal happen under the
    // global lock, which every lookup holds while it adds its reference.
    std::unique_lock<std::recursive_mutex> global(cfxClientLibraryLock(), std::defer_lock);
    if (shared_) global.lock();
    std::lock_guard<std::mutex> guard(countLock_);
    if (released_) return 1;
    count = CZKComObjectRootEx<CZKComMultiThreadModelNoCS>::InternalRelease();
    if (count == 0) {
      released_ = true;
      if (shared_ && !callersGone_) UnregisterOpenConfiguration(this);
    } else if (count == pins_ && !callersGone_) {
      // Only its proxies hold it now (a changed one through the pending list,
      // or one a caller kept): the callers are done with it.
      callersGone_ = true;
      if (shared_) UnregisterOpenConfiguration(this);
      CZKComObjectRootEx<CZKComMultiThreadModelNoCS>::InternalAddRef();  // held while its work ends
    } else {
      return count;
    }
  }
  if (count != 0) return EndCallersWork();
  // Off the proxy's list before the object goes: the pump never calls a
  // destroyed observer (on the pump thread the removal takes effect at once).
  if (observerAdded_) RemoveFromStorageProxy(1);
  // What may call back (observers the manager lets go, the proxy) goes while
  // the whole object still answers: a call during the destructor would reach
  // a half-destroyed object.
  TearDown();
  return 0;
}

int32_t CcfxClientConfiguration::EndCallersWork() {
  {
    zk::qal::osdep::RecursiveMutexLock guard(lock_);
    // From here every proxy answers disconnected and no news is applied.
    ended_ = true;
    WakeCookieWaiters();
    // Nobody can commit them any more: the uncommitted changes are discarded
    // (as the in-process library does), and with them the proxies' holds.
    CompleteNewObjects(/*discarded=*/true);
    if (pendingChanges_ != nullptr) pendingChanges_->Clear();
  }
  if (observerAdded_) RemoveFromStorageProxy(1);
  observerAdded_ = false;
  TearDown();
  // The hold taken for the ending; proxies a caller kept may hold it longer.
  std::lock_guard<std::mutex> guard(countLock_);
  const int32_t count = CZKComObjectRootEx<CZKComMultiThreadModelNoCS>::InternalRelease();
  if (count == 0) released_ = true;
  return count;
}

bool CcfxClientConfiguration::IsShared() { return shared_; }

void CcfxClientConfiguration::MarkNotShared() { shared_ = false; }

HRESULT CcfxClientConfiguration::SetRTTargetText(const wchar_t* text) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  try {
    rtTargetText_ = text == nullptr ? L"" : text;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxClientConfiguration::SetRTTargetText(const wchar_t*)");
  }
  return S_OK;
}

// ---- Initialize

HRESULT CcfxClientConfiguration::Initialize(const cfxStartupOptions* options) {
  if (options == nullptr) return E_POINTER;
  HRESULT result = cfxCreateGuid(&configurationId_);
  if (FAILED(result)) return result;

  if (pendingChanges_ == nullptr) {
    CcfxChangeList* list = CFX_TEST_POINT_NT() ? nullptr
                                               : new (std::nothrow) CcfxChangeList(1, configurationId_, kPendingListName);
    if (list == nullptr) return cfxOutOfMemory(kSigInitialize);
    pendingChanges_ = list;
    pendingChanges_->AddRef();
  }

  // The mode counts only with its flag: a stray private bit never keeps a
  // configuration out of the registry.
  if ((options->flags & CFX_STARTUP_MODE) != 0) {
    clientMode_ = options->mode;
    shared_ = (clientMode_ & CFX_MODE_PRIVATE) == 0;
  } else {
    clientMode_ = 0;
    shared_ = true;
  }
  result = CreateClientCache(options);
  if (FAILED(result)) return result;

  try {
    if ((options->flags & CFX_STARTUP_CLIENTNAME) != 0) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      clientName_ = options->clientName == nullptr ? L"" : options->clientName;
      if (!shared_) pendingChanges_->SetGroupName(clientName_.c_str());
    }
    if ((options->flags & CFX_STARTUP_USERNAME) != 0) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      userName_ = options->userName == nullptr ? L"" : options->userName;
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInitialize);
  }

  const HRESULT found = cfxCreateRpcRemoteStorage(options, &storage_, &serverVersion_);
  if (FAILED(found)) return found;
  result = storage_->QueryInterface(IID_IcfxRemoteConfiguration, reinterpret_cast<void**>(&remoteConfiguration_));
  if (FAILED(result)) return result;

  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    storageUrl_ = options->storageName == nullptr ? L"" : options->storageName;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigInitialize);
  }

  if (found == CFX_S_RECONNECT) {
    // A lost connection found here is reconnected whether this configuration
    // is shared or not: refusing would fail every shared open while the
    // service runs again.
    BOOL changed = 0;
    zk::qal::osdep::RecursiveMutexLock guard(lock_);
    result = ReconnectConnection(options, &changed);
    if (FAILED(result)) return result;
  }

  result = RegisterUser();
  if (FAILED(result)) {
    cfTraceIfFlagged("Register user failed!", kCfTraceFailure);
    MarkDisconnected();
    return result;
  }

  const bool remoteName = options->storageName == nullptr ||
                          std::wstring_view(options->storageName).substr(0, 9) != L"127.0.0.1";
  const bool rtTarget = options->size >= kCfxStartupOptionsSize && options->rtTarget != 0;
  if (rtTarget || remoteName || !shared_) {
    // A private one on this machine keeps the records alone, so that its
    // reconnection can tell whether the service came back with other dictionaries.
    result = rtTarget || remoteName ? SnapshotDictionaryInfo() : KeepDictionaryBaseline();
    if (FAILED(result)) {
      if (result == CFX_E_NOSERVER) MarkDisconnected();
      return result;
    }
  }
  if ((options->flags & CFX_STARTUP_MODE) != 0 && (clientMode_ & kModeReservedCall) != 0) {
    result = storage_->IgnoreUser(userId_);
    if (FAILED(result)) {
      if (result == CFX_E_NOSERVER) MarkDisconnected();
      return result;
    }
  }
  result = AddAsObserver((clientMode_ & CFX_MODE_CLIENTGROUP) != 0 && !clientName_.empty());
  if (FAILED(result) && result == CFX_E_NOSERVER) MarkDisconnected();
  return result;
}

HRESULT CcfxClientConfiguration::RegisterUser() {
  const HRESULT result = storage_->RegisterUser(&configurationId_, userName_.c_str(), clientName_.c_str(),
                                                clientMode_, &userId_, &lastCookie_);
  if (SUCCEEDED(result)) userRegistered_ = true;
  return result;
}

HRESULT CcfxClientConfiguration::AddAsObserver(bool clientGroup) {
  IcfxRemoteStorageMonitor* monitor = nullptr;
  HRESULT result =
      storage_->QueueAddObserver(userId_, static_cast<IcfxRemoteStorageObserver2*>(this), &monitor);
  if (FAILED(result)) return result;
  if (monitor != nullptr) {
    // A registration the pump could not make leaves nothing to remove later.
    result = monitor->Wait(&observerCookie_);
    monitor->Release();
    if (FAILED(result)) return result;
  }
  observerAdded_ = true;
  if (clientGroup) {
    // The cookie of the newest change the service knew once this observer
    // was listed: nothing older can reach it.
    uint32_t identity = 0;
    uint32_t cookie = 0;
    result = storage_->RegisterUser(&configurationId_, userName_.c_str(), clientName_.c_str(), clientMode_,
                                    &identity, &cookie);
    if (FAILED(result)) return result;
    if (cookie > lastCookie_) lastCookie_ = cookie;
  }
  return S_OK;
}

// ---- Observer manager

CcfxObserverManager* CcfxClientConfiguration::GetObserverManager(bool create) {
  zk::qal::osdep::RecursiveMutexLock guard(snapshotLock_);
  if (observerManager_ != nullptr || !create) return observerManager_;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    observerManager_ = new CcfxObserverManager();
  } catch (const std::bad_alloc&) {
    cfxOutOfMemory(kSigObserverManager);
  }
  return observerManager_;
}

void CcfxClientConfiguration::MarkDisconnected() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  connected_ = false;
  WakeCookieWaiters();
}

bool CcfxClientConfiguration::Connected() { return connected_ && !ended_; }
