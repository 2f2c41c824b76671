/*
 * Presents a class object to users of the view as read-only. Attribute, name and meta attribute
 * reads go straight to inner_, and the changing methods, Commit, Revert and Clone answer E_FAIL
 * without reaching it. Where a read yields another class or object, the result is passed through
 * view_: WrapClass serves GetClass and GetBaseClass, WrapFetched serves GetReference, and
 * cfxIppReadReferenceArray serves the array. The object holds a reference on inner_ from
 * constructor to destructor but takes none on the view, which therefore has to outlive it.
 */
#include "source/Servers/In/Orb/config/CcfxIppOrbClass.h"

#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/config/cfxIppArray.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

// Adds its own reference, so the caller keeps the one it came with and still has to release it.
CcfxIppOrbClass::CcfxIppOrbClass(IcfxClass* inner, CcfxIppConfiguration* view) : inner_(inner), view_(view) {
  inner_->AddRef();
}

CcfxIppOrbClass::~CcfxIppOrbClass() { inner_->Release(); }

// One IcfxClass pointer answers all three identifiers, so no choice between subobjects is needed
// as in CcfxIppObject. IID_CcfxIppObject is not among them.
HRESULT CcfxIppOrbClass::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxObject) &&
      !cfxIsEqualGuid(iid, IID_IcfxClass)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IcfxClass*>(this);
  return S_OK;
}

uint32_t CcfxIppOrbClass::AddRef() { return static_cast<uint32_t>(references_.increment()); }

// Reads the result from the local, because the member count no longer exists once the object has
// deleted itself.
uint32_t CcfxIppOrbClass::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

// ---- Passed through

HRESULT CcfxIppOrbClass::GetID(cfxID* out) { return inner_->GetID(out); }
HRESULT CcfxIppOrbClass::IsType(uint32_t count, cfxID* classes, int32_t* out) {
  return inner_->IsType(count, classes, out);
}
HRESULT CcfxIppOrbClass::Check(IcfxError** out) { return inner_->Check(out); }
HRESULT CcfxIppOrbClass::EnumAttributes(IcfxEnumAttributeID** out) { return inner_->EnumAttributes(out); }
HRESULT CcfxIppOrbClass::GetI32(cfxAttributeID id, int32_t* out) { return inner_->GetI32(id, out); }
HRESULT CcfxIppOrbClass::GetU32(cfxAttributeID id, uint32_t* out) { return inner_->GetU32(id, out); }
HRESULT CcfxIppOrbClass::GetF64(cfxAttributeID id, double* out) { return inner_->GetF64(id, out); }
HRESULT CcfxIppOrbClass::GetGuid(cfxAttributeID id, GUID* out) { return inner_->GetGuid(id, out); }
HRESULT CcfxIppOrbClass::GetString(cfxAttributeID id, wchar_t** out) { return inner_->GetString(id, out); }
HRESULT CcfxIppOrbClass::GetBlob(cfxAttributeID id, IcfxBlob** out) { return inner_->GetBlob(id, out); }
HRESULT CcfxIppOrbClass::GetI32Array(cfxAttributeID id, uint32_t capacity, int32_t* buffer, uint32_t* count) {
  return inner_->GetI32Array(id, capacity, buffer, count);
}
HRESULT CcfxIppOrbClass::GetU32Array(cfxAttributeID id, uint32_t capacity, uint32_t* buffer, uint32_t* count) {
  return inner_->GetU32Array(id, capacity, buffer, count);
}
HRESULT CcfxIppOrbClass::GetF64Array(cfxAttributeID id, uint32_t capacity, double* buffer, uint32_t* count) {
  return inner_->GetF64Array(id, capacity, buffer, count);
}
HRESULT CcfxIppOrbClass::GetGuidArray(cfxAttributeID id, uint32_t capacity, GUID* buffer, uint32_t* count) {
  return inner_->GetGuidArray(id, capacity, buffer, count);
}
HRESULT CcfxIppOrbClass::GetStringArray(cfxAttributeID id, uint32_t capacity, wchar_t** buffer, uint32_t* count) {
  return inner_->GetStringArray(id, capacity, buffer, count);
}
// The enumerator is returned just as the inner class made it; the view has no part in this call.
HRESULT CcfxIppOrbClass::GetReferenceArrayAsEnum(IcfxQuery* filter, cfxAttributeID id, IcfxEnumID** out) {
  return inner_->GetReferenceArrayAsEnum(filter, id, out);
}
HRESULT CcfxIppOrbClass::GetAccess(uint32_t* out) { return inner_->GetAccess(out); }
HRESULT CcfxIppOrbClass::GetName(wchar_t** out) { return inner_->GetName(out); }
// The meta attribute is handed out as it is, without a wrapper, unlike the classes returned
// further down.
HRESULT CcfxIppOrbClass::GetMetaAttribute(cfxAttributeID id, IcfxMetaAttribute** out) {
  return inner_->GetMetaAttribute(id, out);
}
HRESULT CcfxIppOrbClass::EnumMetaAttributes(IcfxEnumAttributeID** out) { return inner_->EnumMetaAttributes(out); }

