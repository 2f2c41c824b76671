/*
 * Carries out the work common to tree nodes: building a node from its record or image, searching
 * it, moving and deleting entries, and adding objects by key. An insertion asks the index's key
 * manager for a key, finds the leaf and slot, locks a write gate on that node and hands over to
 * the node class's own insertion. Nodes are linked by parent and slot, so positions, neighbours
 * and the dropping of key copies are worked out by climbing through parents. Iterators standing on
 * a node are chained from it and are carried along when entries move. Match code 2 means an exact
 * hit, and code 1 means that the key lies after the entry.
 */
#include "objectdb/index/OrbCollection.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbEntryKey.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbHnode.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbType.h"

bool OrbReadTargetValue(COrbPersistBase* target, int32_t index, uint32_t tag, uint16_t dataType,
                        void* buffer) {
  // A zero or positive index obliges the caller to pass a collection, because the cast is
  // unchecked. The base getEntryValue comes back here with the entry's object and index -1, which
  // ends in the object's own getValue.
  if (index >= 0) return static_cast<COrbCollectionBase*>(target)->getEntryValue(index, tag, dataType, buffer);
  return target->getValue(tag, uint8_t(dataType), buffer);
}

bool OrbReadInvertedValue(const void* value, uint16_t dataType, uint8_t baseType, void* buffer) {
  // A type code above 0xFF has to be reduced to its base type first; a smaller one is used as the
  // base type directly.
  const uint8_t from = dataType > 0xFF ? OrbDataTypeBase(dataType) : uint8_t(dataType);
  return COrbType::Convert(from, value, baseType, buffer) != 0;
}

bool OrbIsIndexClassID(int32_t indexClassID) {
  // The flag bits are masked off before the comparison, so an ID with 0x0400 set gets the same
  // answer as the ID without it.
  switch (OrbNodeClassOfIndex(indexClassID)) {
    case kOrbInodeClassID:  // the hashed node's class too, without its flag bit
    case kOrbLaundryClassID: case kOrbClassClassID: case kOrbSubclassClassID: case kOrbFreeListClassID:
      return false;
    default:
      return true;
  }
}

// The mask clears 0x1000 and 0x0800 and then 0x0800 is set again, so 0x1800 becomes 0x0800 while
// the other flag bits keep their state.
COrbCollection::COrbCollection() { setFlags(uint16_t((getFlags() & 0xE7FF) | 0x0800)); }

COrbCollection::~COrbCollection() {
  // The node leaves the cache list before it is destroyed, so that the list keeps no pointer to
  // it.
  COrbCacheList::Forget(this);
  setParent(nullptr);
}

void COrbCollection::disposeStored(COrbDatabase* database) {
  // Children are reached through this node's entries, so they go before its own record does. A
  // leaf is not descended into: the objects its entries refer to are not removed here.
  if (!isLeaf()) {
    for (int32_t i = 0; i < getCount(); ++i) {
      TOrbSwizzler<COrbPersistBase> child;
      getObject(child, i);
      if (child) static_cast<COrbCollection*>(child.getObject())->disposeStored(database);
    }
  }
  // Mark 0 means that the node has no stored record, so there is nothing to free for it.
  if (getMark() != 0) {
    COrbBusyScope busy(this, true);
    remove(database);
  }
}

void COrbCollection::lastSharedUseGone() const {
  const_cast<COrbCollection*>(this)->cacheTouch();
  COrbCollectionBase::lastSharedUseGone();
}

void COrbCollection::countLoaded(int32_t& loaded, int32_t& idle) const {
  loaded = 0;
  for (int32_t i = 0; i < getCount(); ++i)
    if (isEntryLoaded(i)) ++loaded;
  // No reference counts are looked at here, so each loaded entry is reported as idle too.
  idle = loaded;
}

bool COrbCollection::anyLoaded() const {
  for (int32_t i = 0; i < getCount(); ++i)
    if (isEntryLoaded(i)) return true;
  return false;
}

bool COrbCollection::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* buffer) {
  TOrbSwizzler<COrbPersistBase> object;
  getObject(object, index);
  if (!object) return false;
  return OrbReadTargetValue(object, -1, tag, dataType, buffer);
}

