/*
 * Describes a selection by class, depth, order and key, and turns it into its stored record and
 * back. writeObject, readObject and getFileLength must agree on the sequence of fields, and all
 * that concerns the key goes through storedKey(), so that length and content treat a key without
 * stored form alike. Copies share the key unless a clone is asked for.
 */
#include "objectdb/index/OrbSelect.h"

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMember.h"

COrbSelect::COrbSelect(int32_t classID, bool deep, COrbKey* key, uint32_t tag)
    : fDeep(deep), fClassID(classID), fKey(key) {
  fOrder.addTag(tag);
}

COrbSelect::COrbSelect(int32_t classID, bool deep, COrbKey* key, const COrbOrder* order)
    : fDeep(deep), fClassID(classID), fKey(key) {
  if (order != nullptr) fOrder = *order;
}

COrbSelect::COrbSelect(const COrbSelect& other, bool cloneKey)
    : fDeep(other.fDeep), fClassID(other.fClassID), fOrder(other.fOrder) {
  if (cloneKey && other.fKey.isSet()) {
    COrbKey* copy = other.fKey->clone();
    // A failed clone is reported, since an empty key would quietly turn a filtered selection into
    // an unfiltered one.
    if (copy == nullptr) OrbFailure(kOrbErrNoMemory, "Memory allocation failed!");
    fKey.assign(copy);
  } else {
    fKey = other.fKey;
  }
}

COrbSelect& COrbSelect::operator=(const COrbSelect& other) {
  fDeep = other.fDeep;
  fClassID = other.fClassID;
  fOrder = other.fOrder;
  fKey = other.fKey;
  return *this;
}

const COrbKey* COrbSelect::storedKey() const {
  const COrbKey* held = fKey.getObject();
  if (held == nullptr || dynamic_cast<const COrbClassKey*>(held) != nullptr ||
      dynamic_cast<const COrbObjectKey*>(held) != nullptr)
    return nullptr;
  return held;
}

int32_t COrbSelect::getFileLength(const COrbFormat* format) const {
  const int32_t tagSize = format != nullptr ? format->getTagSize() : 4;
  const uint32_t version = format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
  // From 0x600 on the order reserves room for its full number of tags, before that for one: with
  // 4-byte tags an older record without a key takes 9 + 4 = 13 bytes.
  int32_t length = 9 + (version >= 0x600 ? 4 + tagSize * COrbOrder::kMaxTags : tagSize);
  if (const COrbKey* key = storedKey()) length += key->getFileLength(format);
  return length;
}

void COrbSelect::writeObject(COrbStream* stream, uint32_t tag) const {
  stream->writeBoolean(fDeep, tag);
  stream->writeID(fClassID, tag);
  fOrder.writeObject(stream, tag);
  const COrbKey* key = storedKey();
  uint32_t marker = kOrbSystemTag;
  // A key without a tag of its own must still not read back as "no key".
  if (key != nullptr) marker = key->getTag() != kOrbSystemTag ? key->getTag() : kKeyListTag;
  // The marker is written even without a key, because readObject decides by it whether a key
  // record follows.
  stream->writeTag(marker, tag);
  if (key != nullptr) key->writeObject(stream, kKeyListTag);
}

void COrbSelect::readObject(COrbStream* stream, uint32_t tag) {
  fDeep = stream->readBoolean(tag);
  fClassID = stream->readID(tag);
  fOrder.readObject(stream, tag);
  if (stream->readTag(tag) == kOrbSystemTag) return;
  TOrbSwizzler<COrbKey> read;
  COrbKeyBase::ReadKey(stream, read, kKeyListTag);
  fKey = read;
}

int32_t COrbSelect::DeepOffset() {
  static_assert(sizeof(bool) == 1, "the deep flag is stored as a Boolean byte");
  return OrbOffsetOf(COrbSelect, fDeep);
}

int32_t COrbSelect::KeyOffset() { return OrbOffsetOf(COrbSelect, fKey); }
