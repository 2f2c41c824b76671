// Lookups on "Identifier" through the GUID index.
//
// The engine has no index on "Identifier": its search reads every configured record.
// The storage therefore reads them once into a map and afterwards only the records
// added since (their IDs are the database's newest), so a lookup costs one search by
// ID. The file format is not changed: the map lives as long as the attached database.
//
// The same walk restores abandoned removals. A removal mark (flag 0x2000) belongs to
// one storage's session: it is purged or undone, and a storage destroyed with
// removals pending makes their objects live again. A mark that a commit wrote to the
// file and whose purge never came (the storage closed or died first) would otherwise
// hide its object from every lookup for good; any mark on a record that is not a
// removal pending in this storage is such a one, and its object is live again. The
// open runs the walk at once and commits what it restored.
#include <cstring>
#include <new>

#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbGuid.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/GuidCompare.h"

bool CcfxOrbStorage::IsPendingRemoval(const COrbPersistBase* record) const {
  for (CcfxOrbObject* object : removedObjects)
    if (object->GetRecord()->getID() == record->getID()) return true;
  return false;
}

HRESULT CcfxOrbStorage::RestoreAbandonedRemovals() {
  CcfxOrbLock lock;
  guidIndex.Reset();
  uint32_t restored = 0;
  if (!UpdateGuidIndex(&restored) || restored == 0) return S_OK;
  LogMessage("Restored objects whose removal was committed but never purged", 4);
  return namedStorage ? S_OK : CommitDatabase();
}

bool CcfxOrbStorage::UpdateGuidIndex(uint32_t* restored) {
  COrbDatabaseBase* db = database.getObject();
  if (db == nullptr) return false;
  const int32_t next = db->getNextID();
  if (guidIndex.Database() != db || next < guidIndex.CoveredBelow()) guidIndex.Reset(db);
  if (guidIndex.CoveredBelow() == next) return true;
  try {
    int32_t first = guidIndex.CoveredBelow();
    TOrbSwizzler<COrbKey> key;
    if (first > 0)
      COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kObjectIDTag, &first, kOrbOpGreaterEqual);
    const COrbSelect select(kConfiguredClassID, true, key.getObject(), static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbIteratorBase> walk;
    db->getIterator(walk, select, true, -1, true);
    Record record;
    walk->currentObject(record);
    while (record) {
      const cfxID guid = ReadIdentifier(record);
      if (!cfxIsNilGuid(guid)) guidIndex.Add(guid, record->getID());
      if (record->isTemporary() && !IsPendingRemoval(record)) {
        record->setTemporary(false);
        if (restored != nullptr) ++*restored;
      }
      walk->nextObject(record);
    }
    guidIndex.SetCoveredBelow(next);
    return true;
  } catch (int32_t) {
  } catch (const std::bad_alloc&) {
  }
  guidIndex.Reset(db);
  return false;
}

HRESULT CcfxOrbStorage::FindRecordByIdentifier(int32_t classID, const cfxID& guid, Record& out) {
  CcfxOrbLock lock;
  out.clear();
  const bool usable = UpdateGuidIndex();
  if (usable) {
    int32_t id = 0;
    if (!guidIndex.Find(guid, &id)) return CFX_E_NOOBJECT;
    Record record;
    if (SUCCEEDED(FindRecord(kConfiguredClassID, true, kObjectIDTag, &id, record)) &&
        zk::qal::GuidEquals(ReadIdentifier(record), guid)) {
      if (classID != kConfiguredClassID && record->getClassID() != classID)
        return FindRecord(classID, true, kObjectIDTag, &id, out);
      out = record;
      return S_OK;
    }
    // The record went, or took another GUID, behind the index.
    guidIndex.Erase(guid);
  }
  EOrbGuid key;
  std::memcpy(key.fBytes, &guid, sizeof key.fBytes);
  const HRESULT hr = FindRecord(classID, true, kIdentifierTag, &key, out);
  if (usable && SUCCEEDED(hr)) guidIndex.Add(guid, out->getID());
  return hr;
}

void CcfxOrbStorage::NoteIdentifier(IcfxObject* object, const cfxValue* oldValue, const cfxValue* newValue) {
  if (newValue == nullptr || newValue->type != cfxGuidType || newValue->payload.guid == nullptr ||
      guidIndex.Database() == nullptr)
    return;
  CcfxOrbObject* own = nullptr;
  if (FAILED(UnwrapObject(object, &own))) return;
  const cfxID previous = oldValue != nullptr && oldValue->type == cfxGuidType && oldValue->payload.guid != nullptr
                             ? *oldValue->payload.guid
                             : kCfxNilID;
  try {
    guidIndex.Note(own->GetRecord()->getID(), previous, *newValue->payload.guid);
  } catch (const std::bad_alloc&) {
    guidIndex.Reset();
  }
  own->Release();
}
