// The serialised forms of the four string instances.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zk/qal/Exception.h"
#include "zk/qal/String.h"

namespace zk::qal {
namespace {

using Bytes = std::vector<uint8_t>;

template <class S>
Bytes Serialize(const S& s) {
  // Sized by serializedSize() exactly, so the cursor check below proves that the announced size
  // and the bytes written agree. Too small an announcement would make serialize throw
  // BufferOverflow.
  Bytes out(s.serializedSize());
  uint8_t* cursor = out.data();
  s.serialize(cursor, out.data() + out.size());
  EXPECT_EQ(cursor, out.data() + out.size());
  return out;
}

template <class S>
S Deserialize(const Bytes& in) {
  S s;
  const uint8_t* cursor = in.data();
  s.deserialize(cursor, in.data() + in.size());
  // Reading must consume the whole form; bytes left over would shift whatever follows in a longer
  // stream.
  EXPECT_EQ(cursor, in.data() + in.size());
  return s;
}

// The form is a 4-byte count followed by that many bytes. String is stored as UTF-8 and, like
// UTF8String, has no terminator; ANSIString and ASCIIString store their terminating 0 and include
// it in the count.
TEST(StringSerialTest, ExactBytesOfEachInstance) {
  // Counts are native order: little-endian on both machines.
  EXPECT_EQ(Serialize(String()), (Bytes{0, 0, 0, 0}));
  // The count is in bytes, not characters: one wide character becomes C3 A9, so the count is 2.
  EXPECT_EQ(Serialize(String(L"\u00E9")), (Bytes{2, 0, 0, 0, 0xC3, 0xA9}));
  EXPECT_EQ(Serialize(String(L"a\U0001F600")), (Bytes{5, 0, 0, 0, 'a', 0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(Serialize(UTF8String("ab")), (Bytes{2, 0, 0, 0, 'a', 'b'}));
  EXPECT_EQ(Serialize(UTF8String()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Serialize(ANSIString("ab")), (Bytes{3, 0, 0, 0, 'a', 'b', 0}));
  EXPECT_EQ(Serialize(ASCIIString("ab")), (Bytes{3, 0, 0, 0, 'a', 'b', 0}));
  // The terminator alone makes the count 1, so an empty narrow string takes five bytes where an
  // empty String takes four.
  EXPECT_EQ(Serialize(ANSIString()), (Bytes{1, 0, 0, 0, 0}));
  // An embedded 0 travels with the text.
  EXPECT_EQ(Serialize(ANSIString("a\0b", 3)), (Bytes{4, 0, 0, 0, 'a', 0, 'b', 0}));
  EXPECT_EQ(Serialize(String(L"a\0b", 3)), (Bytes{3, 0, 0, 0, 'a', 0, 'b'}));
}

TEST(StringSerialTest, RoundTrips) {
  // Mixes characters of one, two, three and four UTF-8 bytes, so each of those lengths passes
  // through encoding and decoding.
  const String wide(L"Gr\u00FC\u00DFe \u4E16\u754C \U0001F600");
  EXPECT_EQ(Deserialize<String>(Serialize(wide)).compare(wide), 0);
  EXPECT_TRUE(Deserialize<String>(Bytes{0, 0, 0, 0}).empty());
  const UTF8String raw("\xFF\xFE not UTF-8");  // taken unchecked
  const UTF8String rawBack = Deserialize<UTF8String>(Serialize(raw));
  // Compared as raw bytes because UTF8String::compare decodes its text and would throw
  // InvalidSequence on the leading 0xFF.
  EXPECT_EQ(std::string(rawBack.begin(), rawBack.end()), std::string(raw.begin(), raw.end()));
  EXPECT_EQ(std::string(Deserialize<ANSIString>(Serialize(ANSIString("text"))).c_str()), "text");
  const ANSIString embedded("a\0b", 3);
  const ANSIString back = Deserialize<ANSIString>(Serialize(embedded));
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(std::string(back.begin(), back.end()), std::string("a\0b", 3));
}

TEST(StringSerialTest, SerializeWithoutRoomWritesNothing) {
  const String wide(L"\u00E9t\u00E9");
  const ANSIString narrow("abc");
  // The filler 0xEE occurs in none of the three forms, so a stray write shows. Each call below
  // gets one byte too few: 8 of 9, 7 of 8 and 3 of 4.
  Bytes room(16, 0xEE);
  uint8_t* cursor = room.data();
  EXPECT_THROW(wide.serialize(cursor, room.data() + wide.serializedSize() - 1), exception::BufferOverflow);
  EXPECT_THROW(narrow.serialize(cursor, room.data() + narrow.serializedSize() - 1), exception::BufferOverflow);
  EXPECT_THROW(UTF8String().serialize(cursor, room.data() + 3), exception::BufferOverflow);
  EXPECT_EQ(cursor, room.data());
  EXPECT_EQ(room, Bytes(16, 0xEE));
}

// Every failed read leaves the cursor and the previous text alone.
TEST(StringSerialTest, BadFormsAreRejectedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    Bytes form;
  };
  // A narrow count includes the terminator, so 0 is as invalid as text whose last counted byte is
  // not 0.
  const Case narrowCases[] = {
      {"no terminator", {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"zero count", {0, 0, 0, 0}},
      {"count past the end", {4, 0, 0, 0, 'a', 'b', 0}},
      {"short count", {1, 0, 0}},
      {"empty", {}},
  };
  for (const Case& c : narrowCases) {
    ANSIString s("kept");
    const uint8_t* cursor = c.form.data();
    try {
      s.deserialize(cursor, c.form.data() + c.form.size());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const exception::DeserializationError& e) {
      // True when the counted bytes are all present, so that the terminator is what fails: 7 - 4 =
      // 3 bytes for a count of 3. The size test comes first, which keeps the subtraction from
      // wrapping and form[0] from being read in an empty form. One byte of the count is enough
      // because the counts here are small.
      const bool unterminated = c.form.size() >= 4 && c.form.size() - 4 >= c.form[0];
      EXPECT_EQ(e.line(), unterminated ? 1660 : 0) << c.what;
    }
    EXPECT_EQ(cursor, c.form.data()) << c.what;
    EXPECT_STREQ(s.c_str(), "kept") << c.what;
  }

  // These counts match the bytes present, so the failure comes from decoding them, hence
  // InvalidSequence instead of DeserializationError.
  const Case wideCases[] = {
      {"cut sequence", {2, 0, 0, 0, 'a', 0xC3}},
      {"bad lead byte", {1, 0, 0, 0, 0xFF}},
      {"overlong", {2, 0, 0, 0, 0xC0, 0x80}},
  };
  for (const Case& c : wideCases) {
    String s(L"kept");
    const uint8_t* cursor = c.form.data();
    EXPECT_THROW(s.deserialize(cursor, c.form.data() + c.form.size()), exception::InvalidSequence) << c.what;
    EXPECT_EQ(cursor, c.form.data()) << c.what;
    EXPECT_EQ(s.compare(L"kept"), 0) << c.what;
  }

  // The count claims more bytes than remain, though the buffer goes on.
  const Bytes form{2, 0, 0, 0, 'a', 'b'};
  UTF8String s("kept");
  const uint8_t* cursor = form.data();
  // The end lies one byte short of the form, leaving one text byte for a count of 2. The limit
  // passed in decides, not the size of the vector behind it.
  EXPECT_THROW(s.deserialize(cursor, form.data() + 5), exception::DeserializationError);
  EXPECT_EQ(cursor, form.data());
  EXPECT_STREQ(s.c_str(), "kept");
}

}  // namespace
}  // namespace zk::qal
