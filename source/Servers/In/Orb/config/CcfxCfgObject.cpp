/*
 * Stands between callers and one stored object, so that callers see configuration objects while
 * the data stays in the stored one. Plain attribute calls go straight down; calls that belong to
 * another interface first query the stored object for it. Objects passed in are turned into stored
 * objects for the length of the call, and objects read or cloned come back through Wrap, which has
 * the configuration build the wrapper. Reference arrays pass through temporary arrays, so that a
 * failure halfway can release what was gathered.
 */
#include "source/Servers/In/Orb/config/CcfxCfgObject.h"

#include <algorithm>
#include <memory>
#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/cfxAsked.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

// The stored object behind an object handed in, counted: a configuration object
// answers its stored object's identity with that object, and a stored object its
// own. Null for any other implementation.
IcfxObject* Unwrap(IcfxObject* object) {
  // The query left a CcfxOrbObject pointer in the void pointer, so that is the first type it must
  // be cast back to; the step through IcfxObjectWithOrbID then names the base by which IcfxObject
  // is reached. The reference the query added passes to the caller, who has to release it.
  void* stored = nullptr;
  if (FAILED(object->QueryInterface(IID_CcfxOrbObject, &stored))) return nullptr;
  return static_cast<IcfxObject*>(static_cast<IcfxObjectWithOrbID*>(static_cast<CcfxOrbObject*>(stored)));
}

// Calls `call` with the stored object behind an object handed in, held for the
// call; E_FAIL for an object of another implementation.
template <class Call>
HRESULT WithStored(IcfxObject* object, Call call) {
  IcfxObject* stored = Unwrap(object);
  if (stored == nullptr) return E_FAIL;
  const HRESULT result = call(stored);
  stored->Release();
  return result;
}

// Releases the first `count` entries that are set.
void ReleaseAll(IcfxObject** objects, uint32_t count) {
  // Null slots are skipped, because the work arrays start zeroed and a slot is set back to null
  // once its reference has moved elsewhere.
  for (uint32_t i = 0; i < count; ++i)
    if (objects[i] != nullptr) objects[i]->Release();
}

}  // namespace

CcfxCfgObject::CcfxCfgObject(CcfxCfgConfiguration* configuration, IcfxObject* stored)
    : configuration_(configuration), stored_(stored) {
  stored_->AddRef();
}

CcfxCfgObject::~CcfxCfgObject() { stored_->Release(); }

