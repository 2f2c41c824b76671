/*
 * Works out which index class suits a data type or a class member, and keeps the case rule of
 * string indices inside the index ID itself. GetIDByDBNClassIDNTag finds a member's base type and
 * GetIDByType maps it to an index ID. For searches, applyCase imposes the index's case rule on a
 * key, and agreesInCase tells whether a key already follows it.
 */
#include "objectdb/index/OrbIndexID.h"

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbTypes.h"

namespace {

constexpr uint32_t kCaseBits = 0xC000;
constexpr int32_t kCaseShift = 14;
constexpr uint32_t kInvertedBit = 0x2000;
constexpr int32_t kDefaultSensitivity = 1;

constexpr uint8_t kStringBase = OrbDataTypeBase(kOrbStringDataType);
constexpr uint8_t kUnicodeBase = OrbDataTypeBase(kOrbUnicodeDataType);

// The base type of the member that declares tag in the class; false when none does.
bool DeclaredBase(int32_t classID, uint32_t tag, uint8_t& base) {
  // On failure base stays untouched, so the caller can try a second class with the same variable.
  if (classID == 0) return false;
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
  COrbMember* member = meta != nullptr ? meta->getMember(tag) : nullptr;
  if (member == nullptr) return false;
  base = OrbDataTypeBase(member->getDataType());
  return true;
}

// Whether a key compares a text; insensitive tells how it regards case.
bool TextKeyCase(const COrbKey* key, bool& insensitive) {
  const uint32_t id = uint32_t(key->getClassID());
  if (id == uint32_t(kOrbStringCaseKeyClassID)) {
    insensitive = true;  // compares without regard to case whatever its flag says
    return true;
  }
  const uint32_t base = (id >> 16) & 0xFF;
  // The top byte must be 0x82 and the next a string base: 0x82840000 passes with base 0x84. Wild
  // keys are matched by their upper 16 bits instead.
  const bool text = (id & 0xFF000000u) == 0x82000000u &&
                    ((base >= 0x80 && base <= 0xBF) || (id & 0xFFFF0000u) == uint32_t(kOrbWildKeyClassID));
  if (!text) return false;
  insensitive = !key->isCaseSensitive();
  return true;
}

}  // namespace

int32_t COrbIndexID::GetIDByType(uint8_t base) {
  if (base >= 0x80 && base <= 0xBF) {
    base = uint8_t(base & ~0x01);  // a pointer to a string is indexed as the string
    // 0xB9 first becomes 0xB8, which has both 0x30 bits and bit 0x08, and so gets the Unicode
    // index; 0x89 becomes 0x88 and gets the plain string index.
    const bool wide = (base & 0x30) == 0x30;
    // Strings held in blobs and native strings share the plain string indices.
    if ((base & 0x08) != 0) return OrbTypedIndexID(wide ? kUnicodeBase : kStringBase);
    return OrbTypedIndexID(base);
  }
  if (base == OrbDataTypeBase(kOrbUShortDataType)) return OrbTypedIndexID(OrbDataTypeBase(kOrbULongDataType));
  if (base == OrbDataTypeBase(kOrbCharDataType)) return OrbTypedIndexID(OrbDataTypeBase(kOrbShortDataType));
  return OrbTypedIndexID(base);
}

int32_t COrbIndexID::GetIDByDBNClassIDNTag(const COrbDatabase*, int32_t classID, uint32_t tag,
                                           int32_t otherClassID) {
  uint8_t base = 0;
  if (OrbIsTypedTag(tag)) {
    base = uint8_t(tag >> 24);
  } else {
    // The second class is asked only when the first does not declare the tag; 0 means neither
    // does.
    if (!DeclaredBase(classID, tag, base) && !DeclaredBase(otherClassID, tag, base)) return 0;
  }
  return GetIDByType(base);
}

void COrbIndexID::setCaseSensitivity(int32_t sensitivity) {
  uint32_t id = uint32_t(fID) & ~kCaseBits;
  const bool string = (id & 0x00C00000) == 0x00800000;
  // Other types end with both case bits clear. For a string, sensitivity 2 shifted by 14 sets
  // 0x8000, while 1 is first replaced by the environment's setting.
  if (string) {
    if (sensitivity == kDefaultSensitivity) sensitivity = COrbEnvironment::GetCaseSensitivity();
    id |= (uint32_t(sensitivity) << kCaseShift) & kCaseBits;
  }
  fID = int32_t(id);
}

int32_t COrbIndexID::GetIndexIDByType(uint8_t type) {
  if (type == 0) return 0;
  // Type 0x84 gives 0x818400A0, before the case bits are added.
  COrbIndexID id(int32_t(0x81000000u + (uint32_t(type) << 16) + 0xA0));
  id.setCaseSensitivity(kDefaultSensitivity);
  return int32_t(uint32_t(id.getID()) & ~kInvertedBit);
}

bool COrbIndexID::isCaseInsensitive() const {
  return (uint32_t(fID) & 0x00C00000) == 0x00800000 && getCaseSensitivity() == kOrbCaseInsensitive;
}

void COrbIndexID::applyCase(COrbKey* key) const {
  if (key == nullptr || !isCaseInsensitive()) return;
  if (auto* compound = dynamic_cast<COrbComplexKeyBase*>(key)) {
    // Compound keys carry the rule down to each term, however deeply nested.
    for (int32_t i = 0; i < compound->getTermCount(); ++i) applyCase(compound->getTermAtOffset(i));
    return;
  }
  // Only text keys read these flags.
  key->setCaseSensitive(false);
  key->setFlags(uint8_t(key->getFlags() | kOrbKeyCaseConcerned));
}

bool COrbIndexID::agreesInCase(const COrbKey* key, uint32_t sortTag) const {
  if (key == nullptr || (uint32_t(fID) & 0x00C00000) != 0x00800000) return true;
  if (auto* compound = dynamic_cast<const COrbComplexKeyBase*>(key)) {
    for (int32_t i = 0; i < compound->getTermCount(); ++i)
      if (!agreesInCase(compound->getTermAtOffset(i), sortTag)) return false;
    return true;
  }
  bool insensitive = false;
  // A term on another tag, or one that compares no text, cannot conflict with this index.
  if (key->getTag() != sortTag || !TextKeyCase(key, insensitive)) return true;
  return insensitive == isCaseInsensitive();
}
