// The object proxy's references: read lazily (the service sends them
// unresolved; the first read fetches them and the proxy keeps the answer),
// resolved to object proxies through the configuration, and changed like any
// other attribute.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"

namespace {

// Both enumerator overloads run through EnumerateReferences, so each passes its own signature for
// the out-of-memory report.
constexpr char kSigEnum[] =
    "virtual HRESULT CcfxClientObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID**)";
constexpr char kSigFastEnum[] =
    "virtual HRESULT CcfxClientObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, cfxID, IcfxEnumID**)";
constexpr char kSigSetArray[] =
    "virtual HRESULT CcfxClientObject::SetReferenceArray(cfxAttributeID, u32, IcfxObject**)";

HRESULT Needs(bool present) { return present ? S_OK : E_POINTER; }

bool IsNil(const cfxID& id) { return std::memcmp(&id, &kCfxNilID, sizeof id) == 0; }

IcfxObject* AsObject(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

// A reference to `id` as a value holds it: the rest of the record zero.
cfxReference ReferenceTo(const cfxID& id) {
  cfxReference reference{};
  reference.id = id;
  return reference;
}

// The ID a change stores for `target`: nil for none.
HRESULT TargetID(IcfxObject* target, cfxID* id) {
  *id = kCfxNilID;
  return target == nullptr ? S_OK : target->GetID(id);
}

}  // namespace

// Answers S_OK with a target whose reference the caller must release, or S_FALSE with null when
// the attribute refers to nothing. The held ID decides the path: nil ends at once, a real ID goes
// to InternalGetObject, and a temporary one is first resolved by InternalGetReference and then
// stored.
HRESULT CcfxClientObject::LoadReference(cfxAttributeID id, CcfxClientObject** out) {
  *out = nullptr;
  const CcfxValue* value = values_.Find(id);
  if (value == nullptr) return CFX_E_NOATTRIBUTE;
  if (value->type != cfxReferenceType) return CFX_E_TYPEMISMATCH;
  // A value of the right type may carry no record at all; that counts as a nil reference.
  const cfxID target = value->payload.reference != nullptr ? value->payload.reference->id : kCfxNilID;
  if (IsNil(target)) return S_FALSE;
  if (!cfxIsTemporaryID(target)) return host_->InternalGetObject(target, out);

  // Copied out of values_ before the fetch, since a reload during it may change what values_
  // holds.
  const cfxID self = values_.ObjectID();
  cfxID fetched = kCfxNilID;
  HRESULT result = host_->InternalGetReference(values_.ObjectNumber(), self, kCfxNilID, id, out, &fetched);
  // Only the service's "no target" is kept: any other failure may pass, and
  // the next read asks again.
  if (FAILED(result) && result != CFX_E_NOOBJECT) return result;
  // No target is turned into a success so that the code below still stores the answer. With
  // fetched left nil, the next read stops at the nil test and does not ask the service again.
  if (FAILED(result)) result = S_FALSE;
  // Looked up again: the fetch may have run a reload of this proxy.
  CcfxValue* held = values_.Find(id);
  // A reload has already put in a resolved reference. It is kept, and the fetched one is not
  // written over it; the caller still gets the target that was fetched.
  if (held != nullptr && held->type == cfxReferenceType && !held->IsTemporaryReference()) return result;
  if (held != nullptr && held->type == cfxReferenceType) {
    const HRESULT stored = held->InternalSet(ReferenceTo(fetched));
    if (FAILED(stored)) {
      // The target came with a reference. It is given back here so that a failed call hands out
      // nothing.
      if (*out != nullptr) AsObject(*out)->Release();
      *out = nullptr;
      return stored;
    }
  }
  return result;
}

// On success *items points into the block the proxy holds, not at a copy. The caller must not free
// it and must be done with it before anything can change or reload the value.
HRESULT CcfxClientObject::LoadReferenceArray(cfxAttributeID id, const cfxReference** items, uint32_t* count) {
  *items = nullptr;
  *count = 0;
  CcfxValue* value = values_.Find(id);
  if (value == nullptr) return CFX_E_NOATTRIBUTE;
  if (value->type != cfxReferenceArrayType) return CFX_E_TYPEMISMATCH;
  if (value->IsTemporaryReference()) {
    const cfxID self = values_.ObjectID();
    uint32_t n = 0;
    cfxReference* records = nullptr;
    const HRESULT result = host_->InternalGetReferences(values_.ObjectNumber(), self, kCfxNilID, id, &n, &records);
    if (FAILED(result)) return result;
    value = values_.Find(id);
    if (value != nullptr && value->type == cfxReferenceArrayType && value->IsTemporaryReference()) {
      // The value takes over the fetched block itself, so it must not be freed here. Without a
      // block the count is forced to 0: n = 3 with null records is stored as an empty array.
      value->payload.referenceArray = {records != nullptr ? n : 0, records};
    } else {
      // The marker is gone, so the fetched block has no owner and is freed. If a reload left a
      // resolved array in its place, that array is what gets returned below.
      cfxFree(records);
    }
    // The attribute vanished or changed its type during the fetch. Reporting it as missing sends
    // ReadReferenceArray on to the class.
    if (value == nullptr || value->type != cfxReferenceArrayType) return CFX_E_NOATTRIBUTE;
  }
  *items = value->payload.referenceArray.items;
  *count = cfxHeldCount(value->payload.referenceArray);
  return S_OK;
}

HRESULT CcfxClientObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  return Guarded(Gate::kRead, Needs(out != nullptr), true, [&] {
    *out = nullptr;
    CcfxClientObject* target = nullptr;
    const HRESULT result = LoadReference(id, &target);
    // Only a missing attribute is passed on to the class; a type mismatch or a failed fetch is
    // answered as it is. When the class proxy cannot be had, the caller sees the original
    // CFX_E_NOATTRIBUTE, not the reason for that second failure.
    if (result == CFX_E_NOATTRIBUTE) {
      CcfxClientClass* proxy = nullptr;
      if (FAILED(ClassProxy(&proxy))) return result;
      const CZKComPtr<IcfxClass> held(proxy);
      return static_cast<IcfxClass*>(proxy)->GetReference(id, out);
    }
    if (target != nullptr) *out = AsObject(target);
    return result;
  });
}

