#pragma once
// COrbIDList: a leaf keyed by object ID that keeps IDs only (the unordered member
// lists of sets and queries). An object is reached by finding its ID in the
// database; inserting an object never adds it to the database.
//
// Stored record: the node record whose "Entry" list holds one ID (Long) per entry.
#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbNode.h"

class COrbIDList : public COrbNode {
 public:
  int32_t getClassID() const override { return kOrbIDListClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  int32_t getEntryID(int32_t index) const { return fEntries[index].ID; }
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override;
  // Finds the object by its ID in the node's database; empty when none holds it.
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  void insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) override;
  void updateEntry(int32_t index, EOrbEntry* source) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool deep) override;

  COrbRecordMember* getMembers() const override { return Members(); }
  static COrbRecordMember* Members();
  // The slot the class's metaclass reads its record from.
  static COrbRecordMember* FMembers;
  static void New(COrbSwizzler& ref);
  // "ncsp" and "ngky" as every ID leaf; other requests are ignored.
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c);

 private:
  EOrbEntryIndirect fEntries[kOrbNodeCapacity];
};

// Finds the object of ID by ID under the class of the indexed objects, in the
// target database when one is set, else in database; empty for ID 0 or without a
// database.
void OrbFindIndexedObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, int32_t id);
