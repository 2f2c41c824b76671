// Walks over what the class directory holds: the trees of every class entry, the
// objects of the classes of a subclass list, and the removal of temporary objects
// from classes that are not temporary.
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSubclassList.h"
#include "objectdb/schema/OrbClass.h"

namespace {

// A slot's tree root: read when load is set, else only one already in memory.
void SlotRoot(TOrbSwizzler<COrbCollection>& root, EOrbHead& head, int32_t classID, COrbClass* node,
              int32_t index, bool load) {
  COrbPersistGate gate(nullptr, kOrbReadGate);
  if (load)
    head.getRoot(root, classID, node, false, index, &gate);
  else
    root.assign(head.getLoadedRoot());
}

// Slot 0 holds the objects where the Target Location puts them; every other tree,
// and an extent without a location, belongs to the node's database.
COrbDatabaseBase* SlotTarget(EOrbClassEntry& entry, COrbClass* node, int32_t slot) {
  auto* own = dynamic_cast<COrbDatabaseBase*>(node->getDatabase());
  if (slot != 0) return own;
  COrbDatabaseBase* target = entry.getTargetDatabase();
  return target != nullptr ? target : own;
}

// Removes the objects of the class and its subclasses that carry the temporary
// flag. They are collected first: removing the object a walk stands on moves the
// walk on or back, so removing while walking could visit an object twice.
void RemoveTempObjects(COrbDatabaseBase* database, int32_t classID) {
  std::vector<TOrbSwizzler<COrbPersistBase>> temporary;
  {
    const COrbSelect select(classID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbIndexIterator> walk(new COrbIndexIterator(database, &select, true, -1, true));
    TOrbSwizzler<COrbPersistBase> object;
    for (walk->currentObject(object); object; walk->nextObject(object))
      if (object->isTemporary()) temporary.push_back(object);
  }
  for (auto& object : temporary) database->removeObject(object, true);
}

const bool kRemoveTempObjectsSet = [] {
  COrbClass::FRemoveTempObjects = &RemoveTempObjects;
  return true;
}();

}  // namespace

uint32_t EOrbClassEntry::doUntil(COrbSwizzler& ref, COrbClass* node, int32_t index, OrbDoUntilFunction fn,
                                 void* data, bool load, int32_t value) {
  COrbObjClassScope scope(ID);
  for (int32_t k = 0; k < indexCount; ++k) {
    COrbTargetScope target(SlotTarget(*this, node, k));
    TOrbSwizzler<COrbCollection> root;
    SlotRoot(root, indices[k].head.head(), indices[k].getIndexID(), node, index, load);
    if (!root) continue;
    if (const uint32_t answer = root->doUntil(ref, fn, data, load, value)) return answer;
  }
  TOrbSwizzler<COrbCollection> list;
  SlotRoot(list, subclasses.head, kOrbSubclassClassID, node, index, load);
  return list ? list->doUntil(ref, fn, data, load, value) : 0;
}

uint32_t COrbClass::doUntil(COrbSwizzler& ref, OrbDoUntilFunction fn, void* data, bool load, int32_t value) {
  TOrbSwizzler<COrbClass> hold(this);
  ref.clear();
  for (int32_t i = 0; i < getCount(); ++i)
    if (const uint32_t answer = fEntries[i].doUntil(ref, this, i, fn, data, load, value)) return answer;
  return COrbPersistBase::doUntil(ref, fn, data, load, value);
}

