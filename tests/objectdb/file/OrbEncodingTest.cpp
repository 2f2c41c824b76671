// The stored form of every primitive through a file stream, against literal bytes,
// and its round trip.
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <memory>

#include "objectdb/database/OrbFormat.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

// One row of the table below. `hex` is the literal form that `write` must leave in the file and
// that `readBack` must turn into the value again. Its byte count is also the position both streams
// must end at, so a row checks how much is consumed as well as what.
struct EncodingCase {
  const char* name;
  std::function<void(COrbContainerStream&)> write;
  const char* hex;
  std::function<void(COrbContainerStream&)> readBack;  // asserts the value
};

// Only the ninth argument varies: it sets how many bytes a mark takes in the file.
std::shared_ptr<COrbFormat> FormatWithMarkSize(int32_t size) {
  auto format = std::make_shared<COrbFormat>(0, 0x600, true, true, true, true, 16, 8, size, 4, 4);
  return format;
}

}  // namespace

// Each row is written through one stream and read through another, so an error made alike in both
// directions still shows against the literal bytes. Byte order depends on the type: integers,
// Float and Double are big-endian (-0x01020304 gives FE FD FC FC), while Enum and Unicode are
// little-endian, the latter with four bytes a character. LongDouble is the little-endian double
// 1.0 followed by two zero bytes.
TEST(OrbEncoding, EveryPrimitiveHasItsFileForm) {
  const EncodingCase cases[] = {
      {"Boolean true", [](auto& s) { s.writeBoolean(true, kTag); }, "FF",
       [](auto& s) { EXPECT_TRUE(s.readBoolean(kTag)); }},
      {"Boolean false", [](auto& s) { s.writeBoolean(false, kTag); }, "00",
       [](auto& s) { EXPECT_FALSE(s.readBoolean(kTag)); }},
      {"Char", [](auto& s) { s.writeChar('A', kTag); }, "41",
       [](auto& s) { EXPECT_EQ(s.readChar(kTag), 'A'); }},
      {"Short", [](auto& s) { s.writeShort(-2, kTag); }, "FF FE",
       [](auto& s) { EXPECT_EQ(s.readShort(kTag), -2); }},
      {"UShort", [](auto& s) { s.writeUShort(0x1234, kTag); }, "12 34",
       [](auto& s) { EXPECT_EQ(s.readUShort(kTag), 0x1234); }},
      {"Long", [](auto& s) { s.writeLong(-0x01020304, kTag); }, "FE FD FC FC",
       [](auto& s) { EXPECT_EQ(s.readLong(kTag), -0x01020304); }},
      {"ULong", [](auto& s) { s.writeULong(0xDEADBEEF, kTag); }, "DE AD BE EF",
       [](auto& s) { EXPECT_EQ(s.readULong(kTag), 0xDEADBEEFu); }},
      {"ID", [](auto& s) { s.writeID(0x11223344, kTag); }, "11 22 33 44",
       [](auto& s) { EXPECT_EQ(s.readID(kTag), 0x11223344); }},
      {"Tag", [](auto& s) { s.writeTag(0xF2C0626C, kTag); }, "F2 C0 62 6C",
       [](auto& s) { EXPECT_EQ(s.readTag(kTag), 0xF2C0626Cu); }},
      {"Float", [](auto& s) { s.writeFloat(1.0f, kTag); }, "3F 80 00 00",
       [](auto& s) { EXPECT_EQ(s.readFloat(kTag), 1.0f); }},
      {"Double", [](auto& s) { s.writeDouble(1.0, kTag); }, "3F F0 00 00 00 00 00 00",
       [](auto& s) { EXPECT_EQ(s.readDouble(kTag), 1.0); }},
      {"LongLong", [](auto& s) { s.writeLongLong(EOrbLongLong(1, 2), kTag); },
       "00 00 00 02 00 00 00 01",
       [](auto& s) {
         // The low half is stored first, each half big-endian: 00 00 00 02 is fLow and 00 00 00 01
         // is fHigh.
         EOrbLongLong v = s.readLongLong(kTag);
         EXPECT_EQ(v.fHigh, 1);
         EXPECT_EQ(v.fLow, 2u);
       }},
      {"LongDouble", [](auto& s) { s.writeLongDouble(1.0L, kTag); },
       "00 00 00 00 00 00 F0 3F 00 00",
       [](auto& s) { EXPECT_EQ(s.readLongDouble(kTag), 1.0L); }},
      {"Enum", [](auto& s) { s.writeEnum(0x1234, kTag); }, "34 12",
       [](auto& s) {
         uint16_t v = 0;
         s.readEnum(v, kTag);
         EXPECT_EQ(v, 0x1234);
       }},
      {"Unicode", [](auto& s) { s.writeUnicode(L"A\x20AC", 2, kTag); },
       "41 00 00 00 AC 20 00 00",
       [](auto& s) {
         // The count 2 is in characters, 8 bytes in the file. The third element stays zero and
         // ends the text for wcscmp.
         wchar_t text[3] = {};
         s.readUnicode(text, 2, kTag);
         EXPECT_EQ(std::wcscmp(text, L"A\x20AC"), 0);
       }},
      {"String", [](auto& s) { s.writeString("abc", 3, kTag); }, "61 62 63",
       [](auto& s) {
         char text[4] = {};
         s.readString(text, 3, kTag);
         EXPECT_STREQ(text, "abc");
       }},
      {"NativeString cut to field", [](auto& s) { s.writeNativeString(COrbString("abc"), 2, kTag); },
       "01 61",
       [](auto& s) {
         // The field size includes the length byte, so a field of 2 has room for one character:
         // "abc" is stored as length 1 and 61.
         COrbString text;
         s.readNativeString(text, 2, kTag);
         EXPECT_STREQ(text.c_str(), "a");
       }},
      {"NativeString whole", [](auto& s) { s.writeNativeString(COrbString("abc"), 32, kTag); },
       "03 61 62 63",
       [](auto& s) {
         // The field size is a limit and not a width: in a field of 32 the text takes 4 bytes,
         // with no padding after it.
         COrbString text;
         s.readNativeString(text, 32, kTag);
         EXPECT_STREQ(text.c_str(), "abc");
       }},
      {"Mark of 4 bytes", [](auto& s) { s.writeMark(0x1000, kTag); }, "00 00 10 00",
       [](auto& s) {
         uint32_t mark = 0;
         s.readMark(mark, kTag);
         EXPECT_EQ(mark, 0x1000u);
       }},
      {"Bits", [](auto& s) { s.writeBits("\x01\x02", 2, kTag); }, "01 02",
       [](auto& s) {
         unsigned char b[2] = {};
         s.readBits(b, 2, kTag);
         EXPECT_EQ(b[1], 2);
       }},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = PathIn("enc");
    Bytes expected = Hex(c.hex);
    {
      CountingFileStream stream;
      // Flushing writes nothing past a file's real length, so the room must exist beforehand: 16
      // bytes hold the longest form here, the 10 of LongDouble. No row contains EE, so a byte left
      // unwritten shows up.
      OpenOn(stream, path, Bytes(16, 0xEE));
      COrbIOFocus focus(&stream, 0, kOrbIOWrite);
      focus.enter();
      c.write(stream);
      EXPECT_EQ(stream.getMark(), expected.size());
      // Left by hand, because the focus object itself lasts until after the close below.
      focus.leave();
      stream.close();
    }
    Bytes file = ReadFile(path);
    // The file keeps its 16 bytes, so only the part the value covers is compared.
    EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + static_cast<long>(expected.size()))),
              ToHex(expected));
    CountingFileStream stream;
    COrbString spec(path.c_str());
    stream.setFileSpec(&spec);
    stream.open(kOrbPermRead);
    COrbIOFocus focus(&stream, 0, kOrbIORead);
    focus.enter();
    c.readBack(stream);
    EXPECT_EQ(stream.getMark(), expected.size());
  }
}

