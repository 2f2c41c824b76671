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

class COrbIDIndex : public COrbNode {
 public:
  ~COrbIDIndex() override;
  int32_t getClassID() const override { return kOrbIDIndexClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  EOrbIDIndexEntry& entryAt(int32_t index) { return fEntries[index]; }
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override;
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  void insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) override;
  void updateEntry(int32_t index, EOrbEntry* source) override;
  bool forgetChildren(int32_t index) override;
  int32_t getChildOffset(const COrbPersistBase* object) const;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  void readObject(COrbStream* stream, uint32_t tag) override;
  void writeObject(COrbStream* stream, uint32_t tag) override;
  int32_t getFileLength(const COrbFormat* format) const override;

  static void New(COrbSwizzler& ref);
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c);

 private:
  EOrbIDIndexEntry fEntries[kOrbNodeCapacity];
};
