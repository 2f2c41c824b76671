// Adding, removing and indexing objects in the class directory: an object enters
// (or leaves) the extent and every index of its class, including the indices it
// shares with a superclass, which live in the owner class's entry; the class's
// object count follows.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbClassInvert.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {

constexpr int32_t kInvertedIndexBit = 0x2000;

// The slot of the owner's entry that holds the tree of slot k of a class entry,
// found once per slot while the owner's node stays held across slots with the same
// owner. False when the slot has no owner, the owner has no such slot, or the
// owner's slot is being rebuilt.
class COwnerSlot {
 public:
  COwnerSlot(COrbDatabaseBase* db, COrbClass* classNode, int32_t classEntry)
      : fDB(db), fClassNode(classNode), fClassEntry(classEntry) {}

  bool find(int16_t k) {
    const EOrbClassEntry& entry = fClassNode->entryAt(fClassEntry);
    const EOrbClassIndex& slot = entry.indices[k];
    const int32_t owner = slot.ownerID;
    if (owner == 0) return false;
    if (owner == entry.ID) {
      node.assign(fClassNode);
      index = fClassEntry;
      this->slot = k;
    } else {
      if (!node || node->entryAt(index).ID != owner) {
        node.clear();
        COrbPersistGate gate(nullptr, kOrbWalkGate);
        COrbClass::GetEntry(node, fDB, owner, index, false, &gate);
        if (!node) return false;
      }
      this->slot = int16_t(node->getIndexNum(index, slot.getIndexID(), &slot.order));
      if (this->slot < 0) return false;
    }
    return !node->entryAt(index).indices[this->slot].rebuild;
  }
  EOrbClassIndex& ownerSlot() { return node->entryAt(index).indices[slot]; }

  TOrbSwizzler<COrbClass> node;
  int32_t index = 0;
  int16_t slot = -1;

 private:
  COrbDatabaseBase* fDB;
  COrbClass* fClassNode;
  int32_t fClassEntry;
};

// Enters the object into the tree of the owner's slot.
void insertInto(COrbDatabaseBase* db, COrbClass* classNode, COwnerSlot& owner, COrbPersistBase* object) {
  EOrbClassIndex& slot = owner.ownerSlot();
  if ((slot.head.getClassID() & kInvertedIndexBit) != 0) {
    COrbDoInvertVerb verb;
    OrbFillInvertVerb(verb, db, owner.node, owner.index, owner.slot);
    const COrbOrder order = slot.order;
    COrbBusyScope notBusy(classNode, false);
    OrbInvertInsert(verb, order, object);
    return;
  }
  TOrbSwizzler<COrbCollection> root;
  {
    COrbPersistGate gate(nullptr, kOrbWalkGate);
    slot.head.getRoot(root, owner.node, true, owner.index, &gate);
  }
  COrbDoDBVerb verb;
  verb.database = db;
  verb.head = &slot.head.head();
  verb.owner.assign(owner.node.getObject());
  verb.objectClassID = owner.node->entryAt(owner.index).ID;
  verb.indexClassID = slot.head.getClassID();
  // Entries that tie on their stored part are told apart by their objects, which
  // are found in the owner's classes: a shared tree holds objects of every class
  // that shares it.
  COrbIndexArgsScope args(slot.order, owner.node->entryAt(owner.index).ID);
  // The class node is under the caller's write gate; the tree below it must still
  // be able to change the heads it holds.
  COrbBusyScope notBusy(classNode, false);
  COrbCollection::AddObject(verb, root, object);
}

// Trims the object cache after a change. The change is complete by now: a cache
// that cannot be trimmed (only unwritten objects in it) must not make the caller
// believe the change failed; the next allocation reports real exhaustion.
void recycleCheck() {
  const int32_t size = COrbRecyclable::GetCacheSize();
  if (size == 0 || COrbRecyclable::GetCacheUsed() < size - COrbRecyclable::GetReserveSize()) return;
  try {
    COrbRecyclable::Recycle(1);
  } catch (int32_t code) {
    if (code != kOrbErrNoMemory) throw;
  }
}

// The entry of the object's class under a write gate, the class added first when
// the directory does not know it yet.
void writableEntry(TOrbSwizzler<COrbClass>& node, int32_t& i, COrbDatabaseBase* db, int32_t classID,
                   COrbPersistGate& gate) {
  COrbClass::GetEntry(node, db, classID, i, false, &gate);
  if (node) return;
  db->addClass(COrbMetaClassBase::GetMetaClass(classID));
  COrbClass::GetEntry(node, db, classID, i, false, &gate);
  if (!node) OrbFailure(kOrbErrNotFound, "class not in the directory");
}

