/*
 * Walks the leaf entries of a B-tree in either direction, optionally limited to those a key
 * accepts. The iterator stands on a leaf and an index; fState tells whether it is on an entry or
 * ran off an end, and fValid whether the entry last tested was accepted. nextEntry and
 * previousEntry turn the iterator's direction into an index direction and go through advance,
 * which moves with step and then tests the key. Changes of leaf pass through setNode and
 * unlinkFromNode, which keep the iterator in its leaf's list. Reset finds the root from the
 * current leaf, so it needs one.
 */
#include "objectdb/index/OrbIterator.h"

#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbKeyScan.h"
#include "objectdb/schema/OrbError.h"

// The last identity given out. Both constructors increment it before use, so the first iterator
// gets 1.
int32_t COrbIteratorBase::FID = 0;

COrbIteratorBase::COrbIteratorBase(EOrbHead* head, int32_t nodeClassID, COrbParent* owner,
                                   int32_t headOffset, COrbKey* key, bool forward, int32_t lockType,
                                   bool resetNow)
    : fForward(forward), fLockType(lockType), fKey(key), fHeadOffset(headOffset) {
  setID(++FID);
  fVerb.head = head;
  fVerb.indexClassID = nodeClassID;
  fVerb.owner.assign(owner);
  fVerb.database = owner != nullptr ? owner->getDatabase() : nullptr;
  if (nodeClassID != 0 && head != nullptr) {
    TOrbSwizzler<COrbCollection> root;
    head->getRoot(root, nodeClassID, owner, false, headOffset, nullptr);
    // A first leaf is needed even when the reset follows, because reset reaches the root through
    // fNode and gives up without it.
    if (root) standOnEnd(root, forward);
  }
  if (resetNow) reset();
}

COrbIteratorBase::COrbIteratorBase(const COrbIteratorBase& other, bool deepKey)
    : COrbRefCntID(),
      fForward(other.fForward),
      fLinear(other.fLinear),
      fValid(other.fValid),
      fState(other.fState),
      fLockType(other.fLockType),
      fHeadOffset(other.fHeadOffset) {
  setID(++FID);
  fVerb.database = other.fVerb.database;
  fVerb.head = other.fVerb.head;
  fVerb.owner = other.fVerb.owner;
  fVerb.objectClassID = other.fVerb.objectClassID;
  fVerb.indexClassID = other.fVerb.indexClassID;
  // Without deepKey the copy has no key at all and so accepts any entry; it does not share the
  // other's key.
  if (deepKey && other.fKey) fKey.assign(other.fKey->clone());
  if (other.fNode) setNode(other.fNode, other.fIndex);
}

COrbIteratorBase::~COrbIteratorBase() { unlinkFromNode(); }

COrbIteratorBase* COrbTempIterator::clone() const {
  auto* copy = new COrbTempIterator(*this, true);
  copy->hold();
  return copy;
}

// Takes the iterator out of its leaf's doubly linked list, whose head the leaf holds. The head is
// changed only when it is this iterator. fNode is cleared last, after the leaf has been used.
void COrbIteratorBase::unlinkFromNode() {
  COrbCollection* node = fNode.getObject();
  if (node == nullptr) return;
  if (fPreviousIterator != nullptr) {
    fPreviousIterator->fNextIterator = fNextIterator;
  } else if (node->getIterators() == this) {
    node->setIterators(fNextIterator);
  }
  if (fNextIterator != nullptr) fNextIterator->fPreviousIterator = fPreviousIterator;
  fNextIterator = fPreviousIterator = nullptr;
  fNode.clear();
}

void COrbIteratorBase::detach() {
  unlinkFromNode();
  fIndex = 0;
  fState = kEmpty;
}

