#pragma once
// COrbInode: the internal node of every B-tree. Each of its up to 32 entries is the
// file mark of a child and, once loaded, a reference to it; a loaded child has this
// node as owner and its entry index as identity. A full child is split (an append
// at its end starts an empty right sibling, any other insertion moves the upper
// half); an underfull child absorbs whole siblings that fit, previous ones first;
// a node left with one child is replaced by it.
//
// A search places the key beside a child from key-only copies of the first and last
// entry of the child's subtree (OrbKeyCopy.h) where they can tell, and reads only
// the children the key leads into; the copies are taken on first use (an unloaded
// leaf child's from its image, or an ID-index leaf's from its stored record in
// place, without making the child) and dropped when entries below the child
// change, when the change count moves or when the node is read again.
//
// A clean leaf child that the recycler drops leaves an image of its entries behind
// (OrbNodeImage.h), from which the next read of that child is made; images follow
// the same rules as the key copies and are used once.
#include <memory>

#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbNode.h"

// Every inner node has at least two children and fruit counts are 32-bit, so a
// sound tree has fewer levels than this below its root.
constexpr int32_t kOrbMaxTreeDepth = 32;

struct EOrbInodeEntry : EOrbEntry {
  uint32_t mark = 0;
  TOrbSwizzler<COrbCollection> node;
};

class COrbInode : public COrbTnode {
 public:
  COrbInode() = default;
  ~COrbInode() override;
  int32_t getClassID() const override { return kOrbInodeClassID; }

  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  void findEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                 int32_t* position, int32_t* match, COrbPersistGate* gate) override;
  int32_t getEntryPosition(int32_t index, bool fromFront) override;
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  void getFirstLeaf(TOrbSwizzler<COrbCollection>& result) override;
  void getLastLeaf(TOrbSwizzler<COrbCollection>& result) override;
  void getNextChild(TOrbSwizzler<COrbCollection>& result, int32_t index) override;
  void getPrevChild(TOrbSwizzler<COrbCollection>& result, int32_t index) override;
  void insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* child) override;
  void removeTemps(bool flag) override;
  // The children in order (those in memory, or all when load is set), then itself.
  uint32_t doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                   int32_t value) override;
  void updateEntry(int32_t index, EOrbEntry* entry) override;
  bool forgetChildren(int32_t index) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  void add(COrbDatabase* database) override;
  // Commits the loaded children (with force, every child) before the node itself and
  // records a child's new mark when compacting moved it.
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool deep) override;
  uint32_t convert(COrbFormat* from, COrbFormat* to) override;
  // Releases stored children round-robin from the purge cursor while the budget
  // lasts; offers itself only when no child is left loaded. While the recycler
  // leaves listed nodes to their cache list, a listed child counts as kept.
  bool purge(COrbSwizzler& ref, int32_t* amount) override;
  // The same rule for one loaded child: true when the child was dropped.
  bool purgeChild(COrbCollection* child, int32_t* amount);
  void countLoaded(int32_t& loaded, int32_t& idle) const override;
  bool anyLoaded() const override;
  void remove(COrbDatabase* database) override;
  // Each child goes from memory once its subtree is freed, so that disposing a tree
  // larger than the object cache holds one path of it at a time; the node is left
  // empty.
  void disposeStored(COrbDatabase* database) override;
  // Stored record: the node part, the entry count (Short), the fruit count (Long),
  // then count child marks; file space for 32 marks. Reading releases loaded children.
  void readObject(COrbStream* stream, uint32_t tag) override;
  COrbRecordMember* getMembers() const override { return Members(); }
  static COrbRecordMember* Members();
  // The slot the class's metaclass reads its record from.
  static COrbRecordMember* FMembers;

  void collapse(COrbDoDBVerb& verb) override;
  void combine(COrbDoDBVerb& verb, int32_t childIndex) override;
  void addEntry(COrbDoDBVerb& verb, int32_t childIndex, int32_t entryIndex, EOrbEntry* entry,
                const COrbPersistBase* object) override;

  // Below a hashed node: the only child takes the slot, or an empty node leaves it.
  void collapseIntoSlot(COrbDoDBVerb& verb);
  // Child index, loaded on demand; -84 when the stored marks lead deeper than any
  // sound tree.
  COrbCollection* child(int32_t index);
  // Drops the key copies of child index's subtree and the child's image; of every
  // child when index is outside the node.
  void forgetBounds(int32_t index);
  // The copy of the last key below child index (for a point lookup, OrbPointLookup.h),
  // taken now when needed; false when the child's leaves cannot be copied.
  bool lastKeyBelow(int32_t index, const COrbKeyCopy*& last);
  // The same copy when it is already taken and holds at the change count given;
  // null otherwise (lastKeyBelow takes it).
  const COrbKeyCopy* knownLastKey(int32_t index, uint32_t changeCount) const {
    return !fBoundless && fBounds && fBounds->changeCount == changeCount && (fBounds->known >> index & 1u) != 0
               ? &fBounds->last[index]
               : nullptr;
  }
  bool hasLoadedChild(int32_t index) const { return fEntries[index].node.isSet(); }
  // Where child index's record lies (0: nowhere yet).
  uint32_t childMark(int32_t index) const { return fEntries[index].mark; }
  // The image of the unloaded child at index while it holds, left in place; null
  // when there is none.
  const COrbNodeImage* peekChildImage(int32_t index) const;
  static void GetOne(TOrbSwizzler<COrbInode>& result, COrbDatabase* database);
  // The factory of the class: an empty node outside any database.
  static void New(COrbSwizzler& ref);

 private:
  struct ChildBounds {
    uint32_t changeCount = 0;
    uint32_t known = 0;  // one bit per child whose copies hold
    COrbKeyCopy first[kOrbNodeCapacity];
    COrbKeyCopy last[kOrbNodeCapacity];
  };
  // The copies of the first and last key below child index, taken now when needed;
  // false when the child's leaves cannot be copied or the tree changed meanwhile.
  bool childBounds(int32_t index, const COrbKeyCopy*& first, const COrbKeyCopy*& last);
  // The same copies for the unloaded leaf child at index, taken without making it:
  // from its image, or from an ID-index leaf's record where the block cache holds
  // it (OrbStoredIDLeaf.h); false when neither can give them.
  bool unloadedLeafBounds(int32_t index, COrbKeyCopy& first, COrbKeyCopy& last);
  // The copies of the first and last key of the subtree below node.
  bool subtreeBounds(COrbCollection* node, COrbKeyCopy& first, COrbKeyCopy& last);
  // Where the search of child index would place the key, when the copies tell that
  // the key lies after the subtree (1) or before it (4); 0 when only the child can.
  int32_t placeBeside(COrbKey* key, int32_t index, COrbKeyCopyTarget& target);
  // The loaded child at index offered to its own purge; an image of it is kept when
  // it goes. True when it went.
  bool purgeLoadedChild(int32_t index, int32_t* amount);
  // Takes the image of the unloaded child at index when it still holds.
  std::unique_ptr<COrbNodeImage> takeChildImage(int32_t index);
  // The last step of a collapse: the only child is let go and this node emptied.
  void releaseOnlyChild();
  // Lists a child of this stored node with its database's cache, when the tree is
  // one the cache lists.
  void listChild(COrbCollection* child);
  EOrbInodeEntry fEntries[kOrbNodeCapacity];
  std::unique_ptr<ChildBounds> fBounds;
  // Per slot, the image of a dropped leaf child; made on first use.
  std::unique_ptr<std::unique_ptr<COrbNodeImage>[]> fImages;
  bool fBoundless = false;  // the tree's leaves keep no copyable keys
};
