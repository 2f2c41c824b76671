#pragma once
// COrbEntryKey: a search key read once into the form typed leaves order their
// entries by, a value of one fixed-width type and then the ID (the AND key their key
// manager makes), so that a search compares it with entries and key copies without
// going through each term and each entry's answers. Its codes are exactly those of
// the key's own comparison: the same terms read the same answers under the same
// operators. A key of any other form is not aimed, and is compared as before.
//
// OrbSearchEntries is the binary search of one node that both kinds of comparison
// share.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbTypePolicy.h"

struct COrbEntryKey {
  // One term as its comparison reads it: the tag it asks for, its operator, and
  // whether it matches every value without reading one.
  struct Term {
    uint32_t tag = 0;
    int32_t op = 0;
    bool all = false;
  };
  Term value;            // the typed term
  Term id;               // the Long term on the ID
  int32_t op = 0;        // the AND key's operator
  int32_t concat = 1;    // the terms, from the first, whose codes set the position
  int32_t idValue = 0;
  alignas(8) unsigned char bytes[16] = {};  // the typed term's value
  // The answer of the typed leaves' copies (and so the leaves) of the value term's
  // type; their values and IDs are read directly when direct is set: the value term
  // asks for the index tag and the ID term for the ID tag, which differ.
  COrbKeyCopy::Answer native = nullptr;
  bool direct = false;
  // The comparison with a key copy; false when the copy cannot answer a term it is
  // asked for (the search then reads the child instead).
  bool (*compareCopy)(const COrbEntryKey& key, const COrbKeyCopy& copy, int32_t& position) = nullptr;

  // The match code against an entry's value and ID, the position set as the AND
  // key's comparison sets it. readValue and readID answer false when the entry
  // cannot answer, and are asked only for terms that read.
  template <class P, class ReadValue, class ReadID>
  bool compare(ReadValue&& readValue, ReadID&& readID, int32_t& match, int32_t& position) const {
    typename P::Value entryValue = P::FValueDefault;
    if (!value.all && !readValue(entryValue)) return false;
    typename P::Value keyValue;
    std::memcpy(&keyValue, bytes, sizeof keyValue);
    int32_t relation = OrbCompareOperation(value.op, value.all ? 2 : OrbRelation<P>(entryValue, keyValue));
    if (concat > 0) position = relation;
    if (relation == 2) {
      int32_t entryID = POrbLongType::FValueDefault;
      if (!id.all && !readID(entryID)) return false;
      relation = OrbCompareOperation(id.op, id.all ? 2 : OrbRelation<POrbLongType>(entryID, idValue));
      if (concat > 1) position = relation;
    }
    match = OrbCompareOperation(op, relation);
    return true;
  }
};

// The comparison of an aimed key whose typed term is of policy P with a key copy,
// through the copy's answers as a key's comparison asks them.
template <class P>
bool OrbCompareEntryCopy(const COrbEntryKey& key, const COrbKeyCopy& copy, int32_t& position) {
  int32_t match = 0;
  if (key.direct && copy.answer == key.native) {
    return key.compare<P>(
        [&](typename P::Value& out) {
          std::memcpy(&out, copy.value, sizeof out);
          return true;
        },
        [&](int32_t& out) {
          out = copy.ID;
          return true;
        },
        match, position);
  }
  return key.compare<P>(
      [&](typename P::Value& out) {
        return copy.answer != nullptr && copy.answer(copy, key.value.tag, P::kBaseType, &out);
      },
      [&](int32_t& out) {
        return copy.answer != nullptr && copy.answer(copy, key.id.tag, POrbLongType::kBaseType, &out);
      },
      match, position);
}

// The search of one node's count entries in order: index is the first entry at or
// after the key's place (count when every entry lies before it); pos and match are
// the codes of the search (pos comes in as the code a comparison that sets none
// leaves). compareAt(i, position) answers entry i's match code.
template <class CompareAt>
void OrbSearchEntries(int32_t count, CompareAt&& compareAt, int32_t& index, int32_t& pos, int32_t& match) {
  index = 0;
  match = compareAt(0, pos);
  if (pos != 1) return;
  if (count == 1) {
    index = 1;
    return;
  }
  index = count - 1;
  match = compareAt(index, pos);
  if (pos == 0 || pos == 1) {
    index = count;
    return;
  }
  if (pos != 4) return;
  pos = match = 0;
  if (count == 2) {
    index = 1;
    return;
  }
  int32_t lo = 1;
  int32_t hi = count - 1;
  int32_t r = 0;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    index = mid;
    r = 0;
    compareAt(mid, r);
    if (r == 0) return;
    if (r == 1) {
      lo = mid + 1;
    } else if (r == 2) {
      pos = match = 2;
      return;
    } else {
      hi = mid;
    }
  }
  if (r == 1) ++index;
}
