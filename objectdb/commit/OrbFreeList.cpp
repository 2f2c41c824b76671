/*
 * Keeps the free space of the database file as a tree whose leaves hold extents, each a mark and a
 * length, in file order. GetSpace searches the list and extends the file when nothing fits;
 * FreeSpace puts an extent back, joins it with free neighbours or shortens the file when it
 * reaches the end. While the busy flag is set, a request for space falls through to the end of the
 * file and a free waits as a COrbFreeSpace chore. ReadTree loads and checks a stored list, and
 * MoveNodesForward moves the list's own nodes toward the front.
 */
#include "objectdb/commit/OrbFreeList.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/schema/OrbError.h"

namespace {

constexpr uint32_t kMarkTag = 0xF2C00000;
constexpr uint32_t kLengthTag = OrbFourCC("plen");
constexpr uint32_t kFirstMark = 256;  // the header
constexpr int32_t kMaxDepth = 10;     // 32^10 extents: far beyond any 32-bit file

// Sets the database's free-list busy flag for a scope; on every way out it returns
// to what it was.
class ListBusy {
 public:
  // The former value is remembered, not assumed to be false, so nested scopes leave the flag set
  // until the outermost one ends.
  explicit ListBusy(COrbDatabaseBase* database) : fDatabase(database), fWas(database->setFreeListBusy(true)) {}
  ~ListBusy() { fDatabase->setFreeListBusy(fWas); }
  ListBusy(const ListBusy&) = delete;
  ListBusy& operator=(const ListBusy&) = delete;

 private:
  COrbDatabaseBase* fDatabase;
  bool fWas;
};

// Fills in what the node's insertEntry and deleteEntry need to know about the tree they change:
// its database, its head and its class IDs.
COrbDoDBVerb ListVerb(COrbDatabaseBase* database) {
  COrbDoDBVerb verb;
  verb.database = database;
  verb.head = database->getFreeHead();
  verb.owner.assign(database);
  verb.objectClassID = kOrbFreeListClassID;
  verb.indexClassID = kOrbFreeListClassID;
  return verb;
}

COrbFreeList* AsLeaf(COrbCollection* node) { return static_cast<COrbFreeList*>(node); }

// The local holder is gone when the pointer is returned, so a caller that may restructure the tree
// has to hold the leaf itself, as DeleteAt does.
COrbFreeList* FirstLeaf(COrbCollection* root) {
  if (root->isLeaf()) return AsLeaf(root);
  TOrbSwizzler<COrbCollection> leaf;
  root->getFirstLeaf(leaf);
  return AsLeaf(leaf.getObject());
}

COrbFreeList* LastLeaf(COrbCollection* root) {
  if (root->isLeaf()) return AsLeaf(root);
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  return AsLeaf(leaf.getObject());
}

COrbFreeList* NextLeaf(COrbFreeList* leaf) {
  TOrbSwizzler<COrbCollection> next;
  leaf->getNext(next);
  return AsLeaf(next.getObject());
}

COrbFreeList* PreviousLeaf(COrbFreeList* leaf) {
  TOrbSwizzler<COrbCollection> previous;
  leaf->getPrevious(previous);
  return AsLeaf(previous.getObject());
}

// Where an extent starting at mark belongs: the leaf whose range holds it and the
// first index in it whose entry starts at or after mark (the count when none does).
struct Place {
  COrbFreeList* leaf = nullptr;
  int32_t index = 0;
};

Place Locate(COrbCollection* root, uint32_t mark) {
  COrbCollection* node = root;
  while (!node->isLeaf()) {
    auto* inode = static_cast<COrbInode*>(node);
    int32_t pick = 0;
    // Goes from the last child back to the first one whose lowest extent starts at or before mark.
    // With lowest marks 256, 1024 and 4096, mark 2000 picks child 1; a mark below all of them
    // leaves child 0.
    for (int32_t i = inode->getCount() - 1; i > 0; --i) {
      COrbFreeList* first = FirstLeaf(inode->child(i));
      if (first->getCount() > 0 && first->entryAt(0).mark <= mark) {
        pick = i;
        break;
      }
    }
    node = inode->child(pick);
  }
  Place place;
  place.leaf = AsLeaf(node);
  int32_t lo = 0;
  int32_t hi = place.leaf->getCount();
  // Binary search for the first entry not below mark. With entries at 512, 1024 and 4096, mark
  // 2000 ends at index 2; a mark above all of them gives the count.
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (place.leaf->entryAt(mid).mark < mark) lo = mid + 1;
    else hi = mid;
  }
  place.index = lo;
  return place;
}