// The answer is not null: an unregistered class, or one without a manager, falls back to the plain
// collection's KeyManager. Callers can therefore call the result unchecked.
OrbKeyManager COrbCollection::GetIndexKeyManager(int32_t indexClassID) {
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(OrbNodeClassOfIndex(indexClassID));
  OrbKeyManager manager = meta != nullptr ? meta->getKeyManager() : nullptr;
  return manager != nullptr ? manager : &KeyManager;
}

OrbKeyManager COrbCollection::getKeyManager() const {
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(getClassID());
  OrbKeyManager manager = meta != nullptr ? meta->getKeyManager() : nullptr;
  return manager != nullptr ? manager : &KeyManager;
}

// The plain collection has no objects to give, and the null result makes getEntryValue answer
// false.
void COrbCollection::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t) { result.clear(); }

void COrbCollection::ReadCollection(TOrbSwizzler<COrbCollection>& result, COrbContainerStream* stream,
                                    int32_t classID, uint32_t mark, COrbParent* owner, int32_t index) {
  result.clear();
  if (stream == nullptr || mark == 0) OrbFailure(kOrbErrBadData, "node without a stored record");
  // A record lies after the header and inside the file (the length counts space
  // taken since the last commit).
  if (mark < kOrbHeaderLength || mark >= stream->getLength()) OrbFailure(kOrbErrBadData, "node outside the file");
  // The flags are read ahead of the record itself, because they decide which class must be built
  // to receive it.
  const uint16_t flags = COrbPersistBase::ReadStoredFlags(stream, mark);
  const bool leaf = (flags & kOrbLeafFlag) != 0;
  // A hashed node is told by its record's flag, and only a hashed index has them:
  // files whose inner nodes carry the flag bit for any other reason read as before.
  const bool hashed = (flags & kOrbHashedFlag) != 0 && (classID & kOrbHashedIndexBit) != 0;
  // The leaf flag wins over the hashed flag. A record that is neither a leaf nor hashed is built
  // as an inode, whatever the index class.
  const int32_t nodeClass = leaf ? OrbNodeClassOfIndex(classID) : hashed ? kOrbHnodeClassID : kOrbInodeClassID;
  COrbSwizzler made;
  COrbPersistBase::GetByClassID(made, nodeClass, owner != nullptr ? owner->getDatabase() : nullptr);
  // Only a node class can stand in a tree; anything else would be used as one.
  if (!made || (uint32_t(made.getObject()->getClassID()) >> 24) != 0x81)
    OrbFailure(kOrbErrBadData, "tree names a class that is not a node class");
  TOrbSwizzler<COrbCollection> node(static_cast<COrbCollection*>(made.getObject()));
  node->setMark(mark);
  node->setParent(owner);
  node->setID(index);
  stream->readObject(node, kOrbObjectTag);
  // The class was chosen from the flags read in advance, so a node that now says otherwise would
  // be of the wrong class for its kind.
  if (node->isLeaf() != leaf) OrbFailure(kOrbErrBadData, "node kind changed while it was read");
  // A node's identity is where it stands (its slot, or the tree's class at the root),
  // not what its record says: children's classes are chosen by the root's identity.
  node->setID(index);
  // A node just read matches its record and must start clean, whatever the setters above marked.
  // The result is assigned last, once the checks have passed.
  node->setDirtyBits(0);
  result = node;
}

bool COrbCollection::ImageCollection(TOrbSwizzler<COrbCollection>& result, const COrbNodeImage& image,
                                     int32_t classID, COrbParent* owner, int32_t index) {
  result.clear();
  // Images stand for leaves alone, so the image's class must equal the index class without its
  // flag bits. On a mismatch the result stays null.
  if (image.classID != OrbNodeClassOfIndex(classID)) return false;
  COrbSwizzler made;
  COrbPersistBase::GetByClassID(made, image.classID, owner != nullptr ? owner->getDatabase() : nullptr);
  if (!made || made.getObject()->getClassID() != image.classID) return false;
  TOrbSwizzler<COrbCollection> node(static_cast<COrbCollection*>(made.getObject()));
  node->setMark(image.mark);
  node->setParent(owner);
  node->loadImage(image);
  // The identity is set after the image is loaded, so that the caller's slot is the one that
  // stands.
  node->setID(index);
  node->setDirtyBits(0);
  result = node;
  return true;
}