// Moves to a leaf and joins the front of its iterator list; within the same leaf only the index
// changes. For an inner node the index passed in is ignored and the end where the iteration starts
// is taken instead. fState and fValid are left to the caller.
void COrbIteratorBase::setNode(COrbCollection* node, int32_t index) {
  // This reference keeps the new leaf while unlinkFromNode lets go of the old one.
  TOrbSwizzler<COrbCollection> leaf(node);
  if (node != nullptr && !node->isLeaf()) {
    if (fForward) {
      node->getFirstLeaf(leaf);
      index = 0;
    } else {
      node->getLastLeaf(leaf);
      index = leaf ? leaf->getCount() - 1 : 0;
    }
  }
  if (leaf.getObject() != fNode.getObject()) {
    unlinkFromNode();
    if (leaf) {
      fNode = leaf;
      fNextIterator = leaf->getIterators();
      if (fNextIterator != nullptr) fNextIterator->fPreviousIterator = this;
      leaf->setIterators(this);
    }
  }
  fIndex = index;
}

void COrbIteratorBase::standOnEnd(COrbCollection* root, bool front) {
  TOrbSwizzler<COrbCollection> leaf;
  if (front) {
    root->getFirstLeaf(leaf);
  } else {
    root->getLastLeaf(leaf);
  }
  if (!leaf || leaf->getCount() == 0) {
    setNode(nullptr, 0);
    return;
  }
  setNode(leaf, front ? 0 : leaf->getCount() - 1);
}

// Translates an index direction into the iterator's own terms: running off the high end is
// kPastEnd for a forward iterator but kBeforeStart for a backward one.
uint16_t COrbIteratorBase::doneState(int32_t delta) const {
  return (delta > 0) == fForward ? kPastEnd : kBeforeStart;
}

// Moves one entry in index order without testing the key; only the sign of delta counts, and 0
// goes back. Empty leaves are skipped. At the end of the tree the leaf and index stay as they are
// and only fState changes, so that a turn back can resume from that entry.
void COrbIteratorBase::step(int32_t delta) {
  if (!fNode) return;
  if (delta < 1) {
    if (fIndex > 0) {
      --fIndex;
      return;
    }
    TOrbSwizzler<COrbCollection> leaf;
    fNode->getPrevious(leaf);
    while (leaf && leaf->getCount() == 0) {
      // Holds the empty leaf while its own call overwrites the reference in leaf.
      TOrbSwizzler<COrbCollection> before(leaf.getObject());
      before->getPrevious(leaf);
    }
    if (leaf) {
      setNode(leaf, leaf->getCount() - 1);
    } else {
      fState = doneState(-1);
    }
    return;
  }
  if (fIndex + 1 < fNode->getCount()) {
    ++fIndex;
    return;
  }
  TOrbSwizzler<COrbCollection> leaf;
  fNode->getNext(leaf);
  while (leaf && leaf->getCount() == 0) {
    TOrbSwizzler<COrbCollection> after(leaf.getObject());
    after->getNext(leaf);
  }
  if (leaf) {
    setNode(leaf, 0);
  } else {
    fState = doneState(+1);
  }
}

// A shortcut for an iterator without a key: the index moves only inside the current leaf. On false
// nothing has changed, and the caller has to take the full way.
bool COrbIteratorBase::stepWithinNode() {
  if (fKey || !fNode || !fValid || fState != kOnEntry) return false;
  const int32_t to = fForward ? fIndex + 1 : fIndex - 1;
  if (to < 0 || to >= fNode->getCount()) return false;
  fIndex = to;
  return true;
}

bool COrbIteratorBase::testCurrent() {
  if (!fKey) return true;
  int32_t position = 0;
  return fKey->compare(fNode, fIndex, position) == 2;
}

// Steps until the key accepts an entry, and returns 1 when it stands on one. An entry outside the
// range ends the walk, with the iterator left on it: in a range of 3 to 5, going on from 5 stops
// on 6 with fValid false and kPastEnd. When the tree itself ends, fValid keeps its value from the
// last entry, which nextEntry and previousEntry rely on when turning back.
int32_t COrbIteratorBase::advance(int32_t delta) {
  if (!fNode) {
    reset();
    if (!fNode) {
      fState = kEmpty;
      return 0;
    }
  }
  if (fState != kOnEntry) return 0;
  step(delta);
  while (fState == kOnEntry) {
    if (!fNode) {
      fValid = false;
      fState = kEmpty;
      break;
    }
    if (!fKey) {
      fValid = true;
      break;
    }
    int32_t position = 0;
    if (fKey->compare(fNode, fIndex, position) == 2) {
      fValid = true;
      break;
    }
    // Position 2 means that the entry lies inside the range but a further term rejected it, so
    // later entries may still match. With fLinear set, entries outside the range are passed over
    // too.
    if (fLinear || position == 2) {
      step(delta);
      continue;
    }
    fValid = false;
    fState = doneState(delta);
  }
  return fValid && fState == kOnEntry ? 1 : 0;
}