// Deletes the entry that starts at mark (it must exist) under a write gate.
void DeleteAt(COrbDatabaseBase* database, uint32_t mark) {
  COrbCollection* root = database->getFreeRoot();
  const Place place = Locate(root, mark);
  if (place.index >= place.leaf->getCount() || place.leaf->entryAt(place.index).mark != mark)
    OrbFailure(kOrbErrBadData, "free extent missing from the free list");
  // The delete may take an emptied leaf out of the tree. The hold is declared before the gate, so
  // the leaf outlives the gate's closing.
  TOrbSwizzler<COrbFreeList> hold(place.leaf);
  COrbDoDBVerb verb = ListVerb(database);
  COrbPersistGate gate(place.leaf, kOrbWriteGate);
  place.leaf->deleteEntry(verb, place.index);
}

// Runs a change of one entry under a write gate, so the leaf is journalled first.
template <class Change>
void ChangeEntry(COrbFreeList* leaf, int32_t index, Change change) {
  COrbPersistGate gate(leaf, kOrbWriteGate);
  change(leaf->entryAt(index));
}

// Loads a node and, for an inner one, its whole subtree. previousEnd is passed by reference
// through the recursion, so the order of extents is checked across leaf borders and not just
// within each leaf.
void ReadNode(TOrbSwizzler<COrbCollection>& result, COrbDatabaseBase* database, uint32_t mark, int32_t depth,
              uint32_t& previousEnd) {
  COrbContainerStream* stream = database->getStream();
  const uint32_t length = database->getLength();
  // The depth limit also ends a stored tree that refers back to itself, which would otherwise
  // recurse without end.
  if (depth > kMaxDepth || mark < kFirstMark || mark >= length || mark % 8 != 0)
    OrbFailure(kOrbErrBadData, "free-list node outside the file");
  TOrbSwizzler<COrbCollection> node;
  if (COrbPersistBase::IsLeaf(stream, mark)) {
    node.assign(new COrbFreeList());
  } else {
    node.assign(new COrbInode());
  }
  node->setMark(mark);
  // Added in 64 bits, because a mark near the top of the 32-bit range plus the node's length could
  // wrap and pass the check.
  if (uint64_t(mark) + uint64_t(node->getFileLength(stream->getReadFormat().get())) > length)
    OrbFailure(kOrbErrBadData, "free-list node outside the file");
  stream->readObject(node, kOrbObjectTag);
  // A node just read matches the file, so it starts out clean.
  node->setDirtyBits(0);
  if (node->isLeaf()) {
    auto* leaf = AsLeaf(node);
    for (int32_t i = 0; i < leaf->getCount(); ++i) {
      const EOrbFreeListEntry& e = leaf->entryAt(i);
      // An extent may start exactly where the one before ended, but no earlier: after an end of
      // 512, a mark of 512 passes and 504 fails.
      if (e.mark < previousEnd || e.length == 0 || e.mark % 8 != 0 || e.length % 8 != 0 ||
          uint64_t(e.mark) + e.length > length)
        OrbFailure(kOrbErrBadData, "free extent out of order or outside the file");
      previousEnd = e.end();
    }
    result = node;
    return;
  }
  auto* inode = static_cast<COrbInode*>(node.getObject());
  if (inode->getCount() == 0) OrbFailure(kOrbErrBadData, "empty inner free-list node");
  for (int32_t i = 0; i < inode->getCount(); ++i) {
    auto* stored = static_cast<EOrbInodeEntry*>(inode->getEntry(i));
    TOrbSwizzler<COrbCollection> child;
    ReadNode(child, database, stored->mark, depth + 1, previousEnd);
    // The ID is the child's position in its parent; InList uses it to find the entry that refers
    // to the node.
    child->setID(i);
    EOrbInodeEntry loaded;
    loaded.mark = stored->mark;
    loaded.node = child;
    // The entry now has the loaded child beside its mark, so later walks reach it in memory.
    inode->updateEntry(i, &loaded);
  }
  result = node;
}

}  // namespace