// Enters the object into every slot whose order holds the tag (every slot for the
// system tag), then counts it. A known node holds the class's entry at knownIndex,
// found just before with nothing changed since.
void indexSlots(COrbDatabaseBase* db, COrbPersistBase* object, uint32_t tag, COrbClass* known = nullptr,
                int32_t knownIndex = 0) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = knownIndex;
  {
    COrbPersistGate gate(nullptr, kOrbWriteGate);
    if (known != nullptr) {
      node.assign(known);
      gate.lockObject(known);
    } else {
      writableEntry(node, i, db, object->getClassID(), gate);
    }
    COwnerSlot owner(db, node, i);
    const int16_t count = node->entryAt(i).indexCount;
    for (int16_t k = 0; k < count; ++k) {
      if (tag != kOrbSystemTag && node->entryAt(i).indices[k].order.getTagOffset(tag) < 0) continue;
      if (!owner.find(k)) continue;
      insertInto(db, node, owner, object);
    }
  }
  int32_t again = 0;
  COrbPersistGate gate(nullptr, kOrbWriteGate);
  COrbClass::GetEntry(node, db, object->getClassID(), again, false, &gate);
  if (!node) return;
  ++node->entryAt(again).objectCount;
  node->setDirty(2, nullptr);
}

// Takes the object out of every slot whose order holds the tag, last slot first.
void unindexSlots(COrbDatabaseBase* db, COrbPersistBase* object, uint32_t tag, bool wholeObject) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbPersistGate gate(nullptr, kOrbWriteGate);
  COrbClass::GetEntry(node, db, object->getClassID(), i, false, &gate);
  if (!node) return;
  COrbObjClassScope objClass(object->getClassID());
  COrbDoInvertVerb verb;
  verb.database = db;
  verb.owner.assign(node.getObject());
  verb.objectClassID = object->getClassID();
  EOrbClassEntry& entry = node->entryAt(i);
  // A count that would go below 0 belongs to a directory that has lost track; the
  // object is still taken out of every tree.
  if (entry.objectCount > 0) --entry.objectCount;
  for (int16_t k = int16_t(entry.indexCount - 1); k >= 0; --k) {
    if (tag != kOrbSystemTag && entry.indices[k].order.getTagOffset(tag) < 0) continue;
    entry.removeObject(object, node, i, k, &verb);
  }
  if (wholeObject && node->entryAt(i).objectCount == 0) node->entryAt(i).targetLocation.assignIDSwizzler(kOrbContainerLocationClassID, nullptr);
  node->setDirty(2, nullptr);
}

}  // namespace

void COrbClass::AddObject(COrbDatabaseBase* db, COrbPersistBase* object, COrbDatabase* target) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  const bool stays = PlaceObject(db, object, target, node, i);
  indexSlots(db, object, kOrbSystemTag, stays ? node.getObject() : nullptr, i);
  recycleCheck();
}

void COrbClass::RemoveObject(COrbDatabaseBase* db, COrbPersistBase* object) {
  unindexSlots(db, object, kOrbSystemTag, true);
  recycleCheck();
}

void COrbClass::IndexObject(COrbDatabaseBase* db, COrbPersistBase* object, uint32_t tag) {
  if (object->getMark() == 0) {
    db->addObject(object, false, nullptr);
    return;
  }
  indexSlots(db, object, tag);
  recycleCheck();
}

void COrbClass::UnindexObject(COrbDatabaseBase* db, COrbPersistBase* object, uint32_t tag) {
  unindexSlots(db, object, tag, false);
  recycleCheck();
}

void EOrbClassEntry::removeObject(COrbPersistBase* object, COrbClass* node, int32_t i, int16_t k,
                                  COrbDoInvertVerb* verb) {
  EOrbClassIndex& slot = indices[k];
  verb->indexClassID = slot.head.getClassID();
  COrbMetaClassBase::SetSysOrder(slot.order);
  auto* db = static_cast<COrbDatabaseBase*>(node->getDatabase());
  COwnerSlot owner(db, node, i);
  if (!owner.find(k)) return;
  EOrbClassIndex& ownerSlot = owner.ownerSlot();
  if ((ownerSlot.head.getClassID() & kInvertedIndexBit) != 0) {
    COrbDoInvertVerb invertVerb;
    OrbFillInvertVerb(invertVerb, db, owner.node, owner.index, owner.slot);
    const COrbOrder order = ownerSlot.order;
    OrbInvertRemove(invertVerb, order, object);
    return;
  }
  TOrbSwizzler<COrbCollection> root;
  {
    COrbPersistGate gate(nullptr, kOrbWalkGate);
    ownerSlot.head.getRoot(root, owner.node, false, owner.index, &gate);
  }
  if (!root) return;
  // As when the object went in: entries are told apart in the owner's classes.
  COrbObjClassScope ownerClass(owner.node->entryAt(owner.index).ID);
  TOrbSwizzler<COrbKey> key;
  COrbCollection::ObjectKey(key, ownerSlot.getIndexID(), root.getObject(), object);
  if (!key) return;
  TOrbSwizzler<COrbCollection> found;
  int32_t index = 0;
  COrbPersistGate gate(nullptr, kOrbWriteGate);
  root->getExactEntry(found, key, index, &gate);
  if (!found) return;
  verb->head = &ownerSlot.head.head();
  verb->owner.assign(owner.node.getObject());
  found->removeObject(*verb, index, object);
}

void COrbClass::MarkClassTemporary(COrbDatabaseBase* db, int32_t classID, bool temporary) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbPersistGate gate(nullptr, kOrbWriteGate);
  GetEntry(node, db, classID, i, false, &gate);
  // Marking never clears: the objects of a temporary class may already be dropped.
  if (!node || node->entryAt(i).temporary) return;
  node->entryAt(i).temporary = temporary;
  node->setDirty(2, nullptr);
}
