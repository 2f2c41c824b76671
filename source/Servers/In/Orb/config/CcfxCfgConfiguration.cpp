// The server configuration's identity: construction and destruction, its
// interfaces and their shared count, and the operations that only answer.
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"

#include <new>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxConfigurationObserver.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"
#include "source/Servers/In/Orb/config/cfxSingleton.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "source/Utilities/cfxTransactionLockWait.h"

extern "C" HRESULT cfxCreateGuid(cfxID* out);

namespace {

constexpr char kSigConstructor[] =
    "CcfxCfgConfiguration::CcfxCfgConfiguration(IcfxRegistrar*, const cfxStartupOptions*, BOOL, HRESULT&)";

template <class T>
void ReleaseAndClear(T*& pointer) {
  if (T* held = pointer) {
    pointer = nullptr;
    held->Release();
  }
}

}  // namespace

CcfxCfgConfiguration::CcfxCfgConfiguration(IcfxRegistrar* registrar, const cfxStartupOptions*, BOOL offline,
                                           HRESULT& result)
    : registrar_(registrar), offline_(offline) {
  registrar_->AddRef();
  // A damaged settings file leaves the default.
  cfx::utils::ReadTransactionLockWait(&transactionWaitMs_);
  result = cfxCreateGuid(&configurationID_);
  if (FAILED(result)) return;
  if (CFX_TEST_POINT_NT() || (quantumLock_ = new (std::nothrow) CcfxQuantumLock(this)) == nullptr) {
    result = cfxOutOfMemory(kSigConstructor);
    return;
  }
  if (CFX_TEST_POINT_NT() || (expertView_ = new (std::nothrow) CcfxIppConfiguration(this, quantumLock_)) == nullptr) {
    result = cfxOutOfMemory(kSigConstructor);
  }
}

CcfxCfgConfiguration::~CcfxCfgConfiguration() {
  destroying_.store(true, std::memory_order_release);
  if (registered_.load(std::memory_order_acquire) && storage_ != nullptr && StartUnregistering())
    FinishUnregistering();
  for (IcfxConfigurationObserver* observer : observers_) observer->Release();
  for (IcfxChangeListNotifier* notifier : notifiers_) notifier->Release();
  // The experts say goodbye while the storage their view reaches is still there.
  expertManager_.Shutdown();
  ReleaseAndClear(fastStorage_);
  ReleaseAndClear(internalStorage_);
  if (IcfxStorage* storage = storage_) {
    // Whoever else holds the storage must not keep its file open: it is closed
    // while a reference still guarantees the object is there to ask.
    IcfxStorageRelease* closer = nullptr;
    if (SUCCEEDED(storage->QueryInterface(IID_IcfxStorageRelease, reinterpret_cast<void**>(&closer)))) {
      storage_ = nullptr;
      if (storage->Release() > 1) closer->ReleaseStorage();
      closer->Release();
    } else {
      ReleaseAndClear(storage_);
    }
  }
  ReleaseAndClear(registrar_);
  if (zk::qal::osdep::RecursiveMutex* lock = cfxSingletonLock()) {
    const zk::qal::osdep::RecursiveMutexLock hold(*lock);
    cfxForgetSingleton(this);
  }
  delete expertView_;
  delete quantumLock_;
}

// ---- Identity and count