void COrbIteratorBase::findFirstMatch(bool forward) {
  if (!fNode) {
    fValid = false;
    return;
  }
  const int32_t walk = forward ? 1 : -1;
  fState = kOnEntry;
  if (fLinear) {
    fValid = testCurrent();
    if (!fValid) advance(walk);
    return;
  }
  fValid = testCurrent();
  // Backs up to the start of the run of matches. If the tree ended there, fValid is still true and
  // the iterator already stands on the first match; if the range ended, it stands one entry too
  // far and the walk below returns to the match.
  while (advance(-walk) == 1) {
  }
  fState = kOnEntry;
  if (!fValid) {
    fLinear = true;
    try {
      advance(walk);
    } catch (int32_t) {
      // Errors are thrown as int32_t codes; the flag must not stay set after one, or later walks
      // would no longer stop at the end of the range.
      fLinear = false;
      throw;
    }
    fLinear = false;
  }
}

void COrbIteratorBase::enterRange() {
  fState = kOnEntry;
  int32_t position = 0;
  fValid = fKey->compare(fNode, fIndex, position) == 2;
  if (fValid) return;
  // Inside the range but rejected (by a further term): the range goes on. Outside
  // it the range is empty.
  if (position == 2) {
    advance(fForward ? 1 : -1);
  } else {
    fState = kPastEnd;
  }
}

void COrbIteratorBase::reset() {
  if (!fNode) {
    fLinear = false;
    fState = kEmpty;
    return;
  }
  // The root is fetched before setNode drops the leaf, the only way to it from here.
  TOrbSwizzler<COrbCollection> root;
  fNode->getRoot(root);
  setNode(nullptr, 0);
  fState = kOnEntry;
  if (fLinear || !fKey) {
    do {
      standOnEnd(root, fForward);
      try {
        findFirstMatch(fForward);
      } catch (int32_t code) {
        if (code != kOrbErrNotFound) throw;
      }
    } while (!fValid && cross(fForward));
  } else {
    TOrbSwizzler<COrbCollection> leaf;
    int32_t index = 0;
    if (OrbFindRangeStart(leaf, index, root, fKey, fForward)) {
      setNode(leaf, index);
      enterRange();
    }
    while (!fValid && cross(fForward)) {
    }
  }
  if (!fNode) fState = kEmpty;
}

// The index is checked as well as the state, since setNode can leave -1 when it is given an inner
// node whose last leaf is empty.
EOrbEntry* COrbIteratorBase::currentEntryOrNull() const {
  if (!fNode || !fValid || fState != kOnEntry || fIndex < 0 || fIndex >= fNode->getCount()) return nullptr;
  return fNode->getEntry(fIndex);
}

EOrbEntry* COrbIteratorBase::nextEntry() {
  const int32_t walk = fForward ? 1 : -1;
  if (fState == kOnEntry) {
    advance(walk);
    return currentEntryOrNull();
  }
  if (fState == kBeforeStart) {
    fState = kOnEntry;
    // After running off the front of the tree the iterator still stands on the first match, which
    // is now returned without a move; advancing here would skip it.
    if (fValid && currentEntryOrNull() != nullptr) return currentEntryOrNull();
    const bool was = fLinear;
    fLinear = true;
    advance(walk);
    fLinear = was;
    return currentEntryOrNull();
  }
  return nullptr;
}

EOrbEntry* COrbIteratorBase::previousEntry() {
  const int32_t back = fForward ? -1 : 1;
  if (fState == kOnEntry) {
    advance(back);
    return currentEntryOrNull();
  }
  if (fState == kPastEnd) {
    fState = kOnEntry;
    if (fValid && currentEntryOrNull() != nullptr) return currentEntryOrNull();
    const bool was = fLinear;
    fLinear = true;
    advance(back);
    fLinear = was;
    return currentEntryOrNull();
  }
  return nullptr;
}