// ---- the leaf node

COrbFreeList::COrbFreeList() { setLeafFlag(true); }

void COrbFreeList::New(COrbSwizzler& ref) {
  // A reference that already holds a free-list node is left alone, so callers that want a fresh
  // node pass an empty one.
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbFreeListClassID) return;
  ref.assign(new COrbFreeList());
}

void COrbFreeList::updateEntry(int32_t index, EOrbEntry* entry) {
  const auto* from = static_cast<const EOrbFreeListEntry*>(entry);
  fEntries[index].mark = from->mark;
  fEntries[index].length = from->length;
}

void COrbFreeList::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbNode> node;
  New(node);
  // The new node is added to the database only when this one has a mark, that is, a place in the
  // file.
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

int32_t COrbFreeList::getFileLength(const COrbFormat* format) const {
  const int32_t mark = format != nullptr ? format->getMarkSize() : 4;
  // The size follows the maximum count, not the current one, so a node keeps its extent while
  // entries come and go. With 4-byte marks that is 2 bytes for the count and 8 for each possible
  // entry.
  return COrbNode::getFileLength(format) + 2 + getMaxCount() * 2 * mark;
}

void COrbFreeList::writeObject(COrbStream* stream, uint32_t tag) {
  COrbNode::writeObject(stream, tag);
  stream->writeShort(int16_t(getCount()), kOrbEntryCountTag);
  if (!stream->isContainerStream()) return;
  auto* container = static_cast<COrbContainerStream*>(stream);
  for (int32_t i = 0; i < getCount(); ++i) {
    container->writeMark(fEntries[i].mark, kMarkTag);
    container->writeMark(fEntries[i].length, kLengthTag);
  }
}

void COrbFreeList::readObject(COrbStream* stream, uint32_t tag) {
  COrbNode::readObject(stream, tag);
  const int32_t count = stream->readShort(kOrbEntryCountTag);
  // The count comes from the file and is checked before it drives the loop that fills the node's
  // entries.
  checkStoredCount(count);
  if (!stream->isContainerStream()) OrbFailure(kOrbErrBadData, "free list read from a filter stream");
  auto* container = static_cast<COrbContainerStream*>(stream);
  for (int32_t i = 0; i < count; ++i) {
    container->readMark(fEntries[i].mark, kMarkTag);
    container->readMark(fEntries[i].length, kLengthTag);
  }
  // Set last, so the count covers only entries that have really been read.
  setCountField(int16_t(count));
}

// ---- allocation

uint32_t COrbFreeList::GetSpace(COrbDatabaseBase* database, int32_t length) {
  if (length < 1) return 0;
  // An exact fit is tried first, as it leaves no remainder; then the first extent that is large
  // enough. Under fast allocation both searches are skipped and the space comes from the end of
  // the file.
  if (database->getFastAllocation() <= 0) {
    if (const uint32_t mark = GetSpaceBefore(database, length, 0, true)) return mark;
    if (const uint32_t mark = GetSpaceBefore(database, length, 0, false)) return mark;
  }
  const uint32_t mark = database->getLength();
  const uint64_t end = uint64_t(mark) + Round(uint32_t(length));
  // 0xFFFFFFF8 is the highest multiple of 8 that a 32-bit length can hold; the sum is made in 64
  // bits so that it cannot wrap before this test.
  if (end > 0xFFFFFFF8u) OrbFailure(kOrbErrLimit, "database file would pass its maximum length");
  database->setLength(uint32_t(end));
  return mark;
}