HRESULT CcfxCfgConfiguration::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IUnknown* answer = nullptr;
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxConfiguration) ||
      cfxIsEqualGuid(iid, IID_IcfxConfiguration2) || cfxIsEqualGuid(iid, IID_IcfxConfiguration3) ||
      cfxIsEqualGuid(iid, IID_IcfxStorage) || cfxIsEqualGuid(iid, IID_CcfxCfgConfiguration)) {
    answer = static_cast<IcfxConfiguration3*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxFastStorage)) {
    answer = static_cast<IcfxFastStorage*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxAtomicCommit)) {
    answer = static_cast<IcfxAtomicCommit*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxAtomicSynchronize)) {
    answer = static_cast<IcfxAtomicSynchronize*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxChangeListSource)) {
    answer = static_cast<IcfxChangeListSource*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxChangeListNotifier)) {
    answer = static_cast<IcfxChangeListNotifier*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxAtomicImport)) {
    answer = static_cast<IcfxAtomicImport*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxInternalStorage)) {
    answer = static_cast<IcfxInternalStorage*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxDictionaryDependencies)) {
    answer = static_cast<IcfxDictionaryDependencies*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxDictionaryMapping)) {
    answer = static_cast<IcfxDictionaryMapping*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxServerSynchronizedConfiguration) ||
             cfxIsEqualGuid(iid, IID_IcfxServerSynchronizedConfiguration2)) {
    answer = static_cast<IcfxServerSynchronizedConfiguration2*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxTransactionLockCfg)) {
    answer = static_cast<IcfxTransactionLockCfg*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxServerStatus)) {
    answer = static_cast<IcfxServerStatus*>(this);
  } else {
    // IcfxChangeCascader among them: the configuration hands itself to the cascade
    // directly.
    return E_NOINTERFACE;
  }
  AddRef();
  *out = answer;
  return S_OK;
}

uint32_t CcfxCfgConfiguration::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxCfgConfiguration::Release() {
  // What reaches a configuration being destroyed is the storage giving its
  // registration up; the destructor is waiting for it.
  if (destroying_.load(std::memory_order_acquire)) return static_cast<uint32_t>(references_.decrement());
  // Only the last reference races with a hand-out of the singleton; any other goes
  // without the singleton lock, which a caller holding the database mutex or a
  // change list's lock must never wait for (the first creation takes those under it).
  for (int32_t seen = references_.get(); seen > 1;) {
    const int32_t found = references_.compareExchange(seen, seen - 1);
    if (found == seen) return static_cast<uint32_t>(seen - 1);
    seen = found;
  }
  zk::qal::osdep::RecursiveMutex* lock = cfxSingletonLock();
  if (lock != nullptr) lock->lock();
  const int32_t left = references_.decrement();
  if (left == 0) {
    cfxForgetSingleton(this);
    delete this;
  }
  if (lock != nullptr) lock->unlock();
  return static_cast<uint32_t>(left);
}

// ---- Operations that only answer

HRESULT CcfxCfgConfiguration::GetStorage(IcfxStorage** out) {
  if (out == nullptr) return E_POINTER;
  return QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out));
}

HRESULT CcfxCfgConfiguration::GetConfigurationID(cfxID* out) {
  if (out == nullptr) return E_POINTER;
  *out = configurationID_;
  return S_OK;
}

HRESULT CcfxCfgConfiguration::Logon(const wchar_t*, const wchar_t*, const wchar_t*) { return E_NOTIMPL; }
HRESULT CcfxCfgConfiguration::Logoff() { return E_NOTIMPL; }
HRESULT CcfxCfgConfiguration::DeployToStorage(IcfxObject*, IcfxStorage*) { return E_NOTIMPL; }
HRESULT CcfxCfgConfiguration::AddObserver2(uint32_t, cfxID, IcfxStorageObserver*, cfxID*) { return E_NOTIMPL; }

// Each step goes through the virtual table, so that an override of a later step is
// honoured.
HRESULT CcfxCfgConfiguration::RunResourceExperts(uint32_t count, cfxID* objects) {
  return RunResourceExperts2(count, objects, 0, nullptr);
}

HRESULT CcfxCfgConfiguration::RunResourceExperts2(uint32_t count, cfxID* objects, uint32_t size,
                                                  unsigned char* data) {
  return RunResourceExpertsForObjects(count, objects, size, data);
}

HRESULT CcfxCfgConfiguration::RunResourceExpertsForObjects(uint32_t count, cfxID* objects, uint32_t size,
                                                           unsigned char* data) {
  // The user data is copied for the experts: a size needs bytes behind it.
  if (size != 0 && data == nullptr) return E_POINTER;
  IcfxChangeList* changes = nullptr;
  const HRESULT result = RunResourceExperts(0, 1, count, objects, size, data, &changes);
  if (changes != nullptr) changes->Release();
  return result;
}

