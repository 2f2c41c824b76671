#pragma once
// COrbHnode: a hashed node. It spreads the entries of an index over 31 slots by a
// base-31 digit of their key's hash (level 1 the lowest digit) instead of ordering
// them. A used slot holds a subtree: a leaf of the index's node class, a deeper
// hashed node (level + 1) once that leaf filled up, or, when the entries of a full
// leaf all share one hash so that no digit can part them, a B-tree of inodes. When
// the entries left fit into one leaf again, the node is folded back into it.
//
// Invariants: a slot is used exactly when its class ID is not 0; a loaded subtree
// has this node as owner and its slot as identity; the fruit count is the number of
// entries below; every entry sits in the slot its key's hash names at this level
// (an entry without a key counts as hash 0). The stored record always holds all
// 31 slots and carries kOrbHashedFlag, which tells a stored hashed node from an
// inode. Hashed nodes stand at the root of a hashed index or in a slot of another
// hashed node, never below an inode.
#include <cstdint>

#include "objectdb/index/OrbNode.h"

class COrbKey;

constexpr int32_t kOrbHnodeSlots = 31;
// Flag word bit of a hashed node's record (a class-owned bit the file carries).
constexpr uint16_t kOrbHashedFlag = 0x0080;
// A u32 hash has 7 base-31 digits: a node deeper than this could not part anything.
constexpr int32_t kOrbMaxHashLevel = 7;

struct EOrbHnodeEntry : EOrbEntry {
  uint32_t mark = 0;
  TOrbSwizzler<COrbCollection> node;
  int32_t classID = 0;
};

class COrbHnode : public COrbTnode {
 public:
  COrbHnode();
  ~COrbHnode() override;
  int32_t getClassID() const override { return kOrbHnodeClassID; }

