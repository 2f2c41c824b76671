#pragma once
// Member descriptors of the location records: a Boolean flag, a 32-bit word of a
// given data type, and the stored path. The path keeps its bytes in an extent of
// their own, as a blob does: the record holds only the extent's mark (the format's
// mark width) and the byte count (4 bytes, signed); the bytes are read when first
// asked for and written by the commit of the object that owns them.
#include <cstdint>
#include <string>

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

// The stored path of a file location: the text in memory and the extent that holds
// its bytes (the text and its terminating zero; nothing for an empty text).
// Invariant: while not loaded the text is empty and the extent is the truth; while
// dirty the text is the truth and the extent is replaced by the next commit.
struct EOrbLocationPath {
  EOrbLocationPath() = default;
  // A copy is unstored: it has the text but no extent, and must be written.
  EOrbLocationPath(const EOrbLocationPath& other)
      : text(other.text), loaded(true), dirty(!other.text.empty()) {}
  EOrbLocationPath& operator=(const EOrbLocationPath&) = delete;

  // The bytes the extent holds for the text: the text and its zero, or none.
  int32_t byteCount() const { return text.empty() ? 0 : int32_t(text.size() + 1); }

  std::string text;
  uint32_t mark = 0;    // the extent; 0 when there is none
  int32_t length = 0;   // the extent's byte count
  bool loaded = true;
  bool dirty = false;
};

class COrbLocationPathMember : public COrbMember {
 public:
  using COrbMember::COrbMember;

  uint16_t getDataType() const override { return kOrbBlobDataType; }
  bool getDefaultValue(uint8_t, void*) const override { return false; }
  const void* getDefaultValuePtr() const override { return nullptr; }
  int32_t getFileLength(const void*, const COrbFormat* format) const override;
  bool getValue(const void*, uint8_t, void*) const override { return false; }
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  bool setValue(void*, uint8_t, const void*) override { return false; }
  // Writes the text into a new extent when it changed (the old extent is freed);
  // answers whether it did, so that the record is written with the new mark.
  bool commit(const void* data, COrbContainerStream* stream, bool, bool, bool) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  // Frees the extent; the text stays in memory, to be written again when re-added.
  void remove(void* data, COrbPersistBase* object, COrbDatabase* database) override;
  // A changed stored text is dropped, to be read again from its extent.
  bool revert(void* data) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;

  // Reads the text from the extent when it is not in memory (the object's database
  // file); the object must be the one the field belongs to.
  static void Load(EOrbLocationPath& path, const COrbPersistBase* object);

 private:
  EOrbLocationPath& field(const void* data) const {
    return *static_cast<EOrbLocationPath*>(valueAddress(data));
  }
};
