// The directory follows the schema: entering classes and their subclass lists,
// index use counts, bringing slots in line with the metaclasses' index records
// (rebuilding the trees that changed), the reverse pass into the metaclass table,
// and dropping temporary objects.
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbSubclassList.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbMetaClassTable.h"

namespace {

// When the database is null or no COrbDatabaseBase, the lookup falls back to the static FindByID.
// The result can be null, and the callers below test for that.
COrbMetaClass* MetaOf(COrbDatabase* database, int32_t classID) {
  auto* base = dynamic_cast<COrbDatabaseBase*>(database);
  return base != nullptr ? base->findByID(classID) : COrbMetaClassBase::FindByID(classID);
}

COrbDatabaseBase* DatabaseOf(const COrbPersistBase* node) {
  return dynamic_cast<COrbDatabaseBase*>(node->getDatabase());
}

// The use count and the rebuild flag take no part in the match, so updateIndices tests the flag
// separately.
bool SlotMatches(const EOrbClassIndex& slot, const COrbIndex& record) {
  return slot.getIndexID() == int32_t(record.getIndexID()) && slot.order == record.getOrder() &&
         slot.ownerID == record.getOwnerID();
}

// Every object of exactly the class of entry i, from its extent.
template <class F>
void ForEachObject(COrbClass* node, int32_t i, F fn) {
  node->entryAt(i).forEachObject(node, [&](COrbPersistBase* object) {
    fn(object);
    // Returning false keeps the walk going, so fn sees the whole extent and has no way to stop it.
    return false;
  });
}

// What a rebuild of one shared or own index tree needs.
struct BuildRecord {
  COrbDatabaseBase* database;
  int32_t ownerID;
  COrbOrder order;
  int32_t indexID;
  // Classes still expected to share the index. Once it falls to zero or below, BuildIndexFunc
  // returns 1 instead of 0. RebuildSharedTree starts it at 0x7FFFFFFF, so there the selection
  // alone bounds the walk.
  int32_t remaining;
};

// For each class reached: its objects go into the owner's tree when the class's
// own record for the index names that owner.
uint32_t BuildIndexFunc(COrbClass* node, int32_t i, int32_t, void* data) {
  auto& build = *static_cast<BuildRecord*>(data);
  EOrbClassEntry& entry = node->entryAt(i);
  const COrbMetaClass* meta = MetaOf(build.database, entry.ID);
  const COrbIndex* record = meta != nullptr ? meta->getIndex(&build.order, uint32_t(build.indexID)) : nullptr;
  // A class can have the same index ID and order under another owner. Its objects then belong in
  // that owner's tree and are passed over here.
  if (record == nullptr || record->getOwnerID() != build.ownerID) return build.remaining <= 0 ? 1 : 0;
  TOrbSwizzler<COrbClass> ownerNode;
  int32_t ownerIndex = 0;
  int32_t slot = -1;
  // For the owner itself the node and entry are already in hand, and the record's offset among the
  // metaclass's records serves as slot number. This relies on slot c standing for record c, the
  // order updateIndices establishes.
  if (entry.ID == build.ownerID) {
    ownerNode.assign(node);
    ownerIndex = i;
    slot = meta->getIndexOffset(record);
  } else {
    COrbClass::GetEntry(ownerNode, build.database, build.ownerID, ownerIndex, false, nullptr);
    if (ownerNode) slot = ownerNode->getIndexNum(ownerIndex, build.indexID, &build.order);
  }
  // The class counts as handled even when the owner's slot is not found below.
  --build.remaining;
  if (!ownerNode || slot < 0) return build.remaining <= 0 ? 1 : 0;
  if (entry.objectCount > 0) {
    EOrbClassIndex& target = ownerNode->entryAt(ownerIndex).indices[slot];
    // Bit 0x2000 of the index ID selects insertion through FInvertObject instead of AddObject. The
    // hook is tested before the walk, so a missing one fails before any object of this class goes
    // in.
    if ((build.indexID & 0x2000) != 0 && COrbClass::FInvertObject == nullptr)
      OrbFailure(kOrbErrLimit, "inverted index without its insertion");
    const int32_t classID = entry.ID;
    ForEachObject(node, i, [&](COrbPersistBase* object) {
      // The system order is static state shared with other code, so it is set anew before each
      // insertion.
      COrbMetaClassBase::SetSysOrder(build.order);
      if ((build.indexID & 0x2000) != 0) {
        COrbClass::FInvertObject(ownerNode, ownerIndex, slot, classID, object);
        return;
      }
      TOrbSwizzler<COrbCollection> root;
      // The root is fetched for each object, because an earlier insertion may have given the tree
      // another root.
      target.head.getRoot(root, ownerNode, true, 0, nullptr);
      COrbDoDBVerb verb;
      verb.database = build.database;
      verb.head = &target.head.head();
      verb.owner.assign(ownerNode.getObject());
      verb.objectClassID = classID;
      verb.indexClassID = build.indexID;
      COrbCollection::AddObject(verb, root, object);
    });
  }
  return build.remaining <= 0 ? 1 : 0;
}

// Index ID trees hold the objects themselves: they are never rebuilt from objects.
bool HoldsObjects(int32_t indexID) { return OrbNodeClassOfIndex(indexID) == kOrbIDIndexClassID; }

// The ID of a tree entry, 0 when it has none.
int32_t EntryID(COrbCollection* leaf, int32_t index) {
  int32_t id = 0;
  return leaf->getEntryValue(index, kOrbIdentityTag, kOrbLongType, &id) ? id : 0;
}

// Moves on to the next leaf while index lies past the leaf's last entry.
void SkipEmptyLeaves(TOrbSwizzler<COrbCollection>& leaf, int32_t& index) {
  // The loop ends with a null leaf when the chain runs out, so callers must test the leaf before
  // using the index.
  while (leaf && index >= leaf->getCount()) {
    TOrbSwizzler<COrbCollection> next;
    leaf->getNext(next);
    leaf = next;
    index = 0;
  }
}

// The leaf and index of the first entry of the tree whose ID is at least id; no leaf
// when there is none.
void SeekID(TOrbSwizzler<COrbCollection>& leaf, int32_t& index, COrbCollection* root, int32_t id) {
  TOrbSwizzler<COrbKey> key(new COrbIDKey(id));
  root->findEntry(leaf, key, index, nullptr, nullptr, nullptr);
  // The search may stop behind the last entry of a leaf. If seeking 7 lands at index 2 of a leaf
  // that holds 3 and 5, this step moves on to index 0 of the next leaf.
  SkipEmptyLeaves(leaf, index);
}

}  // namespace

