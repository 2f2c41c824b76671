// Change lists the service sends (every commit of any client, expert runs,
// imports) applied to this configuration's proxies on the proxy's pump
// thread, and the replay of queued lists into the configuration's
// observers.
//
// A received list is first reconciled with the pending list, so that the
// caller's uncommitted edits stay on top of what others committed, and only
// then applied. Lists that arrive while no caller holds the configuration
// wait in arrival order for the next one.
#include <atomic>
#include <cwchar>
#include <new>
#include <vector>

#include "source/Common/CcfxChange.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxObserverManager.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxGhostObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "support/Tracer.h"

namespace {

constexpr const char* kSigNotify =
    "virtual HRESULT CcfxClientConfiguration::NotifyChanges(u32, const unsigned char*)";

// A received list in its stream form, one reference, or null with the failure.
HRESULT LoadReceived(uint32_t size, const unsigned char* data, IcfxChangeList** out) {
  *out = nullptr;
  if (data == nullptr && size != 0) return E_POINTER;
  CcfxChangeList* list = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxChangeList(1, cfxID{}, nullptr);
  if (list == nullptr) return cfxOutOfMemory(kSigNotify);
  list->AddRef();
  CcfxInputStream in(size, data);
  const HRESULT result = list->Load(&in);
  if (FAILED(result)) {
    list->Release();
    cfTraceIfFlagged("A change notification that could not be read was dropped", kCfTraceFailure);
    return result;
  }
  *out = list;
  return result;
}

// The objects a list read from the service removes, its nested lists' included
// (which its reader bounds in depth).
void CollectRemovedObjects(CcfxChangeList& list, std::vector<cfxID>& out, int depth) {
  list.Lock(1);
  struct Unlock {
    CcfxChangeList& list;
    ~Unlock() { list.Lock(0); }
  } unlock{list};
  for (const auto& [id, record] : list.Removes()) out.push_back(id);
  if (depth >= CcfxChangeList::kMaxNesting) return;
  for (const auto& composite : list.CompositeRecords())
    if (IcfxChangeList* nested = composite->GetNestedList(); nested != nullptr)
      CollectRemovedObjects(static_cast<CcfxChangeList&>(*nested), out, depth + 1);
}

// The pending changes drop what they override from a received list and from
// every list nested in it (the service sends several commits as one list of
// lists): a nested change left in place would be applied over the caller's
// uncommitted edit.
void DropWhatPendingOverrides(IcfxChangeList& pending, IcfxChangeList& list, int depth) {
  IcfxChangeTarget* reconciled = nullptr;
  if (SUCCEEDED(list.QueryInterface(IID_IcfxChangeTarget, reinterpret_cast<void**>(&reconciled)))) {
    pending.ApplyChanges(reconciled);
    reconciled->Release();
  }
  if (depth >= CcfxChangeList::kMaxNesting) return;
  for (const auto& composite : static_cast<CcfxChangeList&>(list).CompositeRecords())
    if (IcfxChangeList* nested = composite->GetNestedList(); nested != nullptr)
      DropWhatPendingOverrides(pending, *nested, depth + 1);
}

}  // namespace

size_t CcfxClientConfiguration::DeferredListCountForTest() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return deferredLists_.size();
}