HRESULT CcfxCfgObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The reference this query adds lands on the stored object, not on the wrapper. Unwrap depends
  // on it: a wrapper and the stored object below it both lead to the same stored object.
  if (cfxIsEqualGuid(iid, IID_CcfxOrbObject)) return stored_->QueryInterface(iid, out);
  // The interface bases sit at different addresses inside the object, so each branch casts before
  // the pointer becomes void. IUnknown gets the IcfxObject2 pointer on every query, which keeps
  // COM identity comparisons valid. IID_CcfxCfgObject yields that pointer too, so a caller must
  // cast from IcfxObject2 to reach the class.
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxObject) ||
      cfxIsEqualGuid(iid, IID_IcfxObject2) || cfxIsEqualGuid(iid, IID_CcfxCfgObject)) {
    *out = static_cast<IcfxObject2*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxRootObject)) {
    *out = static_cast<IcfxRootObject*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxFastObject) || cfxIsEqualGuid(iid, IID_IcfxFastObject2)) {
    *out = static_cast<IcfxFastObject2*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxPersistStream)) {
    *out = static_cast<IcfxPersistStream*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxObject3)) {
    *out = static_cast<IcfxObject3*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CcfxCfgObject::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxCfgObject::Release() {
  // The count comes from the decrement itself: after the delete no member may be read, and another
  // thread may change the count in between.
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxCfgObject::GetInternalObject(IcfxObject** out) {
  stored_->AddRef();
  *out = stored_;
  return S_OK;
}

// Consumes the caller's reference on `stored` on success and failure alike, so callers must not
// release it again. The release comes after the transform, because the object has to live until
// the wrapper's constructor has taken a reference of its own.
HRESULT CcfxCfgObject::Wrap(IcfxObject* stored, IcfxObject** out) {
  CcfxCfgObject* wrapper = nullptr;
  const HRESULT result = configuration_->TransformInternalToExternal(stored, &wrapper);
  stored->Release();
  *out = SUCCEEDED(result) ? static_cast<IcfxObject2*>(wrapper) : nullptr;
  return result;
}

// ---- Forwarded as they are

HRESULT CcfxCfgObject::GetID(cfxID* out) { return stored_->GetID(out); }
HRESULT CcfxCfgObject::IsType(uint32_t count, cfxID* classes, int32_t* out) { return stored_->IsType(count, classes, out); }
HRESULT CcfxCfgObject::Check(IcfxError** out) { return stored_->Check(out); }
HRESULT CcfxCfgObject::Commit(IcfxError** out) { return stored_->Commit(out); }
HRESULT CcfxCfgObject::Revert() { return stored_->Revert(); }
HRESULT CcfxCfgObject::EnumAttributes(IcfxEnumAttributeID** out) { return stored_->EnumAttributes(out); }
HRESULT CcfxCfgObject::SetI32(cfxAttributeID id, int32_t value) { return stored_->SetI32(id, value); }
HRESULT CcfxCfgObject::SetU32(cfxAttributeID id, uint32_t value) { return stored_->SetU32(id, value); }
HRESULT CcfxCfgObject::SetF64(cfxAttributeID id, double value) { return stored_->SetF64(id, value); }
HRESULT CcfxCfgObject::SetGuid(cfxAttributeID id, GUID value) { return stored_->SetGuid(id, value); }
HRESULT CcfxCfgObject::SetString(cfxAttributeID id, const wchar_t* value) { return stored_->SetString(id, value); }
HRESULT CcfxCfgObject::SetBlob(cfxAttributeID id, IcfxBlob* value) { return stored_->SetBlob(id, value); }
HRESULT CcfxCfgObject::SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) {
  return stored_->SetI32Array(id, count, items);
}
HRESULT CcfxCfgObject::SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) {
  return stored_->SetU32Array(id, count, items);
}
HRESULT CcfxCfgObject::SetF64Array(cfxAttributeID id, uint32_t count, double* items) {
  return stored_->SetF64Array(id, count, items);
}
HRESULT CcfxCfgObject::SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) {
  return stored_->SetGuidArray(id, count, items);
}
HRESULT CcfxCfgObject::SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) {
  return stored_->SetStringArray(id, count, items);
}
HRESULT CcfxCfgObject::GetI32(cfxAttributeID id, int32_t* out) { return stored_->GetI32(id, out); }
HRESULT CcfxCfgObject::GetU32(cfxAttributeID id, uint32_t* out) { return stored_->GetU32(id, out); }
HRESULT CcfxCfgObject::GetF64(cfxAttributeID id, double* out) { return stored_->GetF64(id, out); }
HRESULT CcfxCfgObject::GetGuid(cfxAttributeID id, GUID* out) { return stored_->GetGuid(id, out); }
HRESULT CcfxCfgObject::GetString(cfxAttributeID id, wchar_t** out) { return stored_->GetString(id, out); }
HRESULT CcfxCfgObject::GetBlob(cfxAttributeID id, IcfxBlob** out) { return stored_->GetBlob(id, out); }
HRESULT CcfxCfgObject::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) {
  return stored_->GetI32Array(id, capacity, buffer, count);
}
HRESULT CcfxCfgObject::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) {
  return stored_->GetU32Array(id, capacity, buffer, count);
}
HRESULT CcfxCfgObject::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) {
  return stored_->GetF64Array(id, capacity, buffer, count);
}
HRESULT CcfxCfgObject::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) {
  return stored_->GetGuidArray(id, capacity, buffer, count);
}
HRESULT CcfxCfgObject::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) {
  return stored_->GetStringArray(id, capacity, buffer, count);
}
HRESULT CcfxCfgObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) {
  return stored_->GetReferenceArrayAsEnum(filter, id, out);
}
HRESULT CcfxCfgObject::GetAccess(uint32_t* out) { return stored_->GetAccess(out); }
HRESULT CcfxCfgObject::SetAccess(uint32_t access) { return stored_->SetAccess(access); }