// Calls fn for the objects in the extent, slot 0, until fn returns true. The result is true only
// in that case; an empty extent, a root that is gone and a completed walk all give false.
bool EOrbClassEntry::forEachObject(COrbClass* node, const std::function<bool(COrbPersistBase*)>& fn) {
  if (indexCount == 0) return false;
  // Keeps the node referenced while fn runs, since fn may do anything to the directory.
  TOrbSwizzler<COrbClass> hold(node);
  COrbObjClassScope scope(ID);
  const auto extentRoot = [&](TOrbSwizzler<COrbCollection>& root) {
    indices[0].head.getRoot(root, node, false, 0, nullptr);
  };
  // The walk holds one leaf's IDs at a time, so its memory does not grow with the
  // extent. What fn does may change the tree, so every batch and every object is
  // sought again from the root: the walk visits, in ID order, each object that was
  // there when the walk began and is still there at its turn, once. An object added
  // during the walk is not visited unless its ID lies between the point reached and
  // the highest ID the extent held at the start.
  int32_t last = 0;
  {
    TOrbSwizzler<COrbCollection> root;
    extentRoot(root);
    if (!root) return false;
    TOrbSwizzler<COrbCollection> leaf;
    root->getLastLeaf(leaf);
    if (!leaf || leaf->getCount() == 0) return false;
    // The highest ID at the start is the upper bound of the walk. Without it, an fn that adds
    // objects with rising IDs could keep the walk going without end.
    last = EntryID(leaf, leaf->getCount() - 1);
  }
  std::vector<int32_t> batch;
  bool started = false;
  int32_t from = 0;
  for (;;) {
    batch.clear();
    {
      // Root and leaf are released at the end of this block, so that the walk holds neither of
      // them while fn changes the tree.
      TOrbSwizzler<COrbCollection> root;
      extentRoot(root);
      if (!root) return false;
      TOrbSwizzler<COrbCollection> leaf;
      int32_t index = 0;
      // The first batch starts at the first leaf instead of at an ID, because IDs are signed and
      // no lowest one is known. The value of from counts only once started is set.
      if (started) {
        SeekID(leaf, index, root, from);
      } else {
        root->getFirstLeaf(leaf);
        SkipEmptyLeaves(leaf, index);
      }
      if (!leaf) return false;
      for (; index < leaf->getCount(); ++index) {
        const int32_t id = EntryID(leaf, index);
        if (started && id < from) continue;
        if (id > last) break;
        // An ID of 0 means the entry gave no ID, so it could not be sought again later.
        if (id != 0) batch.push_back(id);
      }
    }
    // Nothing was left up to the bound, for example because the remaining objects were removed by
    // fn.
    if (batch.empty()) return false;
    for (const int32_t id : batch) {
      TOrbSwizzler<COrbPersistBase> object;
      {
        TOrbSwizzler<COrbCollection> root;
        extentRoot(root);
        if (!root) return false;
        TOrbSwizzler<COrbCollection> leaf;
        int32_t index = 0;
        SeekID(leaf, index, root, id);
        // The comparison skips objects removed since the batch was read. With a batch of 4, 7, 9,
        // if fn removes 7 while handling 4, the search for 7 lands on 9, does not match, and 9 is
        // visited at its own turn.
        if (leaf && EntryID(leaf, index) == id) leaf->getObject(object, index);
      }
      if (object && fn(object.getObject())) return true;
    }
    // Past this test the batch ended below the bound, so adding 1 cannot overflow. With a bound of
    // 900 and a batch ending at 120, the next search starts at 121; after -1 it starts at 1, as 0
    // is no usable ID.
    if (batch.back() >= last) return false;
    started = true;
    // An ID key of 0 would match every entry.
    from = batch.back() == -1 ? 1 : batch.back() + 1;
  }
}

