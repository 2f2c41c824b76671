// The class proxy's value getters, and the change operations it refuses.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Servers/Out/Client/configuration/CcfxClientBlob.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientEnumChildObject.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectReads.h"

// Looks the attribute up in body_ and checks its stored type, without refreshing the class itself.
// The result points at the stored value rather than a copy, so it must be looked up again after
// anything that may reload the class. On a type mismatch *out is still set, so callers must go by
// the returned code and not by the pointer.
HRESULT CcfxClientClass::Find(cfxAttributeID id, cfxAttributeType type, CcfxValue** out) {
  *out = body_.FindValue(id);
  if (*out == nullptr) return CFX_E_NOATTRIBUTE;
  return (*out)->type == type ? S_OK : CFX_E_TYPEMISMATCH;
}

// Unlike Find, this one calls Refresh itself and leaves the type unchecked, so the caller has to
// look at the value's type before reading its payload.
HRESULT CcfxClientClass::FindClassValue(cfxAttributeID id, const CcfxValue** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const HRESULT refreshed = Refresh();
  if (FAILED(refreshed)) return refreshed;
  *out = body_.FindValue(id);
  return *out != nullptr ? S_OK : CFX_E_NOATTRIBUTE;
}

// Shared body of the four scalar getters. T and type have to describe the same kind of value: Find
// compares only the type tag, while T picks the InternalGet overload that reads the value.
template <class T>
HRESULT CcfxClientClass::GetScalar(cfxAttributeID id, cfxAttributeType type, T* out) {
  return Guarded(true, true, [&] {
    // Tested inside the body, with true passed as Guarded's second argument, so a failure that
    // Guarded reports before running the body takes precedence over E_POINTER.
    if (out == nullptr) return E_POINTER;
    CcfxValue* value = nullptr;
    const HRESULT found = Find(id, type, &value);
    return FAILED(found) ? found : value->InternalGet(out);
  });
}

HRESULT CcfxClientClass::GetI32(cfxAttributeID id, int32_t* out) { return GetScalar(id, cfxI32Type, out); }
HRESULT CcfxClientClass::GetU32(cfxAttributeID id, uint32_t* out) { return GetScalar(id, cfxU32Type, out); }
HRESULT CcfxClientClass::GetF64(cfxAttributeID id, double* out) { return GetScalar(id, cfxF64Type, out); }
HRESULT CcfxClientClass::GetGuid(cfxAttributeID id, GUID* out) { return GetScalar(id, cfxGuidType, out); }

HRESULT CcfxClientClass::GetString(cfxAttributeID id, wchar_t** out) {
  return Guarded(true, true, [&] {
    if (out == nullptr) return E_POINTER;
    CcfxValue* value = nullptr;
    const HRESULT found = Find(id, cfxStringType, &value);
    // The payload is read directly here, so Find's check for cfxStringType is what makes
    // payload.string the right member to use.
    return FAILED(found) ? found : cfxDuplicateString2(value->payload.string, out);
  });
}

// Shared body of the four plain array getters. A capacity of 0 asks for the length alone and
// permits a null buffer. Otherwise at most capacity items are copied and *count tells how many:
// with 5 stored, capacity 3 gives 3 items and capacity 8 gives 5. The return code is the one from
// InternalGet in either case, so it does not reveal a cut-off array; a caller that needs every
// item asks for the length first.
template <class T>
HRESULT CcfxClientClass::GetArray(cfxAttributeID id, cfxAttributeType type, uint32_t capacity, T* buffer,
                                  uint32_t* count) {
  return Guarded(true, true, [&] {
    if (count == nullptr || (capacity != 0 && buffer == nullptr)) return E_POINTER;
    *count = 0;
    CcfxValue* value = nullptr;
    HRESULT result = Find(id, type, &value);
    if (FAILED(result)) return result;
    T* items = nullptr;
    uint32_t length = 0;
    if (FAILED(result = value->InternalGet(&items, &length))) return result;
    if (capacity == 0) {
      *count = length;
      return result;
    }
    *count = std::min(capacity, length);
    std::copy_n(items, *count, buffer);
    return result;
  });
}

