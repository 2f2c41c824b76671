#pragma once
// COrbListMember: a counted array of entries inside an object. Entry i lies at
// data + offset + i * entry size and is described by the entry member (owned),
// whose offsets are relative to the entry. The file reserves room for every extent;
// reading and writing move only the used entries, whose number the count member
// (another member of the same record, placed in front of the list) holds.
//
// The count comes from the object's own memory, which a read has just filled from
// the file: a count above the extents is bad data (-84), never a walk past the array.
#include "objectdb/schema/OrbRecordMember.h"

struct COrbDoDBVerb;

class COrbListMember : public COrbComplexMember {
 public:
  COrbListMember(int32_t offset, int32_t entrySize, int32_t extents, uint32_t tag,
                 const char* name, COrbMember* entryMember);
  ~COrbListMember() override;

  uint16_t getDataType() const override { return kOrbListDataType; }
  bool getDefaultValue(uint8_t, void*) const override { return false; }
  const void* getDefaultValuePtr() const override { return nullptr; }
  int32_t getFileLength(const void* data, const COrbFormat* format) const override;
  // List and Pointer answer the address of the list's memory.
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  void resetValue(void* data, COrbParent* parent) override;
  bool setValue(void*, uint8_t, const void*) override { return false; }
  bool commit(const void*, COrbContainerStream*, bool, bool, bool) override { return false; }
  void readObject(void* data, COrbStream* stream, COrbPersistBase* object) override;
  void writeObject(const void* data, COrbStream* stream) override;
  uint32_t doUntil(COrbSwizzler&, void*, OrbDoUntilFunction, void*, bool, int32_t) override {
    return 0;
  }
  bool orphanAll(void* data, COrbPersistBase* object, bool reset) override;
  void add(void*, COrbDatabase*, COrbPersistBase*) override {}
  void fill(void*, COrbParent*, const COrbPersistBase*) override {}
  void remove(void*, COrbPersistBase*, COrbDatabase*) override {}
  bool revert(void*) override { return true; }
  void update(void*, COrbParent*, const COrbPersistBase*) override {}
  void convert(void* data, COrbFormat* from, COrbFormat* to) override;
  bool purge(const void*, int32_t*) const override { return true; }
  void lock(const void* data) override;
  void unlock(const void* data) override;

  // Used entries: the count member's value, or the extents without one. Raises -84
  // when the count lies outside 0..extents.
  virtual int32_t getCount(const void* data, int32_t* count) const;
  // Single entries of a collection (a persistent node), which is the entry's object.
  virtual void readEntry(void* data, COrbPersistBase* collection, COrbDoDBVerb& verb,
                         int32_t index, COrbStream* stream, uint8_t flag);
  virtual void writeEntry(void* data, COrbPersistBase* collection, int32_t index,
                          COrbStream* stream);
  virtual void* entryAddress(const void* data, int32_t index) const {
    return static_cast<char*>(valueAddress(data)) + index * fEntrySize;
  }
  void* getEntry(const void* data, int32_t index) const { return entryAddress(data, index); }

  // The value under a tag of the entry's record; false when the entry member is not
  // a record or has no member with the tag.
  bool getEntryValue(const void* data, int32_t index, uint32_t tag, uint8_t type, void* out) const;
  bool setEntryValue(const void* data, int32_t index, uint32_t tag, uint8_t type, void* value) const;

  int32_t getEntrySize() const { return fEntrySize; }
  int32_t getExtents() const { return fExtents; }
  COrbMember* getEntryMember() const { return fEntryMember; }
  COrbMember* getCountMember() const { return fCountMember; }
  void setCountMember(COrbMember* member) { fCountMember = member; }

 private:
  int32_t usedEntries(const void* data) const;

  int32_t fEntrySize;
  int32_t fExtents;
  COrbMember* fEntryMember;
  COrbMember* fCountMember = nullptr;
};

// A list of entries of type T.
template <class T>
class TOrbListMember : public COrbListMember {
 public:
  TOrbListMember(int32_t offset, int32_t extents, uint32_t tag, const char* name,
                 COrbMember* entryMember)
      : COrbListMember(offset, int32_t(sizeof(T)), extents, tag, name, entryMember) {}
  void* entryAddress(const void* data, int32_t index) const override {
    return static_cast<T*>(valueAddress(data)) + index;
  }
};