namespace {

// Finds the member that describes the entries by its tag in the node's record. The dynamic cast
// also turns away a member that has the tag but is not a list.
COrbListMember* EntryList(const COrbCollection* node) {
  COrbRecordMember* record = node->getMembers();
  COrbMember* member = record != nullptr ? record->getEmbeddedMemberByTag(kOrbEntryListTag) : nullptr;
  auto* list = dynamic_cast<COrbListMember*>(member);
  if (list == nullptr) OrbFailure(kOrbErrBadData, "node class without an entry list");
  return list;
}

}  // namespace

void COrbCollection::readEntry(COrbDoDBVerb& verb, int32_t index, COrbStream* stream, uint8_t flag) {
  if (index < 0 || index >= getCount()) OrbFailure(kOrbErrBadData, "entry index outside the node");
  COrbPersistGate gate(this, kOrbWriteGate);
  // Key copies held above are dropped before the entry is overwritten, since the entry read may
  // change this node's first or last key.
  entriesChanged();
  EntryList(this)->readEntry(this, this, verb, index, stream, flag);
}

void COrbCollection::writeEntry(int32_t index, COrbStream* stream) {
  if (index < 0 || index >= getCount()) OrbFailure(kOrbErrBadData, "entry index outside the node");
  EntryList(this)->writeEntry(this, this, index, stream);
}

// The index is not checked here, unlike in readEntry and writeEntry, so the caller must pass a
// valid one.
void COrbCollection::cloneEntry(int32_t index, EOrbEntry* entry, const COrbPersistBase*) {
  entriesChanged();
  updateEntry(index, entry);
}

void COrbCollection::entriesChanged() {
  // The exemption holds for the named node alone; a change reported by another node still climbs
  // as usual.
  if (this == FInsideChange) return;
  if (getClassID() == kOrbInodeClassID) static_cast<COrbInode*>(this)->forgetBounds(-1);
  COrbCollection* node = this;
  // The depth limit ends the climb even if the parent links form a ring. Each inode on the way
  // forgets just the slot it was reached through, which is the child's ID. Other node kinds are
  // passed over and the climb goes on.
  for (int32_t depth = 0; depth < kOrbMaxTreeDepth && !node->isRoot(); ++depth) {
    COrbParent* owner = node->getParent();
    COrbCollection* parent = owner != nullptr ? owner->asCollection() : nullptr;
    if (parent == nullptr) return;
    if (parent->getClassID() == kOrbInodeClassID) static_cast<COrbInode*>(parent)->forgetBounds(node->getID());
    node = parent;
  }
}

void COrbCollection::setRootFlag(bool on) {
  setFlags(on ? uint16_t(getFlags() | kOrbRootFlag) : uint16_t(getFlags() & ~kOrbRootFlag));
}

void COrbCollection::setLeafFlag(bool on) {
  setFlags(on ? uint16_t(getFlags() | kOrbLeafFlag) : uint16_t(getFlags() & ~kOrbLeafFlag));
}

// Stops at the root flag or at a node without a parent, so a detached subtree answers its topmost
// node.
void COrbCollection::getRoot(TOrbSwizzler<COrbCollection>& result) {
  COrbCollection* node = this;
  while (!node->isRoot() && node->getParent() != nullptr) node = node->getParentNode();
  result.assign(node);
}

void COrbCollection::getNext(TOrbSwizzler<COrbCollection>& result) {
  result.clear();
  // Neighbours are found through the parent, so a root or a detached node has none and the result
  // stays null.
  if (isRoot() || getParent() == nullptr) return;
  getParentNode()->getNextChild(result, getID());
  if (result && !result->isLeaf()) {
    // The inner node needs a reference of its own, because getFirstLeaf overwrites result, which
    // may be the last thing holding it.
    TOrbSwizzler<COrbCollection> inner(result.getObject());
    inner->getFirstLeaf(result);
  }
}

void COrbCollection::getPrevious(TOrbSwizzler<COrbCollection>& result) {
  result.clear();
  if (isRoot() || getParent() == nullptr) return;
  getParentNode()->getPrevChild(result, getID());
  if (result && !result->isLeaf()) {
    TOrbSwizzler<COrbCollection> inner(result.getObject());
    inner->getLastLeaf(result);
  }
}

int32_t COrbCollection::getEntryPosition(int32_t index, bool fromFront) {
  // Counts the entries before the index, or those after it when counting from the back. With 10
  // entries, index 3 gives 3 from the front and 6 from the back. The parent then adds its answer
  // for this node's slot, and so on up to the root.
  int32_t position = fromFront ? index : getCount() - 1 - index;
  if (!isRoot() && getParent() != nullptr)
    position += getParentNode()->getEntryPosition(getID(), fromFront);
  return position;
}

