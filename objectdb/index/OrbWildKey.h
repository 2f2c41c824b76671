#pragma once
// Two string keys on narrow text attributes, byte keys in every other respect:
//   COrbWildKey        0x82F00000  matches the attribute against a wildcard pattern
//                                  (OrbWildcard.h), with regard to case while
//                                  isCaseSensitive is set (a new key has it set);
//   COrbStringCaseKey  'strc'      compares with strncasecmp under the process's
//                                  locale, whatever isCaseSensitive says.
// A wildcard key positions in a sorted index over the literal text before its first
// wildcard only: its position code orders that text as the index orders texts of
// its case, and every match lies in that one run. A pattern that begins with '*',
// '?' or '%', or whose literal text holds a byte the case maps fold unlike an index
// (0x80, 0x85, 0x86, 0x8A, 0x9A, 0x9F, 0xC1-0xDA, 0xE1-0xFA), is linear: it cannot
// position, so every entry is visited. Neither adds a field, so both take their
// blocks from the byte key's pool.
#include "objectdb/index/OrbStringKey.h"

class COrbWildKey : public COrbStringPtrKey {
 public:
  // The key keeps the pattern's address; the caller keeps the pattern alive.
  explicit COrbWildKey(uint32_t tag = kOrbSystemTag, const char* pattern = nullptr);
  COrbWildKey(const COrbWildKey& other) = default;

  int32_t getClassID() const override { return kOrbWildKeyClassID; }
  COrbKey* clone() const override { return new COrbWildKey(*this); }
  COrbKey* getAnother() const override { return new COrbWildKey(); }
  static void New(COrbSwizzler& ref);

  // WildCard is taken as String; then as the byte key, and isLinear follows the
  // new pattern.
  int32_t setValue(uint16_t dataType, const void* value) override;
  void writeObject(COrbStream* stream, uint32_t listTag) const override;
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;

 private:
  void updateLinear();
};

class COrbStringCaseKey : public COrbStringPtrKey {
 public:
  explicit COrbStringCaseKey(uint32_t tag = kOrbSystemTag, const char* text = nullptr)
      : COrbStringPtrKey(tag, text) {}
  COrbStringCaseKey(const COrbStringCaseKey& other) = default;

  int32_t getClassID() const override { return kOrbStringCaseKeyClassID; }
  COrbKey* clone() const override { return new COrbStringCaseKey(*this); }
  COrbKey* getAnother() const override { return new COrbStringCaseKey(); }
  static void New(COrbSwizzler& ref);

  void writeObject(COrbStream* stream, uint32_t listTag) const override;
  int32_t compare(COrbPersistBase* target, int32_t index, int32_t& position) override;
};

static_assert(sizeof(COrbWildKey) == sizeof(COrbStringPtrKey), "wildcard keys share the byte key pool");
static_assert(sizeof(COrbStringCaseKey) == sizeof(COrbStringPtrKey), "case keys share the byte key pool");
