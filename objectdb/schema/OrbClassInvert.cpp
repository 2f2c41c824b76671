/*
 * Enters an object's values into the tree of one inverted index slot of a class directory entry,
 * and takes them out again. OrbFillInvertVerb first records the database, owner node, entry, slot
 * and class IDs in a verb. OrbInvertInsert or OrbInvertRemove then hands that verb to the object's
 * invert call, with InsertValue or RemoveValue as the callback. Both callbacks go through
 * OwnerSlot before they touch the tree, so the verb is shared state that can be pointed at another
 * node between two values of the same object.
 */
#include "objectdb/schema/OrbClassInvert.h"

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

// The verb's slot in the owner's node, after making sure the verb still names the
// owner's entry: entries move when the directory's nodes split.
EOrbClassIndex& OwnerSlot(COrbDoInvertVerb& verb) {
  auto* node = static_cast<COrbClass*>(verb.owner.getObject());
  // The range test has to come before entryAt. A verb holding entry 4 of a node that now has 3
  // entries fails it and is looked up again by class ID; an entry that only shifted within the
  // node is caught by the ID comparison.
  if (verb.entryIndex < 0 || verb.entryIndex >= node->getCount() ||
      node->entryAt(verb.entryIndex).ID != verb.objectClassID) {
    TOrbSwizzler<COrbClass> found;
    int32_t index = 0;
    COrbPersistGate gate(nullptr, kOrbWalkGate);
    COrbClass::GetEntry(found, static_cast<COrbDatabaseBase*>(verb.database), verb.objectClassID, index, false,
                        &gate);
    if (!found) OrbFailure(kOrbErrNotFound, "inverted index owner not in the directory");
    verb.owner.assign(found.getObject());
    verb.entryIndex = index;
    node = found;
  }
  EOrbClassIndex& slot = node->entryAt(verb.entryIndex).indices[verb.slot];
  // The head pointer leads into the entry itself, so it is taken anew for each value unless the
  // verb says its head is known.
  if (!verb.headKnown) verb.head = &slot.head.head();
  return slot;
}

// Insertion and removal both build their key here, through the key manager of the index's class,
// so a removal searches for the same key the insertion used. The key can come back empty, and both
// callers then skip the value.
TOrbSwizzler<COrbKey> ValueKey(const COrbDoInvertVerb& verb, COrbPersistBase* object, const void* value,
                               uint16_t dataType) {
  TOrbSwizzler<COrbKey> key;
  COrbCollection::GetIndexKeyManager(verb.indexClassID)(&key, kOrbObjectKeyRequest, object, value, &dataType);
  return key;
}

void InsertValue(COrbPersistBase* object, const void* value, uint16_t dataType, void* data) {
  auto& verb = *static_cast<COrbDoInvertVerb*>(data);
  COrbObjClassScope objClass(verb.objectClassID);
  EOrbClassIndex& slot = OwnerSlot(verb);
  TOrbSwizzler<COrbCollection> root;
  {
    COrbPersistGate gate(nullptr, kOrbWalkGate);
    slot.head.getRoot(root, static_cast<COrbClass*>(verb.owner.getObject()), true, verb.entryIndex, &gate);
  }
  TOrbSwizzler<COrbKey> key = ValueKey(verb, object, value, dataType);
  if (!key) return;
  TOrbSwizzler<COrbCollection> leaf;
  int32_t index = 0;
  int32_t match = 0;
  root->findEntry(leaf, key, index, nullptr, &match, nullptr);
  if (leaf && match == 2) return;
  // When the search yields no leaf, the entry goes into the root itself, at the index the search
  // left behind.
  if (!leaf) leaf = root;
  COrbPersistGate gate(leaf, kOrbWriteGate);
  leaf->insertInvertedObject(verb, index, object, value, dataType);
}

void RemoveValue(COrbPersistBase* object, const void* value, uint16_t dataType, void* data) {
  auto& verb = *static_cast<COrbDoInvertVerb*>(data);
  EOrbClassIndex& slot = OwnerSlot(verb);
  TOrbSwizzler<COrbCollection> root;
  {
    COrbPersistGate gate(nullptr, kOrbWalkGate);
    // Passing false keeps a removal from creating a tree just to find it empty.
    slot.head.getRoot(root, static_cast<COrbClass*>(verb.owner.getObject()), false, verb.entryIndex, &gate);
  }
  if (!root) return;
  TOrbSwizzler<COrbKey> key = ValueKey(verb, object, value, dataType);
  if (!key) return;
  TOrbSwizzler<COrbCollection> found;
  int32_t index = 0;
  // Declared before the search so that getExactEntry can use it for the leaf it finds, and still
  // in scope when removeObject changes that leaf.
  COrbPersistGate gate(nullptr, kOrbWriteGate);
  root->getExactEntry(found, key, index, &gate);
  if (found) found->removeObject(verb, index, object);
}

// The rebuild of an index by the directory enters existing objects the same way.
void InvertIntoSlot(COrbClass* ownerNode, int32_t ownerIndex, int32_t slot, int32_t, COrbPersistBase* object) {
  COrbDoInvertVerb verb;
  OrbFillInvertVerb(verb, ownerNode->getDatabase(), ownerNode, ownerIndex, int16_t(slot));
  // Copied rather than referenced, because the owner's entry may move while the values go in.
  const COrbOrder order = ownerNode->entryAt(ownerIndex).indices[slot].order;
  OrbInvertInsert(verb, order, object);
}

// The comma expression sets the directory's hook as a side effect of initializing this constant,
// which is how the rebuild reaches InvertIntoSlot without naming it.
const bool gRegistered = (COrbClass::FInvertObject = &InvertIntoSlot, true);

}  // namespace

void OrbFillInvertVerb(COrbDoInvertVerb& verb, COrbDatabase* database, COrbClass* ownerNode, int32_t ownerIndex,
                       int16_t slot) {
  EOrbClassEntry& entry = ownerNode->entryAt(ownerIndex);
  verb.database = database;
  verb.owner.assign(ownerNode);
  verb.objectClassID = entry.ID;
  verb.indexClassID = entry.indices[slot].head.getClassID();
  verb.headKnown = false;
  verb.entryIndex = ownerIndex;
  verb.slot = slot;
  verb.head = &entry.indices[slot].head.head();
}

void OrbInvertInsert(COrbDoInvertVerb& verb, const COrbOrder& order, COrbPersistBase* object) {
  (void)gRegistered;
  COrbIndexArgsScope args(order, verb.objectClassID);
  object->invert(&InsertValue, order, &verb);
}

void OrbInvertRemove(COrbDoInvertVerb& verb, const COrbOrder& order, COrbPersistBase* object) {
  // The objects' class stays the one the removal set.
  COrbIndexArgsScope args(order, COrbMetaClassBase::GetObjClassID());
  object->invert(&RemoveValue, order, &verb);
}
