/*
 * Inserts and removes entries in B-tree nodes and keeps the counts of leaf entries above them in
 * step. insertEntry puts an entry into a node with room through putEntry, hands a full node to its
 * parent's addEntry, and gives a full root a new root in splitRoot first. reallyDeleteEntry closes
 * the gap, asks the parent to combine an underfull node, and takes an emptied leaf out of its
 * parent or the head. A node below a parent knows its slot there by getID(). Parents are put under
 * a write gate before their fruit counts change.
 */
#include "objectdb/index/OrbNode.h"

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbStream.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbHnode.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"

namespace {

// Sets or clears the new-root flag for one call, restoring it on every exit.
class NewRootScope {
 public:
  explicit NewRootScope(COrbPersistBase* node) : fNode(node), fWas(node->getFlags() & kOrbNewRootFlag) {
    fNode->setFlags(uint16_t(fNode->getFlags() | kOrbNewRootFlag));
  }
  ~NewRootScope() {
    // Only the new-root bit goes back; other flags changed during the scope keep their new values.
    fNode->setFlags(uint16_t((fNode->getFlags() & ~kOrbNewRootFlag) | fWas));
  }
  NewRootScope(const NewRootScope&) = delete;
  NewRootScope& operator=(const NewRootScope&) = delete;

 private:
  COrbPersistBase* fNode;
  uint16_t fWas;
};

}  // namespace

void COrbNode::checkStoredCount(int32_t count) const {
  if (count < 0 || count > getMaxCount()) OrbFailure(kOrbErrBadData, "entry count beyond node capacity");
}

COrbRecordMember* COrbNode::CreateMetadata(COrbMember* members, int32_t classID) {
  auto* count = new TOrbTypeMember<POrbShortType>(OrbOffsetOf(COrbNode, fCount), kOrbEntryCountTag, "Entry Count");
  for (COrbMember* m = members; m != nullptr; m = m->getNext()) {
    if (m->getTag() != kOrbEntryListTag) continue;
    if (auto* list = dynamic_cast<COrbListMember*>(m)) list->setCountMember(count);
  }
  count->setNext(members);
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(count, nullptr), classID);
}

COrbRecordMember* COrbTnode::CreateMetadata(COrbMember* members, int32_t classID) {
  auto* fruit = new COrbFruitCountMember(OrbOffsetOf(COrbTnode, fFruitCount), kOrbFruitCountTag, "Fruit Count");
  fruit->setNext(members);
  // The node part goes in front of this, so the chain runs Entry Count, Fruit Count, then members.
  return COrbNode::CreateMetadata(fruit, classID);
}

void COrbNode::readObject(COrbStream* stream, uint32_t tag) {
  try {
    COrbCollection::readObject(stream, tag);
  } catch (...) {
    // The count may already have been read when a later field fails; zero keeps later walks off
    // entries that were never filled.
    fCount = 0;
    throw;
  }
}

namespace {

// Files before 0x500, and those up to 0x5FF made without counts, keep no fruit count.
bool KeepsFruitCount(const std::shared_ptr<COrbFormat>& format) {
  const uint32_t version = format != nullptr ? format->getVersion() : 0x600;
  return version >= 0x600 || (version >= 0x500 && format->getUseFruitCount());
}

}  // namespace

void COrbFruitCountMember::readObject(void* data, COrbStream* stream, COrbPersistBase* object) {
  if (KeepsFruitCount(stream->getReadFormat())) {
    TOrbTypeMember::readObject(data, stream, object);
  } else {
    // Nothing is taken from the stream, because such a record has no field here and reading one
    // would shift every member after it.
    store(data, 0);
  }
}

void COrbFruitCountMember::writeObject(const void* data, COrbStream* stream) {
  if (KeepsFruitCount(stream->getWriteFormat())) TOrbTypeMember::writeObject(data, stream);
}

void COrbNode::setCount(int32_t count) {
  if (count == fCount) return;
  entriesChanged();
  fCount = int16_t(count);
  // The cursor must name an existing entry: with the cursor at 5, a count falling to 5 leaves only
  // slots 0 to 4, so it starts over.
  if (fPurgeCursor >= count) fPurgeCursor = 0;
  // What the node holds changed: a parked node may be able to go now.
  cacheTouch();
  setDirty(2, nullptr);
}

