// The configuration's connection: its state, the proxy's news of it, the
// caller's reconnection and the calls that reach the service while it is lost.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/CcfxObserverManager.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage2.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage3.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"
#include "source/Servers/Out/Client/configuration/cfxServerUrl.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Event.h"

namespace {

constexpr const char* kSigReconnect = "virtual HRESULT CcfxClientConfiguration::Reconnect2(cfxStartupOptions*, BOOL*)";
constexpr const char* kSigNotifyConnected = "virtual HRESULT CcfxClientConfiguration::NotifyConnected()";
// The binding's call time-out: a reconnection that the pump has not completed
// by then has failed.
constexpr uint32_t kCallTimeoutMs = 90000;
// Zero leaves kCallTimeoutMs in force; any other value takes its place as the wait in
// ReconnectConnection. Atomic because the setter takes no lock.
std::atomic<uint32_t> g_reconnectWaitForTest{0};
// Counts the waits in ReconnectConnection that ended without the pump's event, so that a test can
// tell a time-out from other failed reconnections.
std::atomic<uint32_t> g_reconnectWaitsRunOut{0};

// A copy of the caller's record in full size: a shorter one's missing fields are 0.
cfxStartupOptions CopyOptions(const cfxStartupOptions* options) {
  cfxStartupOptions copy{};
  // Bounded by both sizes: a longer record is cut to the fields known here. Pointers in the record
  // are copied as they stand, so the caller's strings must outlive the copy.
  std::memcpy(&copy, options, std::min<size_t>(options->size, sizeof copy));
  // The size stays the caller's when that is smaller, so later checks can still tell which fields
  // the caller's record had room for.
  copy.size = std::min<uint32_t>(options->size, sizeof copy);
  return copy;
}

}  // namespace

void CcfxClientConfiguration::SetReconnectWaitForTest(uint32_t milliseconds) {
  g_reconnectWaitForTest = milliseconds;
}

uint32_t CcfxClientConfiguration::ReconnectWaitsRunOutForTest() { return g_reconnectWaitsRunOut; }

// Answers 0 while connected and 1 while lost. Both are success codes, so callers compare with 1
// instead of using FAILED.
HRESULT CcfxClientConfiguration::IsDisconnected() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return Connected() ? 0 : 1;
}

HRESULT CcfxClientConfiguration::NotifyDisconnected() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Cleared before the waiters wake, so that a woken thread finds the connection already marked
  // lost.
  connected_ = false;
  // A thread waiting for a change number learns that none will come.
  WakeCookieWaiters();
  if (CcfxObserverManager* manager = GetObserverManager(false); manager != nullptr)
    manager->QueueDisconnected(static_cast<IcfxConfiguration6*>(this));
  return S_OK;
}

// Brings this side up to date with the new connection: server name, user registration, stale
// cache, pending changes, dictionary snapshot, then the observers. If the registration or the
// snapshot fails, connected_ ends false and the proxy gets CFX_E_DISCONNECTED.
HRESULT CcfxClientConfiguration::NotifyConnected() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  IcfxRemoteStorage2* named = nullptr;
  // A storage without this interface cannot name its server; the URL then stays as it is.
  if (SUCCEEDED(storage_->QueryInterface(IID_IcfxRemoteStorage2, reinterpret_cast<void**>(&named)))) {
    wchar_t* server = nullptr;
    const HRESULT asked = named->GetServerName(&server);
    named->Release();
    if (SUCCEEDED(asked) && server != nullptr && storageUrl_ != server) {
      try {
        if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
        storageUrl_ = server;
      } catch (const std::bad_alloc&) {
        // The old URL is still in place: the connection goes on under it.
        cfxOutOfMemory(kSigNotifyConnected);
      }
    }
    // Reached after a failed copy too, since the handler above swallows the exception.
    cfxFree(server);
  }
  // Comes before the cache and the pending changes are touched, so a refused registration leaves
  // both as they were.
  if (FAILED(RegisterUser())) {
    connected_ = false;
    return CFX_E_DISCONNECTED;
  }
  // Proxies the reapplied changes or the snapshot let go stay alive until
  // this is over; every cached one is read again before its next use.
  if (cache_ != nullptr) {
    cache_->SetDeferRelease(true);
    cache_->MarkStale(true, true);
  }
  // Must be set before the snapshot: SnapshotDictionaryInfo returns CFX_E_DISCONNECTED at once
  // while IsDisconnected answers 1.
  connected_ = true;
  ReapplyPending();
  HRESULT result = SnapshotDictionaryInfo();
  if (SUCCEEDED(result)) {
    if (CcfxObserverManager* manager = GetObserverManager(false); manager != nullptr)
      manager->QueueConnected(static_cast<IcfxConfiguration6*>(this));
  }
  // Ended before the result is looked at, so that the failure path does not leave the cache
  // deferring releases.
  if (cache_ != nullptr) cache_->SetDeferRelease(false);
  if (FAILED(result)) {
    connected_ = false;
    return CFX_E_DISCONNECTED;
  }
  return S_OK;
}

