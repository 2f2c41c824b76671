/*
 * Implements the inner node of an index tree, whose entries pair a child's stored mark with a
 * pointer filled on demand. child() brings a child into memory, and purge lets it go again,
 * leaving the mark and perhaps an image to rebuild it from. Searches compare a key with copies of
 * each child's first and last keys, so that many children need not be read; copies and images hold
 * only while the tree change count stands still. addEntry splits a full child, combine and
 * collapse shrink the tree, and storing works through the children first so that their new marks
 * reach this node's record.
 */
#include "objectdb/index/OrbInode.h"

#include "objectdb/index/OrbEntryKey.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbHnode.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbStoredIDLeaf.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"

// A child may be held elsewhere and outlive this node, so its link to the parent is cut before the
// reference goes.
COrbInode::~COrbInode() {
  for (EOrbInodeEntry& entry : fEntries) {
    if (entry.node) entry.node->setParent(nullptr);
    entry.node.clear();
  }
}

void COrbInode::GetOne(TOrbSwizzler<COrbInode>& result, COrbDatabase* database) {
  result.assign(new COrbInode());
  if (database != nullptr) result->add(database);
}

// An inode already in ref is kept as it is, contents included; anything else, or nothing, is
// replaced by an empty inode.
void COrbInode::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbInodeClassID) return;
  ref.assign(new COrbInode());
}

void COrbInode::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbInode> node;
  // The sibling is added to the database only when this node has a mark itself; a tree that lives
  // in memory gets a sibling that does too.
  GetOne(node, getMark() != 0 ? database : nullptr);
  result.assign(node.getObject());
}

COrbRecordMember* COrbInode::FMembers = nullptr;

// The description is built on the first call and then shared. Each element of the list is a record
// of the mark followed by the node.
COrbRecordMember* COrbInode::Members() {
  static COrbRecordMember* const record = [] {
    auto* mark = new COrbMarkMember(OrbOffsetOf(EOrbInodeEntry, mark), 0xF2C00000, "Mark");
    mark->setNext(new COrbSwizzlerMember(OrbOffsetOf(EOrbInodeEntry, node), 0x01C10000, "Node"));
    auto* list = new TOrbListMember<EOrbInodeEntry>(OrbOffsetOf(COrbInode, fEntries), kOrbNodeCapacity,
                                                    kOrbEntryListTag, "Entry", new COrbRecordMember(mark, 0, ""));
    FMembers = COrbTnode::CreateMetadata(list, kOrbInodeClassID);
    return FMembers;
  }();
  return record;
}

void COrbInode::readObject(COrbStream* stream, uint32_t tag) {
  // The object may be read into again, so children of its former contents are unlinked first and
  // no old pointer can pair with a new mark.
  for (EOrbInodeEntry& entry : fEntries) {
    if (entry.node) entry.node->setParent(nullptr);
    entry.node.clear();
    entry.mark = 0;
  }
  forgetBounds(-1);
  COrbTnode::readObject(stream, tag);
  // A stored inner node has children (one left with none is dropped from its tree),
  // and each has a record.
  bool sound = getCount() >= 1;
  for (int32_t i = 0; sound && i < getCount(); ++i) sound = fEntries[i].mark != 0;
  if (!sound) {
    // With a count of 0, loops over the children of the rejected node find nothing to follow.
    setCountField(0);
    OrbFailure(kOrbErrBadData, "inner node without children or with a child without a mark");
  }
}

// Gives the child in a slot, loading it if need be: from the image kept at its purge when that
// still holds, else from the file by its mark. A loaded child is answered at once.
COrbCollection* COrbInode::child(int32_t index) {
  EOrbInodeEntry& entry = fEntries[index];
  // Every child of a node has a mark or is in memory; an entry with neither comes
  // from a damaged record.
  if (!entry.node && entry.mark == 0 && index >= 0 && index < getCount())
    OrbFailure(kOrbErrBadData, "inner node entry without a child");
  if (!entry.node && entry.mark != 0) {
    // The hold keeps this node alive during the read, since entry is a reference into it.
    TOrbSwizzler<COrbInode> hold(this);
    // Stored marks that lead back up the tree would make every descent endless; no
    // sound tree is this deep.
    int32_t depth = 1;
    for (COrbCollection* node = this; !node->isRoot() && node->getParent() != nullptr;
         node = node->getParentNode()) {
      if (++depth > kOrbMaxTreeDepth) OrbFailure(kOrbErrBadData, "tree deeper than its counts allow");
    }
    // The database and the index identity are asked of the root, because an inner node's own ID is
    // only its slot in its parent.
    TOrbSwizzler<COrbCollection> root;
    getRoot(root);
    COrbDatabase* database = root->getDatabase();
    if (database == nullptr) OrbFailure(kOrbErrNotFound, "stored child of a tree outside a database");
    TOrbSwizzler<COrbCollection> read;
    const std::unique_ptr<COrbNodeImage> image = takeChildImage(index);
    if (!image || !ImageCollection(read, *image, root->getID(), this, index))
      ReadCollection(read, database->getContainerStream(), root->getID(), entry.mark, this, index);
    // An inode's children are inodes or leaves; a hashed node stands only at the top.
    if (read->getClassID() == kOrbHnodeClassID) OrbFailure(kOrbErrBadData, "hashed node below an inode");
    // A record read as a child is no root, whatever its stored flags say.
    read->setRootFlag(false);
    entry.node = read;
    listChild(read);
  }
  return entry.node.getObject();
}

