/*
 * Walks the linked member chain of a metaclass and turns each listed member into an attribute ID.
 * The cursor stands on the next member not yet examined: Step passes over members that Shows
 * rejects, converts the tag of the first accepted one and moves on to its successor. Next and Skip
 * are loops over Step, so the derived enumerator changes what they yield by overriding Shows
 * alone.
 */
#include "source/Servers/In/Orb/objects/CcfxOrbEnumAttributeID.h"

#include <new>

#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

HRESULT CcfxOrbEnumAttributeID::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxEnumAttributeID) &&
      !cfxIsEqualGuid(iid, IID_CcfxOrbEnumAttributeID)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxEnumAttributeID*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxOrbEnumAttributeID::AddRef() { return uint32_t(references_.increment()); }

uint32_t CcfxOrbEnumAttributeID::Release() {
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return uint32_t(left);
}

bool CcfxOrbEnumAttributeID::Shows(const COrbMember* member) const {
  // Storage matters under filter 1 only: a member with storage 0 is listed under filter 0.
  return !cfxOrbIsSystemMember(member) && (filter_ != 1 || member->getStorage() != 0);
}

int32_t CcfxOrbEnumAttributeID::Step(cfxAttributeID& id) {
  if (cursor_ == nullptr) return 1;
  CcfxOrbLock lock;
  while (cursor_ != nullptr && !Shows(cursor_)) cursor_ = cursor_->getNext();
  if (cursor_ == nullptr) return 1;
  id = cfxAttributeIDInternalToExternal(cursor_->getTag());
  cursor_ = cursor_->getNext();
  return 0;
}

HRESULT CcfxOrbEnumAttributeID::Next(uint32_t count, cfxAttributeID* ids, uint32_t* fetched) {
  if (fetched == nullptr) return E_POINTER;
  // Step takes the same lock again in the loop below, so the lock has to allow nesting within one
  // thread.
  CcfxOrbLock lock;
  if (count == 0) {
    uint32_t left = 0;
    for (const COrbMember* member = cursor_; member != nullptr; member = member->getNext())
      if (Shows(member)) ++left;
    *fetched = left;
    return S_OK;
  }
  if (ids == nullptr) return E_POINTER;
  uint32_t stored = 0;
  while (stored < count && Step(ids[stored]) == 0) ++stored;
  *fetched = stored;
  // With three elements left, count 5 stores three IDs, sets fetched to 3 and answers S_FALSE;
  // ids[3] and ids[4] are not written.
  return stored == count ? S_OK : S_FALSE;
}

// Hidden members use up none of count, because Step passes over them itself.
HRESULT CcfxOrbEnumAttributeID::Skip(uint32_t count) {
  cfxAttributeID scratch = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (Step(scratch) != 0) return S_FALSE;
  return S_OK;
}

HRESULT CcfxOrbEnumAttributeID::Reset() {
  CcfxOrbLock lock;
  cursor_ = first_;
  return S_OK;
}

HRESULT CcfxOrbEnumAttributeID::Clone(IcfxEnumAttributeID** out) {
  static constexpr const char* kSignature = "virtual HRESULT CcfxOrbEnumAttributeID::Clone(IcfxEnumAttributeID**)";
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  *out = nullptr;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* copy = new (std::nothrow) CcfxOrbEnumAttributeID(first_, filter_);
  if (copy == nullptr) return cfxOutOfMemory(kSignature);
  // The constructor starts at first_; taking over the position lets the clone go on from here
  // while its Reset still returns to the chain's start.
  copy->cursor_ = cursor_;
  *out = copy;
  return S_OK;
}

// filter_ is not consulted here, so members with storage 0 are listed as well.
bool CcfxOrbEnumMetaAttributeID::Shows(const COrbMember* member) const {
  return !cfxOrbIsSystemMember(member) && parent_->getMember(member->getTag()) == nullptr;
}

HRESULT CcfxOrbEnumMetaAttributeID::Clone(IcfxEnumAttributeID** out) {
  static constexpr const char* kSignature =
      "virtual HRESULT CcfxOrbEnumMetaAttributeID::Clone(IcfxEnumAttributeID**)";
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  *out = nullptr;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The inherited Clone would build a base enumerator, which lists the parent's attributes too.
  auto* copy = new (std::nothrow) CcfxOrbEnumMetaAttributeID(parent_, first_);
  if (copy == nullptr) return cfxOutOfMemory(kSignature);
  copy->cursor_ = cursor_;
  *out = copy;
  return S_OK;
}