// Queues the removal and then blocks until the monitor reports it done. A success that brings no
// monitor returns without waiting.
HRESULT CcfxClientConfiguration::RemoveFromStorageProxy(BOOL) {
  if (!observerAdded_) cfTraceIfFlagged("Removing this config from storage proxy when it never added itself!",
                                        kCfTraceFailure);
  IcfxRemoteStorageMonitor* monitor = nullptr;
  const HRESULT result = storage_->QueueRemoveObserver(userId_, observerCookie_, &monitor);
  if (SUCCEEDED(result) && monitor != nullptr) {
    monitor->Wait(nullptr);
    monitor->Release();
  }
  return result;
}

// Works out the normalized URL and target from the caller's record, stores the URL, then
// reconnects with a copy that names it. The new URL stays in storageUrl_ even when the
// reconnection fails. A shared configuration is refused before the arguments are looked at.
HRESULT CcfxClientConfiguration::Reconnect2(cfxStartupOptions* options, BOOL* changed) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (shared_) return E_FAIL;
  if (options == nullptr) return E_POINTER;
  // A record without its name flag names the default storage.
  const wchar_t* name = (options->flags & CFX_STARTUP_NAME) != 0 ? options->storageName : nullptr;
  zk::qal::String normalized;
  BOOL rtTarget = 0;
  try {
    if (options->storageName != nullptr && name != nullptr) {
      zk::qal::String text;
      GetRTTargetText(name, text);
      rtTargetText_ = text.c_str();
    }
    BOOL offline = 0;
    wchar_t* found = nullptr;
    if (FAILED(cfxIsOfflineStorage(options->storageName, &offline, &found))) offline = 0;
    std::wstring upper = offline && found != nullptr ? found : L"";
    // Judged while found is still allocated; the verdict and the copy in upper outlive the cfxFree
    // below, which therefore serves both the refusal and the normal path.
    const bool usable = !offline || IsUsableOfflineStorageName(found);
    cfxFree(found);
    // An offline name becomes part of file and event names.
    if (!usable) return E_INVALIDARG;
    if (offline) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      cfxWcsupr(upper.data());
    }
    const HRESULT result =
        NormalizeServerURL(name, offline, offline ? upper.c_str() : nullptr, normalized, rtTarget, nullptr);
    if (FAILED(result)) return result;
    if (storageUrl_ != normalized.c_str()) {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      storageUrl_ = normalized.c_str();
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigReconnect);
  }
  cfxStartupOptions copy = CopyOptions(options);
  // Set even if the caller left it out, because the copy names a storage in each case, the default
  // one included.
  copy.flags |= CFX_STARTUP_NAME;
  copy.storageName = storageUrl_.data();
  // A shorter record has no room for rtTarget, and its size would tell the proxy so; the field and
  // its flag are filled only for a full one.
  if (copy.size >= kCfxStartupOptionsSize) {
    copy.flags |= CFX_STARTUP_RTTARGET;
    copy.rtTarget = rtTarget;
  }
  return ReconnectConnection(&copy, changed);
}

