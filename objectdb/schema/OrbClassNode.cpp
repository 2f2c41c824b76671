// Class directory nodes: the node-level operations over their entries, finding a
// class's entry, the class walk and object counts.
#include <limits>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbSubclassList.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"

COrbClass::COrbClass() {
  // Entries live inside the node, so each is told its container once, here.
  for (EOrbClassEntry& entry : fEntries) entry.setContainer(this);
}

COrbClass::~COrbClass() = default;

// Only roots already in memory are compared, so a child whose entry has not loaded it gives -1,
// the same as a stranger. The index, subclass and lock trees of an entry all map to that entry's
// position.
int32_t COrbClass::getChildOffset(const COrbPersistBase* child) const {
  if (child == nullptr) return -1;
  for (int32_t i = 0; i < getCount(); ++i) {
    const EOrbClassEntry& entry = fEntries[i];
    for (int32_t c = 0; c < entry.indexCount; ++c)
      if (entry.indices[c].head.getLoadedRoot() == child) return i;
    if (entry.subclasses.head.getLoadedRoot() == child || entry.locks.getLoadedRoot() == child) return i;
  }
  return -1;
}

// A busy node writes nothing and reports false. Otherwise the result is true if either the node
// or, in a deep commit, anything below its entries was written.
bool COrbClass::commit(COrbContainerStream* stream, bool force, bool compact, bool deep) {
  if (isBusy()) return false;
  TOrbSwizzler<COrbClass> hold(this);
  bool wrote = false;
  if (deep) {
    for (int32_t i = 0; i < getCount(); ++i)
      if (fEntries[i].commit(stream, this, force, compact, true)) wrote = true;
  }
  // The base call stands left of the || so that it runs even when an entry has already set wrote;
  // swapping the operands would skip the node itself.
  return COrbNode::commit(stream, force, compact, deep) || wrote;
}

uint32_t COrbClass::convert(COrbFormat* from, COrbFormat* to) {
  TOrbSwizzler<COrbClass> hold(this);
  COrbObjClassScope scope(COrbMetaClassBase::GetObjClassID());
  for (int32_t i = 0; i < getCount(); ++i) fEntries[i].convert(from, to, this);
  return COrbNode::convert(from, to);
}

bool COrbClass::purge(COrbSwizzler& ref, int32_t* amount) {
  if (isBusy()) return false;
  const int32_t count = getCount();
  if (count == 0) return COrbNode::purge(ref, amount);
  // A saved cursor can lie beyond the end once the node has lost entries, so it falls back to 0.
  // With 5 entries and a cursor of 3 the visiting order is 3, 4, 0, 1, 2.
  int32_t cursor = getPurgeCursor() < count ? getPurgeCursor() : 0;
  bool all = true;
  for (int32_t n = 0; n < count; ++n) {
    // One entry that cannot be purged does not stop the loop; the others still get their turn, but
    // the node itself then stays.
    if (!fEntries[cursor].purge(amount)) all = false;
    cursor = (cursor + 1) % count;
  }
  setPurgeCursor(uint16_t(cursor));
  return all ? COrbNode::purge(ref, amount) : false;
}

bool COrbClass::revert(COrbDatabase* database) {
  for (int32_t i = 0; i < getCount(); ++i) fEntries[i].revert();
  return COrbNode::revert(database);
}

bool COrbClass::forgetChildren(int32_t index) {
  fEntries[index].forgetChildren();
  return true;
}

// The source must really be an EOrbClassEntry, since the downcast is unchecked.
void COrbClass::updateEntry(int32_t index, EOrbEntry* source) {
  fEntries[index].update(this, *static_cast<EOrbClassEntry*>(source));
}

// Returns the first slot whose order equals the given one and whose index ID matches, either in
// full or by its node class alone. A null order stands for a default-constructed one, so it finds
// only slots with that order, not slots of any order. Gives -1 when nothing matches.
int32_t COrbClass::getIndexNum(int32_t i, int32_t indexID, const COrbOrder* order) const {
  const EOrbClassEntry& entry = fEntries[i];
  const COrbOrder empty;
  const COrbOrder& probe = order != nullptr ? *order : empty;
  for (int32_t c = 0; c < entry.indexCount; ++c) {
    const int32_t own = entry.indices[c].getIndexID();
    if ((own == indexID || OrbNodeClassOfIndex(own) == indexID) && entry.indices[c].order == probe) return c;
  }
  return -1;
}

