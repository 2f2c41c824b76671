/*
 * Describes one class attribute to clients by translating a member descriptor on request. Each
 * getter refuses a null output, reads the tag, name, type or storage from member_ and passes it
 * through a conversion helper, so nothing is cached and the results follow the descriptor. The
 * only state that changes is the reference count, which deletes the object at 0.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbMetaAttribute.h"

#include "objectdb/schema/OrbMember.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Common/cfxTypeTables.h"

HRESULT CcfxOrbMetaAttribute::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxMetaAttribute) &&
      !cfxIsEqualGuid(iid, IID_CcfxOrbMetaAttribute)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxMetaAttribute*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbMetaAttribute::AddRef() { return uint32_t(references_.increment()); }

uint32_t CcfxOrbMetaAttribute::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return uint32_t(left);
}

HRESULT CcfxOrbMetaAttribute::GetID(cfxAttributeID* out) {
  if (out == nullptr) return E_POINTER;
  *out = cfxAttributeIDInternalToExternal(member_->getTag());
  return S_OK;
}

HRESULT CcfxOrbMetaAttribute::GetName(wchar_t** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The wide name is built in this stack buffer, so the caller must be given a duplicate, never
  // the buffer itself.
  wchar_t name[256];
  return cfxDuplicateString2(cfxOrbMemberNameToWide(name, member_->getName()), out);
}

HRESULT CcfxOrbMetaAttribute::GetType(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = cfxOrbMemberTypeToValueType(member_->getType(), member_->getTag());
  return S_OK;
}

HRESULT CcfxOrbMetaAttribute::GetFlags(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = cfxOrbMemberFlags(uint32_t(member_->getStorage()));
  return S_OK;
}
