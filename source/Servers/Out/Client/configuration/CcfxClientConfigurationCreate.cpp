// The configuration's new objects: roots made from a class, children made from
// templates when a new object's temporary value is first used, the completion
// pass, and the new-object list that commit, revert and removal work on.
#include <algorithm>
#include <cstring>
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientNewObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "support/Tracer.h"

namespace {

constexpr char kSigCreateRoot[] = "HRESULT CcfxClientConfiguration::InternalCreateRoot(CcfxClientClass&, BOOL, CcfxClientObject*&)";
constexpr char kSigCreateChild[] =
    "HRESULT CcfxClientConfiguration::InternalCreateChild(CcfxClientClass*, CcfxClientNewRootObject&, "
    "CcfxClientObject&, u32, const cfxChildPathEntry*, CcfxClientNewChildObject*&)";
constexpr char kSigComplete[] = "HRESULT CcfxClientConfiguration::InternalCompleteRootCreate()";

// Going through IcfxObject2 fixes which base path leads to IcfxObject, so the same pointer is
// handed out everywhere here.
IcfxObject* AsObject(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool IsNil(const cfxID& id) { return Same(id, kCfxNilID); }

cfxReference ReferenceTo(const cfxID& id) {
  cfxReference reference{};
  reference.id = id;
  return reference;
}

// An ID with all bytes 0xFF marks a reference whose object is still to be made; it names no real
// object.
cfxReference Temporary() {
  cfxReference reference{};
  std::memset(&reference.id, 0xFF, sizeof reference.id);
  return reference;
}

HRESULT SetReference(CcfxValue& value, const cfxReference& reference) {
  value.Clear();
  value.type = cfxReferenceType;
  return value.InternalSet(reference);
}

// Sets only a count and a null item pointer, so unlike SetReference it has no failure to report. A
// temporary array is kCfxTemporaryCount without items; otherwise the array is empty.
void SetReferenceArray(CcfxValue& value, bool temporary) {
  value.Clear();
  value.type = cfxReferenceArrayType;
  value.payload.referenceArray = {temporary ? kCfxTemporaryCount : 0u, nullptr};
}

// For reference arrays only. A temporary array carries a count but no items, so items are required
// just of the others: a count of 3 with null items names nothing unless the array is temporary.
bool NamesObjects(const CcfxValue& array) {
  return array.payload.referenceArray.count != 0 &&
         (array.IsTemporaryReference() || array.payload.referenceArray.items != nullptr);
}

HRESULT NewID(cfxID* id) {
  const HRESULT result = cfxCreateGuid(id);
  if (FAILED(result)) cfTraceIfFlagged("failed to create uuid", kCfTraceNote);
  return result;
}

}  // namespace

HRESULT CcfxClientConfiguration::CreateInstance(cfxID classID, BOOL withChildren, IcfxObject** out) {
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  *out = nullptr;
  CcfxClientClass* objectClass = nullptr;
  HRESULT result = InternalGetClass(classID, &objectClass);
  if (FAILED(result)) return result;
  CcfxClientObject* made = nullptr;
  result = InternalCreateRoot(*objectClass, withChildren, made);
  // Passes on the reference that InternalCreateRoot took for the caller.
  if (SUCCEEDED(result)) *out = AsObject(made);
  return result;
}

// Makes all count roots, each with children, or hands out none. With count 5 and a failure at
// index 2, out[1] and out[0] are released and cleared, out[2] is null, and out[3] and out[4] are
// not written.
HRESULT CcfxClientConfiguration::CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) {
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  CcfxClientClass* objectClass = nullptr;
  HRESULT result = InternalGetClass(classID, &objectClass);
  // A count of 0 still reports a failed class lookup, but writes nothing to out.
  if (FAILED(result) || count == 0) return result;
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = nullptr;
    CcfxClientObject* made = nullptr;
    result = InternalCreateRoot(*objectClass, /*withChildren=*/1, made);
    if (FAILED(result)) {
      // Testing before the decrement lets the unsigned index run from i - 1 down to 0 without
      // wrapping, and skips the loop when the first creation failed.
      for (uint32_t k = i; k-- > 0;) {
        out[k]->Release();
        out[k] = nullptr;
      }
      return result;
    }
    out[i] = AsObject(made);
  }
  return result;
}

