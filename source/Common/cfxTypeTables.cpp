/*
 * Answers questions about attribute types from constant tables and converts attribute IDs between
 * their two forms by bit arithmetic. Lookups by type code go through Row, which picks one row of
 * kTypes, and each accessor returns one column of it. The ID builders take their storage code from
 * the same rows, and the two translators work on whole tags, data type included. Parsing goes the
 * other way, through keyword lists searched in order without regard to case. The tables are never
 * written, so calls may come in any order.
 */
#include "source/Common/cfxTypeTables.h"

#include <cstddef>
#include <cwchar>

#include "zk/qal/Compare.h"

namespace {

// An ID's low 16 bits hold a 13-bit index with a 3-bit storage code above it, so code 6 with index
// 5 is 0xC005.
constexpr uint32_t kStorageShift = 13;
constexpr uint32_t kStorageMask = 0x7;
constexpr uint32_t kIndexMask = 0x1FFF;
// Must equal the internalStorage of the reference_array row: cfxAttributeIDInternalToExternal
// recognises stored reference arrays by it, while the opposite direction reads the row.
constexpr uint32_t kReferenceArrayStorageCode = 6;

// One row per type code 0..14; codes beyond the table read the row of code 0.
struct TypeRow {
  uint32_t internalDataType, externalDataType, internalStorage, externalStorage;
  const wchar_t* name;
  const wchar_t* name2;
  const wchar_t* cfxName;
  const wchar_t* orbDataTypeName;
  const wchar_t* orbTypeName;
  const wchar_t* orbTypeString;
};

constexpr const wchar_t* kBlobConstant = L"kOrbBlobDataType";
constexpr const wchar_t* kBlobClass = L"kOrbBlobType";
constexpr const wchar_t* kBlobType = L"EOrbBlob";

// Row position is the type code, so rows must stay in the order of cfxAttributeType. Storage codes
// do not follow that order: reference_array is row 12 with internal code 6, guid_array is row 13
// with code 5.
constexpr TypeRow kTypes[] = {
    {0xE2C0, 0xE2C0, 0, 0, L"unspecified", L"cfxUnspecifiedType", L"!!! BAD TYPE", kBlobConstant, kBlobClass, kBlobType},
    {0x5AC0, 0x5AC0, 0, 0, L"i32", L"cfxI32Type", L"i32", L"kOrbLongDataType", L"kOrbLongType", L"long"},
    {0x58C0, 0x58C0, 0, 0, L"u32", L"cfxU32Type", L"u32", L"kOrbULongDataType", L"kOrbULongType", L"unsigned long"},
    {0x68C0, 0x68C0, 0, 0, L"f64", L"cfxF64Type", L"f64", L"kOrbDoubleDataType", L"kOrbDoubleType", L"double"},
    {0xB8C0, 0xB8C0, 0, 0, L"string", L"cfxStringType", L"wstring", L"kOrbBlobUnicodeDataType",
     L"kOrbBlobUnicodeType", L"EOrbUnicode"},
    {0x20C0, 0x20C0, 0, 0, L"reference", L"cfxReferenceType", L"IcfxObject*", L"kOrbIDSwizzlerDataType",
     L"kOrbIDSwizzlerType", L"TOrbIDSwizzler<COrbPersist>"},
    {0xE0C1, 0xE0C1, 0, 0, L"guid", L"cfxGuidType", L"GUID", L"kOrbGuidDataType", L"kOrbGuidType", L"EOrbGuid"},
    {0xE2C0, 0xE2C0, 0, 0, L"blob", L"cfxBlobType", L"IcfxBlob*", kBlobConstant, kBlobClass, kBlobType},
    {0xE2C0, 0xE2C0, 1, 1, L"i32_array", L"cfxI32ArrayType", L"i32[]", kBlobConstant, kBlobClass, kBlobType},
    {0xE2C0, 0xE2C0, 2, 2, L"u32_array", L"cfxU32ArrayType", L"u32[]", kBlobConstant, kBlobClass, kBlobType},
    {0xE2C0, 0xE2C0, 3, 3, L"f64_array", L"cfxF64ArrayType", L"f64[]", kBlobConstant, kBlobClass, kBlobType},
    {0xE2C0, 0xE2C0, 4, 4, L"string_array", L"cfxStringArrayType", L"wstring[]", kBlobConstant, kBlobClass,
     kBlobType},
    {0xE2C0, 0xEEC0, 6, 0, L"reference_array", L"cfxReferenceArrayType", L"IcfxObject*[]", kBlobConstant,
     kBlobClass, kBlobType},
    {0xE2C0, 0xE2C0, 5, 5, L"guid_array", L"cfxGuidArrayType", L"GUID[]", kBlobConstant, kBlobClass, kBlobType},
    {0x5AC0, 0x5AC0, 0, 0, L"fast_reference", L"cfxFastReferenceType", L"IcfxObject*", L"kOrbLongDataType",
     L"kOrbLongType", L"long"},
};

const TypeRow& Row(cfxAttributeType type) {
  // The unsigned comparison bounds the index: code 14 reads the last row, and 15 or more falls
  // back to row 0.
  return static_cast<uint32_t>(type) < sizeof kTypes / sizeof kTypes[0] ? kTypes[type] : kTypes[0];
}

struct Keyword {
  const wchar_t* text;
  uint32_t value;
};

// The first keyword equal to text without regard to case; 0 when none is.
template <size_t N>
uint32_t Lookup(const Keyword (&keywords)[N], const wchar_t* text) {
  // A keyword whose value is 0 cannot be told from an unknown one by the result.
  for (const Keyword& keyword : keywords)
    if (zk::qal::CompareNoCase(text, keyword.text) == 0) return keyword.value;
  return 0;
}

// In the order they are tried.
constexpr Keyword kTypeKeywords[] = {
    {L"i32", 1},
    {L"u32", 2},
    {L"f64", 3},
    {L"guid", 6},
    {L"blob", 7},
    {L"string", 4},
    {L"ref", 5},
    {L"reference", 5},
    {L"fast_reference", 14},
    {L"i32_array", 8},
    {L"i32 array", 8},
    {L"u32_array", 9},
    {L"u32 array", 9},
    {L"f64_array", 10},
    {L"f64 array", 10},
    {L"guid_array", 13},
    {L"guid array", 13},
    {L"string_array", 11},
    {L"string array", 11},
    {L"ref_array", 12},
    {L"ref array", 12},
    {L"fast_reference_array", 12},
    {L"fast reference array", 12},
    {L"reference_array", 12},
    {L"reference array", 12},
};
// The client kinds by name. The parser takes a name, or the first shortLength
// letters of it where a kind has a short form, and the settings file's own word
// for a programmatic client.
struct ClientName {
  // `kind` is the number the parser returns; a shortLength of 0 means there is no short form.
  uint32_t kind;
  const wchar_t* name;
  size_t shortLength;
};
constexpr ClientName kClientNames[] = {{1, L"Programmatic", 0}, {2, L"Specification", 4}};
constexpr Keyword kProgrammaticAlias = {L"tessel", 1};
// "dynamic" has the same value as an unknown word, so unrecognised text reads as dynamic.
constexpr Keyword kStorageKeywords[] = {{L"dynamic", 0}, {L"static", 1}};
constexpr Keyword kBoolKeywords[] = {{L"true", 1}, {L"t", 1}, {L"yes", 1}, {L"y", 1}};

}  // namespace

