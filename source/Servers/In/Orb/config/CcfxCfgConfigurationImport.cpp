// Registering configuration observers and change-list notifiers, the atomic import
// of a file through the experts, and the export of the objects the experts allow.
#include <algorithm>
#include <cwchar>
#include <iterator>
#include <new>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxConfigurationObserver.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/cfxThrough.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"

using zk::qal::osdep::RecursiveMutexLock;

namespace {

constexpr char kSigAddObserver[] =
    "virtual HRESULT CcfxCfgConfiguration::AddConfigurationObserver(IcfxConfigurationObserver*)";
constexpr char kSigAddNotifier[] = "virtual HRESULT CcfxCfgConfiguration::AddNotifier(IcfxChangeListNotifier*)";
constexpr char kSigExportObjects[] = "HRESULT CcfxCfgConfiguration::ExportObjects(u32, cfxID*, zk::qal::Vector<_GUID>&)";
constexpr char kSigExportAll[] = "HRESULT CcfxCfgConfiguration::ExportAllObjects(zk::qal::Vector<_GUID>&)";

// Change-list sources of imported lists.
constexpr uint32_t kImportedInProcess = 8;
constexpr uint32_t kImportedOutOfProcess = 7;

}  // namespace

// ---- Registration

HRESULT CcfxCfgConfiguration::AddConfigurationObserver(IcfxConfigurationObserver* observer) {
  if (observer == nullptr) return E_POINTER;
  observer->AddRef();
  try {
    CFX_TEST_POINT();
    const RecursiveMutexLock hold(observerMutex_);
    observers_.push_back(observer);
  } catch (const std::bad_alloc&) {
    observer->Release();
    return cfxOutOfMemory(kSigAddObserver);
  }
  return S_OK;
}

HRESULT CcfxCfgConfiguration::AddNotifier(IcfxChangeListNotifier* notifier) {
  if (storage_ == nullptr) return E_FAIL;
  if (notifier == nullptr) return E_POINTER;
  // Off the delivery thread the list changes only under the change mutex; the
  // registration waits for the storage without the list locked, since the storage's
  // thread tells the notifiers under that lock.
  if (OnDeliveryThread()) return AddNotifierDuringDelivery(notifier);
  const RecursiveMutexLock change(notifierChangeMutex_);
  // A registration left by a removal during a delivery is used again.
  if (!registered_.load(std::memory_order_acquire)) {
    const HRESULT registered = RegisterWithStorage();
    if (FAILED(registered)) return registered;
  }
  notifier->AddRef();
  bool pending = false;
  try {
    CFX_TEST_POINT();
    const RecursiveMutexLock list(notifierListMutex_);
    notifiers_.push_back(notifier);
    return S_OK;
  } catch (const std::bad_alloc&) {
    notifier->Release();
    // The list is as it was: a registration made for it is undone with it.
    if (notifiers_.empty() && registered_.load(std::memory_order_acquire)) pending = StartUnregistering();
  }
  if (pending) FinishUnregistering();
  return cfxOutOfMemory(kSigAddNotifier);
}

HRESULT CcfxCfgConfiguration::RegisterWithStorage() {
  IcfxChangeListSource* source = nullptr;
  // A storage that offers no notification leaves the notifiers unheard, but held.
  if (FAILED(storage_->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&source)))) return S_OK;
  const HRESULT registered = source->AddNotifier(static_cast<IcfxChangeListNotifier*>(this));
  source->Release();
  // A registration that failed took no reference, and leaves nothing to remove.
  if (FAILED(registered)) return registered;
  // The storage's reference must not keep the configuration alive.
  references_.decrement();
  registered_.store(true, std::memory_order_release);
  return S_OK;
}

HRESULT CcfxCfgConfiguration::AddNotifierDuringDelivery(IcfxChangeListNotifier* notifier) {
  // The storage takes no registration from inside its own delivery (see
  // RemoveNotifierDuringDelivery); one that is there is enough.
  if (!registered_.load(std::memory_order_acquire)) return E_FAIL;
  const RecursiveMutexLock list(notifierListMutex_);
  notifier->AddRef();
  try {
    CFX_TEST_POINT();
    notifiers_.push_back(notifier);
    return S_OK;
  } catch (const std::bad_alloc&) {
    notifier->Release();
    return cfxOutOfMemory(kSigAddNotifier);
  }
}

