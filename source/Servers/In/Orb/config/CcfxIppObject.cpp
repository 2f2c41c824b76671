/*
 * Stands between the caller and a configuration object. Attribute reads go straight to inner_,
 * while Commit, Revert and the value, array and reference setters run inside view_->Locked by way
 * of the private Locked template. Objects handed in are unwrapped with TransformExternalToInternal
 * before Locked is entered, so a refused argument ends the call early. Classes, references and
 * clones coming out are passed to the view or to cfxIppReadReferenceArray for wrapping. Both
 * pointers are set once, in the constructor, but only inner_ is reference-counted here.
 */
#include "source/Servers/In/Orb/config/CcfxIppObject.h"

#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/config/cfxAsked.h"
#include "source/Servers/In/Orb/config/cfxIppArray.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

CcfxIppObject::CcfxIppObject(IcfxObject* inner, CcfxIppConfiguration* view) : inner_(inner), view_(view) {
  inner_->AddRef();
}

CcfxIppObject::~CcfxIppObject() { inner_->Release(); }

// The class has three interface bases, so the cast decides which subobject the caller receives.
// IID_IUnknown must keep giving the same one, here IcfxObject2, because COM compares IUnknown
// pointers to tell whether two interfaces belong to one object. IID_CcfxIppObject yields that
// IcfxObject2 pointer as well.
HRESULT CcfxIppObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  IUnknown* answer = nullptr;
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxObject) ||
      cfxIsEqualGuid(iid, IID_IcfxObject2) || cfxIsEqualGuid(iid, IID_CcfxIppObject)) {
    answer = static_cast<IcfxObject2*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxFastObject) || cfxIsEqualGuid(iid, IID_IcfxFastObject2)) {
    answer = static_cast<IcfxFastObject2*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxObject3)) {
    answer = static_cast<IcfxObject3*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // For a new object this raises the count from 0 to 1, so the first successful query gives the
  // caller the reference whose Release deletes the object.
  AddRef();
  *out = answer;
  return S_OK;
}

uint32_t CcfxIppObject::AddRef() { return static_cast<uint32_t>(references_.increment()); }

// The count is a member and is gone after the delete, so the return value comes from the local
// copy.
uint32_t CcfxIppObject::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

// Supplies inner_ to the callable and leaves taking the quantum to the view. The lambda captures
// call by reference, which holds only as long as view_->Locked runs it before returning.
template <class Call>
HRESULT CcfxIppObject::Locked(Call call) {
  return view_->Locked([&] { return call(inner_); });
}

// ---- Passed through

HRESULT CcfxIppObject::GetID(cfxID* out) { return inner_->GetID(out); }
HRESULT CcfxIppObject::IsType(uint32_t count, cfxID* classes, int32_t* out) { return inner_->IsType(count, classes, out); }
HRESULT CcfxIppObject::Check(IcfxError** out) { return inner_->Check(out); }
HRESULT CcfxIppObject::EnumAttributes(IcfxEnumAttributeID** out) { return inner_->EnumAttributes(out); }
HRESULT CcfxIppObject::GetI32(cfxAttributeID id, int32_t* out) { return inner_->GetI32(id, out); }
HRESULT CcfxIppObject::GetU32(cfxAttributeID id, uint32_t* out) { return inner_->GetU32(id, out); }
HRESULT CcfxIppObject::GetF64(cfxAttributeID id, double* out) { return inner_->GetF64(id, out); }
HRESULT CcfxIppObject::GetGuid(cfxAttributeID id, GUID* out) { return inner_->GetGuid(id, out); }
HRESULT CcfxIppObject::GetString(cfxAttributeID id, wchar_t** out) { return inner_->GetString(id, out); }
HRESULT CcfxIppObject::GetBlob(cfxAttributeID id, IcfxBlob** out) { return inner_->GetBlob(id, out); }
HRESULT CcfxIppObject::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) {
  return inner_->GetI32Array(id, capacity, buffer, count);
}
HRESULT CcfxIppObject::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) {
  return inner_->GetU32Array(id, capacity, buffer, count);
}
HRESULT CcfxIppObject::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) {
  return inner_->GetF64Array(id, capacity, buffer, count);
}
HRESULT CcfxIppObject::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) {
  return inner_->GetGuidArray(id, capacity, buffer, count);
}
HRESULT CcfxIppObject::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) {
  return inner_->GetStringArray(id, capacity, buffer, count);
}
HRESULT CcfxIppObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) {
  return inner_->GetReferenceArrayAsEnum(filter, id, out);
}
// The overload with a class filter is reached through IcfxFastObject2, so the configuration object
// is asked for that interface first and a failed query is returned as it is. The enumerator is
// handed on unwrapped.
HRESULT CcfxIppObject::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, cfxID classFilter,
                                               IcfxEnumID** out) {
  const cfxAsked<IcfxFastObject2> fast(inner_, IID_IcfxFastObject2);
  return FAILED(fast.result) ? fast.result : fast.pointer->GetReferenceArrayAsEnum(filter, id, classFilter, out);
}
HRESULT CcfxIppObject::GetAccess(uint32_t* out) { return inner_->GetAccess(out); }
// Stays outside Locked, unlike the value setters below.
HRESULT CcfxIppObject::SetAccess(uint32_t access) { return inner_->SetAccess(access); }

