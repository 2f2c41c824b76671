#pragma once
// Text forms of base types, data types and tags. Each writes over the contents of
// `out` (names are cut at 254 characters).
#include <cstdint>

#include "objectdb/schema/OrbString.h"

// "kOrbLongType"; "kOrbUnknownType" for a code that is no base type.
const char* OrbType2String(uint8_t base, COrbString& out);
// "Long"; "Unknown " (with a trailing blank) for an unknown code. Answers the length.
int32_t OrbBaseType2String(uint8_t base, COrbString& out);
// "kOrbLongDataType", "kOrbIDDataType"; "kOrbUnknownDataType" otherwise.
const char* OrbDataType2String(uint16_t dataType, COrbString& out);
// Names base tags ("pOrbLongType", not Null) and the typed tags with discriminator
// 0 of the named data types ("pOrbIDType"); "pOrbUnknownTag" otherwise.
const char* OrbTag2String(uint32_t tag, COrbString& out);
// A tag whose four bytes are all printable as its letters, top byte first, the text
// ending at the first blank ("low " gives "low"); any other tag as "%#x" (0x81000093).
// Answers the length of the text.
int32_t OrbTag2AsciiString(uint32_t tag, COrbString& out);