void COrbCollection::findEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                               int32_t* position, int32_t* match, COrbPersistGate* gate) {
  int32_t pos = 2;
  int32_t m = 2;
  index = 0;
  result.clear();
  const int32_t count = getCount();
  // An empty node answers code 1 with a null result and leaves the gate unlocked. AddObject relies
  // on this to notice that it must insert at the root itself.
  if (count == 0) {
    if (position != nullptr) *position = 1;
    if (match != nullptr) *match = 1;
    return;
  }
  // Without a key the search is skipped, and entry 0 is answered with code 2 as if it had matched.
  if (key != nullptr) searchEntries(key, count, index, pos, m);
  if (position != nullptr) *position = pos;
  if (match != nullptr) *match = m;
  result.assign(this);
  if (gate != nullptr) gate->lockObject(this);
}

void COrbCollection::searchEntries(COrbKey* key, int32_t count, int32_t& index, int32_t& pos, int32_t& match) {
  OrbSearchEntries(count, [&](int32_t at, int32_t& code) { return key->compare(this, at, code); }, index, pos, match);
}

void COrbCollection::getExactEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key,
                                   int32_t& index, COrbPersistGate* gate) {
  int32_t position = 0;
  int32_t match = 0;
  findEntry(result, key, index, &position, &match, gate);
  // On an exact match the node and its gate stay with the caller. Otherwise both are given up,
  // while index keeps the place where the search ended. The gate is tested first because a search
  // of an empty node locks nothing.
  if (position == 2) return;
  result.clear();
  if (gate != nullptr && gate->getObject() != nullptr) gate->unlockObject();
}

// The counts of the two nodes are not set here; that is left to the caller, as is choosing a step
// that suits an overlapping move.
void COrbCollection::moveEntries(int32_t from, COrbCollection* destination, int32_t to,
                                 int32_t count, int32_t step) {
  if (count <= 0) return;
  entriesChanged();
  if (destination != this) destination->entriesChanged();
  // Direction matters when the ranges overlap within one node. Moving 3 entries from 2 to 3 must
  // write slot 5, then 4, then 3; going forward would overwrite entry 3 before it was copied to
  // slot 4.
  if (step < 0) {
    for (int32_t k = count - 1; k >= 0; --k) destination->updateEntry(to + k, getEntry(from + k));
  } else {
    for (int32_t k = 0; k < count; ++k) destination->updateEntry(to + k, getEntry(from + k));
  }
  if (destination != this) {
    if (isLeaf()) {
      COrbCollection* sourceParent = isRoot() ? nullptr : getParentNode();
      COrbCollection* destinationParent = destination->isRoot() ? nullptr : destination->getParentNode();
      // A leaf's fruit count is by default its own entry count, so just the parents' totals need
      // adjusting. Between leaves of one parent the total is unchanged, and when the source has no
      // parent neither side is adjusted.
      if (sourceParent != nullptr && sourceParent != destinationParent) {
        {
          // addFruitUnderGate leaves recording the change to the end of the gate, so each parent
          // gets a gate of its own around the call.
          COrbPersistGate gate(sourceParent, kOrbWriteGate);
          sourceParent->addFruitUnderGate(-count);
        }
        if (destinationParent != nullptr) {
          COrbPersistGate gate(destinationParent, kOrbWriteGate);
          destinationParent->addFruitUnderGate(count);
        }
      }
    } else {
      int32_t sum = 0;
      for (int32_t k = 0; k < count; ++k) {
        TOrbSwizzler<COrbPersistBase> moved;
        // The moved children are read through the destination, where their entries now stand.
        // Their fruit counts are summed and shifted from one inner node to the other; an entry
        // without a child adds nothing.
        destination->getObject(moved, to + k);
        if (moved) sum += static_cast<COrbCollection*>(moved.getObject())->getFruitCount();
      }
      if (sum != 0) {
        incrementFruitCount(-sum);
        destination->incrementFruitCount(sum);
      }
    }
  }
  COrbIteratorBase* iterator = fIterators;
  while (iterator != nullptr) {
    // The next iterator is fetched first, because setNode may take this one out of the node's
    // chain.
    COrbIteratorBase* next = iterator->getNextIterator();
    const int32_t at = iterator->getIndex();
    // An iterator keeps its distance from the start of the run: with from 4 and to 0, one standing
    // at 5 ends at 1.
    if (at >= from && at < from + count) iterator->setNode(destination, at + to - from);
    iterator = next;
  }
}