  int32_t getCount() const override { return kOrbHnodeSlots; }
  int32_t getMaxCount() const override { return kOrbHnodeSlots; }
  EOrbEntry* getEntry(int32_t slot) override { return &fSlots[slot]; }
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t slot) override;
  // The subtree of the key's slot answers; an empty slot answers this node with
  // index = slot and position and match 0.
  void findEntry(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                 int32_t* position, int32_t* match, COrbPersistGate* gate) override;
  int32_t getEntryPosition(int32_t slot, bool fromFront) override;
  void getFirstLeaf(TOrbSwizzler<COrbCollection>& result) override;
  void getLastLeaf(TOrbSwizzler<COrbCollection>& result) override;
  void getNextChild(TOrbSwizzler<COrbCollection>& result, int32_t slot) override;
  void getPrevChild(TOrbSwizzler<COrbCollection>& result, int32_t slot) override;
  // An entry goes to the slot of its key, whatever index the caller found.
  void insertEntry(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry,
                   const COrbPersistBase* object) override;
  void insertObject(COrbDoDBVerb& verb, int32_t slot, COrbPersistBase* object) override;
  void reallyDeleteEntry(COrbDoDBVerb& verb, int32_t slot) override;
  void removeTemps(bool) override {}
  // The used slots' subtrees in order (loaded ones, or all when load is set), then
  // itself.
  uint32_t doUntil(COrbSwizzler& ref, OrbDoUntilFunction function, void* data, bool load,
                   int32_t value) override;
  // The slot of a loaded subtree (its identity); -1 for anything else.
  int32_t getChildOffset(const COrbPersistBase* child) const;
  void updateEntry(int32_t slot, EOrbEntry* entry) override;
  bool forgetChildren(int32_t slot) override;
  void collapse(COrbDoDBVerb&) override {}
  void combine(COrbDoDBVerb&, int32_t) override {}
  // A full subtree of slot: a leaf is spread over a deeper hashed node when its
  // entries differ in hash, else the slot grows a B-tree level.
  void addEntry(COrbDoDBVerb& verb, int32_t slot, int32_t entryIndex, EOrbEntry* entry,
                const COrbPersistBase* object) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;

  void add(COrbDatabase* database) override;
  void remove(COrbDatabase* database) override;
  // Frees each slot's subtree and lets it go before the next, then this node's own
  // record: the slots are emptied on the way, so nothing is freed a second time and
  // at most one path of the tree is held.
  void disposeStored(COrbDatabase* database) override;
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool deep) override;
  uint32_t convert(COrbFormat* from, COrbFormat* to) override;
  bool purge(COrbSwizzler& ref, int32_t* amount) override;
  // Stored record: the node part with entry count 31, the fruit count, then the 31
  // slots {mark, class ID}. Reading releases loaded subtrees; any other count, or a
  // used slot without a mark, is bad data (-84).
  void readObject(COrbStream* stream, uint32_t tag) override;
  void writeObject(COrbStream* stream, uint32_t tag) override;
  COrbRecordMember* getMembers() const override { return Members(); }

  // (hash / 31^(level - 1)) mod 31.
  int32_t getHashOffset(uint32_t hash) const;
  void getEntryByHashValue(TOrbSwizzler<COrbCollection>& result, COrbKey* key, int32_t& index,
                           int32_t* position, int32_t* match, COrbPersistGate* gate);
  // The entry's key in the verb's index; empty when the key manager gives none.
  static void GetIndexKey(TOrbSwizzler<COrbKey>& key, const COrbDoDBVerb& verb, EOrbEntry* entry);
  // The hash a hashed node files a key under: that of its first term; 0 for no key.
  static uint32_t HashOf(COrbKey* key);
  // Makes the leaf of the empty slot.
  void addIndex(TOrbSwizzler<COrbCollection>& result, COrbDoDBVerb& verb, int32_t slot);
  // Inserts the entry (or, without one, the object) under its key.
  void addObject(COrbDoDBVerb& verb, EOrbEntry* entry, const COrbPersistBase* object);
  // Moves every entry of the full leaf into the slots of this new node.
  void populate(COrbDoDBVerb& verb, COrbNode* leaf);
  // Merges the slot leaves into the first; false, changing nothing, unless every
  // used slot holds a leaf of the index class.
  bool depopulate(TOrbSwizzler<COrbCollection>& result, COrbDoDBVerb& verb);
  // After slot emptied or was folded: folds this node when its entries fit a leaf.
  void nodeCollapsed(COrbDoDBVerb& verb, int32_t slot);
  // Puts a B-tree node of slot's subtree in its place (an inode in a slot that
  // collapsed onto its only child).
  void replaceSlot(COrbDoDBVerb& verb, int32_t slot, COrbCollection* node);

  int32_t getLevel() const { return fLevel; }
  void setLevel(int32_t level) { fLevel = level; }
  bool isUsed(int32_t slot) const { return fSlots[slot].classID != 0; }
  int32_t getSlotClassID(int32_t slot) const { return fSlots[slot].classID; }
  uint32_t getSlotMark(int32_t slot) const { return fSlots[slot].mark; }
  // The subtree of slot, loaded on demand; null for an empty slot.
  COrbCollection* child(int32_t slot);

  static void GetOne(TOrbSwizzler<COrbHnode>& result, COrbDatabase* database);
  static void New(COrbSwizzler& ref);
  static COrbRecordMember* Members();
  static COrbRecordMember* FMembers;

 private:
  // Gives this node's place (root or parent slot) to replacement, or to nothing.
  void replaceBy(COrbDoDBVerb& verb, COrbCollection* replacement);
  void clearSlot(int32_t slot);
  void detach(COrbDoDBVerb& verb);
  void spreadSlot(COrbDoDBVerb& verb, int32_t slot, COrbNode* leaf, EOrbEntry* entry,
                  const COrbPersistBase* object);
  void growSlot(COrbDoDBVerb& verb, int32_t slot, int32_t entryIndex, EOrbEntry* entry,
                const COrbPersistBase* object);
  // Whether the entries of the full leaf and the new key differ in hash.
  bool canSpread(const COrbDoDBVerb& verb, COrbNode* leaf, uint32_t hash);

  int32_t fLevel = 1;
  EOrbHnodeEntry fSlots[kOrbHnodeSlots];
};
