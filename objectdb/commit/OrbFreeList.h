#pragma once
// The free-space list of a database: a B-tree of free file extents ordered by mark.
// Its leaves are COrbFreeList nodes; its internal nodes are the common COrbInode.
//
// Invariants: entries are ordered by mark across the whole tree, extents never
// overlap, touching extents are merged (unless a merge had to be deferred), every
// length is a multiple of 8, and no free extent reaches the end of the file (such
// space is given back by shortening the file instead).
//
// Re-entry: allocating space for a new node of the list, or journalling one, may
// call back into the list. While the database's free-list busy flag is set,
// allocation never searches the list (it grows the file) and a free is queued as a
// COrbFreeSpace chore, so a split of the list that needs space cannot recurse.
//
// Stored leaf record: flags word, version (when the format keeps versions), entry
// count (Short), then count entries of mark and length, each written as a mark.
// File space is reserved for 32 entries.
#include <cstdint>
#include <vector>

#include "objectdb/commit/OrbLaborer.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbNode.h"

class COrbDatabaseBase;

struct EOrbFreeListEntry : EOrbEntry {
  uint32_t mark = 0;
  uint32_t length = 0;
  uint32_t end() const { return mark + length; }
};

class COrbFreeList : public COrbNode {
 public:
  COrbFreeList();
  int32_t getClassID() const override { return kOrbFreeListClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  EOrbFreeListEntry& entryAt(int32_t index) { return fEntries[index]; }
  void updateEntry(int32_t index, EOrbEntry* entry) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  void readObject(COrbStream* stream, uint32_t tag) override;
  void writeObject(COrbStream* stream, uint32_t tag) override;
  int32_t getFileLength(const COrbFormat* format) const override;

  static void New(COrbSwizzler& ref);

  // A new extent of at least length bytes (rounded up to 8): an exact fit from the
  // list, else the first that is large enough, else the end of the file (always
  // the end while fast allocation is on). 0 for a length below 1.
  static uint32_t GetSpace(COrbDatabaseBase* database, int32_t length);
  // Takes length bytes (rounded up to 8) from the front of a free extent that starts
  // at or before limit (any, for limit 0), of exactly that size when exact is set.
  // 0 when there is none or the list is in use.
  static uint32_t GetSpaceBefore(COrbDatabaseBase* database, int32_t length, uint32_t limit,
                                 bool exact);
  // Gives an extent back: merged with touching free extents, or cut off the file
  // when it reaches the end. Queued instead while the list is in use.
  static void FreeSpace(COrbDatabaseBase* database, uint32_t mark, int32_t length);
  static void DeferFreeSpace(COrbDatabaseBase* database, uint32_t mark, int32_t length);

  // Reads a stored tree of the list. Marks, counts and extents are checked against
  // the file (-84 when they do not fit); the depth is limited.
  static void ReadTree(TOrbSwizzler<COrbCollection>& result, COrbDatabaseBase* database, uint32_t mark);

  // A node of the list that moved, and the mark the file still holds it at.
  struct Move {
    TOrbSwizzler<COrbCollection> node;
    uint32_t from = 0;
  };
  // Moves the nodes of the list, children before their parents, each into the first
  // free extent before its mark that holds it; the parent's entry (or the header, for
  // the root) follows and the space left behind is freed. Nothing is written: the
  // moved nodes are marked changed. Answers whether a node moved; each move is
  // appended to moves.
  static bool MoveNodesForward(COrbDatabaseBase* database, std::vector<Move>& moves);
  // Calls fn on every node of the loaded list, children before their parents.
  template <class Fn>
  static void ForEachNode(COrbCollection* node, Fn fn);

  static constexpr uint32_t Round(uint32_t n) { return (n + 7u) & ~7u; }

 private:
  EOrbFreeListEntry fEntries[kOrbNodeCapacity];
};

template <class Fn>
void COrbFreeList::ForEachNode(COrbCollection* node, Fn fn) {
  if (node == nullptr) return;
  if (!node->isLeaf()) {
    auto* inode = static_cast<COrbInode*>(node);
    for (int32_t i = 0; i < inode->getCount(); ++i) ForEachNode(inode->child(i), fn);
  }
  fn(node);
}

// A free of one extent deferred while the list was in use.
class COrbFreeSpace : public COrbChore {
 public:
  COrbFreeSpace(COrbDatabaseBase* database, uint32_t mark, int32_t length);
  int32_t getClassID() const override { return kChoreKind; }
  bool perform(int32_t* budget) override;

  static constexpr int32_t kChoreKind = -5;

 private:
  COrbDatabaseBase* fDatabase;
  uint32_t fMark;
  int32_t fLength;
};
