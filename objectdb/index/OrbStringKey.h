#pragma once
// String keys: the search keys on text attributes.
//
//   TOrbKey<POrbNativeStringType>  value in a COrbString buffer (at most 254 bytes)
//   TOrbKey<POrbStringPtrType>     value a NUL-terminated byte text, or null for ""
//   TOrbKey<POrbUnicodePtrType>    value a NUL-terminated wide text, or null for ""
//
// A pointer key owns its text (a heap copy it frees) when isFreeOnDestruct (0x10) is
// set; otherwise it points into memory its maker keeps alive for the key's life.
// Wide keys carry isUnicode (0x20).
//
// The raw relation of a target's text to the key's is 1 when the target sorts
// before, 2 equal, 4 after; an absent text is the empty text. Targets' texts are
// always read into bounded, terminated buffers. Index entries of byte and wide
// string nodes hold only the first 32 characters; an entry whose prefix ties with
// the key is decided on its object's whole text. An object's blob-held text is
// compared whole, whatever its length.
#include <cstddef>
#include <cstdint>

#include "objectdb/index/OrbPool.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbString.h"

constexpr uint8_t kOrbKeyUnicode = 0x20;
constexpr uint32_t kOrbCaseSensitiveTag = 0x50C06373;
constexpr uint32_t kOrbCaseConcernedTag = 0x50C06363;
// Characters of a byte or wide string that an index entry keeps.
constexpr int32_t kOrbEntryTextLength = 32;
// The budget of a comparison that is not limited.
constexpr size_t kOrbUnlimitedText = 0x7FFFFFFF;

struct POrbNativeStringType {
  static constexpr uint8_t kBaseType = kOrbNativeStringType;
  static constexpr int32_t kValueFileLength = 255;
};
struct POrbStringPtrType {
  using Char = char;
  static constexpr uint8_t kBaseType = kOrbStringPtrType;
  static constexpr uint8_t kTextType = kOrbStringType;
  static constexpr int32_t kValueFileLength = 256;
};
struct POrbUnicodePtrType {
  using Char = wchar_t;
  static constexpr uint8_t kBaseType = kOrbUnicodePtrType;
  static constexpr uint8_t kTextType = kOrbUnicodeType;
  static constexpr int32_t kValueFileLength = int32_t(sizeof(wchar_t)) * 256;
};

// A bounded comparison of a target text with a key text over at most n characters:
// below 0, 0 or above 0.
template <class Char>
using TOrbTextCompare = int (*)(const Char* target, const Char* key, size_t n);

// The relation (1, 2 or 4) of the text of target (an object when index < 0, else
// entry index of a node) under tag to keyString, by compare.
int32_t OrbStringCompare(COrbPersistBase* target, int32_t index, uint32_t tag, TOrbTextCompare<char> compare,
                         const char* keyString);
int32_t OrbStringCompare(COrbPersistBase* target, int32_t index, uint32_t tag,
                         TOrbTextCompare<wchar_t> compare, const wchar_t* keyString);

// The ELF hash of a text; 1 for an empty or null text, never 0 or 0xFFFFFFFF.
uint32_t OrbStringHash(const char* text);
uint32_t OrbStringHash(const wchar_t* text);

template <class P>
class TOrbKey;

template <>
class TOrbKey<POrbNativeStringType> : public COrbTypeKey {
 public:
  static constexpr int32_t kClassID = OrbTypedKeyClassID(kOrbNativeStringType);

  explicit TOrbKey(uint32_t tag = kOrbSystemTag, const char* text = nullptr) : COrbTypeKey(tag), fValue(text) {}
  TOrbKey(const TOrbKey& other);

  int32_t getClassID() const override { return kClassID; }
  COrbKey* clone() const override { return new TOrbKey(*this); }
  COrbKey* getAnother() const override { return new TOrbKey(); }
  static void New(COrbSwizzler& ref);

  static COrbPoolBase& FPool();
  static void* operator new(std::size_t size) { return FPool().alloc(uint32_t(size)); }
  static void operator delete(void* pointer, std::size_t size) { FPool().free(pointer, uint32_t(size)); }

  // NativeString only: the text into a COrbString. Answers 1, else 0.
  int32_t getValue(uint16_t dataType, void* out) const override;
  // NativeString is copied (cut to 254 bytes); other types are converted.
  int32_t setValue(uint16_t dataType, const void* value) override;
  uint32_t getHashValue() override;
  const void* getValuePtr(uint16_t) const override { return &fValue; }
  int32_t getFileLength(const COrbFormat* format) const override;
  void readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) override;
  void writeObject(COrbStream* stream, uint32_t listTag) const override;
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;

  const char* text() const { return fValue.c_str(); }

 private:
  COrbString fValue;
};

// The byte (POrbStringPtrType) and wide (POrbUnicodePtrType) keys.
template <class P>
class TOrbKey : public COrbTypeKey {
 public:
  using Char = typename P::Char;
  static constexpr int32_t kClassID = OrbTypedKeyClassID(P::kBaseType);

  // The key points at text (null or empty: no text) without owning it.
  explicit TOrbKey(uint32_t tag = kOrbSystemTag, const Char* text = nullptr);
  // Flags, tag and operator; the text is copied when the copy owns it.
  TOrbKey(const TOrbKey& other);
  ~TOrbKey() override;
  TOrbKey& operator=(const TOrbKey&) = delete;

  int32_t getClassID() const override { return kClassID; }
  COrbKey* clone() const override { return new TOrbKey(*this); }
  COrbKey* getAnother() const override { return new TOrbKey(); }
  static void New(COrbSwizzler& ref);

  static COrbPoolBase& FPool();
  static void* operator new(std::size_t size) { return FPool().alloc(uint32_t(size)); }
  static void operator delete(void* pointer, std::size_t size) { FPool().free(pointer, uint32_t(size)); }

  // The pointer type stores the text's address into out; other types answer 0.
  int32_t getValue(uint16_t dataType, void* out) const override;
  // The pointer type: value is the text itself, kept by address unless the key owns
  // its text (then copied). The text type: the key starts owning a copy. Other
  // types answer 0 and keep the text.
  int32_t setValue(uint16_t dataType, const void* value) override;
  uint32_t getHashValue() override;
  const void* getValuePtr(uint16_t) const override { return &fValue; }
  int32_t getFileLength(const COrbFormat* format) const override;
  // The key owns what it reads; a stored text without a NUL within its field keeps
  // its first 255 characters.
  void readObject(COrbStream* stream, uint32_t tag, int32_t op, uint32_t listTag) override;
  void writeObject(COrbStream* stream, uint32_t listTag) const override;
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;

  const Char* text() const { return fValue; }
  bool ownsText() const { return (getFlags() & kOrbKeyFreeOnDestruct) != 0; }

 protected:
  // The record under a class ID: header, the two case bytes, then the text field
  // unless the header says the key stores no value.
  void writeRecord(COrbStream* stream, int32_t classID, uint32_t listTag) const;
  // Replaces the text: copied when the key owns it, else kept by address.
  void replaceText(const Char* text);

 private:
  const Char* fValue = nullptr;
};

using COrbStringPtrKey = TOrbKey<POrbStringPtrType>;
using COrbUnicodePtrKey = TOrbKey<POrbUnicodePtrType>;
using COrbNativeStringKey = TOrbKey<POrbNativeStringType>;

extern template class TOrbKey<POrbStringPtrType>;
extern template class TOrbKey<POrbUnicodePtrType>;