// ---- Taking the quantum

HRESULT CcfxIppObject::Commit(IcfxError** out) {
  return Locked([&](IcfxObject* inner) { return inner->Commit(out); });
}
HRESULT CcfxIppObject::Revert() {
  return Locked([&](IcfxObject* inner) { return inner->Revert(); });
}
HRESULT CcfxIppObject::SetI32(cfxAttributeID id, int32_t value) {
  return Locked([&](IcfxObject* inner) { return inner->SetI32(id, value); });
}
HRESULT CcfxIppObject::SetU32(cfxAttributeID id, uint32_t value) {
  return Locked([&](IcfxObject* inner) { return inner->SetU32(id, value); });
}
HRESULT CcfxIppObject::SetF64(cfxAttributeID id, double value) {
  return Locked([&](IcfxObject* inner) { return inner->SetF64(id, value); });
}
HRESULT CcfxIppObject::SetGuid(cfxAttributeID id, GUID value) {
  return Locked([&](IcfxObject* inner) { return inner->SetGuid(id, value); });
}
HRESULT CcfxIppObject::SetString(cfxAttributeID id, const wchar_t* value) {
  return Locked([&](IcfxObject* inner) { return inner->SetString(id, value); });
}
HRESULT CcfxIppObject::SetBlob(cfxAttributeID id, IcfxBlob* value) {
  return Locked([&](IcfxObject* inner) { return inner->SetBlob(id, value); });
}
HRESULT CcfxIppObject::SetI32Array(cfxAttributeID id, uint32_t count, int32_t* items) {
  return Locked([&](IcfxObject* inner) { return inner->SetI32Array(id, count, items); });
}
HRESULT CcfxIppObject::SetU32Array(cfxAttributeID id, uint32_t count, uint32_t* items) {
  return Locked([&](IcfxObject* inner) { return inner->SetU32Array(id, count, items); });
}
HRESULT CcfxIppObject::SetF64Array(cfxAttributeID id, uint32_t count, double* items) {
  return Locked([&](IcfxObject* inner) { return inner->SetF64Array(id, count, items); });
}
HRESULT CcfxIppObject::SetGuidArray(cfxAttributeID id, uint32_t count, GUID* items) {
  return Locked([&](IcfxObject* inner) { return inner->SetGuidArray(id, count, items); });
}
HRESULT CcfxIppObject::SetStringArray(cfxAttributeID id, uint32_t count, wchar_t** items) {
  return Locked([&](IcfxObject* inner) { return inner->SetStringArray(id, count, items); });
}

// ---- Taking the quantum with objects going in