// Callers must test ref, not index: on a miss ref stays empty and index means nothing. The create
// flag only lets the directory's root be made; no entry is added for an unknown class.
void COrbClass::GetEntry(TOrbSwizzler<COrbClass>& ref, COrbDatabaseBase* database, int32_t classID,
                         int32_t& index, bool create, COrbPersistGate* gate) {
  ref.clear();
  index = 0;
  if (database == nullptr) return;
  TOrbSwizzler<COrbCollection> root;
  database->getClassRoot(root, create);
  if (!root) return;
  // A directory of one leaf (the usual few classes) is searched by ID in place,
  // without a key; an ID it misses goes to the general search all the same.
  if (root->getClassID() == kOrbClassClassID) {
    auto* only = static_cast<COrbClass*>(root.getObject());
    int32_t lo = 0;
    int32_t hi = only->getCount();
    // Finds the first entry whose ID is not below classID, which relies on entries being in
    // ascending ID order. With IDs 3, 7, 9 and a search for 7, the range goes from 0..3 to 0..1 to
    // 1..1, and entry 1 matches. A search for 8 ends at entry 2, whose ID 9 differs, and falls
    // through to the keyed search.
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      if (only->entryAt(mid).ID < classID) lo = mid + 1;
      else hi = mid;
    }
    if (lo < only->getCount() && only->entryAt(lo).ID == classID) {
      index = lo;
      ref.assign(only);
      if (gate != nullptr) gate->lockObject(only);
      return;
    }
  }
  TOrbSwizzler<COrbKey> key(new COrbIDKey(classID));
  TOrbSwizzler<COrbCollection> leaf;
  root->getExactEntry(leaf, key, index, gate);
  // The leaf's class is checked before the downcast, so a node of another kind leaves ref empty.
  if (leaf && leaf->getClassID() == kOrbClassClassID) ref.assign(static_cast<COrbClass*>(leaf.getObject()));
}

// A result of 0 can mean either that the class has no entry or that the function itself returned
// 0.
uint32_t COrbClass::DoOnce(COrbDatabaseBase* database, int32_t classID, OrbClassFunction function, void* data) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  GetEntry(node, database, classID, i, false, nullptr);
  if (!node) return 0;
  return function(node, i, 0, data);
}

// With a class ID in the verb only that class's entry is asked; without one the walk covers the
// directory leaf by leaf, in the verb's direction. The first nonzero answer ends the walk and is
// returned, while 0 means it ran to the end or had nothing to walk.
uint32_t COrbClass::DoUntilClass(COrbDoFindVerb& verb) {
  auto* database = dynamic_cast<COrbDatabaseBase*>(verb.database);
  if (database == nullptr) return 0;
  TOrbSwizzler<COrbCollection> root;
  database->getClassRoot(root, false);
  if (!root) return 0;
  if (verb.getClassID() != 0) {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    GetEntry(node, database, verb.getClassID(), i, false, nullptr);
    if (!node) return 0;
    return node->entryAt(i).doUntilClass(verb, node, i);
  }
  TOrbSwizzler<COrbCollection> leaf;
  if (verb.forward) {
    root->getFirstLeaf(leaf);
  } else {
    root->getLastLeaf(leaf);
  }
  while (leaf) {
    auto* node = static_cast<COrbClass*>(leaf.getObject());
    const int32_t count = node->getCount();
    for (int32_t k = 0; k < count; ++k) {
      // Backward walks mirror the position within the leaf as well: with 3 entries, k of 0, 1, 2
      // visits 2, 1, 0.
      const int32_t i = verb.forward ? k : count - 1 - k;
      if (const uint32_t answer = node->entryAt(i).doUntilClass(verb, node, i)) return answer;
    }
    // The neighbour is fetched into its own reference while leaf still holds the current node,
    // which the step starts from.
    TOrbSwizzler<COrbCollection> next;
    if (verb.forward) {
      leaf->getNext(next);
    } else {
      leaf->getPrevious(next);
    }
    leaf = next;
  }
  return 0;
}

namespace {

uint32_t AddObjectCount(COrbClass* node, int32_t i, int32_t, void* data) {
  *static_cast<int64_t*>(data) += node->entryAt(i).objectCount;
  // Zero keeps the walk going, so that every visited class is added.
  return 0;
}

}  // namespace

// Returns -1 for a class without an entry, which keeps it apart from a class with 0 objects. A
// deep count starts from the class's own objects and adds those of the classes reached through its
// subclass list.
int32_t COrbClass::GetObjectCount(COrbDatabaseBase* database, int32_t classID, bool deep) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  GetEntry(node, database, classID, i, false, nullptr);
  if (!node) return -1;
  EOrbClassEntry& entry = node->entryAt(i);
  int64_t total = entry.objectCount;
  // A subclass list may exist in storage, in memory or both, so either sign is enough; with
  // neither, the shallow count is already the answer.
  if (deep && (entry.subclasses.head.getMark() != 0 || entry.subclasses.head.getLoadedRoot() != nullptr)) {
    TOrbSwizzler<COrbCollection> list;
    entry.subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, 0, nullptr);
    if (list) {
      COrbDoFindVerb verb;
      verb.database = database;
      verb.classFunction = &AddObjectCount;
      verb.data = &total;
      verb.selection = COrbSelect(classID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
      COrbSubclass::DoUntilClass(verb, list, 0);
    }
  }
  // The sum is kept in 64 bits and capped on return: 2,000,000,000 plus 500,000,000 objects gives
  // 2,147,483,647 instead of a wrapped negative number.
  return total > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : int32_t(total);
}

int32_t COrbClass::GetIndexID(COrbDatabaseBase* database, int32_t classID, int16_t slot) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  GetEntry(node, database, classID, i, false, nullptr);
  // The node test comes first because the slot limit is read from its entry. An unknown class and
  // a slot out of range both give 0.
  if (!node || slot < 0 || slot >= node->entryAt(i).indexCount) return 0;
  return node->entryAt(i).indices[slot].getIndexID();
}