// ---- entering classes

bool COrbClass::AddClass(COrbDatabaseBase* database, const COrbMetaClassBase* meta) {
  // Enters a class in the directory, then lists it with each of its superclasses, which are added
  // first where they are missing. An object count of -1 stands for a class without an entry; any
  // other count means there is nothing to do.
  const int32_t classID = meta->getID();
  if (GetObjectCount(database, classID, false) != -1) return false;
  TOrbSwizzler<COrbCollection> root;
  database->getClassRoot(root, true);
  TOrbSwizzler<COrbKey> key(new COrbIDKey(classID));
  TOrbSwizzler<COrbCollection> leaf;
  int32_t index = 0;
  int32_t position = 0;
  {
    // The gate starts without a node and is handed to findEntry. It closes with this block, before
    // the superclass loop opens write gates on directory nodes of its own.
    COrbPersistGate gate(nullptr, kOrbWriteGate);
    root->findEntry(leaf, key, index, &position, nullptr, &gate);
    if (!leaf) {
      // Only an empty directory finds no leaf: its root is one.
      if (!root->isLeaf()) OrbFailure(kOrbErrBadData, "class directory without leaves");
      leaf = root;
      index = 0;
      // findEntry gave no leaf on this path, so the root is put under the gate by hand.
      gate.lockObject(leaf);
    }
    // With position 2 the insertion is skipped, but the class is still entered in its
    // superclasses' lists below.
    if (position != 2) {
      EOrbClassEntry entry;
      // The entry is built on the stack, yet it names the leaf as its container from the start,
      // because addClass reaches the database through that node.
      entry.setContainer(static_cast<COrbClass*>(leaf.getObject()));
      entry.addClass(static_cast<COrbClass*>(leaf.getObject()), meta);
      COrbDoDBVerb verb;
      verb.database = database;
      verb.head = database->getClassHead();
      verb.owner.assign(database);
      verb.indexClassID = kOrbClassClassID;
      COrbObjClassScope scope(COrbMetaClassBase::GetObjClassID());
      COrbOrder none;
      none.addTag(kOrbSystemTag);
      COrbMetaClassBase::SetSysOrder(none);
      leaf->insertEntry(verb, index, &entry, nullptr);
    }
  }
  for (int16_t k = 0; k < meta->getSuperCount(); ++k) {
    const int32_t superID = meta->getSuperID(k);
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    GetEntry(node, database, superID, i, false, nullptr);
    // One attempt is made to add the missing superclass. The lookup is then repeated, since node
    // and i must describe the new entry.
    if (!node) {
      const COrbMetaClass* superMeta = MetaOf(database, superID);
      if (superMeta == nullptr) OrbFailure(kOrbErrNoMetaClass, "superclass without a metaclass");
      database->addClass(superMeta);
      GetEntry(node, database, superID, i, false, nullptr);
      if (!node) OrbFailure(kOrbErrNotFound, "superclass missing from the directory");
    }
    // addSubclass takes no gate itself, so its caller must hold the write gate on the node.
    COrbPersistGate gate(node, kOrbWriteGate);
    node->addSubclass(i, classID);
  }
  return true;
}