// ---- Through another interface of the stored object, asked for on every call

HRESULT CcfxCfgObject::SetRootState(BOOL state) {
  // A failed query is returned as the answer of the call, and the pointer is used only after the
  // result was checked. The forwarding methods below follow the same pattern.
  const cfxAsked<IcfxRootObject> root(stored_, IID_IcfxRootObject);
  return FAILED(root.result) ? root.result : root.pointer->SetRootState(state);
}

HRESULT CcfxCfgObject::GetRootState() {
  const cfxAsked<IcfxRootObject> root(stored_, IID_IcfxRootObject);
  return FAILED(root.result) ? root.result : root.pointer->GetRootState();
}

HRESULT CcfxCfgObject::Save(IcfxOutputStream* stream) {
  const cfxAsked<IcfxPersistStream> persist(stored_, IID_IcfxPersistStream);
  return FAILED(persist.result) ? persist.result : persist.pointer->Save(stream);
}

HRESULT CcfxCfgObject::Load(IcfxInputStream* stream) {
  const cfxAsked<IcfxPersistStream> persist(stored_, IID_IcfxPersistStream);
  return FAILED(persist.result) ? persist.result : persist.pointer->Load(stream);
}

HRESULT CcfxCfgObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                               IcfxEnumID** out) {
  const cfxAsked<IcfxFastObject2> fast(stored_, IID_IcfxFastObject2);
  return FAILED(fast.result) ? fast.result : fast.pointer->GetReferenceArrayAsEnum(filter, id, classFilter, out);
}

// ---- What the configuration answers for

HRESULT CcfxCfgObject::GetClass(IcfxClass** out) {
  // The stored object holds its class as an ID, while callers need the class object. The ID is
  // read from the attribute kClassIDTag and the configuration looks up the class; a failed read is
  // returned with *out unwritten.
  if (out == nullptr) return E_POINTER;
  cfxID classID{};
  const HRESULT read = stored_->GetGuid(CcfxOrbStorage::kClassIDTag, &classID);
  if (FAILED(read)) return read;
  return configuration_->GetClass(classID, out);
}

HRESULT CcfxCfgObject::GetStorage(IcfxStorage** out) {
  return configuration_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out));
}

HRESULT CcfxCfgObject::GetReference(cfxAttributeID, cfxID, IcfxObject**) { return E_NOTIMPL; }

// ---- Objects going in: unwrapped to stored objects

HRESULT CcfxCfgObject::SetReference(cfxAttributeID id, IcfxObject* value) {
  // Null means "clear" here and must not reach Unwrap, which would call through it. Adding or
  // removing a null element has no such meaning, so those two methods refuse it with E_POINTER.
  if (value == nullptr) return stored_->SetReference(id, nullptr);
  return WithStored(value, [&](IcfxObject* target) { return stored_->SetReference(id, target); });
}

HRESULT CcfxCfgObject::AddToReferenceArray(cfxAttributeID id, IcfxObject* target) {
  if (target == nullptr) return E_POINTER;
  return WithStored(target, [&](IcfxObject* stored) { return stored_->AddToReferenceArray(id, stored); });
}

HRESULT CcfxCfgObject::RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) {
  if (target == nullptr) return E_POINTER;
  return WithStored(target, [&](IcfxObject* stored) { return stored_->RemoveFromReferenceArray(id, stored); });
}

