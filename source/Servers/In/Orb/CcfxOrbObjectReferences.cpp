// References and reference arrays of a stored object: not built yet.
#include "source/Servers/In/Orb/CcfxOrbObject.h"

// Each operation here answers E_NOTIMPL without reading its arguments, so no reference is taken on
// an object passed in.
HRESULT CcfxOrbObject::SetReference(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) { return E_NOTIMPL; }
// The output pointer is not written, not even to null, so callers must test the result before they
// use it.
HRESULT CcfxOrbObject::GetReference(cfxAttributeID, IcfxObject**) { return E_NOTIMPL; }
// Neither the array nor the count is filled in; a count variable keeps the value it had before the
// call.
HRESULT CcfxOrbObject::GetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::AddToReferenceArray(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID**) { return E_NOTIMPL; }
// The extra cfxID does not change the answer: this overload fails just like the one without it.
HRESULT CcfxOrbObject::GetReferenceArray(cfxAttributeID, uint32_t, cfxID, IcfxObject**, uint32_t*) {
  return E_NOTIMPL;
}
HRESULT CcfxOrbObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, cfxID, IcfxEnumID**) {
  return E_NOTIMPL;
}
HRESULT CcfxOrbObject::InternalGetReference(cfxAttributeID, CcfxOrbObject**) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::GetArrayCount(cfxAttributeID, uint32_t*) { return E_NOTIMPL; }
// No array is allocated, so the caller has nothing to free.
HRESULT CcfxOrbObject::GetIDArray(cfxAttributeID, uint32_t, int32_t**, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::InternalGetIDReferenceArray(int32_t*, uint32_t, int32_t, CcfxOrbObject**, uint32_t*) {
  return E_NOTIMPL;
}
HRESULT CcfxOrbObject::SetIDReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) { return E_NOTIMPL; }
// Takes plain ID arrays where the overload above takes objects; none of the arrays is read or
// written.
HRESULT CcfxOrbObject::SetIDReferenceArray(cfxAttributeID, uint32_t, const int32_t*, const int32_t*, uint32_t,
                                           cfxReference*) {
  return E_NOTIMPL;
}
HRESULT CcfxOrbObject::AddToIDReferenceArray(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxOrbObject::RemoveFromIDReferenceArray(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
// Both internal forms take the concrete query class, and neither creates an enumerator.
HRESULT CcfxOrbObject::InternalGetReferenceArrayAsEnum(CcfxOrbQuery*, cfxAttributeID, IcfxEnumID**) {
  return E_NOTIMPL;
}
HRESULT CcfxOrbObject::InternalGetReferenceArrayAsEnum(CcfxOrbQuery*, cfxAttributeID, const cfxID&, IcfxEnumID**) {
  return E_NOTIMPL;
}
