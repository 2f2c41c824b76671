#pragma once
// COrbIDSwizzledIndex: a leaf keyed by object ID whose entries also hold their
// object while it is loaded. The objects are not owned: they keep their own place
// in the database, and a purge drops every reference the node holds.
//
// Stored record: the node record whose "Entry" list holds one ID (Long) per entry;
// the reference is never stored.
#include "objectdb/index/OrbEntry.h"
#include "objectdb/index/OrbNode.h"

class COrbIDSwizzledIndex : public COrbNode {
 public:
  ~COrbIDSwizzledIndex() override;
  int32_t getClassID() const override { return kOrbIDSwizzledIndexClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  int32_t getEntryID(int32_t index) const { return fEntries[index].ID; }
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) override;
  // The held object while it still has an owner; otherwise it is found again by ID.
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  void insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) override;
  // Takes the source's reference: the source holds none afterwards.
  void updateEntry(int32_t index, EOrbEntry* source) override;
  bool forgetChildren(int32_t index) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;
  bool commit(COrbContainerStream* stream, bool force, bool compact, bool deep) override;
  // A busy node keeps everything; otherwise every held object is let go before the
  // node itself is offered.
  bool purge(COrbSwizzler& ref, int32_t* amount) override;

  COrbRecordMember* getMembers() const override { return Members(); }
  static COrbRecordMember* Members();
  // The slot the class's metaclass reads its record from.
  static COrbRecordMember* FMembers;
  static void New(COrbSwizzler& ref);
  // "ncsp" and "ngky" as every ID leaf; other requests are ignored.
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c);

 private:
  EOrbEntrySwizzled fEntries[kOrbNodeCapacity];
};
