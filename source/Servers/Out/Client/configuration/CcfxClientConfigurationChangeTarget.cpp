// The configuration as the target its change lists apply to and undo on:
// received lists reach the cached proxies through these, a revert restores
// them, and a reconnection puts the pending changes back on top.
//
// While a list applies, the pending list is locked and not recording, so the
// proxies' setters used here change values without recording them.
#include <cstdio>
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "support/Tracer.h"

namespace {

constexpr const char* kSigAdd = "virtual HRESULT CcfxClientConfiguration::DoAddObjectChange(cfxID, cfxID, BOOL, IcfxObject**)";
constexpr const char* kSigTarget = "CcfxClientConfiguration change target";

IcfxObject* HandOut(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

void ClearAll(uint32_t count, cfxValue* values) {
  if (values == nullptr) return;
  for (uint32_t j = 0; j < count; ++j) cfxClearValue(&values[j]);
}

}  // namespace

CcfxClientObject* CcfxClientConfiguration::OwnProxy(IcfxObject* object) {
  return static_cast<CcfxClientObject*>(static_cast<IcfxObject2*>(object));
}

HRESULT CcfxClientConfiguration::BeginApplyChanges() {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  pendingChanges_->Lock(1);
  const HRESULT result = pendingChanges_->EnableRecording(0);
  // Without a begin that held, no end follows to let the lock go.
  if (FAILED(result))
    pendingChanges_->Lock(0);
  else
    ++applyDepth_;
  return result;
}

HRESULT CcfxClientConfiguration::EndApplyChanges(HRESULT outcome) {
  // One inside another (a nested list, edits put back while a list applies)
  // leaves recording off for the rest of the outer one.
  if (--applyDepth_ == 0) pendingChanges_->EnableRecording(1);
  pendingChanges_->Lock(0);
  return outcome;
}

HRESULT CcfxClientConfiguration::DoAddObjectChange(cfxID classID, cfxID objectID, BOOL, IcfxObject** out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The echo of an object created here: its own proxy, no second one.
  if (CcfxClientObject* mine = FindNewObject(objectID); mine != nullptr) {
    mine->ClearStateBits(kcfxProxyStale);
    HandOut(mine)->AddRef();
    *out = HandOut(mine);
    return S_OK;
  }
  try {
    IcfxCachedObject* cached = nullptr;
    const HRESULT found = cache_->GetObject(objectID, &cached);
    if (found == S_OK) {
      *out = HandOut(static_cast<CcfxClientObject*>(cached));
      return S_OK;
    }
    if (found != S_FALSE && found != CFX_E_NOOBJECT) return S_OK;
    CcfxClientClass* classProxy = nullptr;
    HRESULT result = InternalGetClass(classID, &classProxy);
    if (FAILED(result)) return result;
    CZKComObject<CcfxClientObject>* made = nullptr;
    if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientObject>::CreateInstance(&made)))
      return cfxOutOfMemory(kSigAdd);
    CcfxClientObject* proxy = made;
    HandOut(proxy)->AddRef();
    proxy->Initialize(this, objectID);
    proxy->KnowClass(classID);
    // Its values come from the service on first use.
    proxy->SetStateBits(kcfxProxyStale);
    if (found == CFX_E_NOOBJECT) {
      // The service said it has none: a stand-in that answers as gone.
      proxy->SetStateBits(kcfxProxyGone);
    } else {
      // A full cache (S_FALSE) leaves the proxy handed out uncached.
      cache_->AddObject(proxy);
    }
    *out = HandOut(proxy);
    return S_OK;
  } catch (const std::bad_alloc&) {
    if (*out != nullptr) {
      (*out)->Release();
      *out = nullptr;
    }
    return cfxOutOfMemory(kSigAdd);
  }
}

void CcfxClientConfiguration::NoteGoneOnService(const cfxID& objectID) {
  if (!reapplyingPending_) return;
  try {
    goneOnService_.push_back(objectID);
  } catch (const std::bad_alloc&) {
    // Its change stays pending; the service refuses the commit that carries it.
    cfxOutOfMemory(kSigTarget);
  }
}

void CcfxClientConfiguration::ReapplyPending() {
  goneOnService_.clear();
  reapplyingPending_ = true;
  pendingChanges_->ApplyChanges(static_cast<IcfxChangeTarget*>(this));
  reapplyingPending_ = false;
  // Kept, they would have every later commit refused.
  auto& pending = static_cast<CcfxChangeList&>(*pendingChanges_);
  for (const cfxID& id : goneOnService_) pending.DiscardObject(id);
  goneOnService_.clear();
}

