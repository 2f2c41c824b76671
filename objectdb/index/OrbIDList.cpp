/*
 * Implements a leaf node that stores only object IDs and turns them back into objects on demand.
 * insertObject and updateEntry deal in IDs, while getObject passes the stored ID to
 * OrbFindIndexedObject, which tries the loaded objects, then the record directory, then the search
 * by ID. Members() describes the entries for storage and fills the FMembers slot.
 */
#include "objectdb/index/OrbIDList.h"

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbMetaClass.h"

void OrbFindIndexedObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, int32_t id) {
  // A set FTarget replaces the caller's database for every step below, even when the caller passed
  // null.
  if (COrbDatabaseBase::FTarget != nullptr) database = COrbDatabaseBase::FTarget;
  // An object in memory is reached through the database's table, without a search.
  const int32_t classID = COrbMetaClassBase::FObjClassID;
  // The directory is asked only at a dirty count of 0: with one dirty object, an ID that is not
  // loaded goes on to FindByID.
  if (database != nullptr && id != 0) {
    if (COrbPersistBase* loaded = OrbLoadedObject(database, classID, true, id)) {
      result.assign(loaded);
      return;
    }
    // Else where the record directory says, as the search by ID would ask next.
    if (database->getDirtyCount() == 0 && OrbDirectoryObject(result, database, classID, true, id)) {
      OrbCheckPosition(database, classID, true, id, result.getObject());
      return;
    }
  }
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, database, COrbMetaClassBase::FObjClassID, id, true, -1);
  result.assign(static_cast<COrbPersistBase*>(found.getObject()));
}

COrbRecordMember* COrbIDList::FMembers = nullptr;

COrbRecordMember* COrbIDList::Members() {
  // Built once, on the first call. The ID's offset counts from the start of an entry, the list's
  // from the start of the node.
  static COrbRecordMember* const record = [] {
    auto* id = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(EOrbEntryIndirect, ID), kOrbIdentityTag, "ID");
    auto* list = new TOrbListMember<EOrbEntryIndirect>(OrbOffsetOf(COrbIDList, fEntries), kOrbNodeCapacity,
                                                       kOrbEntryListTag, "Entry", new COrbRecordMember(id, 0, ""));
    FMembers = COrbNode::CreateMetadata(list, kOrbIDListClassID);
    return FMembers;
  }();
  return record;
}

void COrbIDList::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbIDListClassID) return;
  ref.assign(new COrbIDList());
}

void COrbIDList::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbNode> node;
  New(node);
  // The new node joins the database only if this one has a nonzero mark; otherwise it is returned
  // unattached.
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

bool COrbIDList::commit(COrbContainerStream* stream, bool force, bool compact, bool deep) {
  // Even force does not commit a busy node.
  if (isBusy()) return false;
  return COrbNode::commit(stream, force, compact, deep);
}

bool COrbIDList::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) {
  if (fEntries[index].getValue(tag, dataType, out) != 0) return true;
  return COrbNode::getEntryValue(index, tag, dataType, out);
}

void COrbIDList::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) {
  result.clear();
  if (index < 0 || index >= getCount()) return;
  TOrbSwizzler<COrbIDList> hold(this);
  OrbFindIndexedObject(result, getDatabase(), fEntries[index].ID);
}

void COrbIDList::insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) {
  EOrbEntryIndirect entry;
  // The object must be non-null and already have its ID, because ID 0 leads back to no object.
  entry.ID = object->getID();
  insertEntry(verb, index, &entry, nullptr);
}

void COrbIDList::updateEntry(int32_t index, EOrbEntry* source) {
  fEntries[index].ID = static_cast<EOrbEntryIndirect*>(source)->ID;
}

void COrbIDList::KeyManager(void* result, uint32_t request, const void* a, const void*, const void* c) {
  OrbAnswerIDKeyRequest(result, request, a, c);
}
