// What every new-object proxy does: the expansion of a temporary value before
// the object proxy's own operation, the completion, and the making of
// children that roots and children share.
#include "source/Servers/Out/Client/configuration/CcfxClientNewObject.h"

#include <cstring>
#include <new>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"

namespace {

// Callers pass this verdict to Enter together with the gate instead of returning it themselves, so
// the answer to a bad pointer comes out of Enter.
HRESULT Needs(bool present) { return present ? S_OK : E_POINTER; }

IcfxObject* AsObject(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

}  // namespace

// The identity and the local-only mark are set only after the base Initialize has succeeded.
// configuration_ is a plain pointer, with no reference taken here.
HRESULT CcfxClientNewObject::InitializeNew(CcfxClientConfiguration* configuration, const cfxID& id,
                                           const cfxID& classID) {
  if (configuration == nullptr) return E_POINTER;
  configuration_ = configuration;
  const HRESULT result = Initialize(configuration, id);
  if (FAILED(result)) return result;
  SetIdentity(id, classID);
  SetLocalOnly(true);
  return S_OK;
}

// From here on Inspect answers kOther even for a value that is still temporary, so no further
// children are made through it.
void CcfxClientNewObject::Complete() {
  completed_.store(true);
  SetLocalOnly(false);
}

// A missing value is kOther, which leaves the answer to the object proxy's own operation. The kind
// is compared before the temporary test, so asking for a single reference where a temporary array
// is held gives kMismatch and expands nothing.
CcfxClientNewObject::Held CcfxClientNewObject::Inspect(cfxAttributeID id, cfxAttributeType kind) {
  const CcfxValue* value = values_.Find(id);
  if (value == nullptr) return Held::kOther;
  if (value->type != kind) return Held::kMismatch;
  return !completed_.load() && value->IsTemporaryReference() ? Held::kTemporary : Held::kOther;
}

// The operation runs after the lock is let go: it asks the objects it is
// given for their IDs, and those may belong to another configuration, whose
// lock must not be taken under this one.
template <class Operation>
HRESULT CcfxClientNewObject::AfterExpansion(cfxAttributeID id, cfxAttributeType kind, Operation&& operation) {
  {
    // The check and the expansion share one hold of the lock, so two threads cannot both find the
    // value temporary and each make children for it.
    zk::qal::osdep::RecursiveMutexLock lock(host_->ProxyLock());
    const Held held = Inspect(id, kind);
    if (held == Held::kMismatch) return CFX_E_TYPEMISMATCH;
    if (held == Held::kTemporary) {
      HRESULT expanded = S_OK;
      if (kind == cfxReferenceType) {
        IcfxObject* child = nullptr;
        expanded = LazilyGetReference(id, kCfxNilID, &child);
        // Only the stored ID is wanted here, so the caller's reference is given back at once.
        if (child != nullptr) child->Release();
      } else {
        uint32_t count = 0;
        // With size 0 and no buffer, the children are made and stored but none is handed out, so
        // there is nothing to release.
        expanded = LazilyGetReferenceArray(id, 0, kCfxNilID, nullptr, &count);
      }
      // A failed expansion stops the call before the operation touches the value. S_FALSE, the
      // answer for a missing template, is not a failure: the operation then works on the nil
      // value.
      if (FAILED(expanded)) return expanded;
    }
  }
  return operation();
}

HRESULT CcfxClientNewObject::SetReference(cfxAttributeID id, IcfxObject* value) {
  // A null value passes this check and reaches the object proxy's SetReference, unlike the null
  // target that AddToReferenceArray refuses.
  const HRESULT entered = Enter(Gate::kChange, S_OK);
  if (FAILED(entered)) return entered;
  return AfterExpansion(id, cfxReferenceType, [&] { return CcfxClientObject::SetReference(id, value); });
}

HRESULT CcfxClientNewObject::SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) {
  // Null items are accepted only with a count of 0.
  const HRESULT entered = Enter(Gate::kChange, Needs(count == 0 || items != nullptr));
  if (FAILED(entered)) return entered;
  return AfterExpansion(id, cfxReferenceArrayType,
                        [&] { return CcfxClientObject::SetReferenceArray(id, count, items); });
}

