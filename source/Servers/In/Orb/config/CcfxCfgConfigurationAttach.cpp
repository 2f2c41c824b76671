// Attaching a storage with the resource experts' start-up passes, and the two
// listener lists: configuration observers and change-list notifiers.
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxConfigurationObserver.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Clock.h"

using zk::qal::osdep::RecursiveMutexLock;

namespace {

// How long RemoveNotifier waits between asking whether the storage has let go.
constexpr uint32_t kRemovalPollMilliseconds = 50;
// Schema-change records read without a heap buffer.
constexpr uint32_t kStackRecords = 100;

}  // namespace

HRESULT cfxRemoveNotifier(IUnknown* source, IcfxChangeListNotifier* notifier) {
  IcfxChangeListSource* listSource = nullptr;
  const HRESULT asked = source->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&listSource));
  if (FAILED(asked)) return asked;
  const HRESULT result = listSource->RemoveNotifier(notifier);
  listSource->Release();
  return result;
}

// ---- Attaching a storage

template <class Call>
HRESULT CcfxCfgConfiguration::TellObservers(Call call, bool stopAtFailure) {
  // Observers are called with no lock held, so that one may add or remove itself;
  // each is held for the call.
  zk::qal::Vector<IcfxConfigurationObserver*> held;
  try {
    CFX_TEST_POINT();
    const RecursiveMutexLock hold(observerMutex_);
    held = observers_;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxCfgConfiguration::SetStorage(IcfxStorage*)");
  }
  for (IcfxConfigurationObserver* observer : held) observer->AddRef();
  HRESULT result = S_OK;
  for (IcfxConfigurationObserver* observer : held) {
    HRESULT answer = S_OK;
    try {
      answer = call(observer);
    } catch (...) {
      // An observer that throws has no say; the next one is asked.
    }
    if (stopAtFailure && FAILED(answer)) {
      result = answer;
      break;
    }
  }
  for (IcfxConfigurationObserver* observer : held) observer->Release();
  return result;
}

HRESULT CcfxCfgConfiguration::SetStorage(IcfxStorage* storage) {
  if (storage == nullptr) return E_POINTER;
  wchar_t* url = nullptr;
  HRESULT result = storage->GetURL(&url);
  if (FAILED(result)) return result;
  IcfxConfiguration* self = static_cast<IcfxConfiguration3*>(this);
  result = TellObservers(
      [&](IcfxConfigurationObserver* observer) { return observer->OnStorageChanging(self, storage); }, true);
  if (SUCCEEDED(result)) result = registrar_->SetConfigFile(url);
  cfxFree(url);
  if (FAILED(result)) return result;

  if (storage_ != nullptr) expertManager_.FinalizeResourceExperts();
  {
    // The notifiers hear the new storage's commits, and the old storage keeps no
    // registration of the configuration.
    const RecursiveMutexLock change(notifierChangeMutex_);
    if (storage_ != nullptr) {
      if (registered_.load(std::memory_order_acquire) && StartUnregistering()) FinishUnregistering();
      IcfxStorage* previous = storage_;
      storage_ = nullptr;
      if (fastStorage_ != nullptr) fastStorage_->Release();
      if (internalStorage_ != nullptr) internalStorage_->Release();
      fastStorage_ = nullptr;
      internalStorage_ = nullptr;
      previous->Release();
    }
    storage->AddRef();
    storage_ = storage;
    if (FAILED(storage->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fastStorage_))))
      fastStorage_ = nullptr;
    result = storage->QueryInterface(IID_IcfxInternalStorage, reinterpret_cast<void**>(&internalStorage_));
    if (FAILED(result)) internalStorage_ = nullptr;
    if (!notifiers_.empty() && !registered_.load(std::memory_order_acquire) && FAILED(RegisterWithStorage()))
      cfTraceIfFlagged("CcfxCfgConfiguration::SetStorage: the notifiers cannot be registered with the new storage",
                       kCfTraceFailure);
  }

  expertManager_.Initialize(registrar_, this, expertView_, offline_, &currentExpert_);
  if (!offline_) {
    expertManager_.InitializeResourceExperts();
    expertManager_.EnableExperts(true);
    UpgradeResources();
    DowngradeResources();
    expertManager_.EnableExperts(false);
    if ((mode_ & kModeExpertsStayDisabled) == 0) {
      expertManager_.EnableExperts(true);
      if ((mode_ & kModeNoStartupRun) == 0) RunResourceExperts2(0, nullptr, 0, nullptr);
    }
  }
  TellObservers([&](IcfxConfigurationObserver* observer) { return observer->OnStorageChanged(self); }, false);
  return result;
}

