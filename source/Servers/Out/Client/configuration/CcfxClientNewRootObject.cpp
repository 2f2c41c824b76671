// A new root object: its templates are what its class's own reference values
// name.
#include <vector>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientNewObject.h"

namespace {

// Resolves the reference attributes of a new object from its class. Both lookups find the class
// through the configuration by the class ID held in the values, ask it for the objects its own
// value names, and use those as templates for the new object's children. Initialize must run
// first: it sets the configuration and whether children are made at all.
constexpr char kSigReference[] =
    "virtual HRESULT CcfxClientNewRootObject::LazilyGetReference(cfxAttributeID, cfxID, IcfxObject**)";
constexpr char kSigArray[] =
    "virtual HRESULT CcfxClientNewRootObject::LazilyGetReferenceArray(cfxAttributeID, u32, cfxID, IcfxObject**, "
    "u32*)";

}  // namespace

HRESULT CcfxClientNewRootObject::Initialize(CcfxClientConfiguration* configuration, const cfxID& id,
                                            CcfxClientClass& objectClass, BOOL withChildren) {
  withChildren_ = withChildren != 0;
  return InitializeNew(configuration, id, objectClass.ID());
}

HRESULT CcfxClientNewRootObject::LazilyGetReference(cfxAttributeID id, const cfxID&, IcfxObject** out) {
  *out = nullptr;
  CcfxClientClass* objectClass = nullptr;
  HRESULT result = configuration_->InternalGetClass(Values().ClassID(), &objectClass);
  if (FAILED(result)) return result;
  CcfxClientObject* tmpl = nullptr;
  result = objectClass->GetReferencedObject(id, &tmpl);
  // A class without that value has no template either.
  if (result == S_FALSE || result == CFX_E_NOATTRIBUTE) {
    // Stored as none, the attribute is settled. Success is turned into S_FALSE because S_OK would
    // promise a target while the out pointer is still null.
    const HRESULT stored = StoreNone(id, cfxReferenceType);
    return FAILED(stored) ? stored : S_FALSE;
  }
  if (FAILED(result)) return result;
  if (withChildren_) result = MakeChild(id, *this, {}, *tmpl, out, kSigReference);
  // The reference on the template is dropped whether or not a child was made, also when MakeChild
  // failed. The cast picks one of the several interface bases.
  static_cast<IcfxObject2*>(tmpl)->Release();
  return result;
}

HRESULT CcfxClientNewRootObject::LazilyGetReferenceArray(cfxAttributeID id, uint32_t size, const cfxID&,
                                                         IcfxObject** buffer, uint32_t* count) {
  *count = 0;
  CcfxClientClass* objectClass = nullptr;
  HRESULT result = configuration_->InternalGetClass(Values().ClassID(), &objectClass);
  if (FAILED(result)) return result;
  std::vector<CcfxClientObject*> templates;
  try {
    result = objectClass->InternalGetReferenceArray(id, templates);
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSigArray);
  }
  if (result == CFX_E_NOATTRIBUTE) return StoreNone(id, cfxReferenceArrayType);
  if (FAILED(result) || !withChildren_) {
    // A failure midway, such as bad_alloc after two of five templates, can leave some in the
    // vector, so those are released too. With none collected the loop does nothing.
    for (CcfxClientObject* tmpl : templates) static_cast<IcfxObject2*>(tmpl)->Release();
    return result;
  }
  return MakeChildren(id, *this, {}, templates, size, buffer, count, kSigArray);
}
