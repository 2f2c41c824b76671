/*
 * Keeps a sort order as a short run of tags, compares orders position by position, and moves them
 * to and from a stream. Reading and writing both choose between the one-tag form and the list form
 * by the format version, so the two must change together.
 */
#include "objectdb/index/OrbOrder.h"

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbStream.h"
#include "objectdb/schema/OrbError.h"

namespace {

uint32_t FormatVersion(const std::shared_ptr<COrbFormat>& format) {
  return format != nullptr ? format->getVersion() : kOrbCurrentFormatVersion;
}

}  // namespace

COrbOrder::COrbOrder() { clear(); }

void COrbOrder::clear() {
  fCount = 0;
  // All four slots are reset, since getMatchCount and CompareOrders can read slots beyond an
  // order's own count.
  for (uint32_t& tag : fTags) tag = kOrbSystemTag;
}

bool COrbOrder::addTag(uint32_t tag) {
  if (fCount >= kMaxTags) return false;
  fTags[fCount++] = tag;
  return true;
}

int32_t COrbOrder::getTagOffset(uint32_t tag) const {
  for (int32_t i = 0; i < fCount; ++i)
    if (fTags[i] == tag) return i;
  return -1;
}

void COrbOrder::removeTagAt(int32_t position) {
  for (int32_t i = position; i + 1 < fCount; ++i) fTags[i] = fTags[i + 1];
}

int16_t COrbOrder::getMatchCount(const COrbOrder& other) const {
  int16_t matched = 0;
  while (matched < other.fCount && fTags[matched] == other.fTags[matched]) ++matched;
  return matched;
}

bool COrbOrder::isSuperSet(const COrbOrder& other) const {
  // Tags A, B, C against A, B match at 2 positions, which is the other's whole count, so the
  // answer is true; against A, C only 1 matches.
  return fCount >= other.fCount && getMatchCount(other) == other.fCount;
}

int32_t COrbOrder::CompareOrders(const COrbOrder& a, const COrbOrder& b) {
  if (a.fCount == 0) return b.fCount == 0 ? 0 : -1;
  if (b.fCount == 0) return 1;
  for (int32_t i = 0; i < a.fCount; ++i)
    if (a.fTags[i] != b.fTags[i]) return a.fTags[i] > b.fTags[i] ? 1 : -1;
  return 0;
}

void COrbOrder::writeObject(COrbStream* stream, uint32_t tag) const {
  if (FormatVersion(stream->getWriteFormat()) < 0x600) {
    // The old form has room for one tag, so an order of A, B is stored as A alone.
    stream->writeTag(fCount > 0 ? fTags[0] : kOrbSystemTag, tag);
    return;
  }
  stream->openList(kListTag);
  for (int32_t i = 0; i < fCount; ++i) {
    stream->incrementListCount();
    stream->writeTag(fTags[i], kOrbSystemTag);
  }
  stream->closeList();
}

void COrbOrder::readObject(COrbStream* stream, uint32_t tag) {
  clear();
  if (FormatVersion(stream->getReadFormat()) < 0x600) {
    uint32_t stored = stream->readTag(tag);
    // An old order without attribute was an order by object ID.
    if (stored == kOrbSystemTag) stored = kOrbIdentityTag;
    addTag(COrbTagMap::Old2New(stored));
    return;
  }
  stream->openList(kListTag);
  const int32_t count = stream->countItems();
  if (count < 0 || count > kMaxTags) {
    // The list is closed before the failure is reported, so the stream is not left inside it.
    stream->closeList();
    OrbFailure(kOrbErrBadData, "a stored sort order holds more than four tags");
  }
  // The count has been checked against the four slots, so addTag refuses none of these.
  for (int32_t i = 0; i < count; ++i) addTag(stream->readTag(kOrbSystemTag));
  stream->closeList();
}