// Puts a child on the cache list this node belongs to, or else on the database's list when trees
// of this index are listed. Below a node without a mark nothing is listed.
void COrbInode::listChild(COrbCollection* node) {
  if (getMark() == 0) return;
  COrbCacheList* list = cacheLink().list;
  if (list == nullptr) {
    // A root, or a node the list let go: the tree says whether it is listed.
    TOrbSwizzler<COrbCollection> root;
    getRoot(root);
    if (!COrbCacheList::ListsTreesOf(root->getID())) return;
    COrbDatabase* database = root->getDatabase();
    if (database == nullptr || (list = database->getCacheList()) == nullptr) return;
  }
  list->touch(node);
}

void COrbInode::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) {
  result.clear();
  if (index < 0 || index >= getCount()) return;
  result.assign(child(index));
}

// Moves an entry rather than copying it: the source loses its node but keeps its mark, so callers
// must overwrite or drop the source slot.
void COrbInode::updateEntry(int32_t index, EOrbEntry* source) {
  auto* from = static_cast<EOrbInodeEntry*>(source);
  EOrbInodeEntry& to = fEntries[index];
  // Moving an entry onto itself would clear the node it is meant to keep.
  if (from == &to) return;
  entriesChanged();
  to.node = from->node;
  from->node.clear();
  to.mark = from->mark;
  COrbCollection* node = to.node.getObject();
  // For an unloaded child the mark is all there is to move; child() passes the new slot when it
  // reads the child.
  if (node == nullptr) return;
  node->setParent(this);
  listChild(node);
  // A node's ID is its slot in the parent. A child moved from slot 3 to slot 4 must get ID 4 and
  // be stored again, while one whose slot number stays the same is not made dirty.
  if (node->getID() != index) {
    COrbPersistGate gate(node, kOrbWriteGate);
    node->setID(index);
    node->setDirty(2, nullptr);
  }
}

void COrbInode::insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) {
  // Only a node can stand in an inode; a search that ended here in a damaged tree
  // must not take an object for one.
  auto* node = dynamic_cast<COrbCollection*>(object);
  if (node == nullptr) OrbFailure(kOrbErrBadData, "an object inserted into an inner node");
  EOrbInodeEntry entry;
  entry.mark = node->getMark();
  entry.node.assign(node);
  // A former root that goes below this node must lose its root flag, or climbs such as
  // getNextChild would stop at it.
  node->setRootFlag(false);
  insertEntry(verb, index, &entry, nullptr);
}

// Lets the loaded child and its image go but keeps the mark, so child() can read a stored child
// again.
bool COrbInode::forgetChildren(int32_t index) {
  EOrbInodeEntry& entry = fEntries[index];
  if (entry.node) entry.node->setParent(nullptr);
  entry.node.clear();
  if (fImages && index >= 0 && index < kOrbNodeCapacity) fImages[index].reset();
  return false;
}

void COrbInode::removeTemps(bool flag) {
  for (int32_t i = 0; i < getCount(); ++i)
    if (COrbCollection* node = child(i)) node->removeTemps(flag);
}

// Follows the first child down to a leaf, reading nodes on the way; an empty node gives no leaf.
void COrbInode::getFirstLeaf(TOrbSwizzler<COrbCollection>& result) {
  result.clear();
  if (getCount() == 0) return;
  COrbCollection* first = child(0);
  if (first->isLeaf()) {
    result.assign(first);
  } else {
    first->getFirstLeaf(result);
  }
}

void COrbInode::getLastLeaf(TOrbSwizzler<COrbCollection>& result) {
  result.clear();
  if (getCount() == 0) return;
  COrbCollection* last = child(getCount() - 1);
  if (last->isLeaf()) {
    result.assign(last);
  } else {
    last->getLastLeaf(result);
  }
}

// Finds the node after slot index on the same level; a negative index asks for the first child.
// After the last slot it asks the parent for the node next to this one and takes that node's first
// child: leaving a node in slot 2 leads to child 0 of slot 3. The parent climbs further in the
// same way when its own slots run out.
void COrbInode::getNextChild(TOrbSwizzler<COrbCollection>& result, int32_t index) {
  result.clear();
  const int32_t next = index < 0 || index >= getCount() ? 0 : index + 1;
  if (index >= 0 && index < getCount() && next < getCount()) {
    result.assign(child(next));
    return;
  }
  if (index < 0 && getCount() > 0) {
    result.assign(child(0));
    return;
  }
  if (isRoot() || getParent() == nullptr) return;
  TOrbSwizzler<COrbCollection> uncle;
  getParentNode()->getNextChild(uncle, getID());
  // Below a hashed node the next subtree may be a bare leaf.
  if (uncle && uncle->isLeaf()) {
    result = uncle;
  } else if (uncle && uncle->getCount() > 0) {
    uncle->getNextChild(result, -1);
  }
}

