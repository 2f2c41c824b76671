#pragma once
// The simple members: one fixed field each.
//
//   member              data type  field        stored as
//   COrbCharMember      0x52C0     1 byte       readChar / writeChar (1 byte)
//   COrbMarkMember      0xF2C0     u32 offset   a mark, on container streams only
//   COrbVoidMember      0x00C0     none         nothing
//   COrbTagMember       0x58C1     u32          4 bytes; old files map their tags
//   COrbClassIDMember   0x5AC2     i32          4 bytes; old files map their IDs
//   COrbObjectIDMember  0x5AC3     the ID       nothing (the ID is the entry's key)
//   COrbVersionMember   0x58C2     u32          4 bytes when the format has versions
//
// Tag and version are ULong typed members, class ID and object ID Long ones.
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMember.h"

class COrbCharMember : public COrbMember {
 public:
  using COrbMember::COrbMember;

  uint16_t getDataType() const override { return kOrbCharDataType; }
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void*, const COrbFormat*) const override { return 1; }
  // Only the Char type is accepted, without conversion.
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override;
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override;
  bool setDifferentValue(void* data, uint8_t type, const void* value) override;
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void fill(void* data, COrbParent*, const COrbPersistBase* source) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;
  bool addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const override;

 private:
  char fDefault = 0;
};

class COrbMarkMember : public COrbMember {
 public:
  using COrbMember::COrbMember;

  uint16_t getDataType() const override { return kOrbMarkDataType; }
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  // The mark size of the format.
  int32_t getFileLength(const void*, const COrbFormat* format) const override;
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override;
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override;
  bool setDifferentValue(void* data, uint8_t type, const void* value) override;
  bool setValue(void* data, uint8_t type, const void* value) override;
  // Marks exist only in the database file: other streams write nothing and read 0.
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void fill(void* data, COrbParent*, const COrbPersistBase* source) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;
  bool addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const override;

 private:
  uint32_t fDefault = 0;
};

class COrbVoidMember : public COrbMember {
 public:
  using COrbMember::COrbMember;

  bool getDefaultValue(uint8_t, void*) const override { return false; }
  const void* getDefaultValuePtr() const override { return nullptr; }
  bool getValue(const void*, uint8_t, void*) const override { return false; }
  void* getValuePtr(const void*, uint8_t) override { return nullptr; }
  bool setValue(void*, uint8_t, const void*) override { return false; }
  void update(void*, COrbParent*, const COrbPersistBase*) override {}
};

class COrbTagMember : public TOrbTypeMember<POrbULongType> {
 public:
  COrbTagMember(int32_t offset, uint32_t tag, const char* name) : TOrbTypeMember(offset, tag, name) {}
  uint16_t getDataType() const override { return kOrbTagDataType; }
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
};

class COrbClassIDMember : public TOrbTypeMember<POrbLongType> {
 public:
  COrbClassIDMember(int32_t offset, uint32_t tag, const char* name) : TOrbTypeMember(offset, tag, name) {}
  uint16_t getDataType() const override { return kOrbClassIDDataType; }
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
};

// The object's ID: never stored (the ID is the key of the entry that holds the
// object). Setting it goes through the object's setID, which re-enters a stored
// object into its indices.
class COrbObjectIDMember : public TOrbTypeMember<POrbLongType> {
 public:
  COrbObjectIDMember(int32_t offset, uint32_t tag, const char* name) : TOrbTypeMember(offset, tag, name) {}
  uint16_t getDataType() const override { return 0x5AC3; }
  int32_t getFileLength(const void*, const COrbFormat*) const override { return 0; }
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override;
  bool setDifferentValue(void* data, uint8_t type, const void* value) override;
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void*, COrbStream*, COrbPersistBase*) override {}
  void writeObject(const void*, COrbStream*) override {}
  // An ID names one object: copying values from another object keeps it.
  void update(void*, COrbParent*, const COrbPersistBase*) override {}
  bool addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const override;
};

// The object's version: stored only when the format carries versions; reading
// starts from 1.
class COrbVersionMember : public TOrbTypeMember<POrbULongType> {
 public:
  COrbVersionMember(int32_t offset, uint32_t tag, const char* name);
  uint16_t getDataType() const override { return kOrbVersionDataType; }
  int32_t getFileLength(const void*, const COrbFormat* format) const override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  // Copies the version under a write gate on the parent and marks it changed.
  void update(void* data, COrbParent* parent, const COrbPersistBase* source) override;
  bool addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form& form) const override;
};

// The low 16 bits of an object's use count, as a Short: read only, never stored.
class COrbUseCountMember : public TOrbTypeMember<POrbShortType> {
 public:
  COrbUseCountMember(uint32_t tag, const char* name) : TOrbTypeMember(-1, tag, name) {}
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void*, uint8_t) override { return nullptr; }
  bool isDifferentValue(void*, uint8_t, const void*) const override { return false; }
  bool setDifferentValue(void*, uint8_t, const void*) override { return false; }
  bool setValue(void*, uint8_t, const void*) override { return false; }
  void resetValue(void*, COrbParent*) override {}
  bool addPlainStep(COrbPlainLayout& layout, const COrbPlainLayout::Form&) const override {
    return addValueStep(layout);
  }
};
