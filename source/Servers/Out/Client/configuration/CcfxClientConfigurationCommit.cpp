// The configuration's commit, revert and removals: the pending list goes to
// the service, is undone on the proxies, or records a removal.
#include <cstdio>
#include <new>
#include <string>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxObserverManager.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "support/Tracer.h"
#include "support/GuidCompare.h"

namespace {

constexpr const char* kSigCommit = "virtual HRESULT CcfxClientConfiguration::Commit(u32, IcfxError**)";
// Refusals a commit settles with the service before it answers the last one.
constexpr int kCommitSettleRounds = 3;
constexpr wchar_t kPendingListName[] = L"zktessel";

// Classes whose objects are linked both ways through a reference array: a
// removed one leaves its partner's array first.
constexpr cfxID kLinkedClasses[] = {
    {0xDE003C86, 0xA910, 0x11D3, {0x8C, 0x1D, 0x00, 0x50, 0x04, 0x9F, 0xD5, 0xA6}},
    {0x8995704F, 0x35EB, 0x4255, {0x96, 0xF7, 0x12, 0x03, 0x42, 0xED, 0xAF, 0x0B}},
};
constexpr cfxAttributeID kLinkedPartner = 0xEEC001A4;
constexpr cfxAttributeID kLinkedBack = 0xEEC0000C;

IcfxObject* HandOut(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

// Unlinks a removed object of a linked class from its partner; what this
// does never decides the removal.
void UnlinkBeforeRemove(CcfxClientObject* proxy) {
  const cfxID classID = proxy->Values().ClassID();
  bool linked = false;
  for (const cfxID& id : kLinkedClasses) linked = linked || zk::qal::GuidEquals(id, classID);
  if (!linked) return;
  IcfxObject* partner = nullptr;
  uint32_t count = 0;
  if (proxy->GetReferenceArray(kLinkedPartner, 1, &partner, &count) == S_OK && partner != nullptr) {
    partner->RemoveFromReferenceArray(kLinkedBack, HandOut(proxy));
    proxy->RemoveFromReferenceArray(kLinkedPartner, partner);
  }
  if (partner != nullptr) partner->Release();
}

}  // namespace

HRESULT CcfxClientConfiguration::NeedsTransactionWarning() {
  if (shared_ || clientName_.empty()) return E_FAIL;
  std::lock_guard<std::mutex> guard(transactionLock_);
  return inTransaction_ && transactionOwner_ == std::this_thread::get_id() ? 0 : 1;
}

void CcfxClientConfiguration::WarnOutsideTransaction(const char* operation) {
  if (NeedsTransactionWarning() != 1 || (cfTraceGetFlags() & kCfTraceNote) == 0) return;
  const std::string name(clientName_.begin(), clientName_.end());
  char text[512];
  std::snprintf(text, sizeof text,
                "CLIENT SHLOCK Warning: Client %s called %s from shlockable config without calling CanClientTransact",
                name.c_str(), operation);
  cfTraceIfFlagged(text, kCfTraceNote);
}

const wchar_t* CcfxClientConfiguration::CommitGroupName() const {
  return !shared_ && !clientName_.empty() ? clientName_.c_str() : L"";
}

HRESULT CcfxClientConfiguration::ReplacePendingList() {
  CcfxChangeList* list =
      CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxChangeList(1, configurationId_, kPendingListName);
  if (list == nullptr) return E_OUTOFMEMORY;
  list->AddRef();
  if (!shared_ && !clientName_.empty()) list->SetGroupName(clientName_.c_str());
  pendingChanges_->Release();
  pendingChanges_ = list;
  return S_OK;
}

HRESULT CcfxClientConfiguration::NotifyObservers(IcfxChangeList* list, uint32_t bytes) {
  CcfxObserverManager* manager = GetObserverManager(false);
  if (manager == nullptr || list == nullptr) return S_OK;
  return manager->QueueChanges(list, static_cast<IcfxChangeNotify*>(this), bytes);
}

HRESULT CcfxClientConfiguration::Commit(uint32_t, IcfxError**) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  WarnOutsideTransaction("Commit");
  HRESULT result = pendingChanges_->HasChanges();
  if (result != S_OK) return result;
  if (unansweredCommit_) {
    // What the service took of the lost commit is not sent again.
    if (SettleWithService() == CFX_E_NOSERVER) return CFX_E_NOSERVER;
    unansweredCommit_ = false;
    result = pendingChanges_->HasChanges();
    if (result != S_OK) return result;
  }

