#pragma once
// COrbOrder: a sort order, up to four attribute tags, most significant first. An
// empty order (count 0) means no particular order. Slots beyond the count hold the
// no-tag (kOrbSystemTag). Copied by value.
//
// Stored form: before format 0x600 one tag (the first, or the no-tag); from 0x600 on
// a counted list (list tag 0x58C10000) of the tags.
#include <cstdint>

#include "objectdb/schema/OrbTypes.h"

class COrbStream;

class COrbOrder {
 public:
  static constexpr int32_t kMaxTags = 4;
  static constexpr uint32_t kListTag = 0x58C10000;

  COrbOrder();
  // Plain copies: every order keeps the no-tag beyond its count, so a copy of the
  // whole does what a copy of the counted tags would (a walk copies one per step).
  COrbOrder(const COrbOrder& other) = default;
  COrbOrder& operator=(const COrbOrder& other) = default;

  int16_t getCount() const { return fCount; }
  uint32_t getTag(int32_t position) const { return fTags[position]; }
  void clear();

  // Appends the tag; false (unchanged) when four tags are held already.
  bool addTag(uint32_t tag);
  // Position of the first equal tag, or -1.
  int32_t getTagOffset(uint32_t tag) const;
  // Moves the later tags down one place; the count stays, the last tag stands twice.
  void removeTagAt(int32_t position);
  // Leading positions, up to other's count, at which both hold the same tag.
  int16_t getMatchCount(const COrbOrder& other) const;
  // This order begins with all of other's tags (true for an empty other).
  bool isSuperSet(const COrbOrder& other) const;
  friend bool operator==(const COrbOrder& a, const COrbOrder& b) {
    if (a.fCount != b.fCount) return false;
    for (int32_t i = 0; i < a.fCount; ++i)
      if (a.fTags[i] != b.fTags[i]) return false;
    return true;
  }
  // -1, 0, 1: an empty order sorts first; otherwise a's tags against b's slots.
  static int32_t CompareOrders(const COrbOrder& a, const COrbOrder& b);

  // The stored form chosen by the version of the stream's format (the current one
  // when the stream has none). A stored list longer than four tags is bad data.
  void writeObject(COrbStream* stream, uint32_t tag) const;
  void readObject(COrbStream* stream, uint32_t tag);

 private:
  int16_t fCount = 0;
  uint32_t fTags[kMaxTags];
};