// Fills a fresh entry from the metaclass, one slot for each index record in the same order, up to
// the slot capacity. The trees themselves are not built here.
void EOrbClassEntry::addClass(COrbClass* node, const COrbMetaClassBase* meta) {
  ID = meta->getID();
  temporary = meta->isTemporary();
  objectCount = 0;
  subclasses.count = 0;
  subclasses.head.setMark(0);
  locks.setMark(0);
  int16_t k = 0;
  for (const COrbIndex* record = meta->getIndices(); record != nullptr && k < kOrbClassIndexCapacity;
       record = record->getNext(), ++k) {
    EOrbClassIndex& slot = indices[k];
    slot.container = node;
    slot.head.setClassID(int32_t(record->getIndexID()));
    slot.ownerID = record->getOwnerID();
    slot.order = record->getOrder();
    slot.rebuild = false;
    // A use count of -1 means not yet counted; getIndexUseCnt works it out on demand.
    slot.useCount = -1;
    if (record->getOwnerID() == ID) continue;
    TOrbSwizzler<COrbClass> ownerNode;
    int32_t ownerIndex = 0;
    COrbClass::GetEntry(ownerNode, DatabaseOf(node), record->getOwnerID(), ownerIndex, false, nullptr);
    if (!ownerNode) continue;
    const int32_t ownerSlot = ownerNode->getIndexNum(ownerIndex, int32_t(record->getIndexID()), &record->getOrder());
    // Only a known count is raised, such as 3 to 4. Raising -1 would give 0, which would pass for
    // a real count; left at -1, it is later recounted from the subclass list.
    if (ownerSlot < 0 || ownerNode->entryAt(ownerIndex).indices[ownerSlot].useCount == -1) continue;
    COrbPersistGate gate(ownerNode, kOrbWriteGate);
    ++ownerNode->entryAt(ownerIndex).indices[ownerSlot].useCount;
  }
  indexCount = k;
}

// ---- subclass lists

namespace {

// The verb points at the list head inside the entry, so it must not be used after the entry has
// moved.
COrbDoDBVerb SubclassVerb(COrbClass* node, EOrbClassEntry& entry) {
  COrbDoDBVerb verb;
  verb.database = node->getDatabase();
  verb.head = &entry.subclasses.head;
  verb.owner.assign(node);
  verb.indexClassID = kOrbSubclassClassID;
  return verb;
}

}  // namespace

void COrbClass::addSubclass(int32_t i, int32_t subclassID) {
  TOrbSwizzler<COrbClass> hold(this);
  EOrbClassEntry& entry = fEntries[i];
  TOrbSwizzler<COrbCollection> root;
  entry.subclasses.head.getRoot(root, kOrbSubclassClassID, this, true, i, nullptr);
  COrbDoDBVerb verb = SubclassVerb(this, entry);
  COrbSubclass::AddSubclass(verb, root, subclassID);
  // The count rises with each call, so a subclass must be entered just once.
  ++entry.subclasses.count;
  setDirty(2, nullptr);
}

void COrbClass::removeSubclass(int32_t i, int32_t subclassID) {
  TOrbSwizzler<COrbClass> hold(this);
  EOrbClassEntry& entry = fEntries[i];
  TOrbSwizzler<COrbCollection> root;
  entry.subclasses.head.getRoot(root, kOrbSubclassClassID, this, true, i, nullptr);
  COrbDoDBVerb verb = SubclassVerb(this, entry);
  // The count falls only when the subclass was really in the list, so removing an absent one
  // leaves it unchanged.
  if (COrbSubclass::RemoveSubclass(verb, root, subclassID)) --entry.subclasses.count;
  setDirty(2, nullptr);
}