// The mirror of getNextChild: an index equal to the count asks for the last child, so with 5
// children index 5 gives child 4. From slot 0 the search goes to the last child of the previous
// node on this level.
void COrbInode::getPrevChild(TOrbSwizzler<COrbCollection>& result, int32_t index) {
  result.clear();
  if (index >= 1 && getCount() > 0) {
    result.assign(child(index - 1));
    return;
  }
  if (isRoot() || getParent() == nullptr) return;
  TOrbSwizzler<COrbCollection> uncle;
  getParentNode()->getPrevChild(uncle, getID());
  if (uncle && uncle->isLeaf()) {
    result = uncle;
  } else if (uncle && uncle->getCount() > 0) {
    uncle->getPrevChild(result, uncle->getCount());
  }
}

// Counts the fruit before a slot, or after it when counting from the back, and lets each parent
// add its share up to the root. With children of 10, 20 and 30, slot 2 has 30 before it and slot 0
// has 50 after it. Unloaded children are read for their counts.
int32_t COrbInode::getEntryPosition(int32_t index, bool fromFront) {
  int32_t position = 0;
  if (fromFront) {
    for (int32_t i = 0; i < index; ++i) position += child(i)->getFruitCount();
  } else {
    for (int32_t i = index + 1; i < getCount(); ++i) position += child(i)->getFruitCount();
  }
  if (!isRoot() && getParent() != nullptr) position += getParentNode()->getEntryPosition(getID(), fromFront);
  return position;
}

// Answers the leaf and index for a key, with a position code: 1 when the key lies after the
// subtree, 4 when before it, 2 for a match and 0 for a place inside it. The first and last
// children are asked first, and only a key between them starts the binary search. An empty node
// answers 1 with no leaf.
void COrbInode::findEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                          int32_t* position, int32_t* match, COrbPersistGate* gate) {
  index = 0;
  result.clear();
  int32_t pos = 1;
  int32_t m = 1;
  const int32_t count = getCount();
  if (count == 0) {
    if (position != nullptr) *position = pos;
    if (match != nullptr) *match = m;
    return;
  }
  // A child that the copies place wholly before or after the key answers as its
  // search would, unread; the child the key leads into is searched.
  COrbKeyCopyTarget target;
  COrbEntryKey aimed;
  if (key != nullptr && key->aimEntryKey(aimed)) target.aimKey(aimed);
  // When the copies put the key after child 0, pos keeps its starting value 1, which is what that
  // child's search would have answered. A single child is searched in any case, since nothing else
  // could give the leaf.
  if (count == 1 || placeBeside(key, 0, target) != 1) child(0)->findEntry(result, key, index, &pos, &m, nullptr);
  if (pos == 1 && count > 1) {
    // With two children the last one's answer is the result, so it is searched.
    if (count > 2 && placeBeside(key, count - 1, target) == 4) {
      pos = 4;
    } else {
      child(count - 1)->findEntry(result, key, index, &pos, &m, nullptr);
    }
    if (pos == 4) {
      // The key lies after the first child and before the last one, so it is inside this subtree
      // until a probe finds a match.
      pos = m = 0;
      if (count > 2) {
        int32_t lo = 1;
        int32_t hi = count - 1;
        int32_t placed = -1;  // the last child stepped over unread
        // The last child is ruled out already, so hi starts on it and is never probed. With 8
        // children the first probe is (1 + 7) / 2 = 4; a key after that child moves lo to 5, a key
        // before it moves hi to 4.
        while (lo < hi) {
          const int32_t mid = (lo + hi) / 2;
          const int32_t place = placeBeside(key, mid, target);
          if (place != 0) {
            placed = mid;
            if (place == 1) {
              lo = mid + 1;
            } else {
              hi = mid;
            }
            continue;
          }
          // A child that is searched sets the leaf and index itself, so the last one stepped over
          // no longer matters.
          placed = -1;
          int32_t probePos = 0;
          int32_t probeMatch = 0;
          int32_t probeIndex = 0;
          child(mid)->findEntry(result, key, probeIndex, &probePos, &probeMatch, nullptr);
          // The subtree's own code stays "inside" (0) unless a probe matched.
          index = probeIndex;
          if (probePos == 0) break;
          if (probePos == 1) {
            lo = mid + 1;
          } else if (probePos == 2) {
            pos = 2;
            m = probeMatch;
            break;
          } else {
            hi = mid;
          }
        }
        // The search ended beside a child it did not read: that child's own search
        // gives the leaf and index at the edge, as a read probe would have.
        if (placed >= 0) {
          // The codes of this search are dropped: pos stays 0, because the key lies between two
          // children of this node.
          int32_t edgePos = 0;
          int32_t edgeMatch = 0;
          child(placed)->findEntry(result, key, index, &edgePos, &edgeMatch, nullptr);
        }
      }
    } else if (pos == 1 && result) {
      // The key lies after the last entry of the last leaf, so the index becomes one past that
      // entry, where an insertion would go.
      index = result->getCount();
    }
  }
  if (position != nullptr) *position = pos;
  if (match != nullptr) *match = m;
  // The searches of the children above are given no gate, so only the call that received one locks
  // the leaf.
  if (gate != nullptr && result) gate->lockObject(result);
}