void CcfxClientConfiguration::PutBackPendingEdits(CcfxClientObject* proxy) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // The reapplied list reports the body's values as its old ones.
  if (reapplyingPending_ || FAILED(BeginApplyChanges())) return;
  const auto& modifies = static_cast<CcfxChangeList&>(*pendingChanges_).Modifies();
  if (const auto found = modifies.find(proxy->CachedID()); found != modifies.end()) {
    const auto& edits = static_cast<const CcfxModifyObjectChange&>(*found->second);
    for (size_t j = 0; j < edits.AttributeIDs().size(); ++j)
      cfxSetValue(HandOut(proxy), edits.AttributeIDs()[j], &edits.NewValues()[j]);
  }
  EndApplyChanges(S_OK);
}

HRESULT CcfxClientConfiguration::UnreadProxy(const cfxID& objectID, const cfxID& classID, IcfxObject** out) {
  CZKComObject<CcfxClientObject>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientObject>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigTarget);
  CcfxClientObject* proxy = made;
  HandOut(proxy)->AddRef();
  proxy->Initialize(this, objectID);
  proxy->KnowClass(classID);
  proxy->SetStateBits(kcfxProxyStale);
  try {
    cache_->AddObject(proxy);  // a full cache leaves it handed out uncached
  } catch (const std::bad_alloc&) {
    // Not cached: the next read of the ID asks the service.
  }
  *out = HandOut(proxy);
  return S_OK;
}

HRESULT CcfxClientConfiguration::DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*,
                                                        IcfxObject**) {
  return S_OK;
}

HRESULT CcfxClientConfiguration::DoRemoveObjectChange(cfxID objectID, cfxID classID, IcfxObject** out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (reapplyingPending_) {
    // A removal of what another client removed meanwhile would be refused.
    CcfxClientObject* proxy = nullptr;
    HRESULT found = InternalGetObjects(1, &objectID, &classID, &proxy, false);
    if (found == S_OK && proxy != nullptr) found = proxy->RefreshIfStale();
    if (proxy != nullptr) HandOut(proxy)->Release();
    if (found == CFX_E_NOOBJECT) NoteGoneOnService(objectID);
  }
  try {
    IcfxCachedObject* cached = nullptr;
    if (cache_->GetObject(objectID, &cached) != S_OK) return S_FALSE;
    CcfxClientObject* proxy = static_cast<CcfxClientObject*>(cached);
    proxy->SetStateBits(kcfxProxyGone);
    *out = HandOut(proxy);
    cache_->RemoveObject(objectID);
    return S_OK;
  } catch (const std::bad_alloc&) {
    // The proxy stays marked gone whether or not its ID is remembered.
    return *out != nullptr ? S_OK : cfxOutOfMemory(kSigTarget);
  }
}

HRESULT CcfxClientConfiguration::UndoAddObjectChange(IcfxObject* object, BOOL) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (object == nullptr) return S_FALSE;
  try {
    const cfxID id = OwnProxy(object)->CachedID();
    const HRESULT result = cache_->RemoveObject(id);
    // Not known to be missing on the service (a commit whose answer was lost
    // may have put it there): its next read asks.
    cache_->ForgetMissingObject(id);
    return result;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigTarget);
  }
}

HRESULT CcfxClientConfiguration::UndoRemoveObjectChange(IcfxObject* object) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (object == nullptr) return S_FALSE;
  CcfxClientObject* proxy = OwnProxy(object);
  proxy->ClearStateBits(kcfxProxyGone);
  // Out of the cache, it heard no news: another process may have changed or
  // removed the object since, so its next read asks the service.
  proxy->SetStateBits(kcfxProxyStale);
  try {
    return cache_->AddObject(proxy);
  } catch (const std::bad_alloc&) {
    // Not cached: the next read of the ID asks the service again.
    cache_->ForgetMissingObject(proxy->CachedID());
    return cfxOutOfMemory(kSigTarget);
  }
}

HRESULT CcfxClientConfiguration::UndoModifyObjectChange(IcfxObject* object, uint32_t, const cfxAttributeID*,
                                                        const cfxValue*) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (object == nullptr) return S_FALSE;
  OwnProxy(object)->SetStateBits(kcfxProxyStale);
  return S_OK;
}