// Reading is more lenient than writing: true is written as FF, yet 01 reads as true, and a stored
// length too large for its field is cut to what the field can hold, here 3 - 1 = 2 characters.
TEST(OrbEncoding, AnyNonZeroByteReadsAsTrueAndLongNativeLengthsAreCut) {
  std::string path = PathIn("bool");
  CountingFileStream stream;
  // A Boolean 01, then a native string claiming 5 bytes in a field of size 3.
  OpenOn(stream, path, Hex("01 05 61 62 63 64 65"));
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  EXPECT_TRUE(stream.readBoolean(kTag));
  COrbString text;
  stream.readNativeString(text, 3, kTag);
  EXPECT_STREQ(text.c_str(), "ab");
  // One byte for the Boolean plus the 3 of the field.
  EXPECT_EQ(stream.getMark(), 4u);  // the rest of the stored bytes stay unread
}

// With a mark size of 8 the value fills the first four bytes, big-endian, and four zero bytes
// follow. Reading and writing have separate formats, so each stream needs its own set to 8.
TEST(OrbEncoding, WideMarksTakeEightBytes) {
  std::string path = PathIn("marks");
  {
    CountingFileStream stream;
    OpenOn(stream, path, Bytes(16, 0xEE));
    stream.setWriteFormat(FormatWithMarkSize(8));
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    stream.writeMark(0x12345678, kTag);
    // A character right behind the mark proves the width: it must land at byte 8, and the reader
    // finds it only if it skips the zeros too.
    stream.writeChar('z', kTag);
    focus.leave();
    stream.close();
  }
  Bytes file = ReadFile(path);
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 9)), "12 34 56 78 00 00 00 00 7A");
  CountingFileStream stream;
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  stream.open(kOrbPermRead);
  stream.setReadFormat(FormatWithMarkSize(8));
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  uint32_t mark = 0;
  stream.readMark(mark, kTag);
  EXPECT_EQ(mark, 0x12345678u);
  EXPECT_EQ(stream.readChar(kTag), 'z');
}

// Only the string's bytes are compared literally; the LongLong moves in host form, so it is
// checked by its round trip alone.
TEST(OrbEncoding, BaseStreamMovesHostBytesAndFixedNativeFields) {
  MemoryStream stream;
  stream.writeNativeString(COrbString("abc"), 2, kTag);
  EXPECT_EQ(ToHex(stream.bytes), "01 61");
  stream.writeLongLong(EOrbLongLong(1, 2), kTag);
  // Back to the start, so the reads follow the order of the writes.
  stream.mark = 0;
  COrbString text;
  stream.readNativeString(text, 2, kTag);
  EXPECT_STREQ(text.c_str(), "a");
  EOrbLongLong v = stream.readLongLong(kTag);
  EXPECT_EQ(v.fHigh, 1);
  EXPECT_EQ(v.fLow, 2u);
  // 2 bytes of string field and 8 of LongLong; reading adds none.
  EXPECT_EQ(stream.bytes.size(), 10u);
}
