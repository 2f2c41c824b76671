/*
 * Stands for an object of which only the ID and the class ID are known. Initialize stores both
 * with a counted reference on the configuration, and GetID answers from the stored ID. IsType gets
 * the class proxy from the configuration on each call and passes the question on to it. The other
 * object methods answer E_NOTIMPL without touching their arguments, so a caller must check the
 * result before using an output.
 */
#include "source/Servers/Out/Client/configuration/CcfxGhostObject.h"

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"

// Only IcfxObject is listed, so a request for IcfxObject2 finds no entry here.
const ZKInterfaceMapEntry* CcfxGhostObject::InterfaceMap(CcfxGhostObject* object) {
  static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxObject>(object, &IID_IcfxObject), kZKMapEndEntry};
  return map;
}

// A null configuration is refused before anything is changed, so an earlier initialisation stays
// in force.
HRESULT CcfxGhostObject::Initialize(IcfxClientClassHost* configuration, const cfxID& objectID, const cfxID& classID) {
  if (configuration == nullptr) return E_POINTER;
  // Taken before the old reference is released, so that initialising again with the same
  // configuration cannot drop its last reference.
  configuration->AddRef();
  if (configuration_ != nullptr) configuration_->Release();
  configuration_ = configuration;
  objectID_ = objectID;
  classID_ = classID;
  return S_OK;
}

HRESULT CcfxGhostObject::GetID(cfxID* out) {
  if (out == nullptr) return E_POINTER;
  *out = objectID_;
  return S_OK;
}

HRESULT CcfxGhostObject::IsType(uint32_t count, cfxID* classes, int32_t* out) {
  if (classes == nullptr || out == nullptr) return E_POINTER;
  // Without a successful Initialize there is nobody to ask for the class.
  if (configuration_ == nullptr) return CFX_E_DISCONNECTED;
  CcfxClientClass* proxy = nullptr;
  // Looked up on each call and not kept, so the ghost holds no reference on a class proxy between
  // calls.
  const HRESULT result = configuration_->GetClassProxy(classID_, &proxy);
  if (FAILED(result)) return result;
  // Guards the call below against a lookup that reports success but gives no proxy.
  if (proxy == nullptr) return E_UNEXPECTED;
  IcfxClass* held = proxy;
  const HRESULT answer = held->IsType(count, classes, out);
  // The lookup handed over a reference, which is let go only after the answer is in; the answer is
  // passed on unchanged, failures included.
  held->Release();
  return answer;
}

// Nothing but the ID and the class is known of a ghost.
HRESULT CcfxGhostObject::GetClass(IcfxClass**) { return E_NOTIMPL; }
// GetClass is refused as well, although the class ID is stored: IsType is the way to ask about a
// ghost's class.
HRESULT CcfxGhostObject::Check(IcfxError**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::Commit(IcfxError**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::Revert() { return E_NOTIMPL; }
HRESULT CcfxGhostObject::EnumAttributes(IcfxEnumAttributeID**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetI32(cfxAttributeID, int32_t) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetU32(cfxAttributeID, uint32_t) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetF64(cfxAttributeID, double) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetGuid(cfxAttributeID, GUID) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetString(cfxAttributeID, const wchar_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetBlob(cfxAttributeID, IcfxBlob*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetReference(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetI32Array(cfxAttributeID, uint32_t, int32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetU32Array(cfxAttributeID, uint32_t, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetF64Array(cfxAttributeID, uint32_t, double*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetGuidArray(cfxAttributeID, uint32_t, GUID*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetStringArray(cfxAttributeID, uint32_t, wchar_t**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) { return E_NOTIMPL; }
// In CcfxClientQuery::Matches these failures make every i32, u32, f64, string and GUID term false.
// A ghost can match there only when the query has no such terms and its class test is passed by
// the nil class or through IsType.
HRESULT CcfxGhostObject::GetI32(cfxAttributeID, int32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetU32(cfxAttributeID, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetF64(cfxAttributeID, double*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetGuid(cfxAttributeID, GUID*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetString(cfxAttributeID, wchar_t**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetBlob(cfxAttributeID, IcfxBlob**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetReference(cfxAttributeID, IcfxObject**) { return E_NOTIMPL; }
// The count is not set to 0 here, unlike in the array getters of CcfxClientObject.
HRESULT CcfxGhostObject::GetI32Array(cfxAttributeID, uint32_t, int32_t*, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetU32Array(cfxAttributeID, uint32_t, uint32_t*, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetF64Array(cfxAttributeID, uint32_t, double*, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetGuidArray(cfxAttributeID, uint32_t, GUID*, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetStringArray(cfxAttributeID, uint32_t, wchar_t**, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**, uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::AddToReferenceArray(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::Clone(BOOL, IcfxObject**) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetAccess(uint32_t*) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::SetAccess(uint32_t) { return E_NOTIMPL; }
HRESULT CcfxGhostObject::GetStorage(IcfxStorage**) { return E_NOTIMPL; }

// The pointer is null when Initialize never succeeded; otherwise this gives back the one reference
// held.
CcfxGhostObject::~CcfxGhostObject() {
  if (configuration_ != nullptr) configuration_->Release();
}