// Builds a root's values from its class, then enters it in three places: pending changes, cache
// and newObjects_. Up to the first entry, dropping the caller's reference undoes the work; after
// it, the block at the end must take the entries back. On success out carries one reference.
HRESULT CcfxClientConfiguration::InternalCreateRoot(CcfxClientClass& objectClass, BOOL withChildren,
                                                    CcfxClientObject*& out) {
  out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  cfxID id{};
  HRESULT result = NewID(&id);
  if (FAILED(result)) return result;
  // Brings the class up to date before the proxy and its values are built from it.
  if (FAILED(result = objectClass.Refresh())) return result;

  CZKComObject<CcfxClientNewRootObject>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientNewRootObject>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigCreateRoot);
  CcfxClientNewRootObject* proxy = made;
  AsObject(proxy)->AddRef();  // the caller's
  // Destroys the proxy while nothing else holds it.
  const auto fail = [&](HRESULT failure) {
    AsObject(proxy)->Release();
    return failure;
  };
  if (FAILED(result = proxy->Initialize(this, id, objectClass, withChildren))) return fail(result);

  // Objects carry only the attributes that are not class-level. The class's
  // values are looked up again by ID, after CarriedAttributes: resolving one
  // may reload the class. Both lists ascend, so one walk finds them all.
  std::vector<cfxAttributeID> ids;
  if (FAILED(result = objectClass.CarriedAttributes(ids))) return fail(result);
  if (FAILED(result = proxy->AllocateValues(static_cast<uint32_t>(ids.size())))) return fail(result);
  // FindFrom's position in the class's values, kept across the loop so that each search goes on
  // where the last one ended.
  uint32_t classAt = 0;
  for (const cfxAttributeID attribute : ids) {
    CcfxValue* value = proxy->AppendValue(attribute);
    const CcfxValue* fallback = objectClass.ClassValues().FindFrom(attribute, classAt);
    if (value == nullptr || fallback == nullptr) return fail(CFX_E_INVALIDOBJECT);
    if (fallback->type == cfxReferenceType) {
      if (!withChildren) {
        // Without children, a single reference starts as a zeroed one that names nothing, so
        // nothing is left for the completion pass to expand.
        result = SetReference(*value, cfxReference{});
        if (FAILED(result)) return fail(result);
        continue;
      }
      // Temporary: on first use (or in the completion pass) a default the
      // class names becomes a copy of that template, and none reads as none.
      if (FAILED(result = SetReference(*value, Temporary()))) return fail(result);
    } else if (fallback->type == cfxReferenceArrayType) {
      // Unlike a single reference, an array whose default names nothing becomes empty right away;
      // only one that names objects is made temporary.
      SetReferenceArray(*value, withChildren != 0 && NamesObjects(*fallback));
    } else if (FAILED(result = cfxCopyValue(fallback, value))) {
      return fail(result);
    }
  }

  // AppendKnownAddObject is reached through the concrete list, so pendingChanges_ must be a
  // CcfxChangeList.
  auto& pending = static_cast<CcfxChangeList&>(*pendingChanges_);
  if (FAILED(result = pending.AppendKnownAddObject({AsObject(proxy), id, objectClass.ID()}, withChildren)))
    return fail(result);
  bool cached = false;
  try {
    result = CacheNewObject(id, proxy);
    // S_FALSE counts here too: the proxy then sits in uncachedNewObjects_, and undoing covers both
    // places.
    cached = SUCCEEDED(result);
    if (SUCCEEDED(result)) {
      CFX_TEST_POINT();
      // The list holds plain pointers and no reference. It is filled last, so a failure in any
      // step never has to take the proxy out again.
      newObjects_.push_back(proxy);
    }
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSigCreateRoot);
  }
  if (FAILED(result)) {
    // Erasing an absent ID does nothing, so this needs no flag. The proxy's reference goes last,
    // once the entries made for it are withdrawn.
    uncachedNewObjects_.erase(id);
    pendingChanges_->AppendRemoveObjectID(id, objectClass.ID());
    if (cached) UncacheNewObject(id);
    return fail(result);
  }
  out = proxy;
  return S_OK;
}