// Tells from the two key copies where a key lies: 1 after the child's whole subtree, 4 before it,
// 0 when the child has to be searched. For a child holding 20 to 30 in rising order, 35 gives 1,
// 10 gives 4, and 25 gives 0 because it lies after the first key but not after the last.
int32_t COrbInode::placeBeside(COrbKey* key, int32_t index, COrbKeyCopyTarget& target) {
  const COrbKeyCopy* first = nullptr;
  const COrbKeyCopy* last = nullptr;
  if (key == nullptr || !childBounds(index, first, last)) return 0;
  target.aim(*first, *last);
  int32_t pos = 0;
  if (!target.compare(key, 0, pos)) return 0;
  // A search answers its first entry's code unless the key lies after that entry;
  // after the last entry as well, it lies after the whole subtree (a key's codes
  // follow the index order, as every binary search here takes them to).
  if (pos != 1) return pos == 4 ? 4 : 0;
  if (!target.compare(key, 1, pos) || pos != 1) return 0;
  return 1;
}

// An index outside the slots, such as -1, forgets the copies and images of the whole node. For one
// child only its bit is cleared: slot 3 drops the bit of value 8 and leaves the other copies
// usable.
void COrbInode::forgetBounds(int32_t index) {
  const bool all = index < 0 || index >= kOrbNodeCapacity;
  if (fImages) {
    if (all) {
      fImages.reset();
    } else {
      fImages[index].reset();
    }
  }
  if (!fBounds) return;
  if (all) {
    fBounds->known = 0;
  } else {
    fBounds->known &= ~(uint32_t(1) << index);
  }
}

// Purges one loaded child and, if it goes, keeps an image of it. The caller makes sure that the
// slot holds a node with a stored mark.
bool COrbInode::purgeLoadedChild(int32_t index, int32_t* amount) {
  EOrbInodeEntry& entry = fEntries[index];
  COrbCollection* node = entry.node.getObject();
  // Only a child that its purge can drop now is worth an image.
  std::unique_ptr<COrbNodeImage> image;
  if (node->isLeaf() && node->getUseCount() == 1 && node->getDirtyLevel() == 0 && !node->isBusy() &&
      (amount == nullptr || *amount > 0))
    image = node->takeImage();
  // The entry's own reference is passed so that the purge can clear it; the child counts as
  // dropped only when the purge says so and the reference is empty.
  const bool dropped = entry.node->purge(entry.node, amount) && !entry.node;
  if (dropped && image) {
    // The mark and the change count stamp the image: if either differs later, the image is not
    // used.
    image->mark = entry.mark;
    image->changeCount = OrbTreeChangeCount();
    if (!fImages) fImages = std::make_unique<std::unique_ptr<COrbNodeImage>[]>(kOrbNodeCapacity);
    fImages[index] = std::move(image);
  }
  return dropped;
}

// Lends the image without taking it out of its slot. It is refused when the child is loaded, has
// another mark now, or when the change count has moved since the purge.
const COrbNodeImage* COrbInode::peekChildImage(int32_t index) const {
  if (!fImages || index < 0 || index >= getCount() || fEntries[index].node) return nullptr;
  const COrbNodeImage* image = fImages[index].get();
  if (image == nullptr || image->mark != fEntries[index].mark || image->changeCount != OrbTreeChangeCount())
    return nullptr;
  return image;
}

// The pointer answered leads into this node's table of copies, so it must be used before the
// bounds are forgotten or taken anew.
bool COrbInode::lastKeyBelow(int32_t index, const COrbKeyCopy*& last) {
  const COrbKeyCopy* first = nullptr;
  return childBounds(index, first, last);
}

std::unique_ptr<COrbNodeImage> COrbInode::takeChildImage(int32_t index) {
  if (!fImages || index < 0 || index >= kOrbNodeCapacity) return nullptr;
  // The image leaves its slot whether it still holds or not, so a stale one is freed here and a
  // good one is used once.
  std::unique_ptr<COrbNodeImage> image = std::move(fImages[index]);
  if (image && (image->mark != fEntries[index].mark || image->changeCount != OrbTreeChangeCount())) image.reset();
  return image;
}

// Gives the first and last keys below a child, taking the copies on first need. False means that
// they cannot be had now and the child must be searched.
bool COrbInode::childBounds(int32_t index, const COrbKeyCopy*& first, const COrbKeyCopy*& last) {
  static_assert(kOrbNodeCapacity <= 32, "one bit per child");
  if (fBoundless || index < 0 || index >= getCount()) return false;
  const uint32_t now = OrbTreeChangeCount();
  if (!fBounds) fBounds = std::make_unique<ChildBounds>();
  // One change count covers the whole table, so after a change the copies of all children are
  // taken again, each when it is next asked for.
  if (fBounds->changeCount != now) {
    fBounds->known = 0;
    fBounds->changeCount = now;
  }
  const uint32_t bit = uint32_t(1) << index;
  if ((fBounds->known & bit) == 0) {
    // The copies are gathered in locals because reading a child can reset the table; they go into
    // it only after the checks below.
    COrbKeyCopy low;
    COrbKeyCopy high;
    // An unloaded leaf is tried without bringing it into memory; only when that fails does child()
    // load the node.
    if (!unloadedLeafBounds(index, low, high) && !subtreeBounds(child(index), low, high)) return false;
    // Reading may have moved the count (and so dropped every copy); copies taken
    // across a change are not kept.
    if (OrbTreeChangeCount() != now || !fBounds || fBounds->changeCount != now) return false;
    fBounds->first[index] = low;
    fBounds->last[index] = high;
    fBounds->known |= bit;
  }
  first = &fBounds->first[index];
  last = &fBounds->last[index];
  return true;
}