HRESULT CcfxClientConfiguration::PrepareWithoutServiceForTest(IcfxRemoteStorage* storage, const wchar_t* clientName,
                                                              uint32_t mode) {
  if (storage == nullptr) return E_POINTER;
  if (storage_ != nullptr || pendingChanges_ != nullptr) return E_UNEXPECTED;
  if (clientName != nullptr) {
    clientName_ = clientName;
    clientMode_ = mode | CFX_MODE_PRIVATE;
    shared_ = false;
  }
  CcfxChangeList* list = new (std::nothrow) CcfxChangeList(1, configurationId_, L"zktessel");
  if (list == nullptr) return E_OUTOFMEMORY;
  list->AddRef();
  pendingChanges_ = list;
  try {
    cache_ = new CcfxClientCache(cfxClientCacheSizes{});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  storage->AddRef();
  storage_ = storage;
  return S_OK;
}

void CcfxClientConfiguration::ReconcileWithPending(IcfxChangeList* list) {
  // A removal another client committed wins over this client's uncommitted
  // changes of the object: they could never commit (the object is gone on the
  // service), and kept they would take the removal out of the list below, so
  // that the proxy would never be marked gone nor the observers told.
  try {
    std::vector<cfxID> removed;
    CollectRemovedObjects(static_cast<CcfxChangeList&>(*list), removed, 0);
    auto& pending = static_cast<CcfxChangeList&>(*pendingChanges_);
    for (const cfxID& id : removed) pending.DiscardObject(id);
  } catch (const std::bad_alloc&) {
    cfxOutOfMemory(kSigNotify);
  }
  // The pending changes drop what they override from the received list. The
  // list is this thread's alone until the observers get it, so only the
  // pending list's lock is taken here: a received list's lock is only ever
  // taken before the pending list's (its application locks the pending list).
  DropWhatPendingOverrides(*pendingChanges_, *list, 0);
}

HRESULT CcfxClientConfiguration::ApplyReceivedList(IcfxChangeList* list, uint64_t heard, uint32_t bytes) {
  ReconcileWithPending(list);
  applyingReceived_ = true;
  receivedHeard_ = heard;
  const HRESULT result = list->ApplyChanges(static_cast<IcfxChangeTarget*>(this));
  applyingReceived_ = false;
  if (FAILED(result)) return result;
  if (!shared_ && (clientMode_ & CFX_MODE_CLIENTGROUP) != 0 && !clientName_.empty()) {
    wchar_t* group = nullptr;
    uint32_t cookie = 0;
    // The echo of a commit of this client's group: those waiting for it may go on.
    if (SUCCEEDED(list->GetGroupName(&group)) && group != nullptr && clientName_ == group &&
        SUCCEEDED(list->GetCookie(&cookie)))
      RaiseLastCookie(cookie);
    cfxFree(group);
  }
  NotifyObservers(list, bytes);
  return result;
}

HRESULT CcfxClientConfiguration::ApplyDeferredLists(HRESULT none) {
  HRESULT result = none;
  // Taken out first: an observer or target that re-enters finds none twice.
  std::vector<DeferredList> lists;
  lists.swap(deferredLists_);
  for (const DeferredList& deferred : lists) {
    result = ApplyReceivedList(deferred.list, deferred.heard);
    deferred.list->Release();
  }
  return result;
}

HRESULT CcfxClientConfiguration::NotifyChanges(uint32_t size, const unsigned char* data) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  // The count the pump gave this list before it called here (0: not the pump).
  const uint64_t heard = storage_ != nullptr ? storage_->NewsBeingTold() : 0;
  bool held = false;
  {
    std::lock_guard<std::mutex> count(countLock_);
    if (released_) return S_OK;
    // Before Initialize there is nothing to apply to: lists wait as for a
    // configuration no caller holds yet.
    held = refCount_ >= 1 && cache_ != nullptr;
    // Applying lets proxies go, and the pins they hold on this configuration
    // may be its last references: the call holds one of its own, given back
    // once the lock is left, so a last release here ends the object after
    // everything of the call is done.
    if (held) CZKComObjectRootEx<CZKComMultiThreadModelNoCS>::InternalAddRef();
  }
  const HRESULT result = ApplyNotification(size, data, held, heard);
  if (held) {
    WaitForObservers();
    static_cast<IcfxConfiguration6*>(this)->Release();
  }
  return result;
}

namespace {

// What may wait for a configuration's observers: the service's bound on what
// waits for one reader.
constexpr uint64_t kObserverBacklogBytes = 32u << 20;
// The service ends a send that moves no byte for this long: past it, a reader
// that still does not read is cut off as a slow one.
constexpr uint32_t kPushBackMs = 30000;
std::atomic<uint64_t> g_backlogBoundForTest{0};
std::atomic<uint32_t> g_observerWaits{0};

}  // namespace