void COrbCollection::deleteEntry(COrbDoDBVerb& verb, int32_t index) {
  TOrbSwizzler<COrbCollection> hold(this);
  COrbCollection* target = this;
  int32_t targetIndex = index;
  bool gateTarget = false;
  if (fIterators != nullptr) {
    // A temporary iterator marks the entry, since the deletingEntry calls below may shift entries
    // about. moveEntries carries it along like the others, so it still names the right node and
    // index afterwards.
    TOrbSwizzler<COrbIteratorBase> temp(new COrbTempIterator(verb.head, 0, verb.owner.getObject(), 0,
                                                             nullptr, true, -1, false));
    temp->setNode(this, index);
    bool detachAll = false;
    for (COrbIteratorBase* it = fIterators; it != nullptr;) {
      COrbIteratorBase* next = it->getNextIterator();
      // Just the iterators on this very entry are asked. The first to answer true ends the round;
      // the others are then detached and the deletion goes ahead at the original node and index.
      if (it != temp.getObject() && it->getNode() == this && it->getIndex() == index &&
          it->deletingEntry()) {
        detachAll = true;
        break;
      }
      it = next;
    }
    if (detachAll) {
      // Detach every other iterator; the temporary one leaves on destruction.
      for (COrbIteratorBase* it = fIterators; it != nullptr;) {
        COrbIteratorBase* next = it->getNextIterator();
        if (it != temp.getObject()) it->detach();
        it = next;
      }
    } else {
      // The entry may have moved to another node by now, so its place is read back from the
      // temporary iterator and the write gate is taken on that node.
      target = temp->getNode();
      targetIndex = temp->getIndex();
      gateTarget = true;
    }
  }
  TOrbSwizzler<COrbCollection> targetHold(target);
  if (gateTarget) {
    COrbPersistGate gate(target, kOrbWriteGate);
    target->reallyDeleteEntry(verb, targetIndex);
  } else {
    target->reallyDeleteEntry(verb, targetIndex);
  }
}

void COrbCollection::removeObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) {
  {
    COrbPersistGate gate(this, kOrbWriteGate);
    // forgetChildren runs only for nodes that own their entries' objects. It drops the in-memory
    // reference, so the object's record has to be dealt with here, before the entry itself goes.
    if (ownsEntryObjects() && forgetChildren(index) && object != nullptr) {
      // There is a record to remove only if the object was stored (mark not 0) and the tree
      // belongs to a database.
      if (object->getMark() != 0 && verb.database != nullptr) {
        COrbPersistGate objectGate(object, kOrbWriteGate);
        object->remove(verb.database);
      }
      // The object may outlive its entry through other references, so its link to the owner is
      // cut.
      object->setParent(nullptr);
    }
  }
  // The node's gate has ended by this point; deleteEntry may act on a different node.
  deleteEntry(verb, index);
}

void COrbCollection::ObjectKey(TOrbSwizzler<COrbKey>& key, int32_t indexClassID, COrbCollection* root,
                               COrbPersistBase* object) {
  // A root that has split is an inner node: the leaves' class makes the key.
  const OrbKeyManager manager = indexClassID != 0 ? GetIndexKeyManager(indexClassID) : root->getKeyManager();
  // Clearing first means that a manager which makes no key leaves null, the case AddObject tests
  // for.
  key.clear();
  manager(&key, kOrbObjectKeyRequest, object, nullptr, nullptr);
  COrbIndexID(indexClassID).applyCase(key);
}

