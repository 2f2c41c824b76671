/*
 * Checks that a leaf record can be read straight from the stream's cached bytes, then searches its
 * entries by ID. A read that succeeds leaves fEntries pointing into those bytes, and the entry
 * accessors decode from there on each call, so they need a read that answered true.
 */
#include "objectdb/index/OrbStoredIDLeaf.h"

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbByteOrder.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbPlainLayout.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {
constexpr uint32_t kCurrentFormat = 0x600;
constexpr uint32_t kEntrySize = 8;
}  // namespace

bool COrbStoredIDLeaf::read(COrbContainerStream* stream, uint32_t mark) {
  // Cleared first, so a refused read leaves an empty leaf and not the entries of an earlier one.
  fEntries = nullptr;
  fCount = 0;
  if (stream == nullptr || mark < kOrbHeaderLength || mark >= stream->getLength()) return false;
  const auto& format = stream->getReadFormat();
  if (format != nullptr && (format->getVersion() < kCurrentFormat || format->getMarkSize() > 4)) return false;
  // A leaf's record starts as every persistent object's: flags, then the base
  // members, which are plain.
  const COrbPlainLayout* base = COrbPersistBase::FMembers->getPlainLayout(format.get());
  if (base == nullptr) return false;
  const uint32_t countAt = 2 + base->getLength();
  COrbIOFocus focus(stream, mark, kOrbIORead);
  focus.enter();
  const unsigned char* head = stream->fetchShownInPlace(countAt + 2);
  if (head == nullptr || (OrbGetBE16(head) & kOrbLeafFlag) == 0) return false;
  // Through int16_t a stored 0xFFFF becomes -1, which the range check refuses.
  const int32_t count = int16_t(OrbGetBE16(head + countAt));
  if (count <= 0 || count > kOrbNodeCapacity) return false;
  const unsigned char* entries = stream->readShownInPlace(uint32_t(count) * kEntrySize);
  if (entries == nullptr) return false;
  fEntries = entries;
  fCount = count;
  return true;
}

int32_t COrbStoredIDLeaf::idAt(int32_t index) const { return int32_t(OrbGetBE32(fEntries + kEntrySize * uint32_t(index))); }

uint32_t COrbStoredIDLeaf::markAt(int32_t index) const { return OrbGetBE32(fEntries + kEntrySize * uint32_t(index) + 4); }

int32_t COrbStoredIDLeaf::firstNotBelow(int32_t id) const {
  if (fCount == 0) return 0;
  // As OrbFirstNotBelow.h steps: each half chosen without a branch.
  int32_t base = 0;
  // With seven entries the halves are 3, 2 and 1; one candidate is left, and the return line
  // decides between it and the place after it.
  for (int32_t n = fCount; n > 1;) {
    const int32_t half = n / 2;
    base = idAt(base + half) < id ? base + half : base;
    n -= half;
  }
  return base + (idAt(base) < id ? 1 : 0);
}