void CcfxClientConfiguration::SetObserverBacklogBoundForTest(uint64_t bytes) { g_backlogBoundForTest = bytes; }

uint32_t CcfxClientConfiguration::ObserverWaitsForTest() { return g_observerWaits; }

uint64_t CcfxClientConfiguration::ObserverBacklogForTest() {
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr ? 0 : manager->BacklogBytes();
}

void CcfxClientConfiguration::WaitForObservers() {
  CcfxObserverManager* manager = GetObserverManager(false);
  if (manager == nullptr) return;
  const uint64_t bound = g_backlogBoundForTest != 0 ? g_backlogBoundForTest.load() : kObserverBacklogBytes;
  if (manager->BacklogBytes() <= bound) return;
  ++g_observerWaits;
  manager->WaitForBacklogAtMost(bound, kPushBackMs);
}

HRESULT CcfxClientConfiguration::ApplyNotification(uint32_t size, const unsigned char* data, bool held,
                                                   uint64_t heard) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  IcfxChangeList* list = nullptr;
  const HRESULT loaded = LoadReceived(size, data, &list);
  if (!held) {
    if (list == nullptr) return loaded;
    try {
      deferredLists_.push_back({list, heard});
    } catch (const std::bad_alloc&) {
      list->Release();
      return cfxOutOfMemory(kSigNotify);
    }
    return loaded;
  }
  cache_->SetDeferRelease(true);
  // A list that cannot be read is dropped; those before it still apply.
  HRESULT result = ApplyDeferredLists(loaded);
  if (list != nullptr) {
    result = ApplyReceivedList(list, heard, size);
    list->Release();
  }
  cache_->SetDeferRelease(false);
  return result;
}

// ---- Replaying queued lists into the observers

HRESULT CcfxClientConfiguration::NotifyBeginChange(cfxID source) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr ? S_OK : manager->NotifyBeginChange(source);
}

HRESULT CcfxClientConfiguration::NotifyAddObjectChange(IcfxObject* object) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr ? S_OK : manager->NotifyAddObjectChange(static_cast<IcfxConfiguration6*>(this), object);
}

HRESULT CcfxClientConfiguration::NotifyAddChildObjectChange(IcfxObject*) { return S_OK; }

HRESULT CcfxClientConfiguration::NotifyRemoveObjectChange(IcfxObject* object) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr ? S_OK
                            : manager->NotifyRemoveObjectChange(static_cast<IcfxConfiguration6*>(this), object);
}

HRESULT CcfxClientConfiguration::NotifyModifyObjectChange(IcfxObject* object, uint32_t count,
                                                          const cfxAttributeID* ids, const cfxValue*) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr
             ? S_OK
             : manager->NotifyModifyObjectChange(static_cast<IcfxConfiguration6*>(this), object, count, ids);
}

HRESULT CcfxClientConfiguration::NotifyEndChange(cfxID source) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  CcfxObserverManager* manager = GetObserverManager(false);
  return manager == nullptr ? S_OK : manager->NotifyEndChange(source);
}

HRESULT CcfxClientConfiguration::NotifyRemoveObjectChangeByID(cfxID objectID, cfxID classID) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  CcfxObserverManager* manager = GetObserverManager(false);
  if (manager == nullptr) return S_OK;
  // Observers learn of an object this client never loaded through a stand-in
  // that knows its ID and class.
  CZKComObject<CcfxGhostObject>* ghost = nullptr;
  HRESULT result = CZKComObject<CcfxGhostObject>::CreateInstance(&ghost);
  if (FAILED(result)) return result;
  IcfxObject* object = ghost;
  object->AddRef();
  result = ghost->Initialize(this, objectID, classID);
  if (SUCCEEDED(result)) result = manager->NotifyRemoveObjectChange(static_cast<IcfxConfiguration6*>(this), object);
  object->Release();
  return result;
}
