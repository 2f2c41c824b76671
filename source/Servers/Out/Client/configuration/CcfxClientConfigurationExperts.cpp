// Resource-expert runs, imports and exports through the service: the
// changes the service made come back as one list, applied to the proxies and
// told to the observers like any received list.
#include <cwchar>
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteConfiguration.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"

namespace {

constexpr const char* kSigExperts2 =
    "virtual HRESULT CcfxClientConfiguration::RunResourceExperts2(u32, cfxID*, u32, unsigned char*)";
constexpr const char* kSigExpertsForObjects =
    "virtual HRESULT CcfxClientConfiguration::RunResourceExpertsForObjects(u32, cfxID*, u32, unsigned char*)";
constexpr const char* kSigImport = "virtual HRESULT CcfxClientConfiguration::ImportFromFile(const WCHAR*)";

// The service's file-name buffer holds this many characters, terminator included.
constexpr size_t kPathCapacity = 260;

// A path the service can take: its length without the terminator, or
// E_INVALIDARG for one that does not fit (nothing is sent then).
HRESULT PathLength(const wchar_t* path, uint32_t* length) {
  const size_t n = std::wcslen(path);
  if (n >= kPathCapacity) return E_INVALIDARG;
  *length = static_cast<uint32_t>(n);
  return S_OK;
}

// The service's change buffer, freed on every way out.
struct ChangeBuffer {
  unsigned char* bytes = nullptr;
  uint32_t size = 0;
  ChangeBuffer() = default;
  ChangeBuffer(const ChangeBuffer&) = delete;
  ChangeBuffer& operator=(const ChangeBuffer&) = delete;
  ~ChangeBuffer() { cfxFree(bytes); }
};

}  // namespace

HRESULT CcfxClientConfiguration::ApplyServerChanges(const unsigned char* buffer, uint32_t size,
                                                    const char* signature) {
  CcfxChangeList* list = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxChangeList(1, cfxID{}, nullptr);
  if (list == nullptr) {
    cfxOutOfMemory(signature);
    // What the service changed is not on the proxies: they read it again.
    cache_->MarkStale(true, true);
    return E_OUTOFMEMORY;
  }
  list->AddRef();
  CcfxInputStream in(size, buffer);
  HRESULT result = list->Load(&in);
  if (SUCCEEDED(result)) {
    // As a notification's: the caller's uncommitted edits stay on top, and a
    // removal wins over them.
    ReconcileWithPending(list);
    result = list->ApplyChanges(static_cast<IcfxChangeTarget*>(this));
    if (SUCCEEDED(result)) result = NotifyObservers(list);
  } else {
    cache_->MarkStale(true, true);
  }
  list->Release();
  return result;
}

HRESULT CcfxClientConfiguration::RunResourceExperts(uint32_t count, cfxID* ids) {
  return RunResourceExperts2(count, ids, 0, nullptr);
}

HRESULT CcfxClientConfiguration::RunResourceExperts2(uint32_t count, cfxID* ids, uint32_t size, unsigned char* data) {
  return RunExperts(false, count, ids, size, data);
}

HRESULT CcfxClientConfiguration::RunResourceExpertsForObjects(uint32_t count, cfxID* ids, uint32_t size,
                                                              unsigned char* data) {
  if (count == 0) return E_INVALIDARG;
  if (ids == nullptr) return E_POINTER;
  return RunExperts(true, count, ids, size, data);
}

HRESULT CcfxClientConfiguration::RunExperts(bool forObjects, uint32_t count, cfxID* ids, uint32_t size,
                                            unsigned char* data) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  // Only a configuration that never connected lacks it.
  if (remoteConfiguration_ == nullptr) return E_NOINTERFACE;
  ChangeBuffer changes;
  uint32_t cookie = 0;
  const HRESULT result =
      remoteConfiguration_->RunResourceExperts(userId_, observerCookie_, forObjects ? 1 : 0, count, ids, size, data,
                                               &changes.bytes, &changes.size, &cookie);
  if (FAILED(result)) {
    if (result == CFX_E_NOSERVER) MarkDisconnected();
    return result;
  }
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  WarnOutsideTransaction(forObjects ? "RunResourceExpertsForObjects" : "RunResourceExperts2");
  RaiseLastCookie(cookie);
  if (changes.bytes == nullptr || changes.size == 0) return result;
  const HRESULT applied =
      ApplyServerChanges(changes.bytes, changes.size, forObjects ? kSigExpertsForObjects : kSigExperts2);
  return FAILED(applied) ? applied : result;
}

HRESULT CcfxClientConfiguration::ImportFromFile(const wchar_t* path) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (path == nullptr) return E_POINTER;
  uint32_t length = 0;
  HRESULT result = PathLength(path, &length);
  if (FAILED(result)) return result;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigImport);
  ChangeBuffer changes;
  uint32_t cookie = 0;
  result = storage_->ImportFromFile(userId_, observerCookie_, length + 1, path, &changes.bytes, &changes.size,
                                    &cookie);
  if (FAILED(result)) {
    if (result == CFX_E_NOSERVER) MarkDisconnected();
    return result;
  }
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  NeedsTransactionWarning();
  RaiseLastCookie(cookie);
  if (changes.bytes == nullptr || changes.size == 0) return result;
  const HRESULT applied = ApplyServerChanges(changes.bytes, changes.size, kSigImport);
  return FAILED(applied) ? applied : result;
}

HRESULT CcfxClientConfiguration::ExportToFile(uint32_t count, cfxID* ids, const wchar_t* path) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if ((count != 0 && ids == nullptr) || path == nullptr) return E_POINTER;
  uint32_t length = 0;
  const HRESULT result = PathLength(path, &length);
  if (FAILED(result)) return result;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // No IDs: the service exports everything, asked for by one nil ID.
  const cfxID everything{};
  // The service's answer alone: a lost service here leaves the connection to the pump.
  return count == 0 ? storage_->ExportToFile(userId_, 1, &everything, length + 1, path)
                    : storage_->ExportToFile(userId_, count, ids, length + 1, path);
}

// ---- The import and export interfaces' own slots

HRESULT CcfxClientConfiguration::ImportWithChanges(const wchar_t*, IcfxChangeList**, IcfxChangeList**) {
  return E_FAIL;
}

HRESULT CcfxClientConfiguration::ImportWithChangesEx(const wchar_t* file, IcfxChangeList** out1,
                                                     IcfxChangeList** out2) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (file == nullptr || out1 == nullptr || out2 == nullptr) return E_POINTER;
  *out1 = nullptr;
  *out2 = nullptr;
  return S_OK;
}

HRESULT CcfxClientConfiguration::Operation3(void* argument) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  return argument == nullptr ? E_POINTER : S_OK;
}
