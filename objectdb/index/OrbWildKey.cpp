#include "objectdb/index/OrbWildKey.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "objectdb/index/OrbWildcard.h"

namespace {

constexpr const char* kWildcards = "*?%";

// The bytes the case maps compare as another byte: 0x80, 0x85, 0x86 (as 0x8A, 0x9A,
// 0x9F) and 0xC1-0xDA (as 0xE1-0xFA). An index orders them as themselves, so a
// pattern whose literal text holds one of them (or a byte they fold to) matches
// texts that lie elsewhere in the index.
bool FoldsUnlikeIndex(uint8_t c) {
  switch (c) {
    case 0x80: case 0x85: case 0x86: case 0x8A: case 0x9A: case 0x9F:
      return true;
    default:
      return (c >= 0xC1 && c <= 0xDA) || (c >= 0xE1 && c <= 0xFA);
  }
}

// Whether a pattern can position in an index: its literal text before the first
// wildcard is not empty and holds no byte that the match folds unlike the index.
bool Positions(const char* pattern) {
  if (pattern == nullptr) return true;
  const size_t literal = std::strcspn(pattern, kWildcards);
  if (literal == 0 && pattern[0] != 0) return false;
  for (size_t i = 0; i < literal; ++i)
    if (FoldsUnlikeIndex(uint8_t(pattern[i]))) return false;
  return true;
}

// The order of a text's first characters against a pattern's literal text (the
// pattern up to its first wildcard), as an index with or without regard to case
// orders texts. Its form is that of a string key's comparison.
int LiteralOrderExact(const char* target, const char* pattern, size_t n) {
  return std::strncmp(target, pattern, std::min(n, std::strcspn(pattern, kWildcards)));
}
int LiteralOrderNoCase(const char* target, const char* pattern, size_t n) {
  return strncasecmp(target, pattern, std::min(n, std::strcspn(pattern, kWildcards)));
}

int CaseCompare(const char* target, const char* key, size_t n) { return strncasecmp(target, key, n); }

}  // namespace

COrbWildKey::COrbWildKey(uint32_t tag, const char* pattern) : COrbStringPtrKey(tag, pattern) {
  setFlag(kOrbKeyWildcard, true);
  updateLinear();
}

void COrbWildKey::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbWildKeyClassID) return;
  ref.assign(new COrbWildKey());
}

void COrbWildKey::updateLinear() { setLinear(!Positions(text())); }

int32_t COrbWildKey::setValue(uint16_t dataType, const void* value) {
  if (dataType == kOrbWildCardType) dataType = kOrbStringType;
  const int32_t result = COrbStringPtrKey::setValue(dataType, value);
  updateLinear();
  return result;
}

void COrbWildKey::writeObject(COrbStream* stream, uint32_t listTag) const {
  writeRecord(stream, kOrbWildKeyClassID, listTag);
}

int32_t COrbWildKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  if (isMatchingAll()) {
    position = OrbCompareOperation(getOperator(), 2);
    return position;
  }
  const bool exact = isCaseSensitive();
  const int32_t relation = OrbStringCompare(target, index, getTag(), exact ? &OrbWildCompareExact : &OrbWildCompareNoCase,
                                            text());
  const int32_t answer = OrbCompareOperation(getOperator(), relation);
  // The match's order holds only up to the first wildcard: the position comes from
  // the literal text alone, so that all matches lie inside one run of the index.
  const int32_t literal =
      relation == 2 ? 2 : OrbStringCompare(target, index, getTag(), exact ? &LiteralOrderExact : &LiteralOrderNoCase, text());
  position = OrbCompareOperation(getOperator(), literal);
  return answer;
}

void COrbStringCaseKey::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbStringCaseKeyClassID) return;
  ref.assign(new COrbStringCaseKey());
}

void COrbStringCaseKey::writeObject(COrbStream* stream, uint32_t listTag) const {
  writeRecord(stream, kOrbStringCaseKeyClassID, listTag);
}

int32_t COrbStringCaseKey::compare(COrbPersistBase* target, int32_t index, int32_t& position) {
  int32_t relation = 2;
  if (!isMatchingAll()) relation = OrbStringCompare(target, index, getTag(), &CaseCompare, text());
  position = OrbCompareOperation(getOperator(), relation);
  return position;
}
