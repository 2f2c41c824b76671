#include "objectdb/index/OrbWildKey.h"

#include <strings.h>

#include "objectdb/index/OrbWildcard.h"

namespace {

bool BeginsWithWildcard(const char* text) {
  return text != nullptr && (text[0] == '*' || text[0] == '?' || text[0] == '%');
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

void COrbWildKey::updateLinear() { setLinear(BeginsWithWildcard(text())); }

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
  int32_t relation = 2;
  if (!isMatchingAll()) {
    relation = OrbStringCompare(target, index, getTag(), isCaseSensitive() ? &OrbWildCompareExact : &OrbWildCompareNoCase,
                                text());
  }
  position = OrbCompareOperation(getOperator(), relation);
  return position;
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