uint32_t COrbFreeList::GetSpaceBefore(COrbDatabaseBase* database, int32_t length, uint32_t limit, bool exact) {
  // Zero means nothing was found. A request made while the list is being changed gets it too, so a
  // list that needs a new node for itself does not search its own half-changed entries.
  if (length < 1 || database->isFreeListBusy()) return 0;
  ListBusy busy(database);
  const uint32_t r = Round(uint32_t(length));
  COrbCollection* root = database->getFreeRoot();
  if (root == nullptr) return 0;
  TOrbSwizzler<COrbCollection> rootHold(root);
  for (COrbFreeList* leaf = FirstLeaf(root); leaf != nullptr; leaf = NextLeaf(leaf)) {
    if (leaf->isBusy()) continue;
    for (int32_t i = 0; i < leaf->getCount(); ++i) {
      const EOrbFreeListEntry& e = leaf->entryAt(i);
      // Entries are in file order, so the first one past the limit ends the whole search. A limit
      // of 0 means none.
      if (limit != 0 && e.mark > limit) return 0;
      if (e.length < r || (exact && e.length != r)) continue;
      // Copied out because e refers into the leaf, and deleting the entry can put something else
      // there.
      const uint32_t result = e.mark;
      if (e.length == r) {
        DeleteAt(database, result);
      } else {
        // The space is cut from the front: 24 bytes out of an extent of 64 at 1024 return 1024 and
        // leave 40 at 1048. The start moves only within the entry's own range, so the order holds.
        ChangeEntry(leaf, i, [r](EOrbFreeListEntry& entry) {
          entry.mark += r;
          entry.length -= r;
        });
      }
      return result;
    }
  }
  return 0;
}

// ---- freeing

void COrbFreeList::DeferFreeSpace(COrbDatabaseBase* database, uint32_t mark, int32_t length) {
  database->addChore(new COrbFreeSpace(database, mark, length));
}

