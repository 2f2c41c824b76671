// Class entries and their slots: the record-level operations (commit, convert,
// purge, revert, moving between places of the directory) and the entry's part of a
// class walk.
#include <limits>

#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbSubclassList.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecyclable.h"

// Saves the system order as well as the class ID, though it sets only the ID. Code inside the
// scope can therefore call SetSysOrder once per slot, as commit and convert do, and the destructor
// still puts back both values the caller had.
COrbObjClassScope::COrbObjClassScope(int32_t classID)
    : fClassID(COrbMetaClassBase::GetObjClassID()), fOrder(COrbMetaClassBase::GetSysOrder()) {
  COrbMetaClassBase::SetObjClassID(classID);
}

COrbObjClassScope::~COrbObjClassScope() {
  COrbMetaClassBase::SetObjClassID(fClassID);
  COrbMetaClassBase::SetSysOrder(fOrder);
}

COrbDoFindVerb::COrbDoFindVerb()
    : selection(0, false, nullptr, static_cast<const COrbOrder*>(nullptr)) {}

COrbDoFindVerb::~COrbDoFindVerb() {
  result.clear();
  compositeKey.clear();
  selection.setKey(nullptr);
  owner.clear();
}

// ---- slots

void EOrbClassIndex::releaseRoot() { head.head().releaseRoot(); }

// Releases the loaded tree first, then wipes what identifies it, so the slot keeps neither a tree
// nor a mark or class ID leading to one.
void EOrbClassIndex::clear() {
  releaseRoot();
  head.setMark(0);
  head.setClassID(0);
  ownerID = 0;
  order.clear();
  useCount = -1;
  rebuild = false;
}

// ---- entries

EOrbClassEntry::~EOrbClassEntry() {
  locks.releaseRoot();
  for (EOrbClassIndex& slot : indices) slot.releaseRoot();
  subclasses.head.releaseRoot();
  targetLocation.clear();
  addLocation.clear();
}

// Covers the whole slot array, not just the first indexCount, so a slot taken into use later
// already names its node.
void EOrbClassEntry::setContainer(COrbClass* node) {
  targetLocation.setOwner(node);
  addLocation.setOwner(node);
  for (EOrbClassIndex& slot : indices) slot.container = node;
}

void EOrbClassEntry::reset() {
  ID = 0;
  temporary = false;
  objectCount = 0;
  // The owner is read before the clear and given back to both locations: a reset entry is empty
  // but still belongs to its node.
  COrbParent* owner = targetLocation.getOwner();
  targetLocation.clear();
  targetLocation.setOwner(owner);
  addLocation.clear();
  addLocation.setOwner(owner);
  subclasses.head.releaseRoot();
  subclasses.head.setMark(0);
  subclasses.count = 0;
  indexCount = 0;
  for (EOrbClassIndex& slot : indices) slot.clear();
  locks.releaseRoot();
  locks.setMark(0);
}

// Returns true when at least one tree wrote something. Each tree is committed under its own
// implicit arguments: the entry's class ID for all of them, and the slot's order set just before
// its head.
bool EOrbClassEntry::commit(COrbContainerStream* stream, COrbClass* node, bool force, bool compact, bool deep) {
  COrbObjClassScope scope(ID);
  const int32_t offset = 0;
  bool wrote = subclasses.head.commit(stream, kOrbSubclassClassID, node, offset, force, compact, deep);
  for (int32_t c = 0; c < indexCount; ++c) {
    COrbMetaClassBase::SetSysOrder(indices[c].order);
    // The commit call stands first in the condition, so a slot is committed even when an earlier
    // one has already set the result.
    if (indices[c].head.commit(stream, node, offset, force, compact, deep)) wrote = true;
  }
  return wrote;
}

void EOrbClassEntry::convert(COrbFormat* from, COrbFormat* to, COrbClass* node) {
  // Such formats keep no owner per slot: a shared index cannot be stored there.
  if (to != nullptr && to->getVersion() <= 0x300) {
    // All slots are checked before anything is converted, so a refusal leaves the trees untouched.
    // In an entry with ID 12, a slot owned by 7 fails here, and so does one with owner 0.
    for (int32_t c = 0; c < indexCount; ++c)
      if (indices[c].ownerID != ID) OrbFailure(kOrbErrBadData, "shared index in a format without owners");
  }
  COrbObjClassScope scope(ID);
  subclasses.head.convert(from, to, kOrbSubclassClassID, node, 0);
  for (int32_t c = 0; c < indexCount; ++c) {
    COrbMetaClassBase::SetSysOrder(indices[c].order);
    indices[c].head.convert(from, to, node, 0);
  }
}