bool COrbInode::unloadedLeafBounds(int32_t index, COrbKeyCopy& first, COrbKeyCopy& last) {
  const EOrbInodeEntry& entry = fEntries[index];
  if (entry.node) return false;
  if (const COrbNodeImage* image = peekChildImage(index)) {
    // An image without a key copier or without entries gives no bounds, and the caller then falls
    // back on loading the child.
    if (image->copyKey == nullptr || image->count <= 0) return false;
    image->copyKey(*image, 0, first);
    image->copyKey(*image, image->count - 1, last);
    return true;
  }
  // Only an ID index's leaves are read in place; the root's identity tells the
  // class of its leaves.
  TOrbSwizzler<COrbCollection> root;
  getRoot(root);
  COrbDatabase* database = root->getDatabase();
  if (OrbNodeClassOfIndex(root->getID()) != kOrbIDIndexClassID || database == nullptr) return false;
  COrbStoredIDLeaf leaf;
  if (!leaf.read(database->getContainerStream(), entry.mark)) return false;
  first = COrbKeyCopy{};
  last = COrbKeyCopy{};
  // Both copies take the ID index's comparison. The leaf's first and last IDs are enough, since
  // its entries stand in index order.
  first.answer = last.answer = &COrbIDIndex::AnswerFromCopy;
  first.ID = leaf.idAt(0);
  last.ID = leaf.idAt(leaf.getCount() - 1);
  return true;
}

// A leaf gives its own first and last keys; an inner node gives the first key of its first child
// and the last key of its last child, level by level. An empty node and other node classes have no
// bounds.
bool COrbInode::subtreeBounds(COrbCollection* node, COrbKeyCopy& first, COrbKeyCopy& last) {
  const int32_t count = node->getCount();
  if (count == 0) return false;
  if (node->isLeaf()) {
    if (node->copyKey(0, first) && node->copyKey(count - 1, last)) return true;
    // A leaf whose keys cannot be copied makes the node give up on bounds, so later searches do
    // not try in vain.
    fBoundless = true;
    return false;
  }
  if (node->getClassID() != kOrbInodeClassID) return false;
  TOrbSwizzler<COrbInode> inner(static_cast<COrbInode*>(node));
  const COrbKeyCopy* low = nullptr;
  const COrbKeyCopy* high = nullptr;
  bool known = inner->childBounds(0, low, high);
  if (known) {
    // The low copy is taken by value before the next call, because low points into a table which
    // that call may refill.
    first = *low;
    known = inner->childBounds(count - 1, low, high);
    if (known) last = *high;
  }
  // The mark of a tree without copies is handed up, so the nodes above stop asking too.
  if (inner->fBoundless) fBoundless = true;
  return known;
}

// Children are stored before this node. With compact a child may get a new mark, which has to
// stand in the entry by the time this node's own record is written. A busy node, or one with ID -1
// because it has left its tree, is not stored.
bool COrbInode::commit(COrbContainerStream* stream, bool force, bool compact, bool deep) {
  if (isBusy() || getID() == -1) return false;
  TOrbSwizzler<COrbInode> hold(this);
  bool wrote = false;
  if (deep) {
    for (int32_t i = 0; i < getCount(); ++i) {
      EOrbInodeEntry& entry = fEntries[i];
      // An unloaded child has nothing in memory to write, so it is read in only when force asks
      // for it.
      if (!entry.node && !force) continue;
      TOrbSwizzler<COrbCollection> node(child(i));
      if (!node) continue;
      if (node->commit(stream, force, compact, true)) wrote = true;
      if (compact && node->getMark() != entry.mark && node->getMark() != 0) {
        COrbPersistGate gate(this, kOrbWriteGate);
        entry.mark = node->getMark();
      }
    }
  }
  return COrbTnode::commit(stream, force, compact, deep) || wrote;
}

// Converts the children first, reading those not in memory, and takes over the marks of those that
// moved. The answer is the base's own for this node.
uint32_t COrbInode::convert(COrbFormat* from, COrbFormat* to) {
  TOrbSwizzler<COrbInode> hold(this);
  bool changed = false;
  for (int32_t i = 0; i < getCount(); ++i) {
    TOrbSwizzler<COrbCollection> node(child(i));
    if (!node) continue;
    const uint32_t moved = node->convert(from, to);
    if (moved != 0 && moved != fEntries[i].mark) {
      COrbPersistGate gate(this, kOrbWriteGate);
      fEntries[i].mark = moved;
      changed = true;
    }
  }
  const uint32_t answer = COrbTnode::convert(from, to);
  // The entries now name new marks, so this node has to be stored again even if nothing else in it
  // changed.
  if (changed) setDirty(2, nullptr);
  return answer;
}