HRESULT CcfxClientClass::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) {
  return GetArray(id, cfxI32ArrayType, capacity, buffer, count);
}
HRESULT CcfxClientClass::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) {
  return GetArray(id, cfxU32ArrayType, capacity, buffer, count);
}
HRESULT CcfxClientClass::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) {
  return GetArray(id, cfxF64ArrayType, capacity, buffer, count);
}
HRESULT CcfxClientClass::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) {
  return GetArray(id, cfxGuidArrayType, capacity, buffer, count);
}

// Follows the same capacity convention as GetArray but also reports a buffer larger than needed:
// with 3 strings held, capacity 5 returns S_FALSE with a count of 3, while capacity 3 or 2 returns
// S_OK.
HRESULT CcfxClientClass::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) {
  return Guarded(true, count != nullptr && (capacity == 0 || buffer != nullptr), [&] {
    *count = 0;
    CcfxValue* value = nullptr;
    HRESULT result = Find(id, cfxStringArrayType, &value);
    if (FAILED(result)) return result;
    const cfxCountedBlock<wchar_t*>& strings = value->payload.stringArray;
    if (capacity == 0) {
      *count = strings.count;
      return S_OK;
    }
    const uint32_t n = std::min(capacity, strings.count);
    // *count is raised only after the copy has succeeded, so a failure leaves it at 0 and the
    // caller does not take any buffer entries for valid strings.
    if (FAILED(result = cfxCopyStrings(strings.items, n, buffer))) return result;
    *count = n;
    return capacity > strings.count ? S_FALSE : S_OK;
  });
}

// A class's blob is read-only; it holds the class.
HRESULT CcfxClientClass::GetBlob(cfxAttributeID id, IcfxBlob** out) {
  return Guarded(true, out != nullptr, [&] {
    *out = nullptr;
    CcfxValue* value = nullptr;
    // Not a blob, or none at all: the blob getter's one answer.
    if (FAILED(Find(id, cfxBlobType, &value))) return CFX_E_TYPEMISMATCH;
    // The value was needed only for the type check. The blob is given the class and the attribute
    // id, not the pointer into body_.
    return CcfxClientBlob::Create(this, id, out);
  });
}

// Resolves one reference to a read-only object proxy. A reference without a target gives S_FALSE
// and a null *out. An object is handed out only together with S_OK, and the caller then owns a
// reference to it.
HRESULT CcfxClientClass::GetReference(cfxAttributeID id, IcfxObject** out) {
  return Guarded(true, out != nullptr, [&] {
    *out = nullptr;
    CcfxValue* value = nullptr;
    HRESULT result = Find(id, cfxReferenceType, &value);
    if (FAILED(result)) return result;
    // A missing reference record is treated like a nil id, so both end in the S_FALSE below.
    const cfxID target = value->payload.reference != nullptr ? value->payload.reference->id : kCfxNilID;
    if (std::memcmp(&target, &kCfxNilID, sizeof target) == 0) return S_FALSE;
    CcfxClientObject* object = nullptr;
    // A temporary id does not name the target yet, so the host is asked by the place of the
    // reference: database, class id and attribute. It returns both the object and the real id.
    if (cfxIsTemporaryID(target)) {
      cfxID fetched = kCfxNilID;
      result = host_->InternalGetReference(body_.DatabaseNumber(), id_, kCfxNilID, id, &object, &fetched);
      // Only the service's "no target" is kept; after any other failure the
      // next read asks again.
      if (FAILED(result) && result != CFX_E_NOOBJECT) return result;
      // Looked up again because the host call may have reloaded the class and left value stale.
      // The fetched id is stored only if the attribute is still a temporary reference; otherwise a
      // newer value would be overwritten.
      CcfxValue* held = body_.FindValue(id);
      if (held != nullptr && held->type == cfxReferenceType && held->IsTemporaryReference()) {
        cfxReference stored{};
        stored.id = fetched;
        const HRESULT set = held->InternalSet(stored);
        // Failing to store the id fails the whole read, and the object already fetched is then
        // released below.
        if (FAILED(set)) result = set;
      }
      if (result == CFX_E_NOOBJECT) result = S_FALSE;
    } else {
      result = host_->InternalGetObject(target, &object);
    }
    if (object == nullptr) return result;
    // Tests for S_OK and not for success, so an object that arrives with any other code, S_FALSE
    // included, is released instead of leaking.
    if (result != S_OK) {
      static_cast<IcfxObject2*>(object)->Release();
      return result;
    }
    object->MarkReadOnly();
    *out = static_cast<IcfxObject2*>(object);
    return S_OK;
  });
}