// Shared by the array getters and the enumerator; a nil classFilter lets every target through.
// *count stays 0 until the end, so a failure after the start never reports entries.
HRESULT CcfxClientObject::ReadReferenceArray(cfxAttributeID id, uint32_t capacity, const cfxID& classFilter,
                                             IcfxObject** buffer, uint32_t* count) {
  *count = 0;
  const cfxReference* items = nullptr;
  uint32_t held = 0;
  HRESULT result = LoadReferenceArray(id, &items, &held);
  if (result == CFX_E_NOATTRIBUTE) {
    CcfxClientClass* proxy = nullptr;
    if (FAILED(ClassProxy(&proxy))) return result;
    const CZKComPtr<IcfxClass> holder(proxy);
    return static_cast<IcfxClass*>(proxy)->GetReferenceArray(id, capacity, buffer, count);
  }
  if (FAILED(result)) return result;
  // A capacity of 0 asks only for the number held. Nothing is resolved or filtered, so it is an
  // upper limit: with 3 held and one of another class, this says 3 and the full read places 2.
  if (capacity == 0) {
    *count = held;
    return S_OK;
  }
  if (buffer == nullptr) return E_POINTER;
  if (held == 0) return S_FALSE;
  // Resolving a target may reach the service: walk a copy of the IDs.
  std::vector<cfxID> targets;
  try {
    const uint32_t n = std::min(capacity, held);
    // Only the first n IDs are tried, and an entry that is filtered out or missing is not made up
    // for by a later one. With capacity 2, 5 held and the first filtered out, one object is
    // placed. The reserve is the only allocation, so push_back cannot throw.
    targets.reserve(n);
    for (uint32_t i = 0; i < n; ++i) targets.push_back(items[i].id);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxClientObject::ReadReferenceArray(cfxAttributeID, u32, cfxID, IcfxObject**, u32*)");
  }
  bool skipped = false;
  uint32_t placed = 0;
  for (const cfxID& targetID : targets) {
    CcfxClientObject* target = nullptr;
    result = host_->InternalGetObject(targetID, &target);
    // A target that no longer exists does not fail the read; it is left out and remembered for the
    // result code.
    if (result == CFX_E_NOOBJECT) {
      skipped = true;
      continue;
    }
    // Any other failure undoes the read: the objects placed so far are released and their slots
    // cleared, so the caller has nothing to release.
    if (FAILED(result)) {
      for (uint32_t i = 0; i < placed; ++i) {
        buffer[i]->Release();
        buffer[i] = nullptr;
      }
      return result;
    }
    if (!IsNil(classFilter)) {
      int32_t index = -1;
      cfxID wanted = classFilter;
      // Anything but S_OK drops the target, so a failing IsType counts as not being of the class.
      // IsType takes a non-const pointer, hence the local copy of the filter.
      if (target->IsType(1, &wanted, &index) != S_OK) {
        AsObject(target)->Release();
        continue;
      }
    }
    // The reference from InternalGetObject passes to the caller. Kept objects are packed from the
    // front, with no gaps for those left out.
    buffer[placed++] = AsObject(target);
  }
  *count = placed;
  // A missing target outranks the other two answers. Otherwise S_OK means the buffer was filled:
  // capacity 4 with 3 objects placed gives S_FALSE and a count of 3.
  if (skipped) return CFX_S_NOOBJECT;
  return placed == capacity ? S_OK : S_FALSE;
}