bool COrbInode::purge(COrbSwizzler& ref, int32_t* amount) {
  if (isBusy() || getID() == -1) return false;
  TOrbSwizzler<COrbInode> hold(this);
  const int32_t count = getCount();
  // The purge goes on where the last one ran out of its amount. With 5 children and the cursor at
  // 3 it visits 3, 4, 0, 1, 2; a cursor beyond a shrunken count starts at 0.
  int32_t cursor = getPurgeCursor() < count ? getPurgeCursor() : 0;
  bool all = true;
  for (int32_t n = 0; n < count; ++n, cursor = (cursor + 1) % count) {
    EOrbInodeEntry& entry = fEntries[cursor];
    if (!entry.node) continue;
    // Children on the cache list are left to that list, and one that stays loaded keeps this node
    // loaded as well.
    if (COrbCacheList::LeavesListed() && entry.node->isCacheListed()) {
      all = false;
      continue;
    }
    // The amount is used up: the cursor remembers this child, which will be the first one next
    // time.
    if (amount != nullptr && *amount <= 0) {
      setPurgeCursor(uint16_t(cursor));
      return false;
    }
    if (entry.mark == 0) {
      // A child that was never stored cannot be read back: it stays.
      all = false;
      continue;
    }
    if (!purgeLoadedChild(cursor, amount)) all = false;
  }
  setPurgeCursor(uint16_t(cursor));
  // The node itself may go only after its loaded children have gone and when the desperation is
  // above 1.
  if (!all || COrbRecyclable::GetDesperation() <= 1) return false;
  // The hold would count as a second use and keep this node loaded for ever.
  hold.clear();
  return COrbTnode::purge(ref, amount);
}

// Drops one particular child. Its ID gives the slot, and the comparison with the entry makes sure
// that the slot still holds this very node.
bool COrbInode::purgeChild(COrbCollection* node, int32_t* amount) {
  const int32_t index = node->getID();
  if (isBusy() || getID() == -1 || index < 0 || index >= getCount()) return false;
  EOrbInodeEntry& entry = fEntries[index];
  // A child that was never stored cannot be read back: it stays.
  if (entry.node.getObject() != node || entry.mark == 0) return false;
  TOrbSwizzler<COrbInode> hold(this);
  return purgeLoadedChild(index, amount);
}

void COrbInode::countLoaded(int32_t& loaded, int32_t& idle) const {
  loaded = idle = 0;
  for (int32_t i = 0; i < getCount(); ++i) {
    const COrbCollection* node = fEntries[i].node.getObject();
    if (node == nullptr) continue;
    ++loaded;
    // A use count of 1 is the reference in the entry itself, so nobody else is using the child.
    if (node->getUseCount() == 1) ++idle;
  }
}

bool COrbInode::anyLoaded() const {
  for (int32_t i = 0; i < getCount(); ++i)
    if (fEntries[i].node.isSet()) return true;
  return false;
}

void COrbInode::add(COrbDatabase* database) {
  COrbTnode::add(database);
  for (int32_t i = 0; i < getCount(); ++i) {
    COrbCollection* node = child(i);
    node->add(database);
    // The child's mark is known only after it has been added, so the entry takes it over here.
    fEntries[i].mark = node->getMark();
  }
}

// Children go before the node, while its marks still lead to those not in memory; each mark is set
// to 0 once its child has been removed.
void COrbInode::remove(COrbDatabase* database) {
  for (int32_t i = 0; i < getCount(); ++i) {
    COrbCollection* node = child(i);
    if (node == nullptr) continue;
    COrbPersistGate gate(node, kOrbWriteGate);
    node->remove(database);
    fEntries[i].mark = 0;
  }
  COrbTnode::remove(database);
}

// Frees the whole stored subtree from the leaves up and leaves this node empty, without bounds or
// images. Each child is unlinked after its own subtree is gone, so that no entry leads to freed
// space.
void COrbInode::disposeStored(COrbDatabase* database) {
  TOrbSwizzler<COrbInode> hold(this);
  for (int32_t i = 0; i < getCount(); ++i) {
    EOrbInodeEntry& entry = fEntries[i];
    TOrbSwizzler<COrbCollection> node(child(i));
    node->disposeStored(database);
    if (node->getParent() == this) node->setParent(nullptr);
    entry.node.clear();
    entry.mark = 0;
  }
  if (getMark() != 0) {
    COrbBusyScope busy(this, true);
    // The base's remove is named because this class's own would walk the children again: the count
    // still has its old value while the entries are empty, and child() fails on such an entry.
    COrbTnode::remove(database);
  }
  forgetBounds(-1);
  setCountField(0);
}

