#pragma once
// Member descriptors of the location records: a Boolean flag and a 32-bit word of a
// given data type. The stored path is a blob-held string (OrbBlobMember.h).
#include <cstdint>

#include "objectdb/schema/OrbSimpleMembers.h"

// A Boolean field: one byte, 0xFF or 0x00, read as true when not zero.
class COrbLocationFlagMember : public COrbMember {
 public:
  COrbLocationFlagMember(int32_t offset, uint32_t tag, const char* name, bool defaultValue)
      : COrbMember(offset, tag, name), fDefault(defaultValue) {}

  uint16_t getDataType() const override { return kOrbBooleanDataType; }
  bool getDefaultValue(uint8_t type, void* out) const override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void*, const COrbFormat*) const override { return 1; }
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override { field(data) = fDefault; }
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override {
    field(data) = field(source);
  }

 private:
  bool& field(const void* data) const { return *static_cast<bool*>(valueAddress(data)); }

  bool fDefault;
};

// A 32-bit field stored as 4 big-endian bytes, under the data type it is given.
class COrbLocationWordMember : public TOrbTypeMember<POrbLongType> {
 public:
  COrbLocationWordMember(int32_t offset, uint32_t tag, const char* name, uint16_t dataType,
                         uint32_t defaultValue = 0)
      : TOrbTypeMember(offset, tag, name), fDataType(dataType) {
    const int32_t value = int32_t(defaultValue);
    setDefaultValue(kOrbLongType, &value);
  }
  uint16_t getDataType() const override { return fDataType; }

 private:
  uint16_t fDataType;
};