HRESULT CcfxClientConfiguration::DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count,
                                                      const cfxAttributeID* ids, const cfxValue* newValues,
                                                      cfxValue* oldValues, uint32_t* failedIndex, IcfxObject** out) {
  return DoOptionalModifyObjectChange(0, object, classID, count, ids, newValues, oldValues, failedIndex, out);
}

HRESULT CcfxClientConfiguration::DoOptionalModifyObjectChange(BOOL optional, cfxID objectID, cfxID classID,
                                                              uint32_t count, const cfxAttributeID* ids,
                                                              const cfxValue* newValues, cfxValue* oldValues,
                                                              uint32_t*, IcfxObject** out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (count != 0 && (ids == nullptr || newValues == nullptr || oldValues == nullptr)) return E_POINTER;
  // Each old-value record is cleared as the value it holds.
  if (optional) {
    ClearAll(count, oldValues);
    return S_FALSE;
  }
  if (CcfxClientObject* mine = FindNewObject(objectID); mine != nullptr) {
    HandOut(mine)->AddRef();
    *out = HandOut(mine);
    for (uint32_t j = 0; j < count; ++j) {
      cfxClearValue(&oldValues[j]);
      HRESULT result = cfxCopyValue(&newValues[j], &oldValues[j]);
      if (SUCCEEDED(result)) result = cfxSetValue(HandOut(mine), ids[j], &newValues[j]);
      if (FAILED(result)) return result;
    }
    return S_OK;
  }
  // A proxy that has not read its values yet reads them from the service on
  // first use, a received list's included: the pump never waits on the service
  // (it would hold every local reader's delivery up), so an object not cached
  // gets such a proxy too. (The pending list put back after a reconnection is
  // not on the service: it is applied to the values read.)
  if (applyingReceived_) {
    try {
      IcfxCachedObject* cached = nullptr;
      const HRESULT found = cache_->GetObject(objectID, &cached);
      if (found == S_OK) {
        CcfxClientObject* held = static_cast<CcfxClientObject*>(cached);
        if ((held->StateBits() & kcfxProxyGone) == 0) {
          // Its values came from the service (a body, or this process's own
          // commit), which may already have held this list's commit and later
          // ones while this list was on its way: they are read again rather
          // than set back to the list's, the caller's own edits put back on
          // top. A body asked for after the pump took this list (read on
          // another thread while the list waited for this lock) holds it.
          const bool holdsList = receivedHeard_ != 0 && held->BodyAsked() >= receivedHeard_;
          if (!holdsList) held->SetStateBits(kcfxProxyStale);
          ClearAll(count, oldValues);
          *out = HandOut(held);
          return S_OK;
        }
        HandOut(held)->Release();
      } else {
        // A commit of this process removed it (the miss remembered since): a
        // change of it heard now is of an earlier commit, and must not bring
        // it back.
        if (found == CFX_E_NOOBJECT && storage_->ChangedHere(objectID)) {
          ClearAll(count, oldValues);
          return S_FALSE;
        }
        // Modified, so it exists, whatever the service said of it before.
        if (found == CFX_E_NOOBJECT) cache_->ForgetMissingObject(objectID);
        ClearAll(count, oldValues);
        return UnreadProxy(objectID, classID, out);
      }
    } catch (const std::bad_alloc&) {
      // Only the missing-ID memory could not grow: the lookup below decides.
    }
  }
  CcfxClientObject* proxy = nullptr;
  HRESULT found = InternalGetObjects(1, &objectID, &classID, &proxy, false);
  if (found == S_OK && proxy != nullptr) found = proxy->RefreshIfStale();
  if (found == CFX_E_NOOBJECT) NoteGoneOnService(objectID);
  if (found == S_OK && proxy != nullptr && (proxy->StateBits() & kcfxProxyGone) == 0) {
    *out = HandOut(proxy);
    for (uint32_t j = 0; j < count; ++j) {
      cfxClearValue(&oldValues[j]);
      oldValues[j].type = newValues[j].type;
      if (FAILED(cfxGetValue(HandOut(proxy), ids[j], &oldValues[j]))) continue;
      if (cfxSetValue(HandOut(proxy), ids[j], &newValues[j]) == CFX_E_READONLY &&
          (cfTraceGetFlags() & kCfTraceNote) != 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Old Client or Resource Expert modified static attribute %lu. They should fix their code.",
                      static_cast<unsigned long>(ids[j]));
        cfTraceIfFlagged(text, kCfTraceNote);
      }
    }
    return S_OK;
  }
  if (proxy != nullptr) HandOut(proxy)->Release();
  ClearAll(count, oldValues);
  return S_FALSE;
}