void COrbNode::putEntry(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry,
                        const COrbPersistBase* object) {
  const bool markBusy = (getFlags() & kOrbNewRootFlag) == 0;
  // A new root being filled by splitRoot carries the new-root flag and keeps its present busy
  // state; other nodes are busy until the insertion ends.
  COrbBusyScope busy(this, markBusy || isBusy());
  setCount(fCount + 1);
  const int32_t count = fCount;
  // The count already includes the new entry. Inserting at 1 into 3 entries gives count 4 and
  // moves 4 - 1 - 1 = 2 entries from slot 1 to slot 2, which frees slot 1.
  if (index < count - 1) moveEntries(index, this, index + 1, count - 1 - index, -1);
  if (object != nullptr) {
    cloneEntry(index, entry, object);
  } else if (entry != nullptr) {
    updateEntry(index, entry);
  }
  if (isLeaf()) {
    if (!isRoot() && getParent() != nullptr) {
      COrbPersistGate gate(getParentNode(), kOrbWriteGate);
      getParentNode()->addFruitUnderGate(1);
    }
  } else {
    // A new child brings along all the leaf entries below it: a child with a fruit count of 20
    // raises this node and every node above by 20, not by 1.
    TOrbSwizzler<COrbPersistBase> child;
    getObject(child, index);
    if (child) {
      const int32_t fruit = static_cast<COrbCollection*>(child.getObject())->getFruitCount();
      if (fruit != 0) incrementFruitCount(fruit);
    }
  }
  // The cursor follows its entry when that moves up: with the cursor at 3, an insertion at 1 that
  // makes the count 6 moves it to 4. It never passes the last slot.
  if (count != 1 && index <= fPurgeCursor && fPurgeCursor < count - 1) ++fPurgeCursor;
  setDirty(2, verb.database);
}

void COrbNode::insertEntry(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry,
                           const COrbPersistBase* object) {
  if (index < 0 || index > fCount) OrbFailure(kOrbErrBadData, "entry index outside the node");
  // Clears the busy bit so that putEntry's own scope starts from a node that is not busy; the
  // caller's setting returns on every exit.
  COrbBusyScope restore(this, false);
  if (fCount < getMaxCount()) {
    // An insertion strictly inside a leaf leaves its first and last entries as they were. With 5
    // entries that holds for indexes 1 to 4, but not for 0 or 5.
    if (isLeaf() && index > 0 && index < fCount) {
      InsideChangeScope inside(this);
      putEntry(verb, index, entry, object);
      return;
    }
    // Its count change forgets the copies above.
    putEntry(verb, index, entry, object);
    return;
  }
  entriesChanged();
  if (!isRoot() && getParent() != nullptr) {
    auto* parent = static_cast<COrbTnode*>(getParentNode());
    COrbPersistGate gate(parent, kOrbWriteGate);
    parent->addEntry(verb, getID(), index, entry, object);
    return;
  }
  splitRoot(verb, index, entry, object);
}

void COrbNode::appendRun(COrbDoDBVerb& verb, COrbSortedRun& run, int32_t from, int32_t count) {
  if (!isLeaf() || count < 1 || fCount + count > getMaxCount())
    OrbFailure(kOrbErrBadData, "a run that does not fit the leaf");
  entriesChanged();
  COrbBusyScope restore(this, false);
  {
    const bool markBusy = (getFlags() & kOrbNewRootFlag) == 0;
    COrbBusyScope busy(this, markBusy || isBusy());
    const int32_t first = fCount;
    // The old count is saved first, as it is where the run starts: 5 entries added to 10 fill
    // slots 10 to 14, and the parent's count rises by 5 once.
    setCount(fCount + count);
    for (int32_t i = 0; i < count; ++i) updateEntry(first + i, run.entry(from + i));
    if (!isRoot() && getParent() != nullptr) {
      COrbPersistGate gate(getParentNode(), kOrbWriteGate);
      getParentNode()->addFruitUnderGate(count);
    }
  }
  setDirty(2, verb.database);
}

// Adds a level on top and leaves the split to it. The old root becomes child 0, still full, and
// the new root takes over its parent, ID, root flag and place in the head; addEntry then splits
// the child and inserts the entry.
void COrbNode::splitRoot(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry,
                         const COrbPersistBase* object) {
  TOrbSwizzler<COrbNode> hold(this);
  TOrbSwizzler<COrbTnode> newRoot;
  {
    // The free list hands out the new node's space from this very tree.
    COrbBusyScope freeListBusy(this, verb.indexClassID == kOrbFreeListClassID || isBusy());
    // A hashed node only ever replaces a root leaf; above an inode (a tree grown
    // before its index was hashed) the tree stays a B-tree.
    COrbTnode::GetByClassID(newRoot, isLeaf() ? verb.indexClassID : kOrbInodeClassID,
                            getMark() != 0 ? verb.database : nullptr);
    COrbBusyScope busy(this, true);
    COrbPersistGate gate(newRoot, kOrbWriteGate);
    newRoot->setParent(getParent());
    newRoot->setID(getID());
    newRoot->setDirty(2, verb.database);
    // The index ID has just passed to the new root; from here on the old root's ID is its slot
    // there.
    setID(0);
    setRootFlag(false);
    newRoot->setRootFlag(true);
    {
      NewRootScope filling(newRoot);
      newRoot->insertObject(verb, 0, this);
    }
    if (verb.head != nullptr) verb.head->setRoot(newRoot, verb.indexClassID, verb.owner.getObject(), 0);
  }
  COrbPersistGate gate(newRoot, kOrbWriteGate);
  newRoot->addEntry(verb, 0, index, entry, object);
}

