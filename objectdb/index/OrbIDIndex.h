#pragma once
// COrbIDIndex: the leaf of the index ordered by object ID in which a class's objects
// live. A direct entry holds the object's ID, its file mark and, while loaded, the
// object itself.
//
// Stored record: flags word (not on filter streams), version (when the format keeps
// versions), entry count (Short), then per entry the ID and, on container streams,
// the mark; files before format 0x600 hold mark then ID. A stored entry count
// beyond the node's capacity is bad data (-84).
#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbNode.h"

// The key requests that every leaf keyed by object ID answers alike: "ncsp" (an ID
// key on the order tag can be searched unless it is linear; other keys are handed
// on as AND keys) and "ngky" (an ID key for the object). False for any other
// request, which leaves result alone.
bool OrbAnswerIDKeyRequest(void* result, uint32_t request, const void* a, const void* c);

struct EOrbIDIndexEntry : EOrbEntrySwizzled {
  uint32_t mark = 0;
};

// The object with the ID when the database has it in memory in one of its ID-index
// leaves, stored, and of the class (or, when deep, of a subclass): the answer a
// search by ID would give, found in the database's object table. Null when the
// table has no such object; the search then decides.
COrbPersistBase* OrbLoadedObject(COrbDatabase* database, int32_t classID, bool deep, int32_t id);

// A lookup by ID that the table missed, answered from the record directory
// (OrbRecordDirectory.h): the object of the class (or, when deep, of a subclass)
// made from its record and held apart from its leaf by the table. False, with
// result empty, when the directory has no answer that fits; the search then
// decides. With the lookup check on, the answer is searched again by a descent.
bool OrbDirectoryObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, int32_t classID, bool deep,
                        int32_t id);
// A lookup by ID that met an unloaded leaf whose image its inner node keeps
// (OrbNodeImage.h), answered from the image while the database holds no change:
// the object of the class being read, made from its record and held apart as the
// directory's answer is, without making the leaf. False, with result empty, when
// the image cannot answer; the search then makes the leaf.
bool OrbImageObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, const COrbNodeImage& image,
                    int32_t id);
// The same for an unloaded leaf with no image: its stored record at leafMark is
// searched where the block cache holds it (OrbStoredIDLeaf.h), and the record
// directory learns its entries as from a read of the leaf. False, with result
// empty, when the record cannot be searched in place or does not hold the ID.
bool OrbStoredLeafObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, uint32_t leafMark,
                         int32_t id);
// Lookups answered from a stored leaf record in place since the program started.
int64_t OrbStoredLeafLookups();
// Before an object held apart changes, its leaf adopts it (a descent of its
// class's ID index); a change no leaf would see would never be written. Nothing
// for any other object. An object no entry holds is cut loose and the change
// refused (not found).
void OrbReturnToLeaf(COrbPersistBase* object);

// The recycler's first step: drops stored objects that only their ID-index leaf
// holds, clean and idle, in the order of a clock hand over the database's table of
// loaded objects, until the amount still to free is met. An object used and left
// to its leaf since the hand last passed it is skipped once (its mark cleared), so
// what was used lately goes last; with an object that goes, the others of its leaf
// that the hand would let go now go too (a walk leaves whole leaves of them); leaves
// stay for the cache list. Work: a slot per step, two turns of the table at most,
// and per leaf reached one pass over its entries (what may be freed follows the
// same rules as the leaf's own purge); a first turn that met no idle object is the
// last. Answers false when the hand went its turns and met no idle object.
bool OrbDropIdleObjects(COrbObjectTable& table, int32_t& amount);

// Asks early for the memory OrbLoadedObject will read for the ID: stage 0 the
// table's slot, stage 1 the object in it, stage 2 that object's leaf. Each stage
// reads only what the stage before brought near, so a walk that runs them a few
// objects ahead overlaps the memory waits of its lookups (in random memory order
// they are most of a lookup's time). Changes nothing.
void OrbPrefetchLoadedObject(COrbDatabase* database, int32_t id, int stage);
// Asks early for the memory a search of the node reads when it is an ID-index leaf
// (its header and entries); for a smaller node, the lines after it too. Null asks
// nothing. Changes nothing.
void OrbPrefetchLeaf(const void* node);

