#pragma once
// The engine's three code spaces: base types (8-bit), data types (16-bit) and tags
// (32-bit). They are written into the database file, so every number here is part
// of the file format and must never change.
//
//   data type = base type << 8 | 0xC0 | sub-type (6 bits)
//   typed tag = data type << 16 | 16-bit discriminator   (bit 23 always set)
//   four-character tag = four ASCII letters, first in the top byte (bit 23 clear)
#include <cstdint>

// Four-character code, the first letter in the most significant byte: 'notf'.
constexpr uint32_t OrbFourCC(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
         uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

// Base types. The string kinds occupy 0x80-0xBF: bit 0 set means held by pointer,
// bits 2-3 == 2 held in a blob, == 3 a native fixed buffer, bits 4-5 == 3 wide.
constexpr uint8_t kOrbNullType = 0x00;
constexpr uint8_t kOrbPointerType = 0x01;
constexpr uint8_t kOrbSwizzlerType = 0x10;
constexpr uint8_t kOrbIDSwizzlerType = 0x20;
constexpr uint8_t kOrbOddIDSwizzlerType = 0x30;
constexpr uint8_t kOrbBooleanType = 0x50;
constexpr uint8_t kOrbCharType = 0x52;
constexpr uint8_t kOrbUShortType = 0x54;
constexpr uint8_t kOrbShortType = 0x56;
constexpr uint8_t kOrbULongType = 0x58;
constexpr uint8_t kOrbLongType = 0x5A;
constexpr uint8_t kOrbLongLongType = 0x5E;
constexpr uint8_t kOrbFloatType = 0x64;
constexpr uint8_t kOrbDoubleType = 0x68;
constexpr uint8_t kOrbLongDoubleType = 0x6C;
constexpr uint8_t kOrbStringType = 0x94;
constexpr uint8_t kOrbStringPtrType = 0x95;
constexpr uint8_t kOrbBlobStringType = 0x98;
constexpr uint8_t kOrbNativeStringType = 0x9C;
constexpr uint8_t kOrbUnicodeType = 0xB4;
constexpr uint8_t kOrbUnicodePtrType = 0xB5;
constexpr uint8_t kOrbBlobUnicodeType = 0xB8;
constexpr uint8_t kOrbListType = 0xD0;
constexpr uint8_t kOrbBlobType = 0xE2;
constexpr uint8_t kOrbFileSpecType = 0xE4;
constexpr uint8_t kOrbKeyType = 0xE8;
constexpr uint8_t kOrbOrderType = 0xEA;
constexpr uint8_t kOrbSelectType = 0xEC;
constexpr uint8_t kOrbSetType = 0xEE;
constexpr uint8_t kOrbWildCardType = 0xF0;
constexpr uint8_t kOrbMarkType = 0xF2;
// Records, iterators, object specifiers and GUIDs share the high byte 0xE0; it has
// no name of its own among the base types.
constexpr uint8_t kOrbGuidType = 0xE0;

constexpr uint16_t OrbMakeDataType(uint8_t base, uint8_t subType = 0) {
  return uint16_t(base << 8 | 0xC0 | (subType & 0x3F));
}
constexpr uint8_t OrbDataTypeBase(uint16_t dataType) { return uint8_t(dataType >> 8); }

// Plain data types (sub-type 0).
constexpr uint16_t kOrbNullDataType = 0x00C0;
constexpr uint16_t kOrbPointerDataType = 0x01C0;
constexpr uint16_t kOrbSwizzlerDataType = 0x10C0;
constexpr uint16_t kOrbIDSwizzlerDataType = 0x20C0;
constexpr uint16_t kOrbOddIDSwizzlerDataType = 0x30C0;
constexpr uint16_t kOrbBooleanDataType = 0x50C0;
constexpr uint16_t kOrbCharDataType = 0x52C0;
constexpr uint16_t kOrbUShortDataType = 0x54C0;
constexpr uint16_t kOrbShortDataType = 0x56C0;
constexpr uint16_t kOrbULongDataType = 0x58C0;
constexpr uint16_t kOrbLongDataType = 0x5AC0;
constexpr uint16_t kOrbLongLongDataType = 0x5EC0;
constexpr uint16_t kOrbFloatDataType = 0x64C0;
constexpr uint16_t kOrbDoubleDataType = 0x68C0;
constexpr uint16_t kOrbLongDoubleDataType = 0x6CC0;
constexpr uint16_t kOrbStringDataType = 0x94C0;
constexpr uint16_t kOrbStringPtrDataType = 0x95C0;
constexpr uint16_t kOrbBlobStringDataType = 0x98C0;
constexpr uint16_t kOrbNativeStringDataType = 0x9CC0;
constexpr uint16_t kOrbUnicodeDataType = 0xB4C0;
constexpr uint16_t kOrbUnicodePtrDataType = 0xB5C0;
constexpr uint16_t kOrbBlobUnicodeDataType = 0xB8C0;
constexpr uint16_t kOrbListDataType = 0xD0C0;
constexpr uint16_t kOrbBlobDataType = 0xE2C0;
constexpr uint16_t kOrbFileSpecDataType = 0xE4C0;
constexpr uint16_t kOrbKeyDataType = 0xE8C0;
constexpr uint16_t kOrbOrderDataType = 0xEAC0;
constexpr uint16_t kOrbSelectDataType = 0xECC0;
constexpr uint16_t kOrbSetDataType = 0xEEC0;
constexpr uint16_t kOrbWildCardDataType = 0xF0C0;
constexpr uint16_t kOrbMarkDataType = 0xF2C0;

// Named data types with a sub-type.
constexpr uint16_t kOrbObjectPtrDataType = 0x01C1;
constexpr uint16_t kOrbTagDataType = 0x58C1;
constexpr uint16_t kOrbVersionDataType = 0x58C2;
constexpr uint16_t kOrbTypeDataType = 0x58C3;
constexpr uint16_t kOrbAbsoluteOrdinalDataType = 0x58C4;
constexpr uint16_t kOrbEnumerationDataType = 0x58C5;
constexpr uint16_t kOrbIDDataType = 0x5AC1;
constexpr uint16_t kOrbClassIDDataType = 0x5AC2;
constexpr uint16_t kOrbURLDataType = 0x98C1;
constexpr uint16_t kOrbRecordDataType = 0xE0C0;
constexpr uint16_t kOrbIteratorDataType = 0xE0C1;
constexpr uint16_t kOrbObjectSpecifierDataType = 0xE0C2;
constexpr uint16_t kOrbRangeDataType = 0xE8C1;
constexpr uint16_t kOrbPseudoSetDataType = 0xEEC1;
// 16-byte GUID values share the iterator's code.
constexpr uint16_t kOrbGuidDataType = 0xE0C1;

// Tags.
constexpr uint32_t kOrbTypedTagBit = 0x00800000;
constexpr bool OrbIsTypedTag(uint32_t tag) { return (tag & kOrbTypedTagBit) != 0; }
// The data type of a typed tag; meaningless for a four-character tag.
constexpr uint16_t OrbTagDataType(uint32_t tag) { return uint16_t(tag >> 16); }
constexpr uint32_t OrbMakeTag(uint16_t dataType, uint16_t discriminator) {
  return uint32_t(dataType) << 16 | discriminator;
}
// The plain data type of a base type with a zero discriminator.
constexpr uint32_t OrbBaseTag(uint8_t base) { return OrbMakeTag(OrbMakeDataType(base), 0); }

// No particular member: the record as a whole.
constexpr uint32_t kOrbSystemTag = 0x00C00000;
constexpr uint32_t kOrbListTag = 0xD0C00000;
constexpr uint32_t kOrbIdentityTag = 0x5AC10000;       // "Identity"
constexpr uint32_t kOrbVersionTag = 0x58C07672;        // "Version" ("vr")
constexpr uint32_t kOrbUseCountTag = 0x4E507263;       // "Reference Count" ("NPrc")
constexpr uint32_t kOrbBlobMarkTag = 0xF2C0626C;       // "Blob Mark" ("bl")
constexpr uint32_t kOrbFlagsTag = 0x54C0666C;          // flags word of every record ("fl")
constexpr uint32_t kOrbReferenceCountTag = OrbFourCC("NPrc");
constexpr uint32_t kOrbEntryCountTag = OrbFourCC("NNcn");
constexpr uint32_t kOrbLevelTag = OrbFourCC("levl");