void COrbIteratorBase::currentObject(TOrbSwizzler<COrbPersistBase>& result) {
  result.clear();
  if (currentEntryOrNull() == nullptr) return;
  try {
    fNode->getHeldObject(result, fIndex);
  } catch (int32_t code) {
    // An entry whose object is not found gives a null result but stays current, so a null object
    // from nextObject or previousObject does not by itself mean the end.
    if (code != kOrbErrNotFound) throw;
    result.clear();
  }
}

void COrbIteratorBase::nextObject(TOrbSwizzler<COrbPersistBase>& result) {
  result.clear();
  if (nextEntry() != nullptr) currentObject(result);
}

void COrbIteratorBase::previousObject(TOrbSwizzler<COrbPersistBase>& result) {
  result.clear();
  if (previousEntry() != nullptr) currentObject(result);
}

// Begins with the current entry, not the one after it. A nonzero answer stops the walk and is
// returned with the iterator still on that entry; 0 means that the walk ran out.
int32_t COrbIteratorBase::doUntil(COrbSwizzler& result, DoUntilFunction function, void* userData) {
  if (!fNode) return 0;
  if (fState == kBeforeStart) {
    nextEntry();
    if (fState != kOnEntry) return 0;
  }
  const int32_t walk = fForward ? 1 : -1;
  while (fState == kOnEntry && fNode) {
    const int32_t answer = function(result, fNode, fIndex, fLockType, userData);
    if (answer != 0) return answer;
    advance(walk);
  }
  return 0;
}

int32_t COrbIteratorBase::leap(int32_t n) {
  // Entries can be counted without testing them only when none would be rejected; otherwise the
  // loop below has to advance match by match.
  if (!fKey || fKey->isMatchingAll()) return fastAdvance(fForward ? n : -n) == 0 ? 1 : 0;
  if (fState == kBeforeStart && ((fForward && n > 0) || (!fForward && n <= 0))) {
    nextEntry();
  } else if (fState == kPastEnd && ((fForward && n <= 0) || (!fForward && n > 0))) {
    previousEntry();
  }
  const int32_t steps = n < 0 ? -n : n;
  // Two reversals cancel out: a backward iterator leaping -3 makes three moves of +1 in index
  // order.
  const int32_t delta = (fForward ? 1 : -1) * (n < 0 ? -1 : 1);
  for (int32_t i = 0; i < steps; ++i)
    if (advance(delta) == 0) return 0;
  return 1;
}

// Moves n entries in index order by fruit counts, passing whole subtrees without descending into
// them. The key is not tested and fValid is simply set, so this suits only iterators that accept
// any entry.
int32_t COrbIteratorBase::fastAdvance(int32_t n) {
  if (!fNode) {
    fState = kEmpty;
    return n;
  }
  if (n == 0) return 0;
  const int32_t count = fNode->getCount();
  const int32_t target = fIndex + n;
  if (target >= 0 && target < count) {
    fIndex = target;
    fState = kOnEntry;
    fValid = true;
    return 0;
  }
  // For example, at index 7 of a leaf of 10, a move of 5 uses up 2 entries here and leaves 3; at
  // index 2, a move of -5 also leaves 3.
  const bool up = n > 0;
  // The remaining-th entry beyond this leaf, in the direction of the move.
  int32_t remaining = up ? n - (count - 1 - fIndex) : -n - fIndex;
  TOrbSwizzler<COrbCollection> node(fNode.getObject());
  // Parents are inodes or hashed nodes; an empty hashed slot holds nothing.
  const auto childAt = [](COrbCollection* parent, int32_t index) {
    TOrbSwizzler<COrbPersistBase> found;
    parent->getObject(found, index);
    return static_cast<COrbCollection*>(found.getObject());
  };
  while (!node->isRoot() && node->getParent() != nullptr) {
    COrbCollection* parent = node->getParentNode();
    const int32_t slot = node->getID();
    for (int32_t s = up ? slot + 1 : slot - 1; up ? s < parent->getCount() : s >= 0; s += up ? 1 : -1) {
      COrbCollection* sibling = childAt(parent, s);
      if (sibling == nullptr) continue;
      const int32_t fruit = sibling->getFruitCount();
      // With 3 remaining and siblings of 2 and 6 entries, the first is passed, leaving 1, and the
      // second holds the target.
      if (remaining > fruit) {
        remaining -= fruit;
        continue;
      }
      TOrbSwizzler<COrbCollection> down(sibling);
      while (!down->isLeaf()) {
        COrbCollection* inner = down.getObject();
        const int32_t children = inner->getCount();
        COrbCollection* chosen = nullptr;
        // The count of the last child subtracted, added back after the loop if no child was large
        // enough; it is zeroed when the target's child is found, as nothing was subtracted for
        // that one.
        int32_t lastBelow = 0;
        for (int32_t c = 0; c < children; ++c) {
          COrbCollection* next = childAt(inner, up ? c : children - 1 - c);
          if (next == nullptr) continue;
          chosen = next;
          lastBelow = next->getFruitCount();
          if (remaining <= lastBelow) {
            lastBelow = 0;
            break;
          }
          remaining -= lastBelow;
        }
        if (chosen == nullptr) OrbFailure(kOrbErrBadData, "inner node without children");
        // Counts that do not add up end in the last child, as far as it reaches.
        remaining += lastBelow;
        down.assign(chosen);
      }
      // The remaining count is 1-based from the side entered: with 1 left in a leaf of 6, moving
      // up gives index 0 and moving down gives index 5.
      setNode(down, up ? remaining - 1 : down->getCount() - remaining);
      fState = kOnEntry;
      fValid = true;
      return 0;
    }
    node.assign(parent);
  }
  standOnEnd(node, !up);
  fState = doneState(n);
  return remaining - 1;
}