// ---- Refused

HRESULT CcfxIppOrbClass::Commit(IcfxError**) { return E_FAIL; }
// Like the rest of this block, it fails at once without using inner_ or view_, so no quantum is
// taken and the class stays as it was. The arguments are not looked at either: a null or foreign
// object gets the same E_FAIL as a valid one.
HRESULT CcfxIppOrbClass::Revert() { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetI32(cfxAttributeID, int32_t) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetU32(cfxAttributeID, uint32_t) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetF64(cfxAttributeID, double) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetGuid(cfxAttributeID, GUID) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetString(cfxAttributeID, const wchar_t*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetBlob(cfxAttributeID, IcfxBlob*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetReference(cfxAttributeID, IcfxObject*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetI32Array(cfxAttributeID, uint32_t, int32_t*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetU32Array(cfxAttributeID, uint32_t, uint32_t*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetF64Array(cfxAttributeID, uint32_t, double*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetGuidArray(cfxAttributeID, uint32_t, GUID*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetStringArray(cfxAttributeID, uint32_t, wchar_t**) { return E_FAIL; }
HRESULT CcfxIppOrbClass::SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) { return E_FAIL; }
HRESULT CcfxIppOrbClass::AddToReferenceArray(cfxAttributeID, IcfxObject*) { return E_FAIL; }
HRESULT CcfxIppOrbClass::RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) { return E_FAIL; }
// Refused as well, although it would not change the class itself. CcfxIppObject, in contrast,
// clones and wraps the copy.
HRESULT CcfxIppOrbClass::Clone(BOOL, IcfxObject**) { return E_FAIL; }
// Differs from CcfxIppObject, which passes SetAccess on to its inner object.
HRESULT CcfxIppOrbClass::SetAccess(uint32_t) { return E_FAIL; }

// ---- Wrapping

HRESULT CcfxIppOrbClass::WrapClass(HRESULT (IcfxClass::*read)(IcfxClass**), IcfxClass** out) {
  // Both public callers rely on this check and on the clearing that follows, as they hand their
  // out pointer over untested.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxClass* inner = nullptr;
  // Calls whichever method the caller named, on the inner class. The two reads share one
  // signature, so a further IcfxClass method of the same shape could use this path too.
  const HRESULT fetched = (inner_->*read)(&inner);
  // Compares with S_OK instead of using FAILED, so other success codes stop here too. If
  // GetBaseClass answers S_FALSE, the caller gets S_FALSE and a null *out, and nothing is wrapped.
  if (fetched != S_OK) {
    // A class delivered along with such a result still carries a reference, which would be lost
    // without this release.
    if (inner != nullptr) inner->Release();
    return fetched;
  }
  const HRESULT wrapped = view_->TransformInternalToExternal(inner, out);
  // The wrapping does not use up the fetched reference, so it is returned here on success and
  // failure alike, and only after the view has finished with the pointer.
  if (inner != nullptr) inner->Release();
  return wrapped;
}

HRESULT CcfxIppOrbClass::GetClass(IcfxClass** out) { return WrapClass(&IcfxClass::GetClass, out); }
HRESULT CcfxIppOrbClass::GetBaseClass(IcfxClass** out) { return WrapClass(&IcfxClass::GetBaseClass, out); }

HRESULT CcfxIppOrbClass::GetReference(cfxAttributeID id, IcfxObject** out) {
  IcfxObject* inner = nullptr;
  const HRESULT fetched = inner_->GetReference(id, &inner);
  // S_OK without an object also ends here, since there is nothing to wrap; the caller then sees
  // the read's own result.
  if (fetched != S_OK || inner == nullptr) {
    if (inner != nullptr) inner->Release();
    return fetched;
  }
  // At this point fetched is S_OK and inner is not null. No release follows, unlike in WrapClass,
  // because the fetched reference goes to WrapFetched with the pointer.
  return view_->WrapFetched(fetched, inner, out);
}

HRESULT CcfxIppOrbClass::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                           uint32_t* count) {
  // Same helper as in CcfxIppObject, so arrays of references follow one set of rules for views and
  // classes. Only the inner read and the signature string differ.
  return cfxIppReadReferenceArray(
      view_, capacity, buffer, count,
      "virtual HRESULT CcfxIppOrbClass::GetReferenceArray(cfxAttributeID, u32, IcfxObject**, u32*)",
      [] { return CFX_TEST_POINT_NT(); },
      [&](uint32_t n, IcfxObject** into, uint32_t* got) { return inner_->GetReferenceArray(id, n, into, got); });
}

HRESULT CcfxIppOrbClass::GetStorage(IcfxStorage** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The storage offered is the view itself, reached by a query that adds a reference for the
  // caller. If the query fails, its result is returned unchanged.
  return view_->QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out));
}