// Makes a child as a copy of tmpl rather than from the class's values. path, with pathCount
// entries, goes into both the child and the pending change that ties it to root. As with roots,
// out carries one reference on success and is null otherwise.
HRESULT CcfxClientConfiguration::InternalCreateChild(CcfxClientClass* objectClass, CcfxClientNewRootObject& root,
                                                     CcfxClientObject& tmpl, uint32_t pathCount,
                                                     const cfxChildPathEntry* path, CcfxClientNewChildObject*& out) {
  out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (objectClass == nullptr) return E_POINTER;
  cfxID id{};
  HRESULT result = NewID(&id);
  if (FAILED(result)) return result;

  CZKComObject<CcfxClientNewChildObject>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientNewChildObject>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigCreateChild);
  CcfxClientNewChildObject* child = made;
  AsObject(child)->AddRef();  // the caller's
  const auto fail = [&](HRESULT failure) {
    AsObject(child)->Release();
    return failure;
  };
  if (FAILED(result = child->Initialize(this, id, *objectClass, root, pathCount, path, tmpl))) return fail(result);

  // The template's references resolved first: one naming an object is
  // copied, one naming none stays temporary (and reads as none).
  if (FAILED(result = tmpl.LoadAllReferences())) return fail(result);
  if (FAILED(result = tmpl.RefreshIfStale())) return fail(result);
  // Taken after the refresh, so that the count and the values below come from the same state.
  const CcfxClientObjectState& source = tmpl.Values();
  // The loop reads each entry's value directly, so all of them must be decoded by then.
  if (FAILED(result = source.DecodeAll())) return fail(result);
  if (FAILED(result = child->AllocateValues(source.Count()))) return fail(result);
  for (const cfxClientEntry& entry : source) {
    CcfxValue* value = child->AppendValue(entry.id);
    if (value == nullptr) return fail(CFX_E_INVALIDOBJECT);
    const CcfxValue& from = *entry.value;
    if (from.type == cfxReferenceType) {
      // A missing payload is treated like the nil ID. A template reference that names object X
      // gives the child X; one that is nil or still temporary gives it a temporary reference.
      const cfxID target = from.payload.reference != nullptr ? from.payload.reference->id : kCfxNilID;
      result = SetReference(*value, IsNil(target) || cfxIsTemporaryID(target) ? Temporary() : ReferenceTo(target));
    } else if (from.type == cfxReferenceArrayType) {
      // Arrays are not copied item by item: one that names objects becomes temporary and is
      // expanded later, any other becomes empty.
      SetReferenceArray(*value, NamesObjects(from));
    } else {
      result = cfxCopyValue(&from, value);
    }
    if (FAILED(result)) return fail(result);
  }

  // The child is cached before its change is recorded, the reverse of a root, so two flags tell
  // the undo below how far it got.
  bool cached = false;
  bool added = false;
  try {
    result = CacheNewObject(id, child);
    if (SUCCEEDED(result)) {
      cached = true;
      result = pendingChanges_->AppendAddChildObject(AsObject(&root), AsObject(child), pathCount, path);
    }
    if (SUCCEEDED(result)) {
      added = true;
      CFX_TEST_POINT();
      newObjects_.push_back(child);
    }
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSigCreateChild);
  }
  if (FAILED(result)) {
    uncachedNewObjects_.erase(id);
    if (added) pendingChanges_->AppendRemoveObjectID(id, objectClass->ID());
    if (cached) UncacheNewObject(id);
    return fail(result);
  }
  out = child;
  return S_OK;
}

// Expands temporary references until a round adds no object. If a root at index 0 makes two
// children, the next round covers indexes 1 and 2; if these make none, begin reaches the size 3
// and the loop ends. A failure stops the pass and leaves what was made in the list.
HRESULT CcfxClientConfiguration::InternalCompleteRootCreate() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  // Creation order: each round expands what the one before made.
  size_t begin = 0;
  while (begin < newObjects_.size()) {
    const size_t end = newObjects_.size();
    // Resolving can append to newObjects_ or shorten it, so the size is tested again each time and
    // elements are reached by index, not by iterator.
    for (size_t i = begin; i < end && i < newObjects_.size(); ++i) {
      CcfxClientNewObject* proxy = newObjects_[i];
      if (proxy->IsCompleted()) continue;
      // The list owns no reference, so one is held while the proxy resolves; otherwise it could be
      // destroyed in the middle of its own call.
      AsObject(proxy)->AddRef();
      const HRESULT result = proxy->ResolveTemporaryReferences();
      AsObject(proxy)->Release();
      if (FAILED(result)) return result == E_OUTOFMEMORY ? cfxOutOfMemory(kSigComplete) : result;
    }
    begin = end;
  }
  return S_OK;
}