void COrbFreeList::FreeSpace(COrbDatabaseBase* database, uint32_t mark, int32_t length) {
  if (mark == 0 || length < 1) return;
  if (database->isFreeListBusy()) {
    DeferFreeSpace(database, mark, length);
    return;
  }
  bool deferred = false;
  {
    // The flag is down again when this block ends, before the queued frees run; otherwise they
    // would only be queued once more.
    ListBusy busy(database);
    const uint32_t r = Round(uint32_t(length));
    const uint32_t fileEnd = database->getLength();
    COrbCollection* root = database->getFreeRoot();
    TOrbSwizzler<COrbCollection> rootHold(root);
    if (uint64_t(mark) + r >= fileEnd) {
      // The extent reaches the end: the file gets shorter, also by a free extent
      // that ends where this one starts.
      uint32_t newEnd = mark;
      if (root != nullptr) {
        COrbFreeList* last = LastLeaf(root);
        // With the file ending at 4096 and a free extent from 3072 to 3584, freeing 3584 to 4096
        // cuts the file to 3072. That entry has to go, since it would lie outside the file.
        if (last->getCount() > 0 && last->entryAt(last->getCount() - 1).end() == mark) {
          newEnd = last->entryAt(last->getCount() - 1).mark;
          DeleteAt(database, newEnd);
        }
      }
      database->setLength(newEnd);
    } else if (root == nullptr) {
      // The first freed extent creates the list. The flag is lowered just while the new root is
      // set up, and raised again before the entry goes in.
      database->setFreeListBusy(false);
      TOrbSwizzler<COrbCollection> node;
      New(node);
      node->setRootFlag(true);
      database->getFreeHead()->setRoot(node, kOrbFreeListClassID, database, 0);
      database->setFreeListBusy(true);
      EOrbFreeListEntry entry;
      entry.mark = mark;
      entry.length = r;
      COrbDoDBVerb verb = ListVerb(database);
      COrbPersistGate gate(node, kOrbWriteGate);
      node->insertEntry(verb, 0, &entry, nullptr);
    } else {
      const Place place = Locate(root, mark);
      COrbFreeList* prevLeaf = place.leaf;
      int32_t prevIndex = place.index - 1;
      // The neighbours may stand in other leaves: an extent that belongs at index 0 follows the
      // last entry of the previous leaf, and one that belongs past the end precedes the first
      // entry of the next.
      if (prevIndex < 0) {
        prevLeaf = PreviousLeaf(place.leaf);
        if (prevLeaf != nullptr) prevIndex = prevLeaf->getCount() - 1;
      }
      COrbFreeList* nextLeaf = place.leaf;
      int32_t nextIndex = place.index;
      if (nextIndex >= place.leaf->getCount()) {
        nextLeaf = NextLeaf(place.leaf);
        nextIndex = 0;
      }
      const EOrbFreeListEntry* previous =
          prevLeaf != nullptr && prevIndex >= 0 ? &prevLeaf->entryAt(prevIndex) : nullptr;
      const EOrbFreeListEntry* next =
          nextLeaf != nullptr && nextIndex < nextLeaf->getCount() ? &nextLeaf->entryAt(nextIndex) : nullptr;
      // Catches space freed twice, wholly or in part: freeing 64 bytes at 1024 fails when a free
      // extent starts at 1056. The sum cannot wrap, as this branch has mark + r below the end of
      // the file.
      if ((previous != nullptr && previous->end() > mark) || (next != nullptr && next->mark < mark + r))
        OrbFailure(kOrbErrBadData, "freed extent overlaps free space");
      const bool joinPrevious = previous != nullptr && previous->end() == mark;
      const bool joinNext = next != nullptr && next->mark == mark + r;
      // Only the leaves that this free would change matter: those of the neighbours it joins, or
      // the one that takes a new entry. If one is busy, nothing has been changed yet and the free
      // can wait.
      if ((joinPrevious && prevLeaf->isBusy()) || (joinNext && nextLeaf->isBusy()) ||
          (!joinPrevious && !joinNext && place.leaf->isBusy())) {
        deferred = true;
      } else if (joinPrevious && joinNext) {
        // Both ends are saved first, because previous and next point into leaves that the delete
        // may shift or restructure. For the same reason the surviving entry is looked up again by
        // its start. Freeing 64 bytes at 1088 between 1024 to 1088 and 1152 to 1280 leaves one
        // entry of 256 at 1024.
        const uint32_t start = previous->mark;
        const uint32_t end = next->end();
        DeleteAt(database, next->mark);
        const Place survivor = Locate(database->getFreeRoot(), start);
        ChangeEntry(survivor.leaf, survivor.index, [end](EOrbFreeListEntry& e) { e.length = end - e.mark; });
      } else if (joinPrevious) {
        ChangeEntry(prevLeaf, prevIndex, [r](EOrbFreeListEntry& e) { e.length += r; });
      } else if (joinNext) {
        // The entry grows downward over the freed space. Its place in the order stays right,
        // because the previous extent ends before mark.
        ChangeEntry(nextLeaf, nextIndex, [mark, r](EOrbFreeListEntry& e) {
          e.mark = mark;
          e.length += r;
        });
      } else {
        EOrbFreeListEntry entry;
        entry.mark = mark;
        entry.length = r;
        // Inserting into a full leaf can rearrange the tree, so the leaf is held until the gate
        // has closed.
        TOrbSwizzler<COrbFreeList> hold(place.leaf);
        COrbDoDBVerb verb = ListVerb(database);
        COrbPersistGate gate(place.leaf, kOrbWriteGate);
        place.leaf->insertEntry(verb, place.index, &entry, nullptr);
      }
    }
    if (deferred) DeferFreeSpace(database, mark, int32_t(r));
  }
  // Runs the frees that arrived while the flag was set. After a deferral this is left out, as the
  // chore just queued could meet the same busy leaf.
  if (!deferred) database->runFreeSpaceChores();
}

