// Saving, cloning and reloading a stored object.
//
// Object stream (IcfxOutputStream items): u32 version 1, GUID "Identifier", GUID
// "Class ID", i32 current database ID, u32 attribute count, then per attribute
// its external ID (ULong) and one typed value. The attributes are the record's
// own values of every member objects show, ascending by internal ID (unsigned).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "objectdb/OrbDatabase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

namespace {

// A nil GUID counts as missing: a record whose member was never set holds it, and
// no reader could tell the object or its class from it.
bool ReadGuid(const COrbPersistBase* record, uint32_t tag, GUID& out) {
  EOrbGuid stored;
  if (!record->getValue(tag, kOrbGuidType, &stored)) return false;
  std::memcpy(&out, stored.fBytes, sizeof out);
  return !cfxIsNilGuid(out);
}

}  // namespace

HRESULT CcfxOrbObject::Save(IcfxOutputStream* stream) {
  if (stream == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  HRESULT result = stream->WriteU32(1);
  if (FAILED(result)) return result;
  try {
    GUID identifier;
    GUID classGuid;
    if (!ReadGuid(GetRecord(), kOrbIdentifierTag, identifier) || !ReadGuid(GetRecord(), kOrbClassGuidTag, classGuid))
      return E_FAIL;
    if (FAILED(result = stream->WriteGuid(identifier))) return result;
    if (FAILED(result = stream->WriteGuid(classGuid))) return result;
    if (FAILED(result = stream->WriteI32(storage_->TranslateObjectID(GetRecord()->getID())))) return result;
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, "virtual HRESULT CcfxOrbObject::Save(IcfxOutputStream*)");
  }
  return SaveAttributes(stream);
}

HRESULT CcfxOrbObject::SaveAttributes(IcfxOutputStream* stream) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbObject::SaveAttributes(IcfxOutputStream*)";
  if (stream == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  std::vector<COrbMember*> members;
  try {
    COrbMetaClass* meta = GetRecord()->getMetaClass();
    COrbRecordMember* record = meta != nullptr ? meta->getMembers() : nullptr;
    COrbMember* const first = record != nullptr ? record->getEmbeddedMembers() : nullptr;
    size_t chain = 0;
    for (COrbMember* member = first; member != nullptr; member = member->getNext()) ++chain;
    members.reserve(chain);
    for (COrbMember* member = first; member != nullptr; member = member->getNext()) {
      if (cfxOrbIsSystemMember(member) || member->getStorage() != 1) continue;
      CFX_TEST_POINT();
      members.push_back(member);
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
  const auto byTag = [](const COrbMember* a, const COrbMember* b) { return a->getTag() < b->getTag(); };
  if (!std::is_sorted(members.begin(), members.end(), byTag)) std::sort(members.begin(), members.end(), byTag);
  HRESULT result = stream->WriteU32(static_cast<uint32_t>(members.size()));
  if (FAILED(result)) return result;
  for (COrbMember* member : members) {
    if (FAILED(result = stream->WriteULong(cfxAttributeIDInternalToExternal(member->getTag())))) return result;
    if (FAILED(result = SaveMemberValue(GetRecord(), member, stream))) return result;
  }
  return S_OK;
}

HRESULT CcfxOrbObject::Clone3(BOOL deepReferences, BOOL deepReferenceArrays, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  CcfxOrbObject* clone = nullptr;
  const HRESULT result = storage_->CloneObject(this, &clone, deepReferences != 0, deepReferenceArrays != 0);
  if (SUCCEEDED(result) && clone != nullptr) *out = static_cast<IcfxObjectWithOrbID*>(clone);
  return result;
}

// Both older forms always copy the referenced records.
HRESULT CcfxOrbObject::Clone2(BOOL, IcfxObject** out) { return Clone3(1, 0, out); }

HRESULT CcfxOrbObject::Clone(BOOL, IcfxObject** out) { return Clone2(1, out); }

HRESULT CcfxOrbObject::ReloadPersist(COrbDatabase* database) {
  CcfxOrbLock lock;
  if (database == nullptr) return S_OK;
  try {
    int32_t id = storage_->TranslateObjectID(GetRecord()->getID());
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kOrbIdentityTag, &id, 2);
    if (!key) return S_OK;
    COrbSwizzler found;
    database->findObject(found, GetRecord()->getClassID(), false, key.getObject(), 0);
    auto* record = static_cast<COrbPersistBase*>(found.getObject());
    if (record != nullptr && record != record_.getObject()) {
      record_.assign(record);
      recordID_.store(record->getID(), std::memory_order_release);
    }
  } catch (int32_t) {
    // The object stays on the record it has.
  }
  return S_OK;
}

bool CcfxOrbObject::LetRecordGo() {
  COrbPersistBase* record = record_.getObject();
  // A pending removal stays held: its purge works on the record itself.
  if (record == nullptr || !record->isPermanent() || record->isBusy() || record->isTemporary() || record->getID() <= 0)
    return false;
  EOrbGuid identifier;
  try {
    if (!record->getValue(kOrbIdentifierTag, kOrbGuidType, &identifier)) return false;
  } catch (int32_t) {
    return false;
  }
  identifier_ = identifier;
  record_.clear();
  return true;
}

COrbPersistBase* CcfxOrbObject::FindRecordAgain() const {
  const int32_t id = recordID_.load(std::memory_order_acquire);
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, storage_->GetDatabase(), recordClassID_, id, false, 0);
  auto* record = static_cast<COrbPersistBase*>(found.getObject());
  EOrbGuid identifier;
  // The ID alone may name another record by now (a rollback hands IDs out again).
  if (record != nullptr && record->getValue(kOrbIdentifierTag, kOrbGuidType, &identifier) &&
      std::memcmp(identifier.fBytes, identifier_.fBytes, sizeof identifier.fBytes) == 0) {
    record_.assign(record);
    return record;
  }
  // Gone from the database: a record of the class outside it stands in, as the
  // record a rollback let go does for an object that held on to it.
  TOrbSwizzler<COrbPersistBase> standIn;
  COrbPersistBase::GetByClassID(standIn, recordClassID_, nullptr);
  if (!standIn) OrbFailure(kOrbErrNotFound, "the object's record is gone");
  standIn->setID(id);
  record_ = standIn;
  return record_.getObject();
}