extern "C" {

// `low` is not masked: bits above 15 would mix into the data type. 0xE2C0 with 0xC005 gives
// 0xE2C0C005.
uint32_t cfxOrbMakeTypedTag(uint32_t dataType, uint32_t low) { return dataType << 16 | low; }

BOOL cfxIsOrbBlob(uint32_t dataType) {
  return dataType == kCfxOrbBlobDataType || dataType == kCfxOrbBlobUnicodeDataType;
}

uint32_t cfxAttributeTypeToInternalStorageCode(cfxAttributeType type) { return Row(type).internalStorage; }
uint32_t cfxAttributeTypeToExternalStorageCode(cfxAttributeType type) { return Row(type).externalStorage; }
uint32_t cfxAttributeTypeToInternalOrbDataType(cfxAttributeType type) { return Row(type).internalDataType; }
uint32_t cfxAttributeTypeToExternalOrbDataType(cfxAttributeType type) { return Row(type).externalDataType; }

cfxAttributeID cfxMakeInternalAttributeID(uint32_t index, cfxAttributeType type) {
  // The shift binds tighter than the OR, so only the storage code is moved.
  return index | cfxAttributeTypeToInternalStorageCode(type) << kStorageShift;
}

cfxAttributeID cfxMakeExternalAttributeID(uint32_t index, cfxAttributeType type) {
  return index | cfxAttributeTypeToExternalStorageCode(type) << kStorageShift;
}

cfxAttributeID cfxAttributeIDExternalToInternal(cfxAttributeID id) {
  // Only the Set data type marks an external reference array; other IDs are already in their
  // internal form.
  if (id >> 16 != kCfxOrbSetDataType) return id;
  // Masking to the index drops the old storage bits before code 6 is put in. 0xEEC00005 becomes
  // index 5, then 0xC005, then 0xE2C0C005.
  return cfxOrbMakeTypedTag(kCfxOrbBlobDataType,
                            cfxMakeInternalAttributeID(id & kIndexMask, cfxReferenceArrayType) & 0xFFFF);
}

cfxAttributeID cfxAttributeIDInternalToExternal(cfxAttributeID id) {
  // Both tests are needed because blobs and the other arrays share the Blob data type. An i32
  // array such as 0xE2C02005 has storage code 1 and is returned unchanged, while 0xE2C0C005
  // becomes 0xEEC00005.
  if (id >> 16 != kCfxOrbBlobDataType || (id >> kStorageShift & kStorageMask) != kReferenceArrayStorageCode)
    return id;
  return cfxOrbMakeTypedTag(kCfxOrbSetDataType, id & kIndexMask);
}

const wchar_t* cfxAttributeTypeToString(cfxAttributeType type) { return Row(type).name; }
const wchar_t* cfxAttributeTypeToString2(cfxAttributeType type) { return Row(type).name2; }
const wchar_t* cfxAttributeTypeToCfxTypeString(cfxAttributeType type) { return Row(type).cfxName; }
const wchar_t* cfxAttributeTypeToOrbDataTypeString(cfxAttributeType type) { return Row(type).orbDataTypeName; }
const wchar_t* cfxAttributeTypeToOrbTypeName(cfxAttributeType type) { return Row(type).orbTypeName; }
const wchar_t* cfxAttributeTypeToOrbTypeString(cfxAttributeType type) { return Row(type).orbTypeString; }

const wchar_t* cfxClientToString(uint32_t client) {
  for (const ClientName& known : kClientNames)
    if (known.kind == client) return known.name;
  return L"Unknown";
}

// Any value other than 1 reads as dynamic, which matches what the parser gives for unknown words.
const wchar_t* cfxAttributeStorageToString(uint32_t storage) { return storage == 1 ? L"static" : L"dynamic"; }

const wchar_t* cfxBoolToString(BOOL value) { return value == 0 ? L"False" : L"True"; }

// Accepts every name cfxAttributeTypeToString returns and gives back its code; "unspecified" is
// not a keyword but still ends as 0. New type names must be added to both tables to keep this.
cfxAttributeType cfxAttributeTypeFromString(const wchar_t* text) {
  return static_cast<cfxAttributeType>(Lookup(kTypeKeywords, text));
}

uint32_t cfxClientFromString(const wchar_t* text) {
  // The alias is accepted on input only; cfxClientToString gives "Programmatic" for the same kind.
  if (zk::qal::CompareNoCase(text, kProgrammaticAlias.text) == 0) return kProgrammaticAlias.value;
  // wcslen must not be given a null pointer, so null text gets length 0 here.
  const size_t length = text != nullptr ? std::wcslen(text) : 0;
  for (const ClientName& known : kClientNames) {
    if (zk::qal::CompareNoCase(text, known.name) == 0) return known.kind;
    // The length must match exactly, so "spec" gives 2 while "speci" matches neither form and
    // gives 0.
    if (known.shortLength != 0 && length == known.shortLength &&
        zk::qal::CompareNoCase(text, text + length, known.name, known.name + known.shortLength) == 0)
      return known.kind;
  }
  return 0;
}

uint32_t cfxAttributeStorageFromString(const wchar_t* text) { return Lookup(kStorageKeywords, text); }

// Words outside the list are false, including "1" and "on".
BOOL cfxBoolFromString(const wchar_t* text) { return static_cast<BOOL>(Lookup(kBoolKeywords, text)); }

}  // extern "C"