// Splits the child at childIndex in two and puts the new entry into the half where it belongs.
// With an object the entry is cloned for it, otherwise the given entry is moved in.
void COrbInode::addEntry(COrbDoDBVerb& verb, int32_t childIndex, int32_t entryIndex, EOrbEntry* entry,
                         const COrbPersistBase* object) {
  entriesChanged();
  TOrbSwizzler<COrbNode> full(static_cast<COrbNode*>(child(childIndex)));
  TOrbSwizzler<COrbInode> self(this);
  const int32_t n = full->getCount();
  // h entries stay in the full child. With 7 entries, 4 stay and 3 move; an entry added at the
  // very end (entryIndex 7) leaves all 7 in place and starts the sibling empty, so rising
  // insertions leave full nodes behind.
  const int32_t h = entryIndex == n ? n : (n + 1) / 2;
  TOrbSwizzler<COrbNode> sibling;
  {
    // The busy flag stays as it was, except that a node of the free list index is made busy while
    // the sibling is created; commit and purge pass over busy nodes.
    COrbBusyScope freeListBusy(full, verb.indexClassID == kOrbFreeListClassID || full->isBusy());
    full->getAnother(sibling, verb.database);
    COrbPersistGate siblingGate(sibling, kOrbWriteGate);
    COrbBusyScope siblingBusy(sibling, true);
    const int32_t slot = full->getID() + 1;
    sibling->setID(slot);
    insertObject(verb, slot, sibling);
    sibling->setCount(n - h);
    if (n - h > 0) {
      COrbPersistGate childGate(full, kOrbWriteGate);
      // Entries h to n - 1 go to the front of the sibling, which got its count just before; the
      // full child gives up its tail only after the move.
      full->moveEntries(h, sibling, 0, n - h, +1);
      full->setCount(h);
    }
  }
  COrbNode* target = full;
  // The index is counted within the half that takes the entry: after a split of 7 into 4 and 3,
  // index 5 becomes index 1 of the sibling. The other half is marked dirty here, the target at the
  // end.
  if (entryIndex >= full->getCount()) {
    full->setDirty(2, verb.database);
    entryIndex -= full->getCount();
    target = sibling;
  } else {
    sibling->setDirty(2, verb.database);
  }
  COrbPersistGate targetGate(target, kOrbWriteGate);
  {
    COrbBusyScope busy(target, true);
    target->setCount(target->getCount() + 1);
    const int32_t count = target->getCount();
    // Makes room by moving the tail up one place, from its end backward so that no entry is
    // overwritten. With the count raised to 5 and index 2, the two entries at 2 and 3 go to 3 and
    // 4.
    if (entryIndex < count - 1)
      target->moveEntries(entryIndex, target, entryIndex + 1, count - 1 - entryIndex, -1);
    if (object != nullptr) {
      target->cloneEntry(entryIndex, entry, object);
    } else if (entry != nullptr) {
      target->updateEntry(entryIndex, entry);
    }
    // An inner target grows by the fruit of the subtree that came in; a leaf passes one more on to
    // its parent, which is asked of the leaf itself.
    if (!target->isLeaf()) {
      TOrbSwizzler<COrbPersistBase> moved;
      target->getObject(moved, entryIndex);
      const int32_t fruit = moved ? static_cast<COrbCollection*>(moved.getObject())->getFruitCount() : 0;
      if (fruit != 0) target->incrementFruitCount(fruit);
    } else if (!target->isRoot() && target->getParent() != nullptr) {
      COrbPersistGate gate(target->getParentNode(), kOrbWriteGate);
      target->getParentNode()->addFruitUnderGate(1);
    }
    const uint16_t cursor = target->getPurgeCursor();
    // The purge cursor moves up with the child it pointed at: after an insertion at 1, a cursor of
    // 3 becomes 4.
    if (count != 1 && entryIndex <= cursor && cursor < count - 1) target->setPurgeCursor(uint16_t(cursor + 1));
  }
  target->setDirty(2, verb.database);
}

// Merges a child with its neighbours as long as the entries of both fit into one node, first to
// the left and then to the right. The child survives each merge and the neighbour is emptied and
// removed.
void COrbInode::combine(COrbDoDBVerb& verb, int32_t childIndex) {
  OrbTreesChanged();
  TOrbSwizzler<COrbInode> self(this);
  TOrbSwizzler<COrbNode> node(static_cast<COrbNode*>(child(childIndex)));
  const int32_t capacity = node->getMaxCount();
  int32_t i = node->getID();
  int32_t d = -1;
  while (true) {
    const bool exists = d < 0 ? i >= 1 : i <= getCount() - 2;
    COrbNode* candidate = exists ? static_cast<COrbNode*>(child(i + d)) : nullptr;
    // Only a neighbour of the same class that is not busy can be merged, and one that does not fit
    // on the left sends the search to the right.
    if (candidate == nullptr || candidate->getClassID() != node->getClassID() || candidate->isBusy() ||
        candidate->getCount() + node->getCount() > capacity) {
      if (d < 0) {
        d = +1;
        continue;
      }
      return;
    }
    TOrbSwizzler<COrbNode> sibling(candidate);
    COrbBusyScope siblingBusy(sibling, true);
    {
      COrbPersistGate siblingGate(sibling, kOrbWriteGate);
      COrbPersistGate nodeGate(node, kOrbWriteGate);
      COrbBusyScope nodeBusy(node, true);
      const int32_t s = sibling->getCount();
      const int32_t c = node->getCount();
      if (d > 0) {
        node->setCount(c + s);
        // A right neighbour's entries are appended: with 3 entries here and 2 there, they land in
        // slots 3 and 4.
        sibling->moveEntries(0, node, c, s, +1);
      } else {
        node->setCount(c + s);
        // For a left neighbour the node's own entries first move up by s, from the end backward
        // because the ranges can overlap; then the neighbour's entries fill the free front.
        node->moveEntries(0, node, s, c, -1);
        sibling->moveEntries(0, node, 0, s, +1);
      }
      sibling->setCountField(0);
      sibling->setDirty(2, verb.database);
      node->setDirty(2, verb.database);
    }
    // The count is taken before the deletion, which may collapse this node; with 2 children or
    // fewer there is no further neighbour to try.
    const int32_t p = getCount();
    {
      COrbPersistGate gate(this, kOrbWriteGate);
      deleteEntry(verb, i + d);
    }
    // The absorbed sibling's space goes back in every case, also when the merge made
    // the node the root.
    if (sibling->getMark() != 0 && verb.database != nullptr) sibling->remove(verb.database);
    if (node->isRoot()) return;
    // Taking out a left neighbour shifts the node's slot, so it is read again before the next
    // round.
    i = node->getID();
    if (p <= 2) return;
  }
}

