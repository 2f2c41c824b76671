#pragma once
// Members of set-valued fields.
//
// COrbSetMember (data type 0xEEC0): a field holding an EOrbSet. It binds the set to
// its object, passes the object's life (entering and leaving a database, commit,
// update, revert, purge, lock) to the set, and answers the relation protocol in
// terms of membership: adopting a relative adds it, orphaning removes it (or, with
// no relative, empties the set). A member without a field (negative offset) reads
// and writes a placeholder set shaped like the default.
//
// COrbPseudoSetMember (data type 0xEEC1): a set that is never stored. Its members
// are the objects of the relative class whose reference member (the relative tag)
// points back to the owner; it holds no value of its own.
#include <cstdint>
#include <vector>

#include "objectdb/index/OrbSet.h"
#include "objectdb/schema/OrbRecordMember.h"

class COrbSetMember : public COrbComplexMember {
 public:
  COrbSetMember(int32_t offset, uint32_t tag, const char* name);

  uint16_t getDataType() const override { return kOrbSetDataType; }
  // For the set type the given set takes the default's description; other types
  // are converted.
  bool getDefaultValue(uint8_t type, void* out) const override;
  void setRelativeInfo(uint32_t sortTag, int32_t classID, bool deep) override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void* data, const COrbFormat* format) const override;
  // Stores the set's address.
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return &set(data); }
  void resetValue(void* data, COrbParent* parent) override;
  // value is the address of a set whose description and members are taken.
  bool setValue(void* data, uint8_t type, const void* value) override;
  bool commit(const void* data, COrbContainerStream* stream, bool force, bool compact,
              bool deep) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase* object) override;
  void writeObject(const void* data, COrbStream* stream) override;
  // Adds the relative to the set.
  bool adopt(void* data, COrbPersistBase* relative, COrbPersistBase* owner) override;
  // Walks the set's tree.
  uint32_t doUntil(COrbSwizzler& found, void* data, OrbDoUntilFunction function, void* cookie, bool load,
                   int32_t lockMode) override;
  void getIterator(TOrbSwizzler<COrbIterator>& out, const void* data, const COrbPersistBase* object,
                   const COrbSelect* selection, bool forward, int32_t lockMode) const override;
  // The first member.
  void getRelative(COrbSwizzler& out, const void* data, COrbPersistBase* object) const override;
  int32_t getRelativeCount(const void* data, COrbPersistBase*) const override {
    return set(data).getObjectCount();
  }
  // Removes the relative; without one the set is emptied (its members removed from
  // the database when the member owns them).
  bool orphan(void* data, COrbPersistBase* object, COrbPersistBase* relative, bool reset) override;
  void add(void* data, COrbDatabase* database, COrbPersistBase* object) override;
  void remove(void* data, COrbPersistBase* object, COrbDatabase* database) override;
  bool revert(void* data) override;
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override;
  void convert(void* data, COrbFormat* from, COrbFormat* to) override;
  bool purge(const void* data, int32_t* amount) const override;
  void lock(const void* data) override;
  void unlock(const void* data) override;
  void construct(const void* data, COrbPersistBase* object) override;

 private:
  EOrbSet& set(const void* data) const { return *static_cast<EOrbSet*>(valueAddress(data)); }

  bool fSavedLock = false;
  EOrbSet fDefault;
};

class COrbPseudoSetMember : public COrbMember {
 public:
  COrbPseudoSetMember(uint32_t tag, const char* name, uint32_t relativeTag, uint32_t reflectionTag,
                      int32_t relativeClassID, bool relativeDeeply);

  uint16_t getDataType() const override { return kOrbPseudoSetDataType; }
  bool getDefaultValue(uint8_t, void*) const override { return true; }
  const void* getDefaultValuePtr() const override { return nullptr; }
  bool getValue(const void*, uint8_t, void*) const override { return false; }
  void* getValuePtr(const void*, uint8_t) override { return nullptr; }
  bool isEqual(const void*, const void*) const override { return false; }
  bool setValue(void*, uint8_t, const void*) override { return false; }
  void update(void*, COrbParent*, const COrbPersistBase*) override {}
  // Detaches the relative from its former owner's pseudo-set, then makes it refer
  // to this owner.
  bool adopt(void* data, COrbPersistBase* relative, COrbPersistBase* owner) override;
  // With a relative: the relative drops its reference to the owner. Without one:
  // every related object is removed (owned) or releases its use of the owner.
  bool orphan(void* data, COrbPersistBase* object, COrbPersistBase* relative, bool reset) override;
  // Nothing when the relation has no relative tag; else every relative lets go.
  void remove(void* data, COrbPersistBase* object, COrbDatabase* database) override;
  // The first object of the relative class whose value under the reflection tag
  // equals the owner's value under the relative tag; none outside a database.
  void getRelative(COrbSwizzler& out, const void* data, COrbPersistBase* object) const override;
  // The related objects: those of the selection's class whose reference member
  // (the relative tag) refers to the owner, also matching the selection's key.
  void getIterator(TOrbSwizzler<COrbIterator>& out, const void* data, const COrbPersistBase* object,
                   const COrbSelect* selection, bool forward, int32_t lockMode) const override;
  int32_t getRelativeCount(const void* data, COrbPersistBase* object) const override;
  // The owner gains one use per related object.
  void add(void* data, COrbDatabase* database, COrbPersistBase* object) override;

 private:
  // The related objects, collected before any of them is changed.
  std::vector<TOrbSwizzler<COrbPersistBase>> relatives(const void* data, COrbPersistBase* object) const;
};