HRESULT CcfxClientObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                            uint32_t* count) {
  return Guarded(Gate::kRead, Needs(count != nullptr), true,
                 [&] { return ReadReferenceArray(id, capacity, kCfxNilID, buffer, count); });
}

HRESULT CcfxClientObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter,
                                            IcfxObject** buffer, uint32_t* count) {
  return Guarded(Gate::kRead, Needs(count != nullptr), true,
                 [&] { return ReadReferenceArray(id, capacity, classFilter, buffer, count); });
}

// Not offered: a caller reads the reference and asks its class.
HRESULT CcfxClientObject::GetReference(cfxAttributeID, cfxID, IcfxObject** out) {
  const HRESULT entered = Enter(Gate::kRead, Needs(out != nullptr));
  return FAILED(entered) ? entered : E_NOTIMPL;
}

// Reads the array twice, first for its size and then for the objects, and wraps the objects in an
// enumerator. Both reads run inside one Guarded call.
HRESULT CcfxClientObject::EnumerateReferences(cfxAttributeID id, const cfxID& classFilter, const char* signature,
                                              IcfxEnumID** out) {
  return Guarded(Gate::kRead, Needs(out != nullptr), true, [&] {
    *out = nullptr;
    uint32_t n = 0;
    HRESULT result = ReadReferenceArray(id, 0, classFilter, nullptr, &n);
    if (FAILED(result)) return result;
    std::vector<IcfxObject*> objects;
    try {
      CFX_TEST_POINT();
      objects.resize(n);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(signature);
    }
    // An empty array skips the second read, because a capacity of 0 would only ask for the count
    // again.
    if (n != 0) {
      result = ReadReferenceArray(id, n, classFilter, objects.data(), &n);
      if (FAILED(result)) return result;
    }
    // n is now the number placed. Cutting the vector to it drops the null slots at the end, which
    // the Release loop below would otherwise call through.
    objects.resize(n);
    HRESULT made = S_OK;
    try {
      zk::qal::Vector<IcfxObject*> sequence;
      for (IcfxObject* object : objects) sequence.push_back(object);
      auto* enumerator = new CcfxEnumObjectVector(sequence);
      made = enumerator->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
    } catch (const std::bad_alloc&) {
      made = cfxOutOfMemory(signature);
    }
    // The references taken by the read are given back whether or not the enumerator was made, so
    // the enumerator has to hold its own.
    for (IcfxObject* object : objects) object->Release();
    // On success the read's own code is returned, so S_FALSE or CFX_S_NOOBJECT still tells the
    // caller that entries were left out.
    return FAILED(made) ? made : result;
  });
}