  CcfxChangeList* server = nullptr;
  uint32_t changeNumber = 0;
  bool committed = false;
  for (int settled = 0;; ++settled) {
    result = static_cast<CcfxRpcStorageProxy*>(storage_)->CommitChanges(
        CommitGroupName(), userId_, observerCookie_, static_cast<CcfxChangeList*>(pendingChanges_), &server,
        &changeNumber, &committed);
    // Refused for an object it names: what the service settled (an add it
    // holds, a removal it heard first) is dropped and the rest goes again.
    const bool refusedForAnObject = !committed && (result == CFX_E_NOOBJECT || result == CFX_E_INVALIDOBJECT);
    if (!refusedForAnObject || settled == kCommitSettleRounds || SettleWithService() != S_OK) break;
    if (server != nullptr) server->Release();
    server = nullptr;
    if (pendingChanges_->HasChanges() != S_OK) return S_FALSE;
  }
  if (result == S_FALSE) {
    if (server != nullptr) server->Release();
    return result;
  }
  // Once the service took the list, whatever failed here afterwards, keeping
  // the list would commit it a second time.
  if (FAILED(result) && !committed) {
    if (result == CFX_E_NOSERVER) {
      MarkDisconnected();
      // The service may have applied it before its answer was lost.
      unansweredCommit_ = true;
    }
    if (server != nullptr) server->Release();
    return result;
  }
  RaiseLastCookie(changeNumber);
  CompleteNewObjects();
  if (FAILED(result)) {
    // What the service holds is not known here: every proxy reads it again.
    cache_->MarkStale(true, true);
  } else if (server != nullptr) {
    const HRESULT applied = server->ApplyChanges(static_cast<IcfxChangeTarget*>(this));
    if (FAILED(applied)) {
      result = applied;
    } else {
      NotifyObservers(pendingChanges_);
      NotifyObservers(server);
    }
  } else {
    NotifyObservers(pendingChanges_);
  }
  if (server != nullptr) server->Release();

  if (FAILED(ReplacePendingList())) {
    cfxOutOfMemory(kSigCommit);
    pendingChanges_->Clear();
    return E_OUTOFMEMORY;
  }
  return result;
}

HRESULT CcfxClientConfiguration::Revert() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // What a commit whose answer was lost put on the service is not undone here.
  if (unansweredCommit_ && Connected() && SettleWithService() != CFX_E_NOSERVER) unansweredCommit_ = false;
  CompleteNewObjects(/*discarded=*/true);
  const HRESULT result = pendingChanges_->UndoChanges(static_cast<IcfxChangeTarget*>(this));
  if (SUCCEEDED(result)) pendingChanges_->Clear();
  return result;
}

// ---- Removals

HRESULT CcfxClientConfiguration::RemoveObject(cfxID id, IcfxError** error) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (error != nullptr) *error = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  CcfxClientObject* proxy = nullptr;
  HRESULT result = InternalGetObject(id, &proxy);
  if (result != S_OK) return result;
  if (proxy->IsReadOnly()) {
    HandOut(proxy)->Release();
    return CFX_E_READONLY;
  }
  UnlinkBeforeRemove(proxy);
  // Recorded first: a removal that cannot be recorded leaves the object here.
  result = pendingChanges_->AppendRemoveObject(HandOut(proxy));
  if (FAILED(result)) {
    HandOut(proxy)->Release();
    return result;
  }
  proxy->SetStateBits(kcfxProxyGone);
  try {
    cache_->RemoveObject(id);
  } catch (const std::bad_alloc&) {
    // Only the missing-ID memory could not grow: the proxy is out of the cache.
  }
  // Removing an object created in the same list cancels its creation.
  if (result == S_FALSE) ForgetNewObject(id);
  HandOut(proxy)->Release();
  return result;
}

HRESULT CcfxClientConfiguration::RemoveObjects(uint32_t count, cfxID* ids) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (ids == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(result); ++i) result = RemoveObject(ids[i], nullptr);
  return result;
}

HRESULT CcfxClientConfiguration::RemoveObjectByClass(cfxID, cfxID object) { return RemoveObject(object, nullptr); }

HRESULT CcfxClientConfiguration::RemoveObject(IcfxObject* object) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (object == nullptr) return E_INVALIDARG;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  cfxID id{};
  const HRESULT result = object->GetID(&id);
  return FAILED(result) ? result : RemoveObject(id, nullptr);
}

HRESULT CcfxClientConfiguration::RemoveObjects(uint32_t count, IcfxObject** objects) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (count == 0 || objects == nullptr) return E_INVALIDARG;
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    const HRESULT one = RemoveObject(objects[i]);
    if (FAILED(one)) result = one;
  }
  return result;
}