// Returns true only when everything was let go. The budget is one amount passed by reference
// through the slots and then the subclass list; null means no practical limit. Slots go from last
// to first, so the extent in slot 0 is tried after the other indices.
bool EOrbClassEntry::purge(int32_t* budget) {
  int32_t unlimited = std::numeric_limits<int32_t>::max();
  int32_t& amount = budget != nullptr ? *budget : unlimited;
  bool all = true;
  for (int32_t c = indexCount - 1; c >= 0; --c) {
    if (!indices[c].head.purge(amount)) {
      all = false;
    } else if (amount <= 0) {
      // False even if this was the last slot: the subclass list and the locations have not been
      // tried yet.
      return false;
    }
  }
  const bool subclassesPurged = subclasses.head.purge(amount);
  if (!subclassesPurged) all = false;
  const bool extentLoaded = indices[0].head.getLoadedRoot() != nullptr;
  if (!subclassesPurged && amount <= 0) {
    if (!extentLoaded) {
      targetLocation.purge();
      addLocation.purge();
    }
    return false;
  }
  // The locations stay while the extent's tree is still loaded, unless desperation has reached 4.
  if (COrbRecyclable::GetDesperation() >= 4 || !extentLoaded) {
    const bool target = targetLocation.purge();
    const bool add = addLocation.purge();
    return all && target && add;
  }
  return false;
}

// Drops loaded trees without committing them; slot orders, owners and counts are not touched here.
void EOrbClassEntry::revert() {
  for (int32_t c = 0; c < indexCount; ++c) indices[c].releaseRoot();
  targetLocation.purge();
  addLocation.purge();
  subclasses.head.releaseRoot();
}

void EOrbClassEntry::forgetChildren() {
  subclasses.head.releaseRoot();
  for (EOrbClassIndex& slot : indices) {
    slot.releaseRoot();
    slot.useCount = -1;
  }
}

void EOrbClassEntry::update(COrbClass* node, EOrbClassEntry& src) {
  // Without this check, a move onto itself would clear the very locations it had just copied.
  if (&src == this) return;
  ID = src.ID;
  temporary = src.temporary;
  objectCount = src.objectCount;
  // The references move with the entry; the place left behind keeps none.
  targetLocation.copyFields(src.targetLocation);
  targetLocation.setOwner(node);
  addLocation.copyFields(src.addLocation);
  addLocation.setOwner(node);
  src.targetLocation.clear();
  src.addLocation.clear();
  subclasses.head.update(node, src.subclasses.head);
  subclasses.count = src.subclasses.count;
  // With src.indexCount 2, slots 2 and up give up their trees here; the loop below then overwrites
  // every slot, used or not.
  for (int32_t c = src.indexCount; c < kOrbClassIndexCapacity; ++c) indices[c].releaseRoot();
  indexCount = src.indexCount;
  for (int32_t c = 0; c < kOrbClassIndexCapacity; ++c) {
    EOrbClassIndex& to = indices[c];
    EOrbClassIndex& from = src.indices[c];
    to.container = node;
    to.head.update(node, from.head);
    to.order = from.order;
    to.useCount = from.useCount;
    to.rebuild = from.rebuild;
    to.ownerID = from.ownerID;
  }
  locks.update(node, src.locks);
}

// Unlike update, leaves the source intact, sets no owner or container, and copies only the first
// indexCount slots.
void EOrbClassEntry::fill(const EOrbClassEntry& src) {
  ID = src.ID;
  objectCount = src.objectCount;
  temporary = src.temporary;
  targetLocation.copyFields(src.targetLocation);
  addLocation.copyFields(src.addLocation);
  subclasses.head.fill(src.subclasses.head);
  subclasses.count = src.subclasses.count;
  indexCount = src.indexCount;
  for (int32_t c = 0; c < indexCount; ++c) {
    indices[c].head.fill(src.indices[c].head);
    indices[c].ownerID = src.indices[c].ownerID;
    indices[c].order = src.indices[c].order;
    indices[c].rebuild = src.indices[c].rebuild;
    indices[c].useCount = src.indices[c].useCount;
  }
  locks.fill(src.locks);
}

// Visits the class itself, then, for a deep selection, its subclasses. The first nonzero answer
// ends the walk and is returned.
uint32_t EOrbClassEntry::doUntilClass(COrbDoFindVerb& verb, COrbClass* node, int32_t index) {
  TOrbSwizzler<COrbClass> hold(node);
  const int32_t classID = ID;
  {
    COrbObjClassScope scope(classID);
    if (verb.classFunction != nullptr) {
      if (const uint32_t answer = verb.classFunction(node, index, verb.userData, verb.data)) return answer;
    }
  }
  EOrbClassEntry& self = *this;
  if (!verb.selection.isDeep()) return 0;
  // A list can be loaded while its mark is still 0, so only a zero mark with no loaded root means
  // there are no subclasses.
  if (self.subclasses.head.getMark() == 0 && self.subclasses.head.getLoadedRoot() == nullptr) return 0;
  TOrbSwizzler<COrbCollection> root;
  self.subclasses.head.getRoot(root, kOrbSubclassClassID, node, false, 0, nullptr);
  if (!root) return 0;
  return COrbSubclass::DoUntilClass(verb, root, 0);
}