void COrbNode::reallyDeleteEntry(COrbDoDBVerb& verb, int32_t index) {
  if (index < 0 || index >= fCount) OrbFailure(kOrbErrBadData, "entry index outside the node");
  entriesChanged();
  // Keeps this node alive after the parent gives up its entry for it, since remove and other calls
  // still use it.
  TOrbSwizzler<COrbNode> hold(this);
  {
    COrbBusyScope busy(this, true);
    forgetChildren(index);
    const int32_t count = fCount;
    // Removing slot 1 of 5 moves 5 - 1 - 1 = 3 entries down from slot 2; only then does the count
    // drop.
    if (index < count - 1) moveEntries(index + 1, this, index, count - 1 - index, +1);
    setCount(count - 1);
    // Inner nodes subtract nothing here: an emptied leaf has already taken its last entry off the
    // counts above.
    if (isLeaf() && !isRoot() && getParent() != nullptr) {
      COrbPersistGate gate(getParentNode(), kOrbWriteGate);
      getParentNode()->addFruitUnderGate(-1);
    }
    // The test for zero keeps the unsigned cursor from wrapping round to 65535.
    if (fPurgeCursor != 0 && fPurgeCursor >= index) --fPurgeCursor;
  }
  // With a capacity of 32 the limit is 16, so 15 entries ask for a merge. An empty node is left to
  // the removal below, and a busy parent is not asked.
  if (!isRoot() && getParent() != nullptr && fCount != 0 && fCount < (getMaxCount() + 1) / 2 &&
      !getParentNode()->isBusy()) {
    static_cast<COrbTnode*>(getParentNode())->combine(verb, getID());
  }
  // combine may have changed the count, so it is read again. One entry is enough for a leaf to
  // stay, but not for an inner node.
  if (fCount < 2) {
    if (!isLeaf()) {
      static_cast<COrbTnode*>(this)->collapse(verb);
      return;
    }
    if (fCount == 0) {
      if (!isRoot() && getParent() != nullptr) {
        COrbCollection* parent = getParentNode();
        // The parent can shrink or collapse in turn during its deletion; this hold outlasts the
        // gate, which still needs the parent when it closes.
        TOrbSwizzler<COrbCollection> parentHold(parent);
        {
          COrbPersistGate gate(parent, kOrbWriteGate);
          parent->deleteEntry(verb, getID());
        }
        if (getMark() != 0 && verb.database != nullptr) remove(verb.database);
        return;
      }
      if (isRoot()) {
        if (verb.head != nullptr) verb.head->setRoot(nullptr, verb.indexClassID, verb.owner.getObject(), -1);
        if (getMark() != 0 && verb.database != nullptr) remove(verb.database);
        return;
      }
    }
  }
  setDirty(2, verb.database);
}

void COrbTnode::incrementFruitCount(int32_t delta) {
  fFruitCount += delta;
  setDirty(2, nullptr);
  addFruitAbove(delta);
}

void COrbTnode::addFruitUnderGate(int32_t delta) {
  // Sets no dirty mark itself, unlike incrementFruitCount; the callers here hold a write gate on
  // this node around the call.
  fFruitCount += delta;
  addFruitAbove(delta);
}

void COrbTnode::addFruitAbove(int32_t delta) {
  if (isRoot() || getParent() == nullptr) return;
  COrbPersistGate gate(getParentNode(), kOrbWriteGate);
  getParentNode()->addFruitUnderGate(delta);
}

void COrbTnode::GetByClassID(TOrbSwizzler<COrbTnode>& result, int32_t classID, COrbDatabase* database) {
  if (GetTreeClassID(classID) == kOrbHnodeClassID) {
    TOrbSwizzler<COrbHnode> hashed;
    COrbHnode::GetOne(hashed, database);
    result.assign(hashed.getObject());
    return;
  }
  TOrbSwizzler<COrbInode> node;
  COrbInode::GetOne(node, database);
  result.assign(node.getObject());
}