// Ends the new state of every listed object, after a commit or, with discarded set, when the
// creations are dropped.
void CcfxClientConfiguration::CompleteNewObjects(bool discarded) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  std::vector<CcfxClientNewObject*> completed;
  // Emptied before any proxy completes, so that a call back into this object finds neither list
  // still naming it and cannot disturb the loop.
  completed.swap(newObjects_);
  uncachedNewObjects_.clear();
  for (CcfxClientNewObject* proxy : completed) {
    // A discarded creation is nowhere: its proxy answers as gone, so that no
    // setter records a change that could never commit.
    if (discarded) proxy->SetStateBits(kcfxProxyGone);
    proxy->Complete();
  }
  // The next list of new objects reuses the room this one grew to.
  completed.clear();
  // Skipped if completing added new objects, because the swap would then put them into the vector
  // about to be destroyed.
  if (newObjects_.empty()) newObjects_.swap(completed);
}

// Only drops the proxy from both lists; it neither completes it nor touches the pending changes or
// the cache. A proxy in neither list is no error.
void CcfxClientConfiguration::ForgetNewObject(CcfxClientNewObject* proxy) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  const auto found = std::find(newObjects_.begin(), newObjects_.end(), proxy);
  if (found != newObjects_.end()) newObjects_.erase(found);
  uncachedNewObjects_.erase(proxy->CachedID());
}

// Finds a new object the cache had no room for. The result carries a reference the caller must
// release, unlike that of FindNewObject.
CcfxClientObject* CcfxClientConfiguration::UncachedNewObject(const cfxID& id) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  const auto found = uncachedNewObjects_.find(id);
  if (found == uncachedNewObjects_.end()) return nullptr;
  AsObject(found->second)->AddRef();
  return found->second;
}

// Searches all new objects, cached or not, and returns a borrowed pointer: no reference is added.
CcfxClientObject* CcfxClientConfiguration::FindNewObject(const cfxID& id) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  for (CcfxClientNewObject* proxy : newObjects_)
    if (Same(proxy->CachedID(), id)) return proxy;
  return nullptr;
}

// Unlike the overload that takes a proxy, this one also completes the object. An unknown ID
// changes nothing.
void CcfxClientConfiguration::ForgetNewObject(const cfxID& id) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  for (auto at = newObjects_.begin(); at != newObjects_.end(); ++at) {
    if (!Same((*at)->CachedID(), id)) continue;
    CcfxClientNewObject* proxy = *at;
    // The proxy was read out first, as erasing invalidates the iterator; the return below keeps
    // the loop from using it again.
    newObjects_.erase(at);
    uncachedNewObjects_.erase(id);
    proxy->Complete();
    return;
  }
}

void CcfxClientConfiguration::WithdrawNewObject(CcfxClientNewObject* proxy) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Copied by value, so that it stays good even if a step below lets the proxy go.
  const cfxID id = proxy->CachedID();
  ForgetNewObject(proxy);
  // Drops its add (or add-child) and its modifications; by ID, so that no
  // call reaches the proxy while the connection may be gone.
  pendingChanges_->AppendRemoveObjectID(id, proxy->Values().ClassID());
  UncacheNewObject(id);
}

// S_FALSE is a success for callers. Noting the uncached proxy can throw std::bad_alloc, which both
// creators catch.
HRESULT CcfxClientConfiguration::CacheNewObject(const cfxID& id, CcfxClientNewObject* proxy) {
  const HRESULT result = cache_->AddObject(proxy);
  // Kept uncached: the cache is full of proxies in use.
  if (result == S_FALSE) uncachedNewObjects_.emplace(id, proxy);
  return result;
}

// Serves the undo paths, which have no way to report a further failure, so running out of memory
// is absorbed here.
void CcfxClientConfiguration::UncacheNewObject(const cfxID& id) {
  try {
    cache_->RemoveObject(id);
  } catch (const std::bad_alloc&) {
    // The cache keeps the proxy: it is no new object any more, only an unused one.
  }
  cache_->ForgetMissingObject(id);
}