// Finds the class whose subclass list has the given node as its root and returns its ID, or 0 if
// this node has none. The comparison is by object identity, so a lower node of a list finds
// nothing.
int32_t COrbClass::getIDOfSubclass(const COrbCollection* list) {
  for (int32_t i = 0; i < getCount(); ++i) {
    EOrbClassEntry& entry = fEntries[i];
    // With neither a mark nor a loaded root there is no list, and the load is spared.
    if (entry.subclasses.head.getMark() == 0 && entry.subclasses.head.getLoadedRoot() == nullptr) continue;
    TOrbSwizzler<COrbCollection> root;
    entry.subclasses.head.getRoot(root, kOrbSubclassClassID, this, false, i, nullptr);
    if (root.getObject() == list) return entry.ID;
  }
  return 0;
}

// ---- use counts

namespace {

// The owner whose slots are being counted: its directory node and the entry's index there.
struct UseCountWalk {
  COrbClass* node;
  int32_t index;
};

uint32_t CountSharedUse(COrbClass* node, int32_t i, int32_t, void* data) {
  auto& walk = *static_cast<UseCountWalk*>(data);
  EOrbClassEntry& owner = walk.node->entryAt(walk.index);
  EOrbClassEntry& reached = node->entryAt(i);
  // Slot 0 is left out because the extent belongs to one class alone.
  for (int32_t c = 1; c < reached.indexCount; ++c) {
    if (reached.indices[c].ownerID != owner.ID) continue;
    const int32_t slot = walk.node->getIndexNum(walk.index, reached.indices[c].getIndexID(), &reached.indices[c].order);
    if (slot >= 0) ++owner.indices[slot].useCount;
  }
  return 0;
}

}  // namespace

// Returns the cached count if there is one. Slot 0 is always 1; for any other slot one recount
// fills in all slots of the entry together.
int16_t EOrbClassEntry::getIndexUseCnt(COrbClass* node, int16_t slot) {
  if (indices[slot].useCount != -1) return indices[slot].useCount;
  if (slot == 0) return indices[0].useCount = 1;
  recalcIndexUseCounts(node);
  return indices[slot].useCount;
}

void EOrbClassEntry::recalcIndexUseCounts(COrbClass* node) {
  indices[0].useCount = 1;
  // The owner counts itself once for its own slots, and slots owned elsewhere start at 0. If two
  // classes below share own slot 1, it ends at 1 + 2 = 3, while a slot owned by a superclass stays
  // at 0.
  for (int32_t c = 1; c < indexCount; ++c) indices[c].useCount = indices[c].ownerID == ID ? 1 : 0;
  if (subclasses.head.getMark() == 0 && subclasses.head.getLoadedRoot() == nullptr) return;
  TOrbSwizzler<COrbCollection> list;
  subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, 0, nullptr);
  if (!list) return;
  int32_t index = -1;
  // The entry does not know its own index, so it is found by address. It must therefore lie in the
  // node; a copy elsewhere would leave the index at -1.
  for (int32_t i = 0; i < node->getCount(); ++i)
    if (&node->entryAt(i) == this) index = i;
  UseCountWalk walk{node, index};
  COrbDoFindVerb verb;
  verb.database = node->getDatabase();
  verb.classFunction = &CountSharedUse;
  verb.data = &walk;
  verb.selection = COrbSelect(ID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbClass> hold(node);
  COrbSubclass::DoUntilClass(verb, list, 0);
}

// Returns -1 when the class has no entry or no slot for this index ID and order.
int16_t COrbClass::GetIndexUseCnt(COrbDatabaseBase* database, int32_t classID, int32_t indexID,
                                  const COrbOrder& order) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  GetEntry(node, database, classID, i, false, nullptr);
  if (!node) return -1;
  const int32_t slot = node->getIndexNum(i, indexID, &order);
  if (slot < 0) return -1;
  return node->entryAt(i).getIndexUseCnt(node, int16_t(slot));
}

// ---- index maintenance

void EOrbClassEntry::dropSlotTree(COrbClass* node, int32_t c) {
  // Frees the tree but leaves the slot's index ID, owner and order, so the slot can be filled
  // again. The callers hold the write gate on the node.
  EOrbClassIndex& slot = indices[c];
  if (slot.head.getMark() == 0 && slot.head.getLoadedRoot() == nullptr) return;
  COrbObjClassScope scope(ID);
  COrbMetaClassBase::SetSysOrder(slot.order);
  // The stored tree is freed from its root, which must be in memory for that.
  TOrbSwizzler<COrbCollection> root;
  slot.head.getRoot(root, node, false, c, nullptr);
  slot.head.setRoot(nullptr, node, c);
}

