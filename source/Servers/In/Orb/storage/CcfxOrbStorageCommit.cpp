// Commit and revert of the changes made through the storage, and its watchers.
//
// Revert goes back to the last commit through the engine, as a failed application
// does, rather than replaying the pending list's undo: a partial undo must never
// become durable, and the engine's rollback covers every kind of change.
#include <mutex>
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"

namespace {

constexpr char kSigCommit[] = "virtual HRESULT CcfxOrbStorage::Commit(u32, IcfxError**)";
constexpr char kSigAddObserver[] = "virtual HRESULT CcfxOrbStorage::AddObserver(u32, cfxID, IcfxStorageObserver*)";
constexpr char kSigAddNotifier[] = "virtual HRESULT CcfxOrbStorage::AddNotifier(IcfxChangeListNotifier*)";
constexpr uint32_t kCommitNoNotify = 0x8;

void WaitAndDelete(CcfxObserverManager::XMonitor* monitor) {
  if (monitor == nullptr) return;
  monitor->Wait(0);
  delete monitor;
}

}  // namespace

HRESULT CcfxOrbStorage::Commit(uint32_t flags, IcfxError**) {
  CcfxOrbLock lock;
  HRESULT hr = CommitDatabase();
  if (FAILED(hr)) return hr;
  if ((flags & kCommitNoNotify) == 0 && pendingChanges != nullptr) NotifyChangesAsync(pendingChanges);
  // The new list is made before the old one goes, so the storage is never left
  // without a list to record into.
  CcfxChangeList* next = CFX_TEST_POINT_NT() ? nullptr : NewPendingList();
  if (next == nullptr) return cfxOutOfMemory(kSigCommit);
  next->AddRef();
  if (pendingChanges != nullptr) pendingChanges->Release();
  pendingChanges = next;
  return S_OK;
}

HRESULT CcfxOrbStorage::Revert() {
  CcfxOrbLock lock;
  // A database refusing changes is back at its last commit once it reads its file
  // again; until it can, memory goes back as far as the engine's revert takes it.
  if (database && database->isRefusingCommits() && SUCCEEDED(ReloadIfRefused())) return S_OK;
  try {
    database->revert(true, nullptr);
  } catch (int32_t) {
    return CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception revert", 1);
    return E_FAIL;
  }
  AfterRollback();
  return S_OK;
}

HRESULT CcfxOrbStorage::ReloadIfRefused() {
  CcfxOrbLock lock;
  if (!database || !database->isRefusingCommits()) return S_OK;
  // Records are held across the steps of a held transaction and of an application.
  if (transactionHeld || applyingList != nullptr) return CFX_E_DISKFULL;
  try {
    database->reload();
  } catch (int32_t) {
    LogMessage("CcfxOrbStorage: the database cannot be rolled back to its last commit yet", 1);
    return CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception reload", 1);
    return CFX_E_DISKFULL;
  }
  AfterRollback();
  return S_OK;
}

// ---- One transaction over several steps

HRESULT CcfxOrbStorage::HoldTransaction() {
  CcfxOrbLock lock;
  if (transactionHeld) return E_UNEXPECTED;
  const HRESULT reloaded = ReloadIfRefused();
  if (FAILED(reloaded)) return reloaded;
  transactionHeld = true;
  return S_OK;
}

HRESULT CcfxOrbStorage::EndTransaction(BOOL commit) {
  CcfxOrbLock lock;
  if (!transactionHeld) return E_UNEXPECTED;
  transactionHeld = false;
  DropHeldLists();
  if (!commit) return Revert();
  const HRESULT committed = CommitDatabase();
  // The engine put the file and its own memory back as last committed; the objects
  // handed out and the lists follow it.
  if (FAILED(committed)) AfterRollback();
  return committed;
}

// ---- Watchers

CcfxObserverManager* CcfxOrbStorage::ObserverManager(const char* signature) {
  std::lock_guard<zk::qal::osdep::RecursiveMutex> hold(storageMutex);
  if (observerManager == nullptr && !CFX_TEST_POINT_NT()) {
    try {
      observerManager = new CcfxObserverManager();
    } catch (const std::bad_alloc&) {
    }
  }
  if (observerManager == nullptr) cfxOutOfMemory(signature);
  return observerManager;
}

HRESULT CcfxOrbStorage::AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) {
  CcfxObserverManager* manager = ObserverManager(kSigAddObserver);
  if (manager == nullptr) return E_OUTOFMEMORY;
  CcfxObserverManager::XMonitor* monitor = nullptr;
  manager->AddObserver(mask, target, observer, &monitor);
  WaitAndDelete(monitor);
  return S_OK;
}

HRESULT CcfxOrbStorage::AddNotifier(IcfxChangeListNotifier* notifier) {
  CcfxObserverManager* manager = ObserverManager(kSigAddNotifier);
  if (manager == nullptr) return E_OUTOFMEMORY;
  CcfxObserverManager::XMonitor* monitor = nullptr;
  manager->AddNotifier(notifier, &monitor);
  WaitAndDelete(monitor);
  return S_OK;
}

HRESULT CcfxOrbStorage::RemoveObserver(IcfxStorageObserver* observer) {
  if (observerManager == nullptr) return E_FAIL;
  CcfxObserverManager::XMonitor* monitor = nullptr;
  const HRESULT hr = observerManager->RemoveObserver(observer, &monitor, true);
  WaitAndDelete(monitor);
  return hr;
}

HRESULT CcfxOrbStorage::RemoveNotifier(IcfxChangeListNotifier* notifier) {
  if (observerManager == nullptr) return E_FAIL;
  if (pendingNotifierRemoval == nullptr) {
    // A removal that could not be queued (asked on the events thread, or no memory)
    // is reported: the notifier stays registered.
    const HRESULT queued = observerManager->RemoveNotifier(notifier, &pendingNotifierRemoval);
    if (FAILED(queued)) {
      delete pendingNotifierRemoval;
      pendingNotifierRemoval = nullptr;
      return queued;
    }
    if (pendingNotifierRemoval == nullptr) return S_OK;
  }
  if (!pendingNotifierRemoval->Wait(1)) return S_FALSE;
  delete pendingNotifierRemoval;
  pendingNotifierRemoval = nullptr;
  return S_OK;
}

HRESULT CcfxOrbStorage::NotifyChangesAsync(IcfxChangeList* list) {
  if (list == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  list->Lock(1);
  HRESULT hr = S_OK;
  if (observerManager != nullptr && list->HasChanges() == S_OK) {
    hr = observerManager->QueueChanges(list, nullptr);
    if (SUCCEEDED(hr)) hr = observerManager->QueueChanges(list, static_cast<IcfxChangeNotify*>(this));
  }
  list->Lock(0);
  return hr;
}

// ---- The sink the events thread replays committed lists into

HRESULT CcfxOrbStorage::NotifyBeginChange(cfxID source) { return observerManager->NotifyBeginChange(source); }

HRESULT CcfxOrbStorage::NotifyAddObjectChange(IcfxObject* object) {
  return observerManager->NotifyAddObjectChange(static_cast<IcfxStorage*>(this), object);
}

HRESULT CcfxOrbStorage::NotifyRemoveObjectChange(IcfxObject* object) {
  return observerManager->NotifyRemoveObjectChange(static_cast<IcfxStorage*>(this), object);
}

HRESULT CcfxOrbStorage::NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                                 const cfxValue*) {
  return observerManager->NotifyModifyObjectChange(static_cast<IcfxStorage*>(this), object, count, ids);
}

HRESULT CcfxOrbStorage::NotifyEndChange(cfxID source) { return observerManager->NotifyEndChange(source); }