HRESULT CcfxIppObject::SetReference(cfxAttributeID id, IcfxObject* value) {
  // Remains null when value is null, and that null is what reaches the configuration object. This
  // is why LockedWith, which answers null with E_POINTER, is not used here.
  IcfxObject* target = nullptr;
  if (value != nullptr) {
    // The unwrapped pointer is used as a borrowed one: nothing here releases it.
    const HRESULT unwrapped = CcfxIppConfiguration::TransformExternalToInternal(value, &target);
    if (FAILED(unwrapped)) return unwrapped;
  }
  return Locked([&](IcfxObject* inner) { return inner->SetReference(id, target); });
}

// Shared by AddToReferenceArray and RemoveFromReferenceArray, whose lambdas receive the
// configuration object first and the unwrapped target second.
template <class Call>
HRESULT CcfxIppObject::LockedWith(IcfxObject* target, Call call) {
  if (target == nullptr) return E_POINTER;
  IcfxObject* unwrapped = nullptr;
  const HRESULT result = CcfxIppConfiguration::TransformExternalToInternal(target, &unwrapped);
  if (FAILED(result)) return result;
  return Locked([&](IcfxObject* inner) { return call(inner, unwrapped); });
}

HRESULT CcfxIppObject::AddToReferenceArray(cfxAttributeID id, IcfxObject* target) {
  return LockedWith(target, [&](IcfxObject* inner, IcfxObject* item) { return inner->AddToReferenceArray(id, item); });
}

HRESULT CcfxIppObject::RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) {
  return LockedWith(target,
                    [&](IcfxObject* inner, IcfxObject* item) { return inner->RemoveFromReferenceArray(id, item); });
}

HRESULT CcfxIppObject::SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppObject::SetReferenceArray(cfxAttributeID, u32, IcfxObject**)";
  // Tested before items, so an empty array may come with a null pointer: count 0 with null items
  // still sets an empty array, while count 2 with null items gives E_POINTER.
  if (count == 0) return Locked([&](IcfxObject* inner) { return inner->SetReferenceArray(id, 0, nullptr); });
  if (items == nullptr) return E_POINTER;
  // The unwrapped pointers go to a separate array, so the caller's own array keeps its view
  // objects.
  const auto unwrapped = cfxIppObjectArray(CFX_TEST_POINT_NT(), count, kSignature);
  if (!unwrapped) return E_OUTOFMEMORY;
  // Unwraps the whole array before taking the quantum. With count 3 and a foreign object at index
  // 1, the loop returns at i = 1: index 2 is not looked at, Locked is not entered and the stored
  // array is unchanged.
  for (uint32_t i = 0; i < count; ++i) {
    const HRESULT result = CcfxIppConfiguration::TransformExternalToInternal(items[i], &unwrapped[i]);
    if (FAILED(result)) return result;
  }
  // The temporary array stays alive until this call returns. The inner method receives the
  // pointers without any reference added here.
  return Locked([&](IcfxObject* inner) { return inner->SetReferenceArray(id, count, unwrapped.get()); });
}

// ---- Wrapping what comes back

HRESULT CcfxIppObject::GetClass(IcfxClass** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxClass* inner = nullptr;
  const HRESULT fetched = inner_->GetClass(&inner);
  // Only failures stop here. Another success code goes on to the wrapping, and the caller then
  // gets the wrapping's result instead of the read's.
  if (FAILED(fetched)) return fetched;
  const HRESULT wrapped = view_->TransformInternalToExternal(inner, out);
  // TransformInternalToExternal leaves the fetched reference with this method, so it is given back
  // after the wrapping, whether that worked or not. The null test covers a read that succeeded
  // without delivering a class.
  if (inner != nullptr) inner->Release();
  return wrapped;
}

HRESULT CcfxIppObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* inner = nullptr;
  const HRESULT fetched = inner_->GetReference(id, &inner);
  // There is no early return on failure: WrapReference gets the read's result together with the
  // pointer and decides what the caller sees. The fetched reference goes with the call, as nothing
  // is released here.
  return view_->WrapReference(fetched, inner, out);
}

