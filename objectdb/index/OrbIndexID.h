#pragma once
// COrbIndexID: names the index class that serves a tag. The answer is an index ID
// 0x81<base>00A0 for the tag's base type; clearing its flag bits 0xFC20 gives the
// typed leaf class 0x81<base>0080. All string kinds share two indices, one for byte
// strings and one for wide strings; UShort tags use the ULong index and Char tags
// the Short index.
#include <cstdint>

class COrbDatabase;

class COrbIndexID {
 public:
  // A typed tag names its base type itself; any other tag takes the data type of
  // the member that declares it in classID, else in otherClassID when that is not
  // 0. Answers 0 when neither class declares the tag. Metaclasses come from the
  // process-wide table: a database has no table of its own yet.
  static int32_t GetIDByDBNClassIDNTag(const COrbDatabase* database, int32_t classID, uint32_t tag,
                                       int32_t otherClassID);
  // The index ID for a base type (the steps after the base type is known).
  static int32_t GetIDByType(uint8_t base);
};