// A temporary array has the count 0xFFFFFFFF and no real elements, so it must be expanded before
// there is a list to add to. Removal and enumeration need the expansion for the same reason.
HRESULT CcfxClientNewObject::AddToReferenceArray(cfxAttributeID id, IcfxObject* target) {
  const HRESULT entered = Enter(Gate::kChange, Needs(target != nullptr));
  if (FAILED(entered)) return entered;
  return AfterExpansion(id, cfxReferenceArrayType, [&] { return CcfxClientObject::AddToReferenceArray(id, target); });
}

HRESULT CcfxClientNewObject::RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) {
  const HRESULT entered = Enter(Gate::kChange, Needs(target != nullptr));
  if (FAILED(entered)) return entered;
  return AfterExpansion(id, cfxReferenceArrayType,
                        [&] { return CcfxClientObject::RemoveFromReferenceArray(id, target); });
}

HRESULT CcfxClientNewObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) {
  const HRESULT entered = Enter(Gate::kRead, Needs(out != nullptr));
  if (FAILED(entered)) return entered;
  return AfterExpansion(id, cfxReferenceArrayType,
                        [&] { return CcfxClientObject::GetReferenceArrayAsEnum(filter, id, out); });
}

HRESULT CcfxClientNewObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                                     IcfxEnumID** out) {
  const HRESULT entered = Enter(Gate::kRead, Needs(out != nullptr));
  if (FAILED(entered)) return entered;
  return AfterExpansion(id, cfxReferenceArrayType,
                        [&] { return CcfxClientObject::GetReferenceArrayAsEnum(filter, id, classFilter, out); });
}

HRESULT CcfxClientNewObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  return GetReference(id, kCfxNilID, out);
}

// The object proxy has no class-filtered read of its own: without a filter
// it answers as the plain read.
HRESULT CcfxClientNewObject::GetReference(cfxAttributeID id, cfxID classFilter, IcfxObject** out) {
  // Unlike AfterExpansion, the lock is held through the whole read, including the object proxy's
  // part. No caller's object is passed in here, so no other object has to be asked for its ID
  // under it.
  const HRESULT entered = Enter(Gate::kRead, Needs(out != nullptr));
  if (FAILED(entered)) return entered;
  zk::qal::osdep::RecursiveMutexLock lock(host_->ProxyLock());
  *out = nullptr;
  switch (Inspect(id, cfxReferenceType)) {
    case Held::kMismatch:
      return CFX_E_TYPEMISMATCH;
    case Held::kTemporary:
      // The expansion itself produces the answer: the object it returns already carries the
      // caller's reference, so no second read follows.
      return LazilyGetReference(id, classFilter, out);
    case Held::kOther:
      break;
  }
  if (std::memcmp(&classFilter, &kCfxNilID, sizeof classFilter) == 0) return CcfxClientObject::GetReference(id, out);
  return CcfxClientObject::GetReference(id, classFilter, out);
}

HRESULT CcfxClientNewObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                               uint32_t* count) {
  return GetReferenceArray(id, capacity, kCfxNilID, buffer, count);
}

HRESULT CcfxClientNewObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter,
                                               IcfxObject** buffer, uint32_t* count) {
  const HRESULT entered = Enter(Gate::kRead, Needs(count != nullptr));
  if (FAILED(entered)) return entered;
  zk::qal::osdep::RecursiveMutexLock lock(host_->ProxyLock());
  switch (Inspect(id, cfxReferenceArrayType)) {
    case Held::kMismatch:
      *count = 0;
      return CFX_E_TYPEMISMATCH;
    case Held::kTemporary:
      // Checked before anything is made, because MakeChildren takes a null buffer as a request to
      // place nothing and would still report a count. A capacity of 0 needs no buffer and yields
      // the full number of children.
      if (capacity != 0 && buffer == nullptr) return E_POINTER;
      return LazilyGetReferenceArray(id, capacity, classFilter, buffer, count);
    case Held::kOther:
      break;
  }
  return CcfxClientObject::GetReferenceArray(id, capacity, classFilter, buffer, count);
}