HRESULT CcfxClientObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID id, IcfxEnumID** out) {
  return EnumerateReferences(id, kCfxNilID, kSigEnum, out);
}

HRESULT CcfxClientObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID id, cfxID classFilter,
                                                  IcfxEnumID** out) {
  return EnumerateReferences(id, classFilter, kSigFastEnum, out);
}

// The target's ID is asked before this proxy's lock is taken: the target may
// belong to another configuration, whose lock must not be taken under this one.
HRESULT CcfxClientObject::SetReference(cfxAttributeID id, IcfxObject* value) {
  HRESULT result = Enter(Gate::kChange, S_OK);
  if (FAILED(result)) return result;
  cfxID target = kCfxNilID;
  if (FAILED(result = TargetID(value, &target))) return result;
  return Locked(true, [&] {
    // The change records the real old target, not the unresolved marker.
    CcfxClientObject* current = nullptr;
    const HRESULT loaded = LoadReference(id, &current);
    // The load is wanted for its effect on the held value, not for the object, so its reference is
    // dropped at once.
    if (current != nullptr) AsObject(current)->Release();
    // These three failures do not stop the change. Modify gives its own answer for a missing
    // attribute or a wrong type, and an old target that no longer exists must not prevent it from
    // being replaced.
    if (FAILED(loaded) && loaded != CFX_E_NOATTRIBUTE && loaded != CFX_E_TYPEMISMATCH && loaded != CFX_E_NOOBJECT)
      return loaded;
    return Modify(
        id, [](cfxAttributeType type) { return type == cfxReferenceType; },
        [&](CcfxValue& held) { return held.InternalSet(ReferenceTo(target)); });
  });
}

// A null items is accepted with a count of 0, which sets an empty array; a null element is stored
// as a nil reference. The IDs are gathered before Locked for the reason given at SetReference, and
// one failing GetID leaves the value unchanged.
HRESULT CcfxClientObject::SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) {
  HRESULT result = Enter(Gate::kChange, Needs(count == 0 || items != nullptr));
  if (FAILED(result)) return result;
  std::vector<cfxReference> records;
  try {
    CFX_TEST_POINT();
    records.resize(count);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigSetArray);
  }
  for (uint32_t i = 0; i < count; ++i) {
    cfxID target = kCfxNilID;
    if (FAILED(result = TargetID(items[i], &target))) return result;
    records[i] = ReferenceTo(target);
  }
  return Locked(true, [&] {
    return Modify(
        id, [](cfxAttributeType type) { return type == cfxReferenceArrayType; },
        [&](CcfxValue& held) { return held.InternalSetArray(count, records.data()); });
  });
}

// Unlike SetReference, a null object is refused here, as there would be no target to add or
// remove.
HRESULT CcfxClientObject::ChangeReferenceArray(cfxAttributeID id, IcfxObject* value, bool add) {
  HRESULT result = Enter(Gate::kChange, Needs(value != nullptr));
  if (FAILED(result)) return result;
  cfxID target = kCfxNilID;
  if (FAILED(result = TargetID(value, &target))) return result;
  return Locked(true, [&] {
    // Changed as resolved, so that the recorded old value is the real one.
    const cfxReference* items = nullptr;
    uint32_t count = 0;
    const HRESULT loaded = LoadReferenceArray(id, &items, &count);
    // Every load failure ends the change, CFX_E_NOATTRIBUTE included: an array held only by the
    // class is not copied into the object.
    if (FAILED(loaded)) return loaded;
    return Modify(
        id, [](cfxAttributeType type) { return type == cfxReferenceArrayType; },
        [&](CcfxValue& held) -> HRESULT {
          if (add) return held.Add(ReferenceTo(target));
          const HRESULT removed = held.Remove(target);
          // Success codes of Remove are flattened to S_OK, while those of Add reach Modify
          // unchanged.
          return FAILED(removed) ? removed : S_OK;
        });
  });
}

HRESULT CcfxClientObject::AddToReferenceArray(cfxAttributeID id, IcfxObject* target) {
  return ChangeReferenceArray(id, target, true);
}

HRESULT CcfxClientObject::RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) {
  return ChangeReferenceArray(id, target, false);
}