// Closes the gap by moving the later slots down one place: with 4 slots and c = 1, slots 2 and 3
// move to 1 and 2, slot 3 is cleared and 3 remain. It does not free the tree of slot c, so
// dropSlotTree must come first.
void EOrbClassEntry::removeSlot(COrbClass* node, int32_t c) {
  if (c < 0 || c >= indexCount) return;
  for (int32_t k = c; k + 1 < indexCount; ++k) {
    EOrbClassIndex& to = indices[k];
    EOrbClassIndex& from = indices[k + 1];
    to.head.update(node, from.head);
    to.ownerID = from.ownerID;
    to.order = from.order;
    to.useCount = from.useCount;
    to.rebuild = from.rebuild;
  }
  indices[indexCount - 1].clear();
  --indexCount;
  node->setDirty(2, nullptr);
}

// Returns whether anything changed. False also covers a class without an entry or without a
// metaclass.
bool COrbClass::UpdateIndices(COrbDatabaseBase* database, int32_t classID, bool deep) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  GetEntry(node, database, classID, i, false, nullptr);
  if (!node) return false;
  const COrbMetaClass* meta = MetaOf(database, classID);
  if (meta == nullptr) return false;
  COrbObjClassScope scope(COrbMetaClassBase::GetObjClassID());
  return node->entryAt(i).updateIndices(database, meta, deep, node, i);
}