namespace {

// Where a search for a key after every entry ends: the tree's last leaf, at its
// end. Found without a search when the path to that leaf is in memory and the key
// lies after the leaf's first and last entries (an ascending load); null otherwise.
COrbCollection* AppendingLeaf(COrbCollection* root, COrbKey* key) {
  COrbCollection* node = root;
  for (int32_t depth = 0; !node->isLeaf(); ++depth) {
    // A hashed or other non-inode node on the path ends the shortcut, and the caller falls back to
    // findEntry.
    if (depth >= kOrbMaxTreeDepth || node->getClassID() != kOrbInodeClassID) return nullptr;
    auto* inner = static_cast<COrbInode*>(node);
    const int32_t count = inner->getCount();
    // Just a last child already in memory is followed, so this attempt reads nothing from the
    // file.
    if (count == 0 || !inner->hasLoadedChild(count - 1)) return nullptr;
    node = inner->child(count - 1);
  }
  const int32_t count = node->getCount();
  if (count == 0) return nullptr;
  for (const int32_t at : {0, count - 1}) {
    int32_t position = 0;
    key->compare(node, at, position);
    // Code 1 is required for both ends. A key equal to the last entry gives 2 and goes through the
    // ordinary search, which places duplicates.
    if (position != 1) return nullptr;
  }
  return node;
}

}  // namespace

void COrbCollection::AddObject(COrbDoDBVerb& verb, COrbCollection* root, COrbPersistBase* object) {
  TOrbSwizzler<COrbKey> key;
  ObjectKey(key, verb.indexClassID, root, object);
  if (!key) return;
  TOrbSwizzler<COrbCollection> node;
  int32_t index = 0;
  // The gate starts empty, is locked on the node found by whichever path is taken, and stays held
  // until insertObject has returned.
  COrbPersistGate gate(nullptr, kOrbWriteGate);
  if (COrbCollection* leaf = AppendingLeaf(root, key)) {
    node.assign(leaf);
    index = leaf->getCount();
    gate.lockObject(leaf);
  } else {
    int32_t position = 0;
    int32_t match = 0;
    root->findEntry(node, key, index, &position, &match, &gate);
  }
  // No node comes back when the tree is empty; the object then goes into the root at index 0.
  if (!node) {
    node.assign(root);
    gate.lockObject(root);
  }
  node->insertObject(verb, index, object);
}

// What a and b point to depends on the request: an object for a key request, or a key and a tag
// list ended by kOrbSystemTag for a search request. Any other request leaves result untouched.
void COrbCollection::KeyManager(void* result, uint32_t request, const void* a, const void* b,
                                const void*) {
  if (request == kOrbObjectKeyRequest) {
    auto* out = static_cast<TOrbSwizzler<COrbKey>*>(result);
    out->assign(new COrbIDKey(static_cast<const COrbPersistBase*>(a)->getID()));
    return;
  }
  if (request != kOrbCanSearchRequest) return;
  bool& answer = *static_cast<bool*>(result);
  answer = false;
  auto* key = static_cast<COrbKey*>(const_cast<void*>(a));
  if (key == nullptr || key->getTag() != uint32_t(kOrbAndKeyClassID)) return;
  auto* andKey = static_cast<COrbAndKey*>(key);
  const auto* tags = static_cast<const uint32_t*>(b);
  // The count of matched leading terms is reset first, so that an earlier trial against another
  // index leaves nothing behind.
  andKey->setConcatCount(0);
  const int32_t termCount = andKey->getTermCount();
  if (tags == nullptr || tags[0] == kOrbSystemTag || termCount == 0) return;
  int32_t matched = 0;
  // Terms are matched to the leading tags in order, with matched as the length of the fitted
  // prefix. With tags A, B and terms B, A, tag A fits the second term; if the key can be
  // optimized, the terms are swapped and tag B then fits too, giving 2. If it cannot, the search
  // stops with 0 and the answer is false. Several terms on one tag can all match.
  for (const uint32_t* tag = tags; *tag != kOrbSystemTag && matched < termCount; ++tag) {
    const int32_t before = matched;
    for (int32_t i = matched; i < termCount; ++i) {
      COrbKey* term = andKey->getTermAtOffset(i);
      bool fits = false;
      if (term->getTag() == uint32_t(kOrbAndKeyClassID)) {
        // A nested AND key is tried against the list from the current tag onward, and fits as soon
        // as one of its own terms does.
        KeyManager(&fits, kOrbCanSearchRequest, term, tag, nullptr);
      } else {
        fits = term->getTag() == *tag && !term->isLinear();
      }
      if (!fits) continue;
      if (i == matched) {
        ++matched;
      } else if (andKey->canOptimize()) {
        andKey->swapTerms(i, matched);
        ++matched;
      } else {
        break;
      }
    }
    // A tag without a term ends the prefix: with tags A, B, C and terms A, C, just the first term
    // counts.
    if (matched == before) break;
    andKey->setConcatCount(int16_t(matched));
  }
  answer = matched > 0;
}