class COrbIDIndex : public COrbNode {
 public:
  ~COrbIDIndex() override;
  int32_t getClassID() const override { return kOrbIDIndexClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  EOrbIDIndexEntry& entryAt(int32_t index) { return fEntries[index]; }
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override;
  // The ID alone: what getEntryValue answers before it loads the object.
  bool copyKey(int32_t index, COrbKeyCopy& copy) const override;
  // The answer of this leaf's key copies: the ID alone.
  static bool AnswerFromCopy(const COrbKeyCopy& copy, uint32_t tag, uint16_t dataType, void* out);
  // The IDs and marks, taken only while no entry holds its object.
  std::unique_ptr<COrbNodeImage> takeImage() const override;
  void loadImage(const COrbNodeImage& image) override;
  // An image entry's key copy, as copyKey gives it.
  static void CopyFromImage(const COrbNodeImage& image, int32_t index, COrbKeyCopy& copy);
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  void getHeldObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  void insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) override;
  void updateEntry(int32_t index, EOrbEntry* source) override;
  bool forgetChildren(int32_t index) override;
  // An entry whose object the table holds apart counts as loaded: a walk without
  // load reaches it, and the leaf adopts it.
  bool isEntryLoaded(int32_t index) const override;
  void countLoaded(int32_t& loaded, int32_t& idle) const override;
  int32_t getChildOffset(const COrbPersistBase* object) const;
  // Tells the record directory where each entry's record lies; the entries' objects
  // are of the class (the class a load of them would make).
  void learnPositions(int32_t classID);
  // The entry that holds the object, found by its ID; -1 when none does.
  int32_t findLoaded(const COrbPersistBase* object) const;
  // The first entry whose ID is not below id; the count when there is none.
  int32_t firstNotBelow(int32_t id) const;
  // Drops found, an object of a stored entry of this leaf that the clock hand let go,
  // and, when its neighbours are loaded too, every other that only this leaf holds,
  // clean, idle and not found again since the hand last passed it; while nothing
  // above it is busy and the amount lasts. True when any went.
  bool dropIdleObjects(const COrbPersistBase* found, int32_t& amount);
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;

  // The node and its entries' objects: unstored objects get file space, stored ones
  // are freed with the node, reverting drops every loaded object.
  void add(COrbDatabase* database) override;
  void remove(COrbDatabase* database) override;
  bool revert(COrbDatabase* database) override;
  // Deep commits write the entries' objects first; an entry follows its object's
  // record when it moves. True when anything was written.
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool deep) override;
  // Converts the entries' objects, then the node; the node changes when an entry's
  // object moved.
  uint32_t convert(COrbFormat* from, COrbFormat* to) override;
  // Drops loaded objects round the entries from the purge cursor until the budget
  // is met, where the next purge resumes. An object that was never stored stays
  // unless another reference holds it (its ID finds it again). The node itself goes
  // only when no entry holds an object, under pressure.
  bool purge(COrbSwizzler& ref, int32_t* amount) override;

  // Import and export of single entries with their objects (filter streams): the
  // entry's fields, then for a non-zero ID the object's class ID and the whole
  // object. Mode 2 with an index inside the node replaces that entry and removes
  // its object from the database; otherwise the entry is inserted in ID order and
  // its object added. An entry that would break the ID order (or repeat an ID) is
  // bad data (-84); an unregistered class is "prot".
  void readEntry(COrbDoDBVerb& verb, int32_t index, COrbStream* stream, uint8_t mode) override;
  void writeEntry(int32_t index, COrbStream* stream) override;

  void readObject(COrbStream* stream, uint32_t tag) override;
  void writeObject(COrbStream* stream, uint32_t tag) override;
  int32_t getFileLength(const COrbFormat* format) const override;

  static void New(COrbSwizzler& ref);
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c);

 private:
  // Loads the object of a stored entry; converting makes it as a conversion does.
  void loadObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index, bool converting);
  // The entry adopts the object the table holds apart under its ID when it stands
  // for the entry's record (a search that checks answers only compares it); false
  // when there is none.
  bool takeHeldApart(TOrbSwizzler<COrbPersistBase>& result, int32_t index, COrbObjectTable* table);
  bool commitEntry(int32_t index, COrbContainerStream* stream, bool force, bool compact);
  bool convertEntry(int32_t index, COrbFormat* from, COrbFormat* to);
  bool purgeEntry(EOrbIDIndexEntry& entry, int32_t* amount);
  // Whether an entry with id may stand at index, between its neighbours; skip is
  // an entry left out of the comparison (the one being replaced), -1 for none.
  bool fitsAt(int32_t index, int32_t id, int32_t skip) const;

  EOrbIDIndexEntry fEntries[kOrbNodeCapacity];
};
