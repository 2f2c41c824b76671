/*
 * Implements a leaf node that stores object IDs and remembers the object behind each one once it
 * is known. insertObject fills both the ID and the reference, updateEntry moves them between
 * entries, and getObject reuses the reference or searches by ID and keeps what it finds.
 * forgetChildren and purge drop references but leave the IDs, so a later getObject can search
 * again.
 */
#include "objectdb/index/OrbIDSwizzledIndex.h"

#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbIDList.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"

COrbIDSwizzledIndex::~COrbIDSwizzledIndex() {
  for (EOrbEntrySwizzled& entry : fEntries) entry.pointer.clear();
}

COrbRecordMember* COrbIDSwizzledIndex::FMembers = nullptr;

COrbRecordMember* COrbIDSwizzledIndex::Members() {
  static COrbRecordMember* const record = [] {
    auto* id = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(EOrbEntrySwizzled, ID), kOrbIdentityTag, "ID");
    // The reference is chained after the ID as a transient member, so the record describes it
    // without storing it.
    id->setNext(new COrbTransientMember(
        new COrbSwizzlerMember(OrbOffsetOf(EOrbEntrySwizzled, pointer), kOrbSystemTag, "Pointer")));
    auto* list = new TOrbListMember<EOrbEntrySwizzled>(OrbOffsetOf(COrbIDSwizzledIndex, fEntries),
                                                       kOrbNodeCapacity, kOrbEntryListTag, "Entry",
                                                       new COrbRecordMember(id, 0, ""));
    FMembers = COrbNode::CreateMetadata(list, kOrbIDSwizzledIndexClassID);
    return FMembers;
  }();
  return record;
}

void COrbIDSwizzledIndex::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbIDSwizzledIndexClassID) return;
  ref.assign(new COrbIDSwizzledIndex());
}

void COrbIDSwizzledIndex::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbNode> node;
  New(node);
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

bool COrbIDSwizzledIndex::commit(COrbContainerStream* stream, bool force, bool compact, bool deep) {
  if (isBusy()) return false;
  return COrbNode::commit(stream, force, compact, deep);
}

bool COrbIDSwizzledIndex::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) {
  if (fEntries[index].getValue(tag, dataType, out) != 0) return true;
  return COrbNode::getEntryValue(index, tag, dataType, out);
}

void COrbIDSwizzledIndex::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) {
  result.clear();
  if (index < 0 || index >= getCount()) return;
  // Keeps the node referenced to the end, since entry points into its own array while the lookup
  // runs.
  TOrbSwizzler<COrbIDSwizzledIndex> hold(this);
  EOrbEntrySwizzled& entry = fEntries[index];
  // An object that lost its owner was dropped from its database: the reference is stale.
  if (entry.pointer && entry.pointer->getParent() == nullptr) entry.pointer.clear();
  // The lookup writes straight into the entry, so a hit serves later calls too; a miss leaves it
  // empty and the next call searches again.
  if (!entry.pointer) OrbFindIndexedObject(entry.pointer, getDatabase(), entry.ID);
  result = entry.pointer;
}

void COrbIDSwizzledIndex::insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) {
  EOrbEntrySwizzled entry;
  entry.ID = object->getID();
  entry.pointer.assign(object);
  insertEntry(verb, index, &entry, nullptr);
}

void COrbIDSwizzledIndex::updateEntry(int32_t index, EOrbEntry* source) {
  auto* from = static_cast<EOrbEntrySwizzled*>(source);
  EOrbEntrySwizzled& to = fEntries[index];
  // Without this test, an entry updated from itself would lose its reference in the final clear.
  if (from == &to) return;
  to.ID = from->ID;
  to.pointer = from->pointer;
  // Moving entry 2 to 3 leaves slot 3 with the ID and the reference, and slot 2 with its old ID
  // but no reference.
  from->pointer.clear();
}

bool COrbIDSwizzledIndex::forgetChildren(int32_t index) {
  fEntries[index].pointer.clear();
  return false;
}

bool COrbIDSwizzledIndex::purge(COrbSwizzler& ref, int32_t* amount) {
  if (isBusy()) return false;
  // The references are gone whatever COrbNode::purge then returns.
  for (int32_t i = 0; i < getCount(); ++i) fEntries[i].pointer.clear();
  return COrbNode::purge(ref, amount);
}

void COrbIDSwizzledIndex::KeyManager(void* result, uint32_t request, const void* a, const void*,
                                     const void* c) {
  OrbAnswerIDKeyRequest(result, request, a, c);
}
