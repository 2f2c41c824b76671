/*
 * Checks GUID values through their two outside forms: the braced text and the 16 serialized bytes.
 * Parsing accepts either letter case and formatting gives upper case, while the first three groups
 * are stored little-endian, which also decides the ordering. Rejected text and short input must
 * leave the target value and the cursor as they were. A default object holds a fixed non-zero
 * value that counts as unset.
 */
#include "zk/qal/Guid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zk/qal/Exception.h"

namespace zk::qal {
namespace {

// The string starts with other text so that a toString that appended instead of replacing would
// show.
std::wstring Format(const Guid& g) {
  String text(L"previous content");
  g.toString(text);
  return std::wstring(text.begin(), text.end());
}

// The vector has exactly the 16 bytes the form needs. A separate cursor is passed because
// serialize advances it.
std::vector<uint8_t> Serialized(const Guid& g) {
  std::vector<uint8_t> bytes(16);
  uint8_t* cursor = bytes.data();
  g.serialize(cursor, bytes.data() + bytes.size());
  return bytes;
}

TEST(GuidTest, DefaultIsTheUnsetValue) {
  const Guid unset;
  EXPECT_EQ(Format(unset), L"{5DCB1616-8ADE-4496-8D70-895D84034A17}");
  EXPECT_EQ(Serialized(unset), (std::vector<uint8_t>{0x16, 0x16, 0xCB, 0x5D, 0xDE, 0x8A, 0x96, 0x44, 0x8D,
                                                     0x70, 0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17}));
  EXPECT_TRUE(unset.isUnset());
  // Being unset depends on the value and not on how it came about: parsing the same digits, even
  // in lower case, also gives an unset GUID.
  EXPECT_TRUE(Guid(String(L"{5dcb1616-8ade-4496-8d70-895d84034a17}")).isUnset());
  EXPECT_FALSE(Guid(String(L"{5DCB1616-8ADE-4496-8D70-895D84034A18}")).isUnset());
}

TEST(GuidTest, ParsesAndFormatsTheBracedForm) {
  const Guid g(String(L"{0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3}"));
  EXPECT_EQ(Format(g), L"{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}");
  // Data1, Data2 and Data3 are stored in native (little-endian) order.
  EXPECT_EQ(Serialized(g), (std::vector<uint8_t>{0x3D, 0x2C, 0x1B, 0x0A, 0x5F, 0x4E, 0x7B, 0x6A, 0x8C, 0x9D,
                                                 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}));
}

TEST(GuidTest, RejectsAnythingButTheExactForm) {
  struct Case {
    const wchar_t* text;
    int32_t line;
  };
  // Length is checked first: text that is not 38 characters long fails at 228. Text of the right
  // length with a wrong brace, dash or digit fails at 251.
  const Case cases[] = {
      {L"5DCB1616-8ADE-4496-8D70-895D84034A17", 228},     // no braces: 36 characters
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A17} ", 228},  // 39 characters
      {L"", 228},
      {L"{5DCB1616-8ADE-4496 8D70-895D84034A17}", 251},   // space for a dash
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A1g}", 251},   // g in the last group
      {L"(5DCB1616-8ADE-4496-8D70-895D84034A17)", 251},
      {L"{5DCB1616-8ADE-4496-8D708-95D84034A17}", 251},   // dash moved
      {L"{5DCB1616-8ADE-4496-8D70-895D84034A17\x0100", 251},
      {L"{+DCB1616-8ADE-4496-8D70-895D84034A17}", 251},
  };
  for (const Case& c : cases) {
    // The starting value differs from both the default and the digits being parsed, so a partial
    // write or a reset on failure would be noticed.
    Guid target(String(L"{00000000-0000-0000-0000-000000000001}"));
    try {
      target.parse(String(c.text));
      ADD_FAILURE() << "accepted " << testing::PrintToString(std::wstring(c.text));
    } catch (const exception::BadGuidString& e) {
      EXPECT_EQ(e.line(), c.line);
    }
    EXPECT_EQ(Format(target), L"{00000000-0000-0000-0000-000000000001}") << "target changed";
  }
}

TEST(GuidTest, OrdersByStoredBytes) {
  // The names follow the numeric value, but the order goes by stored bytes. 0x00000100 is stored
  // as 00 01 00 00 and 0x00000001 as 01 00 00 00, so high sorts before low.
  const Guid high(String(L"{00000100-0000-0000-0000-000000000000}"));
  const Guid low(String(L"{00000001-0000-0000-0000-000000000000}"));
  // Little-endian storage: the first stored bytes are 00 and 01.
  EXPECT_TRUE(high < low);
  EXPECT_FALSE(low < high);
  EXPECT_TRUE(high != low);
  EXPECT_TRUE(high == Guid(high));

  Guid a = high, b = low;
  a.swap(b);
  EXPECT_TRUE(a == low && b == high);
  // Swapping a value with itself must leave it intact.
  a.swap(a);
  EXPECT_TRUE(a == low);
}

TEST(GuidTest, SerialisedFormNeedsItsSixteenBytes) {
  const Guid g(String(L"{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}"));
  uint8_t room[16] = {};
  uint8_t* cursor = room;
  // One byte too few must be refused before writing starts; the cursor and the first byte show
  // that nothing happened.
  EXPECT_THROW(g.serialize(cursor, room + 15), exception::BufferOverflow);
  EXPECT_EQ(cursor, room);
  EXPECT_EQ(room[0], 0) << "nothing is written without room";
  g.serialize(cursor, room + 16);
  EXPECT_EQ(cursor, room + 16);

  Guid back;
  const uint8_t* input = room;
  try {
    back.deserialize(input, room + 15);
    ADD_FAILURE() << "read 16 bytes out of 15";
  } catch (const exception::DeserializationError& e) {
    // This failure carries no location, unlike the parse failures, which record a line.
    EXPECT_EQ(e.line(), 0);
    EXPECT_EQ(e.file(), nullptr);
  }
  EXPECT_EQ(input, room);
  // After the failed read the object still holds its default value.
  EXPECT_TRUE(back.isUnset());
  back.deserialize(input, room + 16);
  EXPECT_EQ(input, room + 16);
  EXPECT_TRUE(back == g);
}

}  // namespace
}  // namespace zk::qal
