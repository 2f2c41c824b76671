// Type codes against the database's data types and storage codes, attribute-ID
// forms, type names and keyword parsers, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cwctype>
#include <string>

#include "source/Common/cfxTypeTables.h"

namespace {

// One type code with the four numbers and six names expected for it. Adding a column means
// touching every row of kTypes and the checks in the loop that reads them.
struct TypeRow {
  uint32_t type;
  uint32_t internalDataType, externalDataType, internalStorage, externalStorage;
  // The order must match nameFunctions in the test below, since entry i here is compared with what
  // function i returns.
  const wchar_t* names[6];  // ToString, ToString2, ToCfxTypeString, OrbDataTypeString, OrbTypeName, OrbTypeString
};

// Codes 1 to 14 are the known types. 0, 15 and 0xFFFFFFFF stand for everything outside that range
// and expect the fallback: the Blob data type 0xE2C0, storage code 0 and the "unspecified" names.
// The array types share 0xE2C0 as internal data type with the plain blob, so only the storage
// codes 1 to 6 tell them apart. Type 12 is the one row whose internal and external columns differ:
// 0xE2C0 with code 6 inside, 0xEEC0 with code 0 outside.
const TypeRow kTypes[] = {
    {1, 0x5AC0, 0x5AC0, 0, 0, {L"i32", L"cfxI32Type", L"i32", L"kOrbLongDataType", L"kOrbLongType", L"long"}},
    {2, 0x58C0, 0x58C0, 0, 0,
     {L"u32", L"cfxU32Type", L"u32", L"kOrbULongDataType", L"kOrbULongType", L"unsigned long"}},
    {3, 0x68C0, 0x68C0, 0, 0, {L"f64", L"cfxF64Type", L"f64", L"kOrbDoubleDataType", L"kOrbDoubleType", L"double"}},
    {4, 0xB8C0, 0xB8C0, 0, 0,
     {L"string", L"cfxStringType", L"wstring", L"kOrbBlobUnicodeDataType", L"kOrbBlobUnicodeType", L"EOrbUnicode"}},
    {5, 0x20C0, 0x20C0, 0, 0,
     {L"reference", L"cfxReferenceType", L"IcfxObject*", L"kOrbIDSwizzlerDataType", L"kOrbIDSwizzlerType",
      L"TOrbIDSwizzler<COrbPersist>"}},
    {6, 0xE0C1, 0xE0C1, 0, 0, {L"guid", L"cfxGuidType", L"GUID", L"kOrbGuidDataType", L"kOrbGuidType", L"EOrbGuid"}},
    {7, 0xE2C0, 0xE2C0, 0, 0, {L"blob", L"cfxBlobType", L"IcfxBlob*", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {8, 0xE2C0, 0xE2C0, 1, 1,
     {L"i32_array", L"cfxI32ArrayType", L"i32[]", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {9, 0xE2C0, 0xE2C0, 2, 2,
     {L"u32_array", L"cfxU32ArrayType", L"u32[]", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {10, 0xE2C0, 0xE2C0, 3, 3,
     {L"f64_array", L"cfxF64ArrayType", L"f64[]", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {11, 0xE2C0, 0xE2C0, 4, 4,
     {L"string_array", L"cfxStringArrayType", L"wstring[]", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {12, 0xE2C0, 0xEEC0, 6, 0,
     {L"reference_array", L"cfxReferenceArrayType", L"IcfxObject*[]", L"kOrbBlobDataType", L"kOrbBlobType",
      L"EOrbBlob"}},
    {13, 0xE2C0, 0xE2C0, 5, 5,
     {L"guid_array", L"cfxGuidArrayType", L"GUID[]", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {14, 0x5AC0, 0x5AC0, 0, 0,
     {L"fast_reference", L"cfxFastReferenceType", L"IcfxObject*", L"kOrbLongDataType", L"kOrbLongType", L"long"}},
    {0, 0xE2C0, 0xE2C0, 0, 0,
     {L"unspecified", L"cfxUnspecifiedType", L"!!! BAD TYPE", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {15, 0xE2C0, 0xE2C0, 0, 0,
     {L"unspecified", L"cfxUnspecifiedType", L"!!! BAD TYPE", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
    {0xFFFFFFFF, 0xE2C0, 0xE2C0, 0, 0,
     {L"unspecified", L"cfxUnspecifiedType", L"!!! BAD TYPE", L"kOrbBlobDataType", L"kOrbBlobType", L"EOrbBlob"}},
};

// Makes the comparisons go by content rather than by pointer, and gives a null result a printable
// text, because building a std::wstring from a null pointer is undefined.
std::wstring W(const wchar_t* text) { return text == nullptr ? L"(null)" : text; }

TEST(TypeTables, EachTypeHasItsDataTypesStorageCodesAndNames) {
  using NameFunction = const wchar_t* (*)(cfxAttributeType);
  // The pointers stand in the order of TypeRow::names; swapping two here without the table makes
  // every known type fail.
  const NameFunction nameFunctions[6] = {cfxAttributeTypeToString,        cfxAttributeTypeToString2,
                                         cfxAttributeTypeToCfxTypeString, cfxAttributeTypeToOrbDataTypeString,
                                         cfxAttributeTypeToOrbTypeName,   cfxAttributeTypeToOrbTypeString};
  for (const TypeRow& row : kTypes) {
    // Puts the type code into each failure message, as the checks in the loop are the same for all
    // rows.
    SCOPED_TRACE(row.type);
    const auto type = static_cast<cfxAttributeType>(row.type);
    EXPECT_EQ(cfxAttributeTypeToInternalOrbDataType(type), row.internalDataType);
    EXPECT_EQ(cfxAttributeTypeToExternalOrbDataType(type), row.externalDataType);
    EXPECT_EQ(cfxAttributeTypeToInternalStorageCode(type), row.internalStorage);
    EXPECT_EQ(cfxAttributeTypeToExternalStorageCode(type), row.externalStorage);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(W(nameFunctions[i](type)), row.names[i]) << "name function " << i;
  }
}

TEST(TypeTables, AttributeIDsAreMadeFromIndexAndStorageCode) {
  // The external storage code of a reference array is 0, so the ID is the bare index.
  EXPECT_EQ(cfxMakeExternalAttributeID(7, cfxReferenceArrayType), 7u);
  // Internally the same type has storage code 6, and 6 << 13 is 0xC000, which gives 0xC007 for
  // index 7.
  EXPECT_EQ(cfxMakeInternalAttributeID(7, cfxReferenceArrayType), 7u | 0xC000u);
  EXPECT_EQ(cfxMakeInternalAttributeID(5, cfxGuidArrayType), 5u | 5u << 13);
  // The index is not masked: a wide index runs into the storage bits.
  EXPECT_EQ(cfxMakeInternalAttributeID(0x2001, cfxI32Type), 0x2001u);
  // The data type fills the upper 16 bits and the attribute ID the lower 16. 0xC005 is itself
  // storage code 6 with index 5.
  EXPECT_EQ(cfxOrbMakeTypedTag(0xE2C0, 0xC005), 0xE2C0C005u);
  // The blob test accepts the string's data type 0xB8C0 as well as 0xE2C0, but not the Set form
  // 0xEEC0 of a reference array.
  EXPECT_TRUE(cfxIsOrbBlob(0xE2C0));
  EXPECT_TRUE(cfxIsOrbBlob(0xB8C0));
  EXPECT_FALSE(cfxIsOrbBlob(0xEEC0));
  EXPECT_FALSE(cfxIsOrbBlob(0x5AC0));
}

// Every data type of the tables with every storage code and a few indexes,
// converted both ways against the rule: only a Blob with storage code 6 turns
// into a Set (code 0), and only a Set turns into a Blob with code 6.
TEST(TypeTables, InternalAndExternalIDsDifferOnlyForReferenceArrays) {
  // The last two values belong to no type; they show that the conversions pass through data types
  // they do not know.
  const uint32_t dataTypes[] = {0x5AC0, 0x58C0, 0x68C0, 0xB8C0, 0x20C0, 0xE0C1, 0xE2C0, 0xEEC0, 0x0000, 0xFFFF};
  // 0x1FFF is the largest index that fits the 13 bits below the storage code, so none of these
  // spills into it.
  const uint32_t indexes[] = {0, 5, 0x1FFF};
  for (uint32_t dataType : dataTypes)
    for (uint32_t storage = 0; storage < 8; ++storage)
      for (uint32_t index : indexes) {
        // Data type in bits 16 to 31, storage code in bits 13 to 15, index in bits 0 to 12.
        const cfxAttributeID id = dataType << 16 | storage << 13 | index;
        SCOPED_TRACE(testing::Message() << std::hex << id);
        // For example 0xE2C0C005 becomes 0xEEC00005, while 0xE2C0A005 with storage code 5 stays as
        // it is.
        const cfxAttributeID external =
            dataType == 0xE2C0 && storage == 6 ? (0xEEC0u << 16 | index) : id;
        // A Set is converted whatever storage code it carries, and that code is replaced:
        // 0xEEC06005 with code 3 becomes 0xE2C0C005, just as 0xEEC00005 does.
        const cfxAttributeID internal = dataType == 0xEEC0 ? (0xE2C0u << 16 | 6u << 13 | index) : id;
        EXPECT_EQ(cfxAttributeIDInternalToExternal(id), external);
        EXPECT_EQ(cfxAttributeIDExternalToInternal(id), internal);
      }
  // Each type's two forms, as the tables make them, convert into each other.
  for (uint32_t type = 0; type <= 15; ++type) {
    // The range takes in 0 and 15, so the fallback types have to survive the round trip too.
    const auto t = static_cast<cfxAttributeType>(type);
    // With index 9, type 12 gives 0xE2C0C009 here and 0xEEC00009 below. For the other types both
    // forms are the same number.
    const cfxAttributeID internal =
        cfxOrbMakeTypedTag(cfxAttributeTypeToInternalOrbDataType(t), cfxMakeInternalAttributeID(9, t));
    const cfxAttributeID external =
        cfxOrbMakeTypedTag(cfxAttributeTypeToExternalOrbDataType(t), cfxMakeExternalAttributeID(9, t));
    EXPECT_EQ(cfxAttributeIDInternalToExternal(internal), external) << type;
    EXPECT_EQ(cfxAttributeIDExternalToInternal(external), internal) << type;
  }
}

TEST(TypeTables, SmallEnumerationsHaveNames) {
  EXPECT_EQ(W(cfxClientToString(1)), L"Programmatic");
  EXPECT_EQ(W(cfxClientToString(2)), L"Specification");
  // Codes on either side of the two known ones give a name, not a null pointer.
  EXPECT_EQ(W(cfxClientToString(0)), L"Unknown");
  EXPECT_EQ(W(cfxClientToString(3)), L"Unknown");
  EXPECT_EQ(W(cfxAttributeStorageToString(1)), L"static");
  EXPECT_EQ(W(cfxAttributeStorageToString(0)), L"dynamic");
  // Only 1 reads as static; a code that is not known falls back to dynamic.
  EXPECT_EQ(W(cfxAttributeStorageToString(2)), L"dynamic");
  EXPECT_EQ(W(cfxBoolToString(0)), L"False");
  EXPECT_EQ(W(cfxBoolToString(1)), L"True");
  // Any nonzero value counts as true, negative ones included.
  EXPECT_EQ(W(cfxBoolToString(7)), L"True");
  EXPECT_EQ(W(cfxBoolToString(-1)), L"True");
}

TEST(TypeTables, KeywordsParseWithSynonymsInAnyCase) {
  // Shared by the four parsers below: type holds the expected result of whichever parser the table
  // is for, so it is a client kind, a storage or a truth value in the later tables.
  struct Case {
    const wchar_t* text;
    uint32_t type;
  };
  // An array keyword may be written with an underscore or a space, but the single fast reference
  // only with the underscore: "fast reference" gives 0 although "fast reference array" gives 12.
  // Nothing is trimmed and no prefix is accepted, so "i32 " and "i" give 0, as do an empty and a
  // null text.
  const Case types[] = {
      {L"i32", 1},
      {L"I32", 1},
      {L"u32", 2},
      {L"F64", 3},
      {L"string", 4},
      {L"ref", 5},
      {L"Reference", 5},
      {L"guid", 6},
      {L"BLOB", 7},
      {L"i32_array", 8},
      {L"i32 array", 8},
      {L"u32 ARRAY", 9},
      {L"f64_array", 10},
      {L"String Array", 11},
      {L"REFERENCE ARRAY", 12},
      {L"ref_array", 12},
      {L"ref array", 12},
      {L"fast_reference_array", 12},
      {L"fast reference array", 12},
      {L"guid array", 13},
      {L"fAsT_ReFeReNcE", 14},
      {L"fast reference", 0},
      {L"i32 ", 0},
      {L"i", 0},
      {L"", 0},
      {nullptr, 0},
  };
  for (const Case& c : types) EXPECT_EQ(cfxAttributeTypeFromString(c.text), c.type) << W(c.text);

  // The second kind is taken by its name in any case or by its first four letters.
  const std::wstring second = W(cfxClientToString(2));
  std::wstring secondLower = second;
  for (wchar_t& c : secondLower) c = static_cast<wchar_t>(std::towlower(c));
  // For "Specification" this is "Spec", which must parse, while the three letters "Spe" below must
  // not.
  const std::wstring secondShort = second.substr(0, 4);
  const std::wstring secondTooShort = second.substr(0, 3);
  // The rows keep pointers into the strings above, which therefore have to outlive the table. The
  // first kind has a second keyword, "TESSEL", but no short form: "PROG" gives 0.
  const Case clients[] = {{L"TESSEL", 1},          {L"programmatic", 1},   {secondShort.c_str(), 2},
                          {secondLower.c_str(), 2}, {L"PROG", 0},           {secondTooShort.c_str(), 0},
                          {L"unknown", 0},         {L"", 0},               {nullptr, 0}};
  for (const Case& c : clients) EXPECT_EQ(cfxClientFromString(c.text), c.type) << W(c.text);

  // Text that matches no keyword gives 0, which is also the code for dynamic, so a caller cannot
  // tell the two apart.
  const Case storages[] = {{L"dynamic", 0}, {L"STATIC", 1}, {L"Static ", 0}, {nullptr, 0}};
  for (const Case& c : storages) EXPECT_EQ(cfxAttributeStorageFromString(c.text), c.type) << W(c.text);

  // Only the affirmative words are told from the rest; "1" is not one of them and reads as false.
  const Case bools[] = {{L"true", 1}, {L"T", 1},     {L"Yes", 1}, {L"Y", 1},
                        {L"no", 0},   {L"false", 0}, {L"1", 0},   {nullptr, 0}};
  for (const Case& c : bools) EXPECT_EQ(cfxBoolFromString(c.text), static_cast<BOOL>(c.type)) << W(c.text);
}

}  // namespace