HRESULT CcfxCfgObject::SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxCfgObject::SetReferenceArray(cfxAttributeID, u32, IcfxObject**)";
  if (items == nullptr) return stored_->SetReferenceArray(id, count, items);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // One entry at least, so that a count of 0 still passes a real array.
  std::unique_ptr<IcfxObject*[]> stored(new (std::nothrow) IcfxObject*[std::max<uint32_t>(count, 1)]());
  if (!stored) return cfxOutOfMemory(kSignature);
  HRESULT result = S_OK;
  uint32_t unwrapped = 0;
  // Every element is unwrapped before the one write, so a bad element is found while the stored
  // array is still untouched. `unwrapped` ends as the number of slots that hold a reference: with
  // three items of which the second is null, the loop stops at 1, the write is skipped and only
  // stored[0] is released.
  for (; unwrapped < count; ++unwrapped) {
    if (items[unwrapped] == nullptr) {
      result = E_INVALIDARG;
      break;
    }
    stored[unwrapped] = Unwrap(items[unwrapped]);
    if (stored[unwrapped] == nullptr) {
      result = E_FAIL;
      break;
    }
  }
  if (SUCCEEDED(result)) result = stored_->SetReferenceArray(id, count, stored.get());
  ReleaseAll(stored.get(), unwrapped);
  return result;
}

// ---- Objects coming out: wrapped

HRESULT CcfxCfgObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* stored = nullptr;
  const HRESULT result = stored_->GetReference(id, &stored);
  // Only S_OK with an object is wrapped. Another success code, such as S_FALSE for an empty
  // reference, goes back unchanged with *out null, and an object that came with it is released.
  if (result != S_OK || stored == nullptr) {
    if (stored != nullptr) stored->Release();
    return result;
  }
  return Wrap(stored, out);
}

HRESULT CcfxCfgObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                         uint32_t* count) {
  return ReadReferenceArray(
      id, capacity, nullptr, buffer, count,
      "virtual HRESULT CcfxCfgObject::GetReferenceArray(cfxAttributeID, u32, IcfxObject**, u32*)",
      "HRESULT CcfxCfgObject::InternalGetReferenceArray(cfxAttributeID, u32, CcfxCfgObject**, u32*)");
}

HRESULT CcfxCfgObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter,
                                         IcfxObject** buffer, uint32_t* count) {
  // The address of the filter tells the shared read that there is one; the unfiltered overload
  // passes null. The two strings name the functions reported when the first or the second work
  // array cannot be allocated.
  return ReadReferenceArray(
      id, capacity, &classFilter, buffer, count,
      "virtual HRESULT CcfxCfgObject::GetReferenceArray(cfxAttributeID, u32, cfxID, IcfxObject**, u32*)",
      "HRESULT CcfxCfgObject::InternalGetReferenceArray(cfxAttributeID, u32, cfxID, CcfxCfgObject**, u32*)");
}