// Takes an inner node that has one child or none out of the tree. A single child moves up into its
// place, as the new root or in the parent's slot; without children the root becomes null or the
// slot is deleted. The node's own stored space is given back at the end.
void COrbInode::collapse(COrbDoDBVerb& verb) {
  OrbTreesChanged();
  TOrbSwizzler<COrbInode> self(this);
  {
    COrbPersistGate gate(this, kOrbWriteGate);
    if (isRoot()) {
      if (getCount() == 1) {
        TOrbSwizzler<COrbCollection> only(child(0));
        {
          COrbPersistGate childGate(only, kOrbWriteGate);
          // The new root takes over the old root's parent and ID, since a root's ID names the
          // index and not a slot.
          only->setParent(getParent());
          only->setID(getID());
          only->setRootFlag(true);
          only->setDirty(2, verb.database);
        }
        // The child lives on elsewhere, so it must be gone from here before the remove at the end,
        // which takes the children in the count along.
        fEntries[0].node.clear();
        fEntries[0].mark = 0;
        setFruitCountField(0);
        setCountField(0);
        // The ID is read before -1 replaces it: it names the index when the verb does not.
        const int32_t classID = getID();
        setID(-1);
        if (verb.head != nullptr) verb.head->setRoot(only, verb.indexClassID != 0 ? verb.indexClassID : classID,
                                                     verb.owner.getObject(), -1);
        setParent(nullptr);
      } else if (getCount() == 0 && verb.head != nullptr) {
        verb.head->setRoot(nullptr, verb.indexClassID, verb.owner.getObject(), -1);
      }
    } else if (getParentNode()->getClassID() == kOrbHnodeClassID) {
      collapseIntoSlot(verb);
    } else {
      auto* parent = static_cast<COrbInode*>(getParentNode());
      TOrbSwizzler<COrbInode> parentHold(parent);
      COrbPersistGate parentGate(parent, kOrbWriteGate);
      const int32_t slot = getID();
      if (getCount() == 1) {
        TOrbSwizzler<COrbCollection> only(child(0));
        {
          COrbPersistGate childGate(only, kOrbWriteGate);
          only->setParent(parent);
          only->setID(slot);
          only->setDirty(2, verb.database);
        }
        // The child takes this node's slot directly with its own mark, so the parent's count and
        // the slots of the other children stay as they are.
        parent->fEntries[slot].node.assign(only);
        parent->fEntries[slot].mark = only->getMark();
        parent->setDirty(2, verb.database);
        releaseOnlyChild();
      } else {
        setID(-1);
        parent->deleteEntry(verb, slot);
      }
      // A parent left with one child is collapsed in turn, and so on upward. An ID of -1 shows
      // that it has left the tree already.
      if (parent->getCount() == 1 && parent->getID() != -1) parent->collapse(verb);
    }
  }
  if (getMark() != 0 && verb.database != nullptr) remove(verb.database);
}

// Empties this node after its child has been given a new place. The child's parent link is not
// touched, because it already names the new parent; the ID of -1 makes commit and purge pass over
// this node.
void COrbInode::releaseOnlyChild() {
  fEntries[0].node.clear();
  fEntries[0].mark = 0;
  setParent(nullptr);
  setID(-1);
  setCountField(0);
  setFruitCountField(0);
  OrbTreesChanged();
}

// The same collapse below a hashed node, whose slots may hold a leaf or an inner node: a single
// child replaces this node in its slot, and without children the slot is deleted.
void COrbInode::collapseIntoSlot(COrbDoDBVerb& verb) {
  OrbTreesChanged();
  auto* parent = static_cast<COrbHnode*>(getParentNode());
  TOrbSwizzler<COrbHnode> parentHold(parent);
  const int32_t slot = getID();
  if (getCount() == 1) {
    TOrbSwizzler<COrbCollection> only(child(0));
    {
      COrbPersistGate childGate(only, kOrbWriteGate);
      only->setDirty(2, verb.database);
      parent->replaceSlot(verb, slot, only);
    }
    releaseOnlyChild();
    return;
  }
  setID(-1);
  COrbPersistGate parentGate(parent, kOrbWriteGate);
  parent->deleteEntry(verb, slot);
}