HRESULT CcfxCfgConfiguration::UpgradeResources() {
  return RunSchemaPass<IcfxStorageUpgraded, _cfxStorageUpgrade>(
      IID_IcfxStorageUpgraded, &IcfxStorageUpgraded::GetUpgradeInfo, &CcfxCfgResourceExpert::UpgradeResources,
      "HRESULT CcfxCfgConfiguration::UpgradeResources()");
}

HRESULT CcfxCfgConfiguration::DowngradeResources() {
  return RunSchemaPass<IcfxStorageDowngraded, _cfxStorageDowngrade>(
      IID_IcfxStorageDowngraded, &IcfxStorageDowngraded::GetDowngradeInfo,
      &CcfxCfgResourceExpert::DowngradeResources, "HRESULT CcfxCfgConfiguration::DowngradeResources()");
}

template <class Changes, class Record>
HRESULT CcfxCfgConfiguration::RunSchemaPass(REFIID iid, HRESULT (Changes::*read)(uint32_t, Record*, uint32_t*),
                                            HRESULT (CcfxCfgResourceExpert::*call)(IcfxConfiguration*, int32_t,
                                                                                   const cfxID&, uint32_t, uint32_t),
                                            const char* signature) {
  Changes* changes = nullptr;
  HRESULT result = storage_->QueryInterface(iid, reinterpret_cast<void**>(&changes));
  if (FAILED(result)) return result;
  const std::unique_ptr<Changes, void (*)(Changes*)> held(changes, [](Changes* p) { p->Release(); });

  Record onStack[kStackRecords];
  std::unique_ptr<Record[]> onHeap;
  Record* records = onStack;
  uint32_t capacity = kStackRecords;
  uint32_t count = 0;
  result = (changes->*read)(capacity, records, &count);
  if (result == S_FALSE) {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
    onHeap.reset(new (std::nothrow) Record[count]);
    if (!onHeap) return cfxOutOfMemory(signature);
    records = onHeap.get();
    capacity = count;
    result = (changes->*read)(capacity, records, &count);
  }
  if (FAILED(result)) return result;
  // Records that arrived between the two reads are not in the buffer.
  if (count > capacity) count = capacity;

  const bool locked = SUCCEEDED(quantumLock_->QLock());
  for (uint32_t i = 0; i < count; ++i) {
    zk::qal::Vector<CcfxCfgResourceExpert*> experts;
    result = expertManager_.GetResourceExperts(0, nullptr, true, experts);
    if (FAILED(result)) continue;
    for (CcfxCfgResourceExpert* expert : experts) {
      expertsRunning_.store(true, std::memory_order_release);
      {
        const RecursiveMutexLock hold(currentExpertMutex_);
        currentExpert_.store(expert, std::memory_order_release);
      }
      const HRESULT ran = (expert->*call)(expertView_, 0, records[i].dictionaryID, records[i].oldSchemaVersion,
                                          records[i].newSchemaVersion);
      {
        const RecursiveMutexLock hold(currentExpertMutex_);
        currentExpert_.store(nullptr, std::memory_order_release);
      }
      expertsRunning_.store(false, std::memory_order_release);
      if (FAILED(ran)) {
        storage_->Revert();
        continue;
      }
      IcfxAtomicCommit* commit = nullptr;
      if (SUCCEEDED(storage_->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&commit)))) {
        IcfxChangeList* committed = nullptr;
        if (SUCCEEDED(commit->CommitChanges(nullptr, &committed)) && committed != nullptr) committed->Release();
        commit->Release();
      }
    }
  }
  // Only the quantum this pass took is given back.
  if (locked) quantumLock_->QUnlock();
  return result;
}

// ---- Configuration observers