// Reconnects to the URL already in use; the name in the caller's record is overwritten. Any
// success, S_FALSE included, comes back as S_OK, and whether dictionaries changed is not passed
// on.
HRESULT CcfxClientConfiguration::ReconnectIfLost(const cfxStartupOptions* options) {
  if (options == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Both this object's flag and the proxy must report a connection; if either says lost, a
  // reconnection is tried.
  if (Connected() && storage_->IsDisconnected() == 0) return S_OK;
  cfxStartupOptions copy = CopyOptions(options);
  copy.flags |= CFX_STARTUP_NAME;
  copy.storageName = storageUrl_.data();
  BOOL changed = 0;
  const HRESULT result = ReconnectConnection(&copy, &changed);
  return FAILED(result) ? result : S_OK;
}

// The caller must hold lock_ exactly once. The wait gives up one level of the recursive lock, so a
// deeper hold would keep the pump out of NotifyConnected and the wait would run to its limit.
HRESULT CcfxClientConfiguration::ReconnectConnection(const cfxStartupOptions* options, BOOL* changed) {
  // Cleared first, so that outcomes which never reach the comparison report no change.
  if (changed != nullptr) *changed = 0;
  cfxStartupOptions copy = CopyOptions(options);

  IcfxHandleWrapper* waiter = nullptr;
  HRESULT result = storage_->Reconnect(&copy, &waiter);
  // S_FALSE needs no wait for the pump: the connection counts as up at once, and the caller sees
  // S_FALSE.
  if (result == S_FALSE) {
    connected_ = true;
  } else if (result == CFX_E_SERVERCHANGED) {
    UnregisterOpenConfiguration(this);
  } else if (FAILED(result)) {
    // The proxy's own failure code is replaced; apart from CFX_E_SERVERCHANGED, callers see one
    // code for a refused reconnection.
    result = CFX_E_RECONNECTFAILED;
  } else if (result == S_OK) {
    void* handle = nullptr;
    result = waiter == nullptr ? E_POINTER : waiter->GetHandle(&handle);
    if (SUCCEEDED(result)) {
      // With the test value at 50 the wait is 50 ms; with 0 it is 90000 ms.
      const uint32_t limit = g_reconnectWaitForTest != 0 ? g_reconnectWaitForTest.load() : kCallTimeoutMs;
      // The pump calls NotifyConnected under lock_ before it sets the event.
      lock_.unlock();
      // The event cell comes from waiter, which is therefore released only at the end.
      const bool done = static_cast<CfxLocalEventCell*>(handle)->event->wait(limit);
      lock_.lock();
      if (!done) {
        ++g_reconnectWaitsRunOut;
        result = CFX_E_RECONNECTFAILED;
      } else {
        // NotifyConnected has taken its snapshot by the time the event is set, so the comparison
        // sees the dictionaries of the new connection.
        result = CompareDictionarySnapshots(changed);
        if (SUCCEEDED(result)) {
          // The connection can be lost again while lock_ was free, so the proxy is asked once more
          // before the flag is raised.
          if (storage_->IsDisconnected())
            result = CFX_E_RECONNECTFAILED;
          else
            connected_ = true;
        }
      }
    }
  }
  if (waiter != nullptr) waiter->Release();
  return result;
}

HRESULT CcfxClientConfiguration::CheckConnection() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // An ID that names no object: only whether the service answers decides.
  cfxID probe = {0x12345678, 0x9abc, 0xdef0, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};
  const HRESULT result = RunResourceExperts(1, &probe);
  // Other failures, such as one about the unknown ID, still prove that the service answered and
  // count as connected.
  return result == CFX_E_NOSERVER || result == CFX_E_DISCONNECTED ? E_FAIL : S_OK;
}

HRESULT CcfxClientConfiguration::GetServerVersion(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  // Zero means that no version is known; out is then left unwritten.
  if (serverVersion_ == 0) return E_FAIL;
  *out = serverVersion_;
  return S_OK;
}

// ---- Expert status: these reach the service while the connection is lost too.

namespace {

// Runs call on the storage's status interface and releases it afterwards. Connected() is not
// consulted, which lets these calls through during a loss. Without a storage or the interface,
// call does not run and the answer is E_NOINTERFACE, even for a null out pointer.
template <typename Call>
HRESULT WithStatus(IcfxRemoteStorage* storage, Call call) {
  IcfxRemoteStorage3* status = nullptr;
  if (storage == nullptr ||
      FAILED(storage->QueryInterface(IID_IcfxRemoteStorage3, reinterpret_cast<void**>(&status))))
    return E_NOINTERFACE;
  const HRESULT result = call(status);
  status->Release();
  return result;
}

}  // namespace

HRESULT CcfxClientConfiguration::GetLastPastDueExpert(wchar_t** out) {
  return WithStatus(storage_, [out](IcfxRemoteStorage3* status) {
    return out == nullptr ? E_POINTER : status->GetLastPastDueExpert(out);
  });
}

HRESULT CcfxClientConfiguration::GetCurrentExpert(wchar_t** out) {
  return WithStatus(storage_, [out](IcfxRemoteStorage3* status) {
    return out == nullptr ? E_POINTER : status->GetCurrentExpert(out);
  });
}

HRESULT CcfxClientConfiguration::RefreshHook() {
  return WithStatus(storage_, [](IcfxRemoteStorage3* status) { return status->RefreshHook(); });
}