// The helper drives the read: it picks the size and the destination passed to the last lambda, and
// it asks the test point through the first one. The signature string names this overload, so it
// has to change along with the declaration.
HRESULT CcfxIppObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                         uint32_t* count) {
  return cfxIppReadReferenceArray(
      view_, capacity, buffer, count,
      "virtual HRESULT CcfxIppObject::GetReferenceArray(cfxAttributeID, u32, IcfxObject**, u32*)",
      [] { return CFX_TEST_POINT_NT(); },
      [&](uint32_t n, IcfxObject** into, uint32_t* got) { return inner_->GetReferenceArray(id, n, into, got); });
}

HRESULT CcfxIppObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter,
                                         IcfxObject** buffer, uint32_t* count) {
  // Must stay in scope until the helper returns, because the read lambda uses fast.pointer.
  const cfxAsked<IcfxFastObject> fast(inner_, IID_IcfxFastObject);
  if (FAILED(fast.result)) return fast.result;
  return cfxIppReadReferenceArray(
      view_, capacity, buffer, count,
      "virtual HRESULT CcfxIppObject::GetReferenceArray(cfxAttributeID, u32, cfxID, IcfxObject**, u32*)",
      [] { return CFX_TEST_POINT_NT(); },
      [&](uint32_t n, IcfxObject** into, uint32_t* got) {
        // The class filter follows the size in this overload, and n is the helper's number, not
        // necessarily the caller's capacity.
        return fast.pointer->GetReferenceArray(id, n, classFilter, into, got);
      });
}

// Common path of the three clone methods. Interface is the one that declares the wanted clone
// method and iid must be its identifier, since the answer to the query is used as an Interface
// pointer.
template <class Interface, class Call>
HRESULT CcfxIppObject::WrapClone(REFIID iid, IcfxObject** out, Call call) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // *out is already null at this point, so a configuration object lacking the interface leaves the
  // caller with the query's error and no object.
  const cfxAsked<Interface> asked(inner_, iid);
  if (FAILED(asked.result)) return asked.result;
  IcfxObject* made = nullptr;
  const HRESULT result = call(asked.pointer, &made);
  // Result and object are passed on together even after a failed clone, and made is not released
  // here: WrapFetched is left to deal with both.
  return view_->WrapFetched(result, made, out);
}

// Asks for IcfxObject although inner_ already has that type, which lets it share WrapClone with
// the two newer forms.
HRESULT CcfxIppObject::Clone(BOOL deep, IcfxObject** out) {
  return WrapClone<IcfxObject>(IID_IcfxObject, out, [&](IcfxObject* o, IcfxObject** made) { return o->Clone(deep, made); });
}

HRESULT CcfxIppObject::Clone2(BOOL deep, IcfxObject** out) {
  return WrapClone<IcfxObject2>(IID_IcfxObject2, out,
                                [&](IcfxObject2* o, IcfxObject** made) { return o->Clone2(deep, made); });
}

// The two flags are passed on separately and in this order; both are BOOL, so swapping them would
// still compile.
HRESULT CcfxIppObject::Clone3(BOOL deepReferences, BOOL deepReferenceArrays, IcfxObject** out) {
  return WrapClone<IcfxObject3>(IID_IcfxObject3, out, [&](IcfxObject3* o, IcfxObject** made) {
    return o->Clone3(deepReferences, deepReferenceArrays, made);
  });
}

// ---- The view

HRESULT CcfxIppObject::GetStorage(IcfxStorage** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Asks the view and not the configuration object, so a caller going from an object to its
  // storage stays within the view. As usual in COM, a successful query adds a reference that the
  // caller must release.
  return view_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out));
}

// Only the single-reference form with a class filter is refused; the array form above is served
// through IcfxFastObject.
HRESULT CcfxIppObject::GetReference(cfxAttributeID, cfxID, IcfxObject**) { return E_NOTIMPL; }