HRESULT CcfxCfgConfiguration::RemoveConfigurationObserver(IcfxConfigurationObserver* observer) {
  if (observer == nullptr) return E_POINTER;
  {
    const RecursiveMutexLock hold(observerMutex_);
    auto found = observers_.begin();
    while (found != observers_.end() && *found != observer) ++found;
    if (found == observers_.end()) return E_FAIL;
    observers_.erase(found);
  }
  observer->Release();
  return S_OK;
}

// ---- Change-list notifiers

HRESULT CcfxCfgConfiguration::RemoveNotifier(IcfxChangeListNotifier* notifier) {
  if (storage_ == nullptr) return E_FAIL;
  if (notifier == nullptr) return E_POINTER;
  if (OnDeliveryThread()) return RemoveNotifierDuringDelivery(notifier);
  const RecursiveMutexLock change(notifierChangeMutex_);
  bool pending = false;
  {
    // The removal from the storage is queued before the list can take a new first
    // notifier, whose registration then comes after it.
    const RecursiveMutexLock list(notifierListMutex_);
    auto found = notifiers_.begin();
    while (found != notifiers_.end() && *found != notifier) ++found;
    if (found == notifiers_.end()) return E_FAIL;
    notifiers_.erase(found);
    if (notifiers_.empty() && registered_.load(std::memory_order_acquire)) pending = StartUnregistering();
  }
  notifier->Release();
  if (pending) FinishUnregistering();
  return S_OK;
}

HRESULT CcfxCfgConfiguration::RemoveNotifierDuringDelivery(IcfxChangeListNotifier* notifier) {
  // This thread holds the list lock already (NotifyChanges), and the change lock is
  // not taken: another thread may hold it while it waits for this very thread to
  // apply a removal. The registration stays, since the storage cannot remove it from
  // inside its own delivery: an empty list hears nothing, the next AddNotifier uses
  // it again and the next removal off this thread, SetStorage or the destructor gives
  // it up.
  const RecursiveMutexLock list(notifierListMutex_);
  auto found = notifiers_.begin();
  while (found != notifiers_.end() && *found != notifier) ++found;
  if (found == notifiers_.end()) return E_FAIL;
  notifiers_.erase(found);
  // The delivery holds its own reference on every notifier it tells.
  notifier->Release();
  return S_OK;
}

bool CcfxCfgConfiguration::OnDeliveryThread() const {
  return deliverer_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool CcfxCfgConfiguration::StartUnregistering() {
  // The storage releases the notifier once it has applied the removal; the
  // reference it took at registration was given back then, so it is lent here.
  references_.increment();
  const HRESULT answer = cfxRemoveNotifier(storage_, static_cast<IcfxChangeListNotifier*>(this));
  if (FAILED(answer)) {
    // Not queued: the registration and the storage's uncounted hold on it stay.
    references_.decrement();
    return false;
  }
  registered_.store(false, std::memory_order_release);
  return answer == S_FALSE;
}

void CcfxCfgConfiguration::FinishUnregistering() {
  while (cfxRemoveNotifier(storage_, static_cast<IcfxChangeListNotifier*>(this)) == S_FALSE)
    zk::qal::osdep::SleepMilliseconds(kRemovalPollMilliseconds);
}

HRESULT CcfxCfgConfiguration::NotifyChanges(IcfxChangeList* list) {
  cfxTestPointActs("CcfxCfgConfiguration::NotifyChanges");
  const RecursiveMutexLock hold(notifierListMutex_);
  // Told from a counted copy: a notifier may remove itself, or another, meanwhile.
  struct Delivery {
    std::atomic<std::thread::id>& deliverer;
    std::thread::id previous;
    std::vector<IcfxChangeListNotifier*> held;
    ~Delivery() {
      deliverer.store(previous, std::memory_order_release);
      for (IcfxChangeListNotifier* notifier : held) notifier->Release();
    }
  } delivery{deliverer_, deliverer_.load(std::memory_order_acquire), {}};
  try {
    delivery.held.reserve(notifiers_.size());
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("virtual HRESULT CcfxCfgConfiguration::NotifyChanges(IcfxChangeList*)");
  }
  for (IcfxChangeListNotifier* notifier : notifiers_) {
    notifier->AddRef();
    delivery.held.push_back(notifier);
  }
  deliverer_.store(std::this_thread::get_id(), std::memory_order_release);
  for (IcfxChangeListNotifier* notifier : delivery.held) notifier->NotifyChanges(list);
  return S_OK;
}
