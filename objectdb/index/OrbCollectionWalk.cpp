// Walks over the stored children of tree nodes: entries that own objects, the
// children of inner nodes and the slot subtrees of hashed nodes.
#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbHnode.h"
#include "objectdb/index/OrbInode.h"

// Visits the owned entry objects first and the collection itself last, and passes the first
// non-zero answer straight up. With a null function the walk still goes down, loading entries if
// load is set, but ends with 0.
uint32_t COrbCollection::doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                                 int32_t value) {
  // The hold keeps this node in memory while the function runs below it, where other references to
  // it may be given up.
  TOrbSwizzler<COrbCollection> hold(this);
  ref.clear();
  if (ownsEntryObjects()) {
    for (int32_t i = 0; i < getCount(); ++i) {
      if (!load && !isEntryLoaded(i)) continue;
      TOrbSwizzler<COrbPersistBase> object;
      getObject(object, i);
      if (!object) continue;
      if (const uint32_t answer = object->doUntil(ref, function, data, load, value)) return answer;
    }
  }
  return function != nullptr ? COrbPersistBase::doUntil(ref, function, data, load, value) : 0;
}

uint32_t COrbInode::doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                            int32_t value) {
  TOrbSwizzler<COrbInode> hold(this);
  ref.clear();
  for (int32_t i = 0; i < getCount(); ++i) {
    // Without load, a child that is not in memory is skipped, so the walk reads nothing from the
    // file.
    if (!load && !fEntries[i].node) continue;
    TOrbSwizzler<COrbCollection> node(child(i));
    if (!node) continue;
    if (const uint32_t answer = node->doUntil(ref, function, data, load, value)) return answer;
  }
  return function != nullptr ? COrbPersistBase::doUntil(ref, function, data, load, value) : 0;
}

uint32_t COrbHnode::doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                            int32_t value) {
  TOrbSwizzler<COrbHnode> hold(this);
  ref.clear();
  for (int32_t slot = 0; slot < kOrbHnodeSlots; ++slot) {
    // child() would read an absent subtree, so this test must come before it.
    if (!isUsed(slot) || (!load && !fSlots[slot].node)) continue;
    TOrbSwizzler<COrbCollection> node(child(slot));
    if (!node) continue;
    if (const uint32_t answer = node->doUntil(ref, function, data, load, value)) return answer;
  }
  return function != nullptr ? COrbPersistBase::doUntil(ref, function, data, load, value) : 0;
}

int32_t COrbHnode::getChildOffset(const COrbPersistBase* child) const {
  // Matches loaded children by address, then answers the child's own ID, which addIndex,
  // updateEntry and replaceSlot set to its slot number.
  for (int32_t slot = 0; slot < kOrbHnodeSlots; ++slot)
    if (isUsed(slot) && fSlots[slot].node.getObject() == child) return child->getID();
  return -1;
}
