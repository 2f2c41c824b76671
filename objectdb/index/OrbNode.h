#pragma once
// COrbNode: a B-tree node of at most getMaxCount() fixed-size entries. Inserting
// into a full node has the parent split it (a full root first grows the tree by a
// new root); removing an entry asks the parent to combine an underfull node and
// collapses or removes a node left with fewer than two entries.
//
// COrbTnode: a node with children. Its fruit count is the number of leaf entries
// below it, which gives every entry an ordinal position; every change in a leaf runs
// up to the root.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/index/OrbTypeMember.h"

class COrbRecordMember;

constexpr int32_t kOrbNodeCapacity = 32;
constexpr uint32_t kOrbEntryListTag = OrbFourCC("NNet");
constexpr uint32_t kOrbFruitCountTag = 0x5AC06663;
constexpr uint32_t kOrbEntryValueTag = 0xF0C07675;
// Index ID bit of an index whose tree grows hashed nodes (COrbHnode) above its
// leaves instead of inodes.
constexpr int32_t kOrbHashedIndexBit = 0x0400;

class COrbNode : public COrbCollection {
 public:
  int32_t getCount() const override { return fCount; }
  int32_t getMaxCount() const override { return kOrbNodeCapacity; }
  void insertEntry(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry,
                   const COrbPersistBase* object) override;
  void reallyDeleteEntry(COrbDoDBVerb& verb, int32_t index) override;
  // Appends entries [from, from + count) of a sorted run of this node's class at the
  // end of this leaf, which must have room for them: one count change and one fruit
  // count step up the tree for the lot.
  void appendRun(COrbDoDBVerb& verb, COrbSortedRun& run, int32_t from, int32_t count);
  void setCount(int32_t count) override;
  // A new empty node of this node's class, given file space when this node has a
  // mark and a database is named.
  virtual void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) = 0;

  uint16_t getPurgeCursor() const { return fPurgeCursor; }
  void setPurgeCursor(uint16_t cursor) { fPurgeCursor = cursor; }
  // Sets the count field without side effects (merges empty a node this way).
  void setCountField(int16_t count) { fCount = count; }

  // Entry counts read from a record must fit the node; -84 otherwise.
  void checkStoredCount(int32_t count) const;

  // The record of a node class: the persistent-object part, "Entry Count", then
  // members, whose "Entry" list is tied to the count. The record is reserved in the
  // file for the list's whole capacity; exactly count entries are moved.
  static COrbRecordMember* CreateMetadata(COrbMember* members, int32_t classID);
  // A record whose count does not fit the node leaves it empty.
  void readObject(COrbStream* stream, uint32_t tag) override;

 protected:
  // Shared tail of an insertion into a node with room: count, shift, entry, fruit
  // counts, purge cursor.
  void putEntry(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry, const COrbPersistBase* object);

 private:
  void splitRoot(COrbDoDBVerb& verb, int32_t index, EOrbEntry* entry, const COrbPersistBase* object);

  int16_t fCount = 0;
  uint16_t fPurgeCursor = 0;
};

class COrbTnode : public COrbNode {
 public:
  COrbTnode() { setLeafFlag(false); }
  int32_t getFruitCount() const override { return fFruitCount; }
  void incrementFruitCount(int32_t delta) override;
  void addFruitUnderGate(int32_t delta) override;
  void setFruitCountField(int32_t count) { fFruitCount = count; }

  virtual void collapse(COrbDoDBVerb& verb) = 0;
  virtual void combine(COrbDoDBVerb& verb, int32_t childIndex) = 0;
  // Splits the full child at childIndex and inserts the entry at entryIndex of it.
  virtual void addEntry(COrbDoDBVerb&, int32_t, int32_t, EOrbEntry*, const COrbPersistBase*) {}

  // The node a full root leaf grows into: a hashed node in a hashed index, else an
  // inode; with a database it is given file space at once.
  static void GetByClassID(TOrbSwizzler<COrbTnode>& result, int32_t classID, COrbDatabase* database);
  static int32_t GetTreeClassID(int32_t classID) {
    return (classID & kOrbHashedIndexBit) != 0 ? kOrbHnodeClassID : kOrbInodeClassID;
  }
  // A node record with "Fruit Count" in front of members.
  static COrbRecordMember* CreateMetadata(COrbMember* members, int32_t classID);

 private:
  // Each inner node above is gated while its count changes.
  void addFruitAbove(int32_t delta);

  int32_t fFruitCount = 0;
};

// The fruit count of a stored node. Files before the counts were kept (version 0x500
// without the flag, or older) carry none: the count reads as 0. Always written.
class COrbFruitCountMember : public TOrbTypeMember<POrbLongType> {
 public:
  COrbFruitCountMember(int32_t offset, uint32_t tag, const char* name) : TOrbTypeMember(offset, tag, name) {}
  void readObject(void* data, COrbStream* stream, COrbPersistBase* object) override;
  void writeObject(const void* data, COrbStream* stream) override;
};

// Restores an object's busy bit to what it was, on every exit path.
class COrbBusyScope {
 public:
  COrbBusyScope(COrbPersistBase* object, bool busy) : fObject(object), fWas(object->setBusy(busy)) {}
  ~COrbBusyScope() { fObject->setBusy(fWas); }
  COrbBusyScope(const COrbBusyScope&) = delete;
  COrbBusyScope& operator=(const COrbBusyScope&) = delete;
  bool wasBusy() const { return fWas; }

 private:
  COrbPersistBase* fObject;
  bool fWas;
};