// ---- moving nodes toward the front of the file

namespace {

// Whether a node still stands in the list: restructuring the list while space is
// taken or freed may have removed or bypassed it.
bool InList(COrbDatabaseBase* database, COrbCollection* node) {
  if (node->getMark() == 0 || node->getID() == -1) return false;
  if (node->isRoot()) return database->getFreeHead()->getLoadedRoot() == node;
  COrbCollection* parent = node->getParentNode();
  if (parent == nullptr || parent->isLeaf() || node->getID() < 0 || node->getID() >= parent->getCount()) return false;
  // The parent's entry at the node's ID must refer back to this very node; a parent pointer alone
  // could be left over from before a restructuring.
  return static_cast<EOrbInodeEntry*>(parent->getEntry(node->getID()))->node.getObject() == node;
}

}  // namespace

bool COrbFreeList::MoveNodesForward(COrbDatabaseBase* database, std::vector<Move>& moves) {
  // The nodes are collected and held up front, because taking and freeing space below can change
  // the tree that ForEachNode walks.
  std::vector<TOrbSwizzler<COrbCollection>> nodes;
  ForEachNode(database->getFreeRoot(), [&nodes](COrbCollection* node) { nodes.emplace_back(node); });
  bool moved = false;
  for (TOrbSwizzler<COrbCollection>& node : nodes) {
    if (!InList(database, node)) continue;
    const uint32_t from = node->getMark();
    const int32_t length = node->getFileLength(database->getOutputFormat());
    // The node's own mark is the limit, so the search stops at extents beyond it and a move goes
    // toward the front.
    const uint32_t to = GetSpaceBefore(database, length, from, false);
    if (to == 0) continue;
    // Taking the space may itself have deleted an entry and, with it, this node. The space is then
    // given back and the node skipped.
    if (!InList(database, node)) {
      FreeSpace(database, to, length);
      continue;
    }
    {
      // The gate opens while the node still has its old mark, so the image saved is that of its
      // old place.
      COrbPersistGate gate(node, kOrbWriteGate);
      node->setMark(to);
      node->setDirty(2, database);
    }
    // A node's position is also stored where it is referred to, in the list's head for the root
    // and in the parent's entry otherwise. Both must change together, or the next read would go to
    // the old place.
    if (node->isRoot()) {
      database->getFreeHead()->setMark(to);
      database->setDirty(2, database);
    } else {
      COrbCollection* parent = node->getParentNode();
      COrbPersistGate gate(parent, kOrbWriteGate);
      static_cast<EOrbInodeEntry*>(parent->getEntry(node->getID()))->mark = to;
      parent->setDirty(2, database);
    }
    // Recorded before the old space is freed: if that throws, the commit's rollback can still set
    // the mark back to from.
    moves.push_back(Move{node, from});
    FreeSpace(database, from, length);
    moved = true;
  }
  return moved;
}

// ---- reading a stored list

void COrbFreeList::ReadTree(TOrbSwizzler<COrbCollection>& result, COrbDatabaseBase* database, uint32_t mark) {
  // Starting from the end of the header means that a stored extent reaching into it is refused.
  uint32_t previousEnd = kFirstMark;
  ReadNode(result, database, mark, 0, previousEnd);
  result->setRootFlag(true);
}

// ---- deferred frees

COrbFreeSpace::COrbFreeSpace(COrbDatabaseBase* database, uint32_t mark, int32_t length)
    : COrbChore(database), fDatabase(database), fMark(mark), fLength(length) {
  // A commit uses this count to tell how many queued frees it has to run before it writes.
  fDatabase->addPendingFreeSpace(1);
}

bool COrbFreeSpace::perform(int32_t*) {
  fDatabase->freeSpace(fMark, fLength);
  // Lowered only after freeSpace has returned, so a free that throws stays counted as pending.
  fDatabase->addPendingFreeSpace(-1);
  return true;
}