// Only a value that exists and has the expected kind is overwritten; otherwise the answer is
// CFX_E_TYPEMISMATCH and nothing changes.
HRESULT CcfxClientNewObject::StoreNone(cfxAttributeID id, cfxAttributeType kind) {
  CcfxValue* value = values_.Find(id);
  if (value == nullptr || value->type != kind) return CFX_E_TYPEMISMATCH;
  if (kind == cfxReferenceType) return value->InternalSet(cfxReference{});
  value->Clear();
  // The type is written again after Clear so that the value remains a reference array. Its count
  // of 0 marks it as empty, where 0xFFFFFFFF would mean temporary and lead to another expansion.
  value->type = cfxReferenceArrayType;
  value->payload.referenceArray = {0, nullptr};
  return S_OK;
}

// For example, templates A and B reference each other. The copy of A has lineage {A}, and the copy
// of B below it has {A, B}. When that copy expands its reference to A, A is found in the list, so
// the template itself is referenced and the descent ends.
bool CcfxClientNewObject::Repeats(const cfxID& tmpl) const {
  for (const cfxID& made : lineage_)
    if (std::memcmp(&made, &tmpl, sizeof tmpl) == 0) return true;
  return false;
}

// Must succeed before the child is handed out: a child without its lineage would not recognise a
// repeated template. Both callers therefore undo the child when this fails.
HRESULT CcfxClientNewObject::Inherit(CcfxClientNewObject& child, const cfxID& tmpl, const char* signature) {
  try {
    CFX_TEST_POINT();
    child.lineage_.reserve(lineage_.size() + 1);
    child.lineage_ = lineage_;
    child.lineage_.push_back(tmpl);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
  return S_OK;
}

HRESULT CcfxClientNewObject::MakeChild(cfxAttributeID id, CcfxClientNewRootObject& root,
                                       const std::vector<cfxChildPathEntry>& base, CcfxClientObject& tmpl,
                                       IcfxObject** out, const char* signature) {
  // The kind is checked before the child is created, so a mismatch leaves nothing to withdraw.
  CcfxValue* held = values_.Find(id);
  if (held == nullptr || held->type != cfxReferenceType) return CFX_E_TYPEMISMATCH;
  const cfxID tmplID = tmpl.CachedID();
  if (Repeats(tmplID)) {
    cfxReference stored{};
    stored.id = tmplID;
    const HRESULT set = held->InternalSet(stored);
    if (FAILED(set)) return set;
    // The caller gets a reference on the template itself, just as it would on a new child, and can
    // release either in the same way.
    AsObject(&tmpl)->AddRef();
    *out = AsObject(&tmpl);
    return S_OK;
  }
  CcfxClientClass* childClass = nullptr;
  HRESULT result = configuration_->InternalGetClass(tmpl.Values().ClassID(), &childClass);
  if (FAILED(result)) return result;
  std::vector<cfxChildPathEntry> path;
  try {
    CFX_TEST_POINT();
    path.reserve(base.size() + 1);
    path = base;
    // The index -1 marks a single reference. With a base of {(a, 2)}, the child's path becomes
    // {(a, 2), (id, -1)}.
    path.push_back({id, -1});
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
  CcfxClientNewChildObject* child = nullptr;
  result = configuration_->InternalCreateChild(childClass, root, tmpl, static_cast<uint32_t>(path.size()),
                                               path.data(), child);
  if (FAILED(result)) return result;
  result = Inherit(*child, tmplID, signature);
  // The value is looked up and its type checked afresh after the creation, instead of writing
  // through `held` from before it.
  CcfxValue* value = values_.Find(id);
  cfxReference stored{};
  stored.id = child->CachedID();
  if (SUCCEEDED(result))
    result = value != nullptr && value->type == cfxReferenceType ? value->InternalSet(stored) : CFX_E_TYPEMISMATCH;
  if (FAILED(result)) {
    // Withdrawn first and released second, so the child is still referenced while the
    // configuration takes it back. The value was not set to its ID, so it stays temporary.
    configuration_->WithdrawNewObject(child);
    AsObject(child)->Release();
    return result;
  }
  *out = AsObject(child);
  return S_OK;
}

// Works in two stages: every child is made and its ID collected in `references`, then the whole
// array is stored in one step. Until that step the held value is untouched, which is what lets a
// failure halfway leave it temporary.
HRESULT CcfxClientNewObject::MakeChildren(cfxAttributeID id, CcfxClientNewRootObject& root,
                                          const std::vector<cfxChildPathEntry>& base,
                                          std::vector<CcfxClientObject*>& templates, uint32_t size,
                                          IcfxObject** buffer, uint32_t* count, const char* signature) {
  const uint32_t n = static_cast<uint32_t>(templates.size());
  std::vector<CcfxClientNewChildObject*> children;
  std::vector<IcfxObject*> objects;  // each element's object, one reference each
  std::vector<cfxChildPathEntry> path;
  cfxReference* references = nullptr;
  HRESULT result = S_OK;
  // Failures are collected in `result` and not returned, because the templates must be released at
  // the common end on every path. All room is reserved before the first child exists, so the
  // push_backs in the loop cannot throw and lose one.
  if (CFX_TEST_POINT_NT()) {
    result = cfxOutOfMemory(signature);
  } else {
    try {
      children.reserve(n);
      objects.reserve(n);
      path.reserve(base.size() + 1);
      path = base;
      // The index is a placeholder; the loop overwrites it for each child and reuses the one path.
      path.push_back({id, 0});
    } catch (const std::bad_alloc&) {
      result = cfxOutOfMemory(signature);
    }
    // With no templates nothing is allocated, and an array of 0 elements is stored below.
    if (SUCCEEDED(result) && n != 0 && (references = cfxAllocElements<cfxReference>(n)) == nullptr)
      result = cfxOutOfMemory(signature);
  }
  if (references != nullptr) std::memset(static_cast<void*>(references), 0, n * sizeof(cfxReference));
  for (uint32_t i = 0; SUCCEEDED(result) && i < n; ++i) {
    const cfxID tmplID = templates[i]->CachedID();
    if (Repeats(tmplID)) {
      references[i].id = tmplID;
      AsObject(templates[i])->AddRef();
      // A repeated template goes into `objects` but not into `children`: on failure its reference
      // is released, but it is not withdrawn, since it was not created here.
      objects.push_back(AsObject(templates[i]));  // room reserved
      continue;
    }
    CcfxClientClass* childClass = nullptr;
    result = configuration_->InternalGetClass(templates[i]->Values().ClassID(), &childClass);
    if (FAILED(result)) break;
    path.back().index = static_cast<int32_t>(i);
    CcfxClientNewChildObject* child = nullptr;
    result = configuration_->InternalCreateChild(childClass, root, *templates[i], static_cast<uint32_t>(path.size()),
                                                 path.data(), child);
    if (FAILED(result)) break;
    // Recorded before Inherit runs, so a child whose lineage could not be copied is still
    // withdrawn and released below.
    children.push_back(child);             // room reserved
    objects.push_back(AsObject(child));  // room reserved
    references[i].id = child->CachedID();
    result = Inherit(*child, tmplID, signature);
  }
  if (SUCCEEDED(result)) {
    CcfxValue* value = values_.Find(id);
    result = value != nullptr && value->type == cfxReferenceArrayType ? value->InternalSetArray(n, references)
                                                                      : CFX_E_TYPEMISMATCH;
  }
  cfxFree(references);
  // Done on success and failure alike. The vector is then emptied, so the caller keeps no pointers
  // whose references are gone.
  for (CcfxClientObject* tmpl : templates) AsObject(tmpl)->Release();
  templates.clear();
  if (FAILED(result)) {
    // The value stays temporary: children kept now would be made again.
    for (auto made = children.rbegin(); made != children.rend(); ++made) configuration_->WithdrawNewObject(*made);
    // The releases come after the withdrawals and cover both the new children and the templates
    // referenced as they are.
    for (IcfxObject* object : objects) object->Release();
    return result;
  }
  // With 5 objects, size 2 places 2, size 8 places 5, and size 0 reports all 5.
  const uint32_t placed = size != 0 && size < n ? size : n;
  for (uint32_t i = 0; i < n; ++i) {
    if (buffer != nullptr && size != 0 && i < placed) {
      buffer[i] = objects[i];
    } else {
      // All n IDs are already stored in the value, so objects beyond `placed`, or all of them when
      // there is no buffer, only give up the reference held here. With n 5 and size 2, objects 2
      // to 4 are released.
      objects[i]->Release();
    }
  }
  *count = placed;
  return S_OK;
}
