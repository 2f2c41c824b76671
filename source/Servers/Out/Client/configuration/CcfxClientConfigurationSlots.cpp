// The configuration's operations with fixed answers, its URL, locale and
// observers, and object creation (E_NOTIMPL until then).
#include <new>
#include <string>

#include "source/Common/CcfxObserverManager.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"

// Gives the configuration's simple answers: its URL, locale and ID, fixed results for operations
// the client does not offer, and the registration of observers. The macro returns from the method
// that uses it, so a disconnected configuration reports that before a null argument or E_NOTIMPL.
// Observer calls go to the CcfxObserverManager, and the queued ones wait on a monitor before they
// return. Removing an observer and the two collector calls at the end skip the connection check,
// so they still work after the service is lost.
#define CFX_RETURN_IF_DISCONNECTED() \
  do {                               \
    if (IsDisconnected() == 1) return CFX_E_DISCONNECTED; \
  } while (0)

// ---- URL, locale, identity

HRESULT CcfxClientConfiguration::GetURL(wchar_t** url) {
  // Answers without a connection check, so the URL can still be read once the service is gone.
  if (url == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  try {
    std::wstring text = storageUrl_;
    // The last colon marks where the port starts. With a URL of host:80 and a target text of 7, it
    // is at index 4, and the result is host::7. A URL without a colon is returned as it is.
    const size_t colon = storageUrl_.rfind(L':');
    // A real-time target replaces the port, unless the URL names one already.
    if (!rtTargetText_.empty() && storageUrl_.find(L"::RT::") == std::wstring::npos && colon != std::wstring::npos)
      text = storageUrl_.substr(0, colon) + L"::" + rtTargetText_;
    return cfxDuplicateString2(text.c_str(), url);
  } catch (const std::bad_alloc&) {
    *url = nullptr;
    // The output is cleared first, so a caller that ignores the code does not use an old pointer.
    return cfxOutOfMemory("virtual HRESULT CcfxClientConfiguration::GetURL(wchar_t**)");
  }
}

void CcfxClientConfiguration::SetStorageUrlForTest(const wchar_t* url) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // The text must not be null, since a std::wstring cannot be assigned from a null pointer.
  storageUrl_ = url;
}

// Stores the locale in this configuration only; no call to the service is made.
HRESULT CcfxClientConfiguration::SetLocale(cfxLocale locale) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  CFX_RETURN_IF_DISCONNECTED();
  locale_ = locale;
  return S_OK;
}

HRESULT CcfxClientConfiguration::GetLocale(cfxLocale* out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  CFX_RETURN_IF_DISCONNECTED();
  if (out == nullptr) return E_POINTER;
  *out = locale_;
  return S_OK;
}

// Needs only a valid pointer and answers whether or not the service is connected.
HRESULT CcfxClientConfiguration::GetConfigurationID(cfxID* out) {
  if (out == nullptr) return E_POINTER;
  *out = configurationId_;
  return S_OK;
}

// ---- Operations the client does not offer

HRESULT CcfxClientConfiguration::ReserveSpace(cfxID, uint32_t) {
  CFX_RETURN_IF_DISCONNECTED();
  return E_NOTIMPL;
}

