#pragma once
// COrbIndexID: names the index class that serves a tag. The answer is an index ID
// 0x81<base>00A0 for the tag's base type; clearing its flag bits 0xFC20 gives the
// typed leaf class 0x81<base>0080. All string kinds share two indices, one for byte
// strings and one for wide strings; UShort tags use the ULong index and Char tags
// the Short index.
//
// A string index keeps its case sensitivity in bits 14-15; no other index carries
// one, so those bits are 0 outside the string bases 0x80-0xBF. The value's bit 0 is
// "sensitive" and bit 1 "concerned", as the key flags isCaseSensitive and
// isCaseConcerned: 2 (concerned, not sensitive) orders and finds texts without
// regard to case; 0 and 3 (the environment's default) with regard to it.
#include <cstdint>

class COrbDatabase;
class COrbKey;

constexpr int32_t kOrbCaseInsensitive = 2;

class COrbIndexID {
 public:
  explicit COrbIndexID(int32_t id) : fID(id) {}
  int32_t getID() const { return fID; }
  // Stores the case sensitivity (1: the environment's default at this moment) in a
  // string index; clears the case bits of any other index.
  void setCaseSensitivity(int32_t sensitivity);
  int32_t getCaseSensitivity() const { return int32_t((uint32_t(fID) >> 14) & 3); }
  // A string index whose texts compare without regard to case.
  bool isCaseInsensitive() const;
  // Gives the string terms of key (itself or the terms of a compound key) this
  // index's case: an index key made by a key manager must order its texts the way
  // the index does. Keys of other indices are left as they are.
  void applyCase(COrbKey* key) const;
  // Whether a search key can position in this index as to case: every text term
  // on the sort tag must regard case as the index orders, or the search would stand
  // on the wrong entries. Non-string indices and keys without text always agree.
  bool agreesInCase(const COrbKey* key, uint32_t sortTag) const;

  // The index ID for a base type as it stands, with the environment's default case
  // sensitivity and not inverted; 0 for type 0.
  static int32_t GetIndexIDByType(uint8_t type);
  // A typed tag names its base type itself; any other tag takes the data type of
  // the member that declares it in classID, else in otherClassID when that is not
  // 0. Answers 0 when neither class declares the tag. Metaclasses come from the
  // process-wide table: a database has no table of its own yet.
  static int32_t GetIDByDBNClassIDNTag(const COrbDatabase* database, int32_t classID, uint32_t tag,
                                       int32_t otherClassID);
  // The index ID for a base type (the steps after the base type is known).
  static int32_t GetIDByType(uint8_t base);

 private:
  int32_t fID;
};
