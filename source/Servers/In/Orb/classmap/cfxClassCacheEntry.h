#pragma once
// One class item of the class-map cache ini: its name "orb<class ID>" and its value
// "<class GUID>,<parent class ID>,<class object ID>" (GUID braced, upper case;
// IDs signed 32-bit decimal).
//
// Reading is bounded by the text's terminator. A value without two commas, or
// whose GUID part is not a GUID, is refused: the cache is stale or corrupt and is
// rebuilt, never read past its value. The numbers read as a 32-bit "%ld" does
// (white space, sign, digits, the rest ignored; saturating), alike on every build.
#include <cstdint>
#include <string>

#include "source/Common/cfxTypes.h"

struct cfxClassCacheEntry {
  cfxID classGuid{};
  int32_t parentOrbClassID = 0;
  int32_t classObjectID = 0;
};

// True, with the class ID, when the item name reads as "orb" and a decimal number.
bool cfxParseClassItemName(const char* name, int32_t* orbClassID);
// True when the value holds a GUID and two numbers; `out` is untouched otherwise.
bool cfxParseClassItemValue(const char* value, cfxClassCacheEntry* out);

std::string cfxClassItemName(int32_t orbClassID);
std::string cfxClassItemValue(const cfxClassCacheEntry& entry);