int32_t COrbIteratorBase::getEntryPosition() {
  if (!fNode) return -1;
  return fNode->getEntryPosition(fIndex, fForward);
}

// Inserts directly after the current entry; the place is not checked against any key order here.
// Without a leaf nothing is added.
void COrbIteratorBase::addObject(COrbPersistBase* object) {
  if (!fNode) return;
  TOrbSwizzler<COrbCollection> node(fNode.getObject());
  COrbPersistGate gate(node, kOrbWriteGate);
  node->insertObject(fVerb, fIndex + 1, object);
}

bool COrbIteratorBase::removeCurrent() {
  if (!fNode || !fValid || fState != kOnEntry) return false;
  // Keeps the leaf until the deletion is over, even if the iterator leaves it meanwhile.
  TOrbSwizzler<COrbCollection> node(fNode.getObject());
  COrbPersistGate gate(node, kOrbWriteGate);
  node->deleteEntry(fVerb, fIndex);
  return true;
}

int32_t COrbIteratorBase::removeAll() {
  int32_t removed = 0;
  while (removeCurrent()) ++removed;
  return removed;
}

// Moves the iterator off an entry about to be deleted; the entry must still be in its leaf, since
// the moves start from it. The next match is preferred, then the previous one, then a plain
// neighbour. True means that no other entry was found.
bool COrbIteratorBase::deletingEntry() {
  TOrbSwizzler<COrbCollection> node(fNode.getObject());
  const int32_t index = fIndex;
  const bool wasValid = fValid;
  // The state has to be tested too: a failed move may have changed the index, as when it stops on
  // the first entry outside the range.
  auto moved = [&] { return fState == kOnEntry && fNode && (fNode.getObject() != node.getObject() || fIndex != index); };
  nextEntry();
  if (moved()) {
    if (!wasValid) fValid = false;
    return false;
  }
  previousEntry();
  // After the failed nextEntry, the first step back only returns to the entry being deleted if it
  // is a match, so a second is needed. An entry that does not match is passed over by the first.
  if (wasValid) previousEntry();
  if (moved()) {
    if (!wasValid) fValid = false;
    return false;
  }
  const int32_t walk = fForward ? 1 : -1;
  // No other match exists, so any neighbour will do to keep a place in the tree. It is marked
  // invalid and thus not reported as current.
  for (int32_t delta : {walk, -walk}) {
    if (fNode.getObject() != node.getObject()) setNode(node, index);
    fIndex = index;
    fState = kOnEntry;
    step(delta);
    if (moved()) {
      fValid = false;
      return false;
    }
  }
  fValid = false;
  return true;
}
