/*
 * Keeps the layout rules of a database file and moves the stored part of them to and from a
 * stream. The constructor supplies every rule first; readObject then overwrites only the fields
 * the record holds. The tag maps translate tags of older files and pass unknown ones through
 * unchanged.
 */
#include "objectdb/database/OrbFormat.h"

#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbTypes.h"

bool COrbFormat::FUseFruitCount = false;

namespace {

constexpr uint32_t kOldIdentityTag = OrbFourCC("ID  ");
constexpr uint32_t kEndOfMap = OrbFourCC("null");

}  // namespace

COrbTagMap::COrbTagMap(const uint32_t (*pairs)[2]) {
  // The end pair is not stored, and a null table gives an empty map.
  for (; pairs != nullptr && (*pairs)[0] != kEndOfMap; ++pairs)
    fPairs.emplace_back((*pairs)[0], (*pairs)[1]);
}

uint32_t COrbTagMap::old2New(uint32_t tag) const {
  for (const auto& [oldTag, newTag] : fPairs)
    if (oldTag == tag) return newTag;
  return tag;
}

uint32_t COrbTagMap::Old2New(uint32_t tag) { return tag == kOldIdentityTag ? kOrbIdentityTag : tag; }

uint32_t COrbTagMap::New2Old(uint32_t tag) { return tag == kOrbIdentityTag ? kOldIdentityTag : tag; }

// The fruit-count flag is copied here, so changing the static later leaves existing formats as
// they are.
COrbFormat::COrbFormat(uint32_t userFormat, uint32_t version, bool versions, bool useSetClassID,
                       bool useSetTag, bool useSetObjClassID, int32_t classEntrySize,
                       uint16_t maxIndexCount, int32_t markSize, int32_t idSize, int32_t tagSize)
    : fUserFormat(userFormat),
      fVersion(version),
      fUseFruitCount(FUseFruitCount),
      fUseSetClassID(useSetClassID),
      fUseSetTag(useSetTag),
      fUseSetObjClassID(useSetObjClassID),
      fVersions(versions),
      fClassEntrySize(classEntrySize),
      fMaxIndexCount(maxIndexCount),
      fMarkSize(markSize),
      fIDSize(idSize),
      fTagSize(tagSize) {}

// fVersion must be right beforehand: it is not in the record, yet decides how two flags are read.
// In the current form, five UShorts and four Booleans make 10 + 4 = 14 bytes.
void COrbFormat::readObject(COrbStream* stream) {
  fHeaderLength = stream->readUShort(kOrbSystemTag);
  fVersions = stream->readBoolean(kOrbSystemTag);
  fMaxIndexCount = stream->readUShort(kOrbSystemTag);
  fIDSize = stream->readUShort(kOrbSystemTag);
  fTagSize = stream->readUShort(kOrbSystemTag);
  fClassEntrySize = stream->readUShort(kOrbSystemTag);
  // Older files hold two of the set flags as IDs.
  bool old = fVersion < kOrbCurrentFormatVersion;
  fUseSetClassID = old ? stream->readID(kOrbSystemTag) != 0 : stream->readBoolean(kOrbSystemTag);
  fUseSetTag = stream->readBoolean(kOrbSystemTag);
  fUseSetObjClassID =
      old ? stream->readID(kOrbSystemTag) != 0 : stream->readBoolean(kOrbSystemTag);
}

// readObject accepts whatever sizes it finds, so this check belongs after it and before any size
// is used.
bool COrbFormat::hasWrittenSizes() const {
  return fHeaderLength == 256 && fMaxIndexCount == 8 && fIDSize == 4 && fTagSize == 4 && fClassEntrySize == 16;
}

// Fields go out in the order readObject takes them; sizes are cut to 16 bits, so they must stay
// below 65536.
void COrbFormat::writeObject(COrbStream* stream) {
  stream->writeUShort(static_cast<uint16_t>(fHeaderLength), kOrbSystemTag);
  stream->writeBoolean(fVersions, kOrbSystemTag);
  stream->writeUShort(fMaxIndexCount, kOrbSystemTag);
  stream->writeUShort(static_cast<uint16_t>(fIDSize), kOrbSystemTag);
  stream->writeUShort(static_cast<uint16_t>(fTagSize), kOrbSystemTag);
  stream->writeUShort(static_cast<uint16_t>(fClassEntrySize), kOrbSystemTag);
  stream->writeBoolean(fUseSetClassID, kOrbSystemTag);
  stream->writeBoolean(fUseSetTag, kOrbSystemTag);
  stream->writeBoolean(fUseSetObjClassID, kOrbSystemTag);
}

// With equal user formats, 0x600 against 0x500 gives 6 and the reverse gives 1; convert() rewrites
// the class tree for any result but 2.
int32_t COrbFormat::compareClasses(const COrbFormat* other) const {
  if (fVersion > other->fVersion) return 6;
  if (fUserFormat > other->fUserFormat) return 6;
  if (fVersion == other->fVersion && fUserFormat == other->fUserFormat) return 2;
  return 1;
}