HRESULT CcfxCfgObject::ReadReferenceArray(cfxAttributeID id, uint32_t capacity, const cfxID* classFilter,
                                          IcfxObject** buffer, uint32_t* count, const char* outerSignature,
                                          const char* innerSignature) {
  // A size query needs no wrappers, so it is forwarded before the pointer checks and may come with
  // a null buffer.
  if (capacity == 0) return stored_->GetReferenceArray(id, 0, buffer, count);
  if (buffer == nullptr || count == nullptr) return E_POINTER;
  *count = 0;
  // The work arrays are sized by what the attribute holds, so that a caller's large
  // capacity costs no memory; one entry at least, so that the stored object gives
  // its own answer for an empty array.
  uint32_t size = 0;
  const HRESULT sized = stored_->GetReferenceArray(id, 0, nullptr, &size);
  if (FAILED(sized)) return sized;
  // With 3 references held, a capacity of 1000 gives 3 and a capacity of 2 gives 2; with none held
  // the result is 1.
  const uint32_t wanted = std::max<uint32_t>(std::min(capacity, size), 1);

  // Both arrays are allocated before the read, so running out of memory here leaves no references
  // to release.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(outerSignature);
  std::unique_ptr<IcfxObject*[]> wrapped(new (std::nothrow) IcfxObject*[wanted]());
  if (!wrapped) return cfxOutOfMemory(outerSignature);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(innerSignature);
  std::unique_ptr<IcfxObject*[]> stored(new (std::nothrow) IcfxObject*[wanted]());
  if (!stored) return cfxOutOfMemory(innerSignature);

  uint32_t fetched = 0;
  HRESULT result;
  if (classFilter == nullptr) {
    result = stored_->GetReferenceArray(id, wanted, stored.get(), &fetched);
  } else {
    // The filtered read belongs to IcfxFastObject. When the query for it fails, `fetched` is still
    // 0 and the failure leaves through the common exit below.
    const cfxAsked<IcfxFastObject> fast(stored_, IID_IcfxFastObject);
    result = FAILED(fast.result) ? fast.result
                                 : fast.pointer->GetReferenceArray(id, wanted, *classFilter, stored.get(), &fetched);
  }
  // The size came from an earlier call, and the array may have grown since. If the stored object
  // reports 5 where there was room for 3, the count is cut to 3, so that the loops below stay
  // inside the work arrays.
  fetched = std::min(fetched, wanted);
  *count = fetched;
  if (FAILED(result) || fetched == 0) {
    ReleaseAll(stored.get(), fetched);
    return result;
  }
  for (uint32_t i = 0; i < fetched; ++i) {
    IcfxObject* item = stored[i];
    stored[i] = nullptr;
    const HRESULT made = Wrap(item, &wrapped[i]);
    if (FAILED(made)) {
      // If the third of four wraps fails, i is 2: wrappers 0 and 1 are released, then stored
      // object 3. Stored object 2 was already given up by Wrap, as 0 and 1 were when their
      // wrappers were made. The caller's buffer has not been written.
      ReleaseAll(wrapped.get(), i);
      ReleaseAll(stored.get() + i + 1, fetched - i - 1);
      return made;
    }
  }
  // The plain copy moves the wrappers' references to the caller, so nothing is released after it.
  // The read's own success code is returned rather than a fixed S_OK.
  std::copy_n(wrapped.get(), fetched, buffer);
  return result;
}

// ---- Clones: the new stored object wrapped

HRESULT CcfxCfgObject::WrapMade(HRESULT made, IcfxObject* stored, IcfxObject** out) {
  // A clone that failed, or succeeded without an object, leaves nothing to wrap; its result goes
  // back as it is, and *out stays null because the clone methods cleared it first.
  if (FAILED(made) || stored == nullptr) return made;
  return Wrap(stored, out);
}

HRESULT CcfxCfgObject::Clone(BOOL deep, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* stored = nullptr;
  const HRESULT made = stored_->Clone(deep, &stored);
  return WrapMade(made, stored, out);
}

HRESULT CcfxCfgObject::Clone2(BOOL deep, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Clone2 is called through IcfxObject2, so the stored object is queried for it first. *out was
  // cleared before the query, so a missing interface also leaves it null.
  const cfxAsked<IcfxObject2> object2(stored_, IID_IcfxObject2);
  if (FAILED(object2.result)) return object2.result;
  IcfxObject* stored = nullptr;
  const HRESULT made = object2.pointer->Clone2(deep, &stored);
  return WrapMade(made, stored, out);
}

HRESULT CcfxCfgObject::Clone3(BOOL deepReferences, BOOL deepReferenceArrays, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const cfxAsked<IcfxObject3> object3(stored_, IID_IcfxObject3);
  if (FAILED(object3.result)) return object3.result;
  IcfxObject* stored = nullptr;
  const HRESULT made = object3.pointer->Clone3(deepReferences, deepReferenceArrays, &stored);
  return WrapMade(made, stored, out);
}