// Appends the resolved targets to out, each with a reference that the caller must release, even
// when this fails midway, since earlier objects stay in the list. It does not enter Guarded
// itself; GetReferenceArray calls it from inside its own guarded body.
HRESULT CcfxClientClass::InternalGetReferenceArray(cfxAttributeID id, std::vector<CcfxClientObject*>& out) {
  static constexpr char kSignature[] =
      "HRESULT CcfxClientClass::InternalGetReferenceArray(u32, std::vector<CcfxClientObject*>&)";
  CcfxValue* value = nullptr;
  HRESULT result = Find(id, cfxReferenceArrayType, &value);
  if (FAILED(result)) return result;
  if (value->IsTemporaryReference()) {
    uint32_t n = 0;
    cfxReference* records = nullptr;
    result = host_->InternalGetReferences(body_.DatabaseNumber(), id_, kCfxNilID, id, &n, &records);
    if (FAILED(result)) return result;
    // Looked up again: the fetch may have run a reload of this class.
    value = body_.FindValue(id);
    if (value != nullptr && value->type == cfxReferenceArrayType && value->IsTemporaryReference()) {
      // The value takes over the fetched records, so later reads need no fetch. If it is no longer
      // a temporary reference array, the records are freed instead and whatever the value holds
      // now is used.
      value->payload.referenceArray = {records != nullptr ? n : 0, records};
    } else {
      cfxFree(records);
    }
    if (value == nullptr || value->type != cfxReferenceArrayType) return CFX_E_NOATTRIBUTE;
  }
  // The ids are copied out first, so the loop that calls the host does not depend on the payload
  // staying in place.
  std::vector<cfxID> targets;
  try {
    const cfxCountedBlock<cfxReference>& references = value->payload.referenceArray;
    const uint32_t count = cfxHeldCount(references);
    targets.reserve(count);
    for (uint32_t i = 0; i < count; ++i) targets.push_back(references.items[i].id);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
  result = S_OK;
  for (const cfxID& target : targets) {
    CcfxClientObject* object = nullptr;
    const HRESULT got = host_->InternalGetObject(target, &object);
    // A vanished target is skipped and turns the result into a success code that says so: with
    // three ids of which the second is gone, out receives two objects and the result is
    // CFX_S_NOOBJECT.
    if (got == CFX_E_NOOBJECT) result = CFX_S_NOOBJECT;
    if (FAILED(got) || object == nullptr) continue;
    object->MarkReadOnly();
    try {
      CFX_TEST_POINT();
      out.push_back(object);
    } catch (const std::bad_alloc&) {
      // This object did not make it into out, so the caller's cleanup cannot reach it and it must
      // be released here.
      static_cast<IcfxObject2*>(object)->Release();
      return cfxOutOfMemory(kSignature);
    }
  }
  return result;
}

// The count is of objects that could be resolved, not of stored ids. Even a call with capacity 0
// resolves every target to find it, then releases them all.
HRESULT CcfxClientClass::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                           uint32_t* count) {
  return Guarded(true, count != nullptr && (capacity == 0 || buffer != nullptr), [&] {
    *count = 0;
    std::vector<CcfxClientObject*> objects;
    const HRESULT result = InternalGetReferenceArray(id, objects);
    if (SUCCEEDED(result)) {
      const uint32_t held = uint32_t(objects.size());
      *count = capacity == 0 ? held : std::min(capacity, held);
      for (uint32_t i = 0; capacity != 0 && i < *count; ++i) {
        buffer[i] = static_cast<IcfxObject2*>(objects[i]);
        // Clearing the slot marks the reference as handed to the caller. The loop below releases
        // what remains: with 5 objects and capacity 2, two go out and three are released. After a
        // failure nothing was handed over, so all are released.
        objects[i] = nullptr;
      }
    }
    for (CcfxClientObject* object : objects)
      if (object != nullptr) static_cast<IcfxObject2*>(object)->Release();
    return result;
  });
}