// ---- Import

HRESULT CcfxCfgConfiguration::AtomicImportFromFile(BOOL inProcessCaller, const wchar_t* file, void** out) {
  if (storage_ == nullptr) return E_FAIL;
  if (file == nullptr || out == nullptr) return E_POINTER;
  // A thread whose quantum was taken over must not change the configuration.
  const Operation operation(*this, importRunning_);
  if (FAILED(operation.Started())) return operation.Started();
  bool read = false;
  HRESULT result = ReadAndImport(file, read);
  if (SUCCEEDED(result)) {
    result = HandOverImport(inProcessCaller, file, reinterpret_cast<IcfxChangeList**>(out));
  } else if (read) {
    storage_->Revert();
  }
  return result;
}

HRESULT CcfxCfgConfiguration::HandOverImport(BOOL inProcessCaller, const wchar_t* file, IcfxChangeList** out) {
  const HRESULT result = cfxThrough<IcfxAtomicCommit>(storage_, IID_IcfxAtomicCommit, [&](IcfxAtomicCommit* commit) {
    IcfxChangeList* changes = nullptr;
    const HRESULT handed = commit->CommitChanges(nullptr, &changes);
    if (FAILED(handed) || changes == nullptr) return FAILED(handed) ? handed : E_FAIL;
    cfxChangeSource source{};
    source.kind = inProcessCaller ? kImportedInProcess : kImportedOutOfProcess;
    const size_t kept = std::min(std::wcslen(file), std::size(source.name) - 1);
    std::copy_n(file, kept, source.name);
    changes->SetInfo(source);
    *out = changes;
    return handed;
  });
  // Changes left pending would go out with somebody else's commit although the
  // import failed.
  if (FAILED(result)) storage_->Revert();
  return result;
}

// ---- Export

HRESULT CcfxCfgConfiguration::ExportToFile(uint32_t count, cfxID* ids, const wchar_t* file) {
  if (storage_ == nullptr) return E_FAIL;
  if (file == nullptr || (count > 0 && ids == nullptr)) return E_POINTER;
  zk::qal::Vector<cfxID> list;
  HRESULT result = count > 0 ? ExportObjects(count, ids, list) : ExportAllObjects(list);
  if (FAILED(result)) return result;
  // A count of 0 asks the storage for every object: not what the experts allowed.
  if (list.empty()) return S_FALSE;
  return storage_->ExportToFile(static_cast<uint32_t>(list.size()), list.begin(), file);
}

HRESULT CcfxCfgConfiguration::ExportObjects(uint32_t count, const cfxID* ids, zk::qal::Vector<cfxID>& list) {
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(result); ++i) result = ExportOne(ids[i], list, kSigExportObjects);
  return result;
}

HRESULT CcfxCfgConfiguration::ExportAllObjects(zk::qal::Vector<cfxID>& list) {
  IcfxEnumID* every = nullptr;
  HRESULT result = storage_->EnumObjects(nullptr, &every);
  if (FAILED(result)) return result;
  result = S_OK;
  for (;;) {
    cfxID id{};
    uint32_t fetched = 0;
    if (every->Next(1, &id, &fetched) != S_OK) break;
    const HRESULT step = ExportOne(id, list, kSigExportAll);
    if (step == E_OUTOFMEMORY) {
      result = step;
      break;
    }
    // Every object is asked; the first failure is not hidden by later successes.
    if (FAILED(step) && SUCCEEDED(result)) result = step;
  }
  every->Release();
  return result;
}

HRESULT CcfxCfgConfiguration::ExportOne(const cfxID& id, zk::qal::Vector<cfxID>& list, const char* signature) {
  IcfxObject* object = nullptr;
  HRESULT result = storage_->GetObject(id, &object);
  if (FAILED(result)) return result;
  IcfxObject* wrapped = nullptr;
  result = WrapForExpert(object, &wrapped);
  if (SUCCEEDED(result)) {
    result = expertManager_.ExportObject(wrapped);
    if (result == S_OK) {
      try {
        CFX_TEST_POINT();
        list.push_back(id);
      } catch (const std::bad_alloc&) {
        result = cfxOutOfMemory(signature);
      }
    }
    wrapped->Release();
  }
  object->Release();
  return result;
}
