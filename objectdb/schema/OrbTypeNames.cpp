/*
 * Turns base types, data types and tags into readable text for the caller's string. Two constant
 * tables pair a code with a name stem; the public functions look the stem up, put a prefix and
 * suffix around it where their form has them, and fall back to a fixed "unknown" text. Every
 * result goes out through one helper that cuts it to the string's limit and replaces what the
 * string held. The tables are read-only and nothing is kept between calls, so the functions can be
 * called in any order.
 */
#include "objectdb/schema/OrbTypeNames.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "objectdb/schema/OrbTypes.h"

namespace {

// The code is 16 bits wide so that one shape serves both tables; base types use only its low byte.
struct Name {
  uint16_t code;
  const char* stem;
};

// Base types by code; the stem is the short name.
constexpr Name kBaseTypes[] = {
    {kOrbNullType, "Null"},
    {kOrbPointerType, "Pointer"},
    {kOrbSwizzlerType, "Swizzler"},
    {kOrbIDSwizzlerType, "IDSwizzler"},
    {kOrbOddIDSwizzlerType, "OddIDSwizzler"},
    {kOrbBooleanType, "Boolean"},
    {kOrbCharType, "Char"},
    {kOrbUShortType, "UShort"},
    {kOrbShortType, "Short"},
    {kOrbULongType, "ULong"},
    {kOrbLongType, "Long"},
    {kOrbLongLongType, "LongLong"},
    {kOrbFloatType, "Float"},
    {kOrbDoubleType, "Double"},
    {kOrbLongDoubleType, "LongDouble"},
    {kOrbStringType, "String"},
    {kOrbStringPtrType, "StringPtr"},
    {kOrbBlobStringType, "BlobString"},
    {kOrbNativeStringType, "NativeString"},
    {kOrbUnicodeType, "Unicode"},
    {kOrbUnicodePtrType, "UnicodePtr"},
    {kOrbBlobUnicodeType, "BlobUnicode"},
    {kOrbListType, "List"},
    {kOrbBlobType, "Blob"},
    {kOrbFileSpecType, "FileSpec"},
    {kOrbKeyType, "Key"},
    {kOrbOrderType, "Order"},
    {kOrbSelectType, "Select"},
    {kOrbSetType, "Set"},
    {kOrbWildCardType, "WildCard"},
    {kOrbMarkType, "Mark"},
};

// Data types with a sub-type (and the record type, whose base has no name).
constexpr Name kNamedDataTypes[] = {
    {kOrbObjectPtrDataType, "ObjectPtr"},
    {kOrbTagDataType, "Tag"},
    {kOrbVersionDataType, "Version"},
    {kOrbTypeDataType, "Type"},
    {kOrbAbsoluteOrdinalDataType, "AbsoluteOrdinal"},
    {kOrbEnumerationDataType, "Enumeration"},
    {kOrbIDDataType, "ID"},
    {kOrbClassIDDataType, "ClassID"},
    {kOrbURLDataType, "URL"},
    {kOrbRecordDataType, "Record"},
    {kOrbIteratorDataType, "Iterator"},
    {kOrbObjectSpecifierDataType, "ObjectSpecifier"},
    {kOrbRangeDataType, "Range"},
    {kOrbPseudoSetDataType, "PseudoSet"},
};

// Linear search in which the first match wins, so of two entries with equal codes only the earlier
// is ever found. The table size is deduced, so a new entry needs no count.
template <size_t N>
const char* Find(const Name (&table)[N], uint16_t code) {
  for (const Name& name : table) {
    if (name.code == code) return name.stem;
  }
  return nullptr;
}

// Stem of a plain data type (sub-type 0) or of a named one, or null.
const char* DataTypeStem(uint16_t dataType) {
  // Low byte 0xC0 means sub-type 0: 0x5AC0 gives base 0x5A, "Long". 0x5AC1 skips this and is found
  // below as "ID". 0xE0C0 passes the test, but base 0xE0 has no entry, so it falls through to
  // "Record".
  if ((dataType & 0xFF) == 0xC0) {
    if (const char* stem = Find(kBaseTypes, OrbDataTypeBase(dataType))) return stem;
  }
  return Find(kNamedDataTypes, dataType);
}

int32_t Put(COrbString& out, const std::string& text) {
  // The cut must come before the cast to one byte: a length of 300 would otherwise wrap to 44.
  size_t length = text.size() < size_t(COrbString::kMaxLength) ? text.size()
                                                                : size_t(COrbString::kMaxLength);
  return COrbString::ConcatStrings(out.data(), 0, text.c_str(), uint8_t(length));
}

}  // namespace

const char* OrbType2String(uint8_t base, COrbString& out) {
  const char* stem = Find(kBaseTypes, base);
  Put(out, stem ? std::string("kOrb") + stem + "Type" : "kOrbUnknownType");
  return out.c_str();
}

int32_t OrbBaseType2String(uint8_t base, COrbString& out) {
  const char* stem = Find(kBaseTypes, base);
  return Put(out, stem ? stem : "Unknown ");
}

const char* OrbDataType2String(uint16_t dataType, COrbString& out) {
  const char* stem = DataTypeStem(dataType);
  Put(out, stem ? std::string("kOrb") + stem + "DataType" : "kOrbUnknownDataType");
  return out.c_str();
}

const char* OrbTag2String(uint32_t tag, COrbString& out) {
  const uint16_t dataType = OrbTagDataType(tag);
  const char* stem = nullptr;
  // 0x5AC00000 gives "pOrbLongType", while 0x58C07672 has a discriminator and stays unknown. The
  // null check keeps 0x00C00000, the system tag, from being named as a type.
  if ((tag & 0xFFFF) == 0 && dataType != kOrbNullDataType) stem = DataTypeStem(dataType);
  Put(out, stem ? std::string("pOrb") + stem + "Type" : "pOrbUnknownTag");
  return out.c_str();
}

int32_t OrbTag2AsciiString(uint32_t tag, COrbString& out) {
  char text[16];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = (tag >> (24 - 8 * i)) & 0xFF;
    printable = printable && c >= 0x20 && c <= 0x7E;
    // The NUL put in place of a blank ends the text there, though all four bytes are still tested
    // for being printable.
    text[i] = c == ' ' ? '\0' : char(c);
  }
  if (printable) {
    text[4] = '\0';
  } else {
    // The longest form, "0x" with eight digits and the NUL, takes 11 of the 16 characters.
    snprintf(text, sizeof text, "%#" PRIx32, tag);
  }
  return Put(out, text);
}