namespace {

// Rebuilds the tree of the owner's slot for (index ID, order) from the objects of
// the owner and of every class below it that shares the index.
void RebuildSharedTree(COrbDatabaseBase* database, int32_t ownerID, const COrbIndex& record) {
  if (HoldsObjects(int32_t(record.getIndexID()))) return;
  TOrbSwizzler<COrbClass> ownerNode;
  int32_t ownerIndex = 0;
  COrbClass::GetEntry(ownerNode, database, ownerID, ownerIndex, false, nullptr);
  if (!ownerNode) return;
  const int32_t slot = ownerNode->getIndexNum(ownerIndex, int32_t(record.getIndexID()), &record.getOrder());
  if (slot < 0) return;
  {
    // The gate closes before the walk, which goes on to insert through this same node.
    COrbPersistGate gate(ownerNode, kOrbWriteGate);
    ownerNode->entryAt(ownerIndex).dropSlotTree(ownerNode, slot);
  }
  BuildRecord build{database, ownerID, record.getOrder(), int32_t(record.getIndexID()), 0x7FFFFFFF};
  COrbDoFindVerb verb;
  verb.database = database;
  verb.classFunction = &BuildIndexFunc;
  verb.data = &build;
  verb.selection = COrbSelect(ownerID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
  COrbObjClassScope scope(ownerID);
  COrbMetaClassBase::SetSysOrder(record.getOrder());
  try {
    COrbClass::DoUntilClass(verb);
  } catch (...) {
    COrbPersistGate gate(ownerNode, kOrbWriteGate);
    ownerNode->entryAt(ownerIndex).dropSlotTree(ownerNode, slot);
    throw;
  }
  // The set of sharing classes may have changed, so the next request has to count again.
  ownerNode->entryAt(ownerIndex).indices[slot].useCount = -1;
}

struct SubclassUpdate {
  COrbDatabaseBase* database;
  bool changed;
};

uint32_t UpdateSubclassFunc(COrbClass* node, int32_t i, int32_t, void* data) {
  auto& update = *static_cast<SubclassUpdate*>(data);
  // The walk itself reaches every class below: each is brought in line alone.
  if (COrbClass::UpdateIndices(update.database, node->entryAt(i).ID, false)) update.changed = true;
  return 0;
}

}  // namespace

// Goes through records and slots side by side, with c as the position in both, and n as the number
// of slots still in use. Matching slots keep their trees, others are dropped or rebuilt, and slots
// beyond the last record are cleared.
bool EOrbClassEntry::updateIndices(COrbDatabaseBase* database, const COrbMetaClassBase* meta, bool deep,
                                   COrbClass* node, int32_t index) {
  TOrbSwizzler<COrbClass> hold(node);
  bool changed = false;
  int32_t n = indexCount;
  const COrbIndex* record = meta->getIndices();
  int32_t c = 0;
  // A class with objects keeps its extent: it holds them.
  if (objectCount != 0 && record != nullptr) {
    record = record->getNext();
    c = 1;
  }
  int32_t records = meta->getIndexCount();
  for (; record != nullptr; record = record->getNext(), ++c) {
    if (c >= kOrbClassIndexCapacity) OrbFailure(kOrbErrLimit, "more than 8 indices on a class");
    const COrbFormat* output = database->getOutputFormat();
    // An index owned by another class cannot be written in output formats up to version 0x300. The
    // test comes before slot c is altered, but earlier slots may already have been brought in
    // line.
    if (record->getOwnerID() != ID && output != nullptr && output->getVersion() <= 0x300)
      OrbFailure(kOrbErrBadData, "shared index in a format without owners");
    indices[c].useCount = record->getClassCount();
    if (c < n) {
      if (SlotMatches(indices[c], *record) && !indices[c].rebuild) continue;
      changed = true;
      // Slots that stand for no record here are dropped, and the slot that moves into
      // place is compared in its turn, so that only a matching slot is kept as it is.
      bool kept = false;
      // With slots extent, A, B, C and records extent, A, C, slot B fails to match at c = 2 and is
      // dropped; C moves into place, matches and is kept. A slot whose record comes later in the
      // list is dropped too and built anew at its new place.
      while (c < n) {
        if (SlotMatches(indices[c], *record)) {
          kept = !indices[c].rebuild;
          break;
        }
        {
          COrbPersistGate gate(node, kOrbWriteGate);
          try {
            dropSlotTree(node, c);
          } catch (...) {
            // The slot goes even when freeing its tree fails, so that the entry does not keep a
            // slot with a half-freed tree.
            removeSlot(node, c);
            throw;
          }
          removeSlot(node, c);
        }
        --n;
      }
      if (kept) continue;
    }
    // (Re)build slot c from the record.
    changed = true;
    {
      COrbPersistGate gate(node, kOrbWriteGate);
      // Here c < n means the slot matches but is flagged for rebuild. Otherwise the slots have run
      // out and a new one is appended.
      if (c < n) dropSlotTree(node, c);
      EOrbClassIndex& slot = indices[c];
      slot.head.setMark(0);
      slot.head.setClassID(int32_t(record->getIndexID()));
      slot.ownerID = record->getOwnerID();
      slot.order = record->getOrder();
      // The new slot is counted now because RebuildSharedTree looks it up through the directory.
      if (c >= n) {
        ++n;
        indexCount = int16_t(n);
      }
      node->setDirty(2, nullptr);
    }
    // The owner may be another class, in which case its whole shared tree is rebuilt, not just
    // this class's part. The flag is cleared afterwards, so a flagged slot stays flagged if the
    // rebuild throws.
    RebuildSharedTree(database, record->getOwnerID(), *record);
    indices[c].rebuild = false;
  }
  if (records > kOrbClassIndexCapacity) records = kOrbClassIndexCapacity;
  {
    COrbPersistGate gate(node, kOrbWriteGate);
    // The destructor sets the final slot count even if dropping a tree below throws. Being
    // declared after the gate, it runs while the gate is still held.
    struct Count {
      EOrbClassEntry& entry;
      int32_t records;
      ~Count() { entry.indexCount = int16_t(records); }
    } count{*this, records};
    // The trees of surplus slots are freed before the slots are cleared, as clearing loses the
    // description needed to free them. With 2 records and 4 slots, trees 2 and 3 go, then slots 2
    // and up are wiped.
    for (int32_t k = records; k < n; ++k) dropSlotTree(node, k);
    for (int32_t k = records; k < kOrbClassIndexCapacity; ++k) {
      if (k < n) changed = true;
      indices[k].clear();
    }
  }
  if (deep && (subclasses.head.getMark() != 0 || subclasses.head.getLoadedRoot() != nullptr)) {
    TOrbSwizzler<COrbCollection> list;
    subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, index, nullptr);
    if (list) {
      SubclassUpdate update{database, false};
      COrbDoFindVerb verb;
      verb.database = database;
      verb.classFunction = &UpdateSubclassFunc;
      verb.data = &update;
      verb.selection = COrbSelect(ID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
      COrbSubclass::DoUntilClass(verb, list, 0);
      if (update.changed) changed = true;
    }
  }
  return changed;
}

// ---- the metaclass table from the directory

void EOrbClassEntry::updateMetaClassTable(COrbClass* node) {
  // Adds index records that the directory has and the metaclass table lacks. Existing records are
  // not removed or replaced, and a class without a metaclass is skipped.
  COrbDatabaseBase* database = DatabaseOf(node);
  if (database == nullptr) return;
  COrbMetaClassTable* table = database->getMetaClassTable();
  if (table == nullptr || database->findByID(ID) == nullptr) return;
  for (int32_t c = 0; c < indexCount; ++c) {
    const EOrbClassIndex& slot = indices[c];
    // The probe serves both as search key and as pattern for the copies added below, which
    // therefore start with a class count of 1.
    const COrbIndex probe(uint32_t(slot.getIndexID()), slot.ownerID, 1, slot.order);
    // addIndex gives the table its own copy of the metaclass: look it up anew each time.
    if (database->findByID(ID)->getIndex(&probe) != nullptr) continue;
    table->addIndex(ID, new COrbIndex(probe), false);
    if (slot.ownerID == ID || slot.ownerID == 0) continue;
    COrbMetaClass* ownerMeta = database->findByID(slot.ownerID);
    if (ownerMeta == nullptr) continue;
    COrbIndex* shared = ownerMeta->getIndex(&probe);
    if (shared == nullptr) {
      table->addIndex(slot.ownerID, new COrbIndex(probe), false);
      ownerMeta = database->findByID(slot.ownerID);
      shared = ownerMeta != nullptr ? ownerMeta->getIndex(&probe) : nullptr;
    }
    // Counts this class as one more user of the owner's index. An owner record just added with 1
    // becomes 2, for owner and this class, and a second sharing class makes it 3. Repeating the
    // pass does not count twice, since records already present are skipped above.
    if (shared != nullptr) shared->setClassCount(int16_t(shared->getClassCount() + 1));
  }
}

uint32_t COrbClass::UpdateMetaClassTableFunc(COrbClass* node, int32_t index, int32_t, void* out) {
  TOrbSwizzler<COrbClass> hold(node);
  node->entryAt(index).updateMetaClassTable(node);
  // The ID is reported after the update, through a pointer that may be null.
  if (out != nullptr) *static_cast<int32_t*>(out) = node->entryAt(index).ID;
  return 0;
}

// Owners of shared indices are taken as recorded: nothing here changes an entry.
uint32_t COrbClass::UpdateConsistencyTableFunc(COrbClass* node, int32_t index, int32_t, void* out) {
  if (out != nullptr) *static_cast<int32_t*>(out) = node->entryAt(index).ID;
  return 0;
}

// ---- temporary objects

void COrbClass::removeTemps(bool all) {
  TOrbSwizzler<COrbClass> hold(this);
  for (int32_t i = 0; i < getCount(); ++i) fEntries[i].removeTemps(this, all);
}

// A temporary class loses all its objects together with its trees. For other classes, and only
// when all is set, the work goes to FRemoveTempObjects if it is installed. Classes without a
// metaclass are left alone.
void EOrbClassEntry::removeTemps(COrbClass* node, bool all) {
  COrbDatabaseBase* database = DatabaseOf(node);
  if (MetaOf(database, ID) == nullptr) return;
  if (!all && !temporary) return;
  if (indexCount == 0) return;
  TOrbSwizzler<COrbCollection> extent;
  indices[0].head.getRoot(extent, node, false, 0, nullptr);
  if (!extent) return;
  if (!temporary) {
    if (COrbClass::FRemoveTempObjects != nullptr) COrbClass::FRemoveTempObjects(database, ID);
    return;
  }
  COrbPersistGate nodeGate(node, kOrbWriteGate);
  // The extent's root is gated along with the node, because both are changed while the trees are
  // dropped.
  COrbPersistGate extentGate(extent, kOrbWriteGate);
  COrbObjClassScope scope(ID);
  // Only the trees go: the entry and its slots stay, so the class remains in the directory with an
  // object count of 0.
  for (int32_t c = 0; c < indexCount; ++c) dropSlotTree(node, c);
  objectCount = 0;
  node->setDirty(2, nullptr);
}