// A null argument is still told apart from the missing operation: null gives E_POINTER, any other
// object E_NOTIMPL.
HRESULT CcfxClientConfiguration::AddObjectAsRemote(IcfxObject* object) {
  CFX_RETURN_IF_DISCONNECTED();
  return object == nullptr ? E_POINTER : E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::AddIndex(cfxID, cfxAttributeID) {
  CFX_RETURN_IF_DISCONNECTED();
  return E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::RemoveIndex(cfxID, cfxAttributeID) {
  CFX_RETURN_IF_DISCONNECTED();
  return E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::UpdateIndices() {
  CFX_RETURN_IF_DISCONNECTED();
  return E_NOTIMPL;
}

// Clears the output although the operation is not offered, so the caller is not left with a stale
// pointer.
HRESULT CcfxClientConfiguration::GetStorage(IcfxStorage** out) {
  CFX_RETURN_IF_DISCONNECTED();
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::SetStorage(IcfxStorage* storage) {
  CFX_RETURN_IF_DISCONNECTED();
  return storage == nullptr ? E_POINTER : E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::Logon(const wchar_t*, const wchar_t*, const wchar_t*) {
  CFX_RETURN_IF_DISCONNECTED();
  return E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::Logoff() {
  CFX_RETURN_IF_DISCONNECTED();
  return E_NOTIMPL;
}

// Configuration observers are refused; storage observers are the kind that can be registered,
// through AddObserver below.
HRESULT CcfxClientConfiguration::AddConfigurationObserver(IcfxConfigurationObserver* observer) {
  CFX_RETURN_IF_DISCONNECTED();
  return observer == nullptr ? E_POINTER : E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::RemoveConfigurationObserver(IcfxConfigurationObserver* observer) {
  CFX_RETURN_IF_DISCONNECTED();
  return observer == nullptr ? E_POINTER : E_NOTIMPL;
}

HRESULT CcfxClientConfiguration::DeployToStorage(IcfxObject* object, IcfxStorage* storage) {
  CFX_RETURN_IF_DISCONNECTED();
  return object == nullptr || storage == nullptr ? E_POINTER : E_NOTIMPL;
}

// Succeeds with 0 in out. The argument is tested for null and otherwise not used.
HRESULT CcfxClientConfiguration::Operation49(void* argument, uint32_t* out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  CFX_RETURN_IF_DISCONNECTED();
  if (argument == nullptr || out == nullptr) return E_POINTER;
  *out = 0;
  return S_OK;
}

// Fixed answer, given without a connection check.
HRESULT CcfxClientConfiguration::Operation3() { return S_OK; }

HRESULT CcfxClientConfiguration::Operation4() { return E_FAIL; }

// ---- Observers

HRESULT CcfxClientConfiguration::AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) {
  CFX_RETURN_IF_DISCONNECTED();
  // Asked with true here and with false when removing. A null manager counts as running out of
  // memory on this path, but as nothing to remove in RemoveObserver.
  CcfxObserverManager* manager = GetObserverManager(true);
  if (manager == nullptr) return E_OUTOFMEMORY;
  CcfxObserverManager::XMonitor* monitor = nullptr;
  const HRESULT result = manager->AddObserver(mask, target, observer, &monitor);
  // The manager may leave the monitor null, and then there is nothing to wait for. Otherwise it
  // belongs to this method, which deletes it after the wait. This method does not hold lock_ while
  // it waits.
  if (monitor != nullptr) {
    monitor->Wait(0);  // until the events thread has listed it
    delete monitor;
  }
  return result;
}

HRESULT CcfxClientConfiguration::AddObserver2(uint32_t mask, cfxID target, IcfxStorageObserver* observer,
                                              cfxID* configuration) {
  const HRESULT result = AddObserver(mask, target, observer);
  // The ID is written only after a successful registration, and a caller that does not want it may
  // pass null.
  if (SUCCEEDED(result) && configuration != nullptr) *configuration = configurationId_;
  return result;
}

HRESULT CcfxClientConfiguration::RemoveObserver(IcfxStorageObserver* observer) { return RemoveObserver(observer, 0); }

// Has no connection check, so observers can still be taken off after the service is lost. Without
// a manager there is nothing to remove, and that counts as success.
HRESULT CcfxClientConfiguration::RemoveObserver(IcfxStorageObserver* observer, uint32_t flag) {
  CcfxObserverManager* manager = GetObserverManager(false);
  if (manager == nullptr) return S_OK;
  CcfxObserverManager::XMonitor* monitor = nullptr;
  // The flag is inverted on its way in: the overload without a flag passes 0, which reaches the
  // manager as true.
  const HRESULT result = manager->RemoveObserver(observer, &monitor, flag == 0);
  if (monitor != nullptr) {
    // The wait comes before lock_ is taken below, so this method does not block other users of the
    // lock while the removal completes.
    monitor->Wait(0);
    delete monitor;
  }
  // What only that observer held is let go now.
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Runs after the removal has completed, when the observer's references may be gone. The cache
  // can be absent.
  if (cache_ != nullptr) cache_->Trim();
  return result;
}

// Registers directly with the manager; there is no monitor and so no wait.
HRESULT CcfxClientConfiguration::AddSynchronousObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) {
  CFX_RETURN_IF_DISCONNECTED();
  CcfxObserverManager* manager = GetObserverManager(true);
  if (manager == nullptr) return E_OUTOFMEMORY;
  return manager->AddSynchronousObserver(mask, target, observer);
}

// With no manager this fails with E_FAIL, unlike RemoveObserver, which reports success in the same
// state.
HRESULT CcfxClientConfiguration::RemoveSynchronousObserver(IcfxStorageObserver* observer) {
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr ? E_FAIL : manager->RemoveSynchronousObserver(observer);
}

HRESULT CcfxClientConfiguration::ReleaseMonitors() {
  CFX_RETURN_IF_DISCONNECTED();
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr ? E_FAIL : manager->ReleaseMonitors();
}

// ---- The proxy's collector: nothing is cached yet.

HRESULT CcfxClientConfiguration::ReleaseRemovedObjects() {
  // Without a cache there is nothing deferred, and the answer is S_OK.
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return cache_ == nullptr ? S_OK : cache_->ReleaseDeferred();
}

HRESULT CcfxClientConfiguration::ReleaseUnusedObjects() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // The condition covers both tests: a missing cache or a true from Trim gives 1, which equals
  // S_FALSE, and a false from Trim gives 0, which equals S_OK. Both count as success under
  // SUCCEEDED, so callers have to compare the value.
  return cache_ == nullptr || cache_->Trim() ? 1 : 0;
}

