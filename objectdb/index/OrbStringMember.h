#pragma once
// Members of text attributes held inside the object:
//
//   member                  data type          field in the object        stored as
//   COrbNativeStringMember  NativeString 9CC0  a COrbString buffer        length byte n, n bytes
//   COrbStringMember        StringPtr    95C0  string-length bytes        the whole array
//   COrbUnicodeMember       UnicodePtr   B5C0  string-length wchar_t      the whole array, 4 bytes
//                                                                         each, least significant first
//
// The string length is 1 to 255. A byte or wide array that holds a value of
// string-length characters or more has no terminator, so nothing here reads it as
// a C string: every read is bounded by the string length, and a value handed out
// as text or converted goes through a terminated copy. (StringPtr and UnicodePtr
// requests still answer the attribute's address: such a pointer is only safe to
// read for string-length characters.)
#include <cstdint>

#include "objectdb/OrbUnicode.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbString.h"

// Capacity, terminator included, of the buffers into which texts are read for
// comparison: every string member's value fits whole.
constexpr int32_t kOrbTextCapacity = 256;

class COrbNativeStringMember : public COrbMember {
 public:
  COrbNativeStringMember(int32_t offset, uint32_t tag, const char* name, int16_t stringLength = 255);

  uint16_t getDataType() const override { return kOrbNativeStringDataType; }
  bool getDefaultValue(uint8_t type, void* out) const override;
  COrbKey* getKey() const override;
  // 0 makes 255; a length outside 1 to 255 leaves it unchanged.
  void setStringLength(int16_t length) override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void*, const COrbFormat*) const override { return fStringLength; }
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  // Same length and same bytes.
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override;
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;

  int16_t getStringLength() const { return fStringLength; }

 private:
  const COrbString& text(const void* data) const;

  COrbString fDefault;
  int16_t fStringLength;
};

// The byte and wide array members; Char is char or wchar_t.
template <class Char>
class TOrbTextArrayMember : public COrbMember {
 public:
  TOrbTextArrayMember(int32_t offset, uint32_t tag, const char* name, int16_t stringLength);

  uint16_t getDataType() const override;
  bool getDefaultValue(uint8_t type, void* out) const override;
  COrbKey* getKey() const override;
  void setStringLength(int16_t length) override;
  const void* getDefaultValuePtr() const override { return &fDefault; }
  int32_t getFileLength(const void*, const COrbFormat*) const override {
    return int32_t(sizeof(Char)) * fStringLength;
  }
  // The text type (String, Unicode) is a bounded copy of string-length characters;
  // the pointer type answers the attribute's address; other types are converted
  // from a terminated copy.
  bool getValue(const void* data, uint8_t type, void* out) const override;
  void* getValuePtr(const void* data, uint8_t) override { return valueAddress(data); }
  // The first string-length characters are equal.
  bool isEqual(const void* data, const void* other) const override;
  void resetValue(void* data, COrbParent*) override;
  // The text type is copied (cut to the string length, padded with zeros); other
  // types are converted to text first.
  bool setValue(void* data, uint8_t type, const void* value) override;
  void readObject(void* data, COrbStream* stream, COrbPersistBase*) override;
  void writeObject(const void* data, COrbStream* stream) override;
  void update(void* data, COrbParent*, const COrbPersistBase* source) override;

  int16_t getStringLength() const { return fStringLength; }
  // The value as a terminated text of at most string-length characters; out holds
  // kOrbTextCapacity characters. Without storage: the empty text.
  void copyText(const void* data, Char* out) const;

 private:
  const Char fDefault = 0;
  int16_t fStringLength;
};

class COrbStringMember : public TOrbTextArrayMember<char> {
 public:
  COrbStringMember(int32_t offset, uint32_t tag, const char* name, int16_t stringLength = 255)
      : TOrbTextArrayMember(offset, tag, name, stringLength) {}
  // True unless the value is the attribute itself.
  bool isDifferentValue(void* data, uint8_t type, const void* value) const override;
  bool setDifferentValue(void* data, uint8_t type, const void* value) override {
    return setValue(data, type, value);
  }
};

class COrbUnicodeMember : public TOrbTextArrayMember<wchar_t> {
 public:
  COrbUnicodeMember(int32_t offset, uint32_t tag, const char* name, int16_t stringLength = 255)
      : TOrbTextArrayMember(offset, tag, name, stringLength) {}
};

extern template class TOrbTextArrayMember<char>;
extern template class TOrbTextArrayMember<wchar_t>;

// The text of an object under a tag as a terminated copy of at most 255 characters
// in out (kOrbTextCapacity characters). String members give their whole value,
// other members their value converted to a native string. False when the object
// has no value under the tag (out is then the empty text).
bool OrbReadObjectText(const COrbPersistBase* object, uint32_t tag, char* out);
bool OrbReadObjectText(const COrbPersistBase* object, uint32_t tag, wchar_t* out);