// A class is read-only.
HRESULT CcfxClientClass::Check(IcfxError**) { return CFX_E_READONLY; }
// These refusals do not go through Guarded or look at their arguments, so the answer is the same
// whatever state the class is in.
HRESULT CcfxClientClass::Commit(IcfxError**) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::Revert() { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetI32(cfxAttributeID, int32_t) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetU32(cfxAttributeID, uint32_t) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetF64(cfxAttributeID, double) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetGuid(cfxAttributeID, GUID) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetString(cfxAttributeID, const wchar_t*) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetBlob(cfxAttributeID, IcfxBlob*) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetReference(cfxAttributeID, IcfxObject*) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetI32Array(cfxAttributeID, uint32_t, int32_t*) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetU32Array(cfxAttributeID, uint32_t, uint32_t*) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetF64Array(cfxAttributeID, uint32_t, double*) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetGuidArray(cfxAttributeID, uint32_t, GUID*) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetStringArray(cfxAttributeID, uint32_t, wchar_t**) { return CFX_E_READONLY; }
HRESULT CcfxClientClass::SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) { return CFX_E_READONLY; }
// The last three answer E_FAIL instead of CFX_E_READONLY, so callers cannot rely on one code for
// every refused change. Clone also leaves its out pointer untouched.
HRESULT CcfxClientClass::AddToReferenceArray(cfxAttributeID, IcfxObject*) { return E_FAIL; }
HRESULT CcfxClientClass::RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) { return E_FAIL; }
HRESULT CcfxClientClass::Clone(BOOL, IcfxObject**) { return E_FAIL; }

// The references as stored, unresolved ones included; a reference array not
// sent yet (temporary) walks nothing.
HRESULT CcfxClientClass::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID id, IcfxEnumID** out) {
  static constexpr char kSignature[] =
      "virtual HRESULT CcfxClientClass::GetReferenceArrayAsEnum(IcfxQuery*, u32, IcfxEnumID**)";
  return Guarded(true, out != nullptr, [&] {
    *out = nullptr;
    CcfxValue* value = nullptr;
    const HRESULT found = Find(id, cfxReferenceArrayType, &value);
    if (FAILED(found)) return found;
    const cfxCountedBlock<cfxReference>& references = value->payload.referenceArray;
    std::shared_ptr<std::vector<cfxID>> targets;
    try {
      CFX_TEST_POINT();
      targets = std::make_shared<std::vector<cfxID>>();
      // kCfxTemporaryCount marks an array that has not been fetched and is not a length, so it
      // must be excluded before count is used to reserve or loop.
      if (references.count != kCfxTemporaryCount && references.items != nullptr) {
        targets->reserve(references.count);
        for (uint32_t i = 0; i < references.count; ++i) targets->push_back(references.items[i].id);
      }
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSignature);
    }
    // The enumerator gets its own list of ids, so it does not walk the payload in body_. An empty
    // list still produces an enumerator.
    return CcfxClientEnumChildObject::Create(static_cast<IcfxClass*>(this), std::move(targets), 0, kSignature, out);
  });
}
