/*
 * Checks the packed type codes, their names, the bounded string and the error helpers of the
 * schema layer. Tables of cases push base codes, 16-bit data types and 32-bit tags through the
 * naming functions, which are handed a COrbString to write into. The error tests share the globals
 * gLastError and gLastMessage, so two of them first plant a known error through RaiseAndCatch and
 * then look at what the call under test left there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbTypeNames.h"
#include "objectdb/schema/OrbTypes.h"

namespace {

// Leaves a known last error behind.
void RaiseAndCatch(int32_t code, const char* message) {
  // Only int32_t is caught, the type OrbFailure throws; an exception of another type would escape
  // and fail the calling test.
  try {
    OrbFailure(code, message);
  } catch (int32_t) {
  }
}

TEST(OrbTypesTest, CodesFollowTheirBitLayout) {
  // Every data type has 0xC0 in its low byte, so a typed tag always has bit 23 set.
  EXPECT_EQ(OrbMakeDataType(kOrbLongType), kOrbLongDataType);
  // The second argument goes into the low byte, so 0xC0 becomes 0xC1 and the ID type shares its
  // base code with Long.
  EXPECT_EQ(OrbMakeDataType(kOrbLongType, 1), kOrbIDDataType);
  // The base code lands in the top byte with 0xC0 below it, and the lower 16 bits stay zero.
  EXPECT_EQ(OrbBaseTag(kOrbMarkType), 0xF2C00000u);
  EXPECT_TRUE(OrbIsTypedTag(kOrbVersionTag));
  EXPECT_TRUE(OrbIsTypedTag(kOrbSystemTag));
  // Bit 23 tells the two kinds of tag apart: 0x4E507263 has 0x50 in that byte, whose top bit is
  // clear.
  EXPECT_FALSE(OrbIsTypedTag(kOrbReferenceCountTag));
  // The data type is the upper half of a tag, so a discriminator in the lower half must drop out.
  EXPECT_EQ(OrbTagDataType(kOrbFlagsTag), kOrbUShortDataType);
  EXPECT_EQ(kOrbReferenceCountTag, 0x4E507263u);
  EXPECT_EQ(kOrbLevelTag, 0x6C65766Cu);
  // Class IDs are signed, so 0x81E00080 needs the cast: its top bit makes the value negative.
  EXPECT_EQ(OrbTypedLeafClassID(kOrbGuidType), OrbClassID(0x81E00080));
  EXPECT_EQ(OrbTypedKeyClassID(kOrbWildCardType), kOrbWildKeyClassID);
  EXPECT_EQ(kOrbDatabaseClassID, 0x64617461);
  EXPECT_LT(kOrbPersistClassID, 0);
}

struct BaseName {
  uint8_t code;
  const char* longName;
  const char* shortName;
};

TEST(OrbTypesTest, BaseTypeNames) {
  const BaseName cases[] = {
      {0x00, "kOrbNullType", "Null"},
      {0x01, "kOrbPointerType", "Pointer"},
      {0x30, "kOrbOddIDSwizzlerType", "OddIDSwizzler"},
      {0x5E, "kOrbLongLongType", "LongLong"},
      {0x6C, "kOrbLongDoubleType", "LongDouble"},
      {0x95, "kOrbStringPtrType", "StringPtr"},
      {0x9C, "kOrbNativeStringType", "NativeString"},
      {0xB8, "kOrbBlobUnicodeType", "BlobUnicode"},
      {0xF2, "kOrbMarkType", "Mark"},
      {83, "kOrbUnknownType", "Unknown "},  // between Char and UShort
      {0xE0, "kOrbUnknownType", "Unknown "},
      {0xFF, "kOrbUnknownType", "Unknown "},
  };
  for (const BaseName& c : cases) {
    SCOPED_TRACE(int(c.code));
    // Text from an earlier use must be replaced, not appended to.
    COrbString out("left over");
    EXPECT_STREQ(OrbType2String(c.code, out), c.longName);
    // The count leaves out the terminator but includes the trailing blank of "Unknown ", which
    // gives 8.
    EXPECT_EQ(OrbBaseType2String(c.code, out), int32_t(strlen(c.shortName)));
    EXPECT_STREQ(out.c_str(), c.shortName);
  }
}

struct CodeName {
  uint32_t code;
  const char* name;
};

// Both halves must be known: 0x5A00 fails on its low byte, 0x53C0 on its base code. 0xE0C0 has a
// name here although 0xE0 has none as a base type.
TEST(OrbTypesTest, DataTypeNames) {
  const CodeName cases[] = {
      {0x00C0, "kOrbNullDataType"},
      {0x20C0, "kOrbIDSwizzlerDataType"},
      {0x9CC0, "kOrbNativeStringDataType"},
      {0xF2C0, "kOrbMarkDataType"},
      {0x01C1, "kOrbObjectPtrDataType"},
      {0x58C4, "kOrbAbsoluteOrdinalDataType"},
      {0x5AC2, "kOrbClassIDDataType"},
      {0x98C1, "kOrbURLDataType"},
      {0xE0C0, "kOrbRecordDataType"},
      {0xE0C1, "kOrbIteratorDataType"},
      {0xEEC1, "kOrbPseudoSetDataType"},
      {0x5AC3, "kOrbUnknownDataType"},  // the identity member's type has no name
      {0x5A00, "kOrbUnknownDataType"},
      {0x53C0, "kOrbUnknownDataType"},
  };
  for (const CodeName& c : cases) {
    COrbString out;
    EXPECT_STREQ(OrbDataType2String(uint16_t(c.code), out), c.name) << std::hex << c.code;
  }
}

// A named data type is not enough for a named tag: 0x00C0 has a data type name, yet the tag
// 0x00C00000 is unknown.
TEST(OrbTypesTest, TagNames) {
  const CodeName cases[] = {
      {0x01C00000, "pOrbPointerType"},
      {0x5EC00000, "pOrbLongLongType"},
      {0xF2C00000, "pOrbMarkType"},
      {0x01C10000, "pOrbObjectPtrType"},
      {0x58C50000, "pOrbEnumerationType"},
      {0x5AC10000, "pOrbIDType"},
      {0xE0C00000, "pOrbRecordType"},
      {0xE0C20000, "pOrbObjectSpecifierType"},
      {0xEEC10000, "pOrbPseudoSetType"},
      {0x00C00000, "pOrbUnknownTag"},  // the system tag
      {0x58C07672, "pOrbUnknownTag"},  // a discriminator other than 0
      {0x4E507263, "pOrbUnknownTag"},
      {0x5AC30000, "pOrbUnknownTag"},
  };
  for (const CodeName& c : cases) {
    COrbString out;
    EXPECT_STREQ(OrbTag2String(c.code, out), c.name) << std::hex << c.code;
  }
}

// One unprintable byte turns the whole tag into lowercase hexadecimal, whereas a blank only ends
// the text.
TEST(OrbTypesTest, TagAsciiForms) {
  const CodeName cases[] = {
      {0x4E507263, "NPrc"},
      {0x6C6F7720, "low"},         // the text ends at the first blank
      {0x20414243, ""},            // a leading blank gives the empty text
      {0x41204243, "A"},
      {0x58C07672, "0x58c07672"},  // 0xC0 is not printable
      {0x81000093, "0x81000093"},
      {0x7F414243, "0x7f414243"},
      {0x00000000, "0"},
  };
  for (const CodeName& c : cases) {
    COrbString out("left over");
    EXPECT_EQ(OrbTag2AsciiString(c.code, out), int32_t(strlen(c.name))) << std::hex << c.code;
    EXPECT_STREQ(out.c_str(), c.name) << std::hex << c.code;
  }
}

TEST(OrbStringTest, ConcatStringsCutsAt254) {
  struct Case {
    int bufferLength;
    int textLength;
    int result;
  };
  const Case cases[] = {
      {0, 0, 0}, {0, 10, 10}, {10, 20, 30}, {200, 54, 254},
      {200, 100, 254}, {0, 255, 254}, {254, 1, 254}, {255, 0, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bufferLength << "+" << c.textLength);
    char buffer[COrbString::kCapacity];
    // No terminator is left in the buffer, so the comparison below also proves that ConcatStrings
    // writes one.
    memset(buffer, 'b', sizeof buffer);
    const std::string text(size_t(c.textLength), 't');
    EXPECT_EQ(COrbString::ConcatStrings(buffer, uint8_t(c.bufferLength), text.c_str(),
                                        uint8_t(c.textLength)),
              c.result);
    // The kept part of the old text comes first, then as much new text as fits: 200+100 gives 200
    // 'b' and 54 't'. For 255+0 the old text itself loses a character, and max keeps the second
    // count from going negative.
    const std::string expected =
        std::string(size_t(std::min(c.bufferLength, c.result)), 'b') +
        std::string(size_t(std::max(0, c.result - c.bufferLength)), 't');
    EXPECT_EQ(std::string(buffer), expected);
  }
}

TEST(OrbStringTest, ConcatStringsMovesOverlappingText) {
  // Source and target share the bytes at 2 and 3. A plain forward copy would read back what it had
  // just written and give "ababab".
  char buffer[COrbString::kCapacity] = "abcdef";
  EXPECT_EQ(COrbString::ConcatStrings(buffer, 2, buffer, 4), 6);
  EXPECT_STREQ(buffer, "ababcd");
}

TEST(OrbStringTest, ConstructionCutsLongText) {
  EXPECT_EQ(COrbString().length(), 0);
  EXPECT_EQ(COrbString(nullptr).length(), 0);
  const std::string longText(400, 'x');
  COrbString cut(longText.c_str());
  EXPECT_EQ(cut.length(), 254);
  EXPECT_EQ(std::string(cut.c_str()), longText.substr(0, 254));
}

TEST(OrbErrorTest, FailureRecordsAndThrowsTheCode) {
  // Static because gLastMessage still points at this text after the test has returned.
  static const char kMessage[] = "File close failed!";
  try {
    OrbFailure(5, kMessage);
    FAIL() << "no throw";
  } catch (int32_t code) {
    EXPECT_EQ(code, 5);
  }
  EXPECT_EQ(gLastError, 5);
  // This compares addresses, not characters: the message is recorded as a pointer and must outlive
  // the record.
  EXPECT_EQ(gLastMessage, kMessage);

  // A four-character code passes unchanged; the message is cleared.
  EXPECT_THROW(OrbFailOSErr(kOrbErrNotDatabase), int32_t);
  EXPECT_EQ(gLastError, 0x7E637073);
  EXPECT_EQ(gLastMessage, nullptr);
}

TEST(OrbErrorTest, ZeroAndNonNullDoNotRaise) {
  // Neither call below may touch this record, so the same code and message must still be there at
  // the end.
  RaiseAndCatch(-84, "before");
  int32_t caught = 0;
  try {
    OrbFailOSErr(0);
    int value = 7;
    EXPECT_EQ(OrbFailNil(&value), &value);
  } catch (int32_t code) {
    caught = code;
  }
  EXPECT_EQ(caught, 0);
  EXPECT_EQ(gLastError, -84);
  EXPECT_STREQ(gLastMessage, "before");
}

TEST(OrbErrorTest, NullPointerRaisesOutOfMemory) {
  // Starting from a different code and a set message shows that the failure overwrites the one and
  // clears the other.
  RaiseAndCatch(-10004, "before");
  int* nothing = nullptr;
  try {
    OrbFailNil(nothing);
    FAIL() << "no throw";
  } catch (int32_t code) {
    EXPECT_EQ(code, 12);
  }
  EXPECT_EQ(gLastError, 12);
  EXPECT_EQ(gLastMessage, nullptr);
}

}  // namespace
