// The real-time build's stored forms through a database file stream: 2-byte wide
// characters and the big-endian 80-bit long double, against bytes written by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cfloat>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>

#include "objectdb/file/OrbFileStream.h"
#include "objectdb/file/OrbIOState.h"
#include "tests/objectdb/realtime/RealtimeTestDir.h"

namespace {

using orbrt::ReadText;
using orbrt::TestDir;
using orbrt::WriteText;

constexpr uint32_t kTag = kOrbSystemTag;

std::string Hex(const std::string& bytes) {
  std::string text;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, text.empty() ? "%02X" : " %02X", c);
    text += b;
  }
  return text;
}

// Writes through a file stream, checks the file's first bytes, reads them back.
void Check(const char* hex, const std::function<void(COrbFileStream&)>& write,
           const std::function<void(COrbFileStream&)>& readBack) {
  TestDir dir;
  const std::string path = dir.path("form.cfx");
  const size_t size = (std::string(hex).size() + 1) / 3;
  WriteText(path, std::string(16, '\xEE'));
  {
    COrbFileStream stream;
    COrbString spec(path.c_str());
    stream.setFileSpec(&spec);
    stream.open(kOrbPermReadWrite);
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    write(stream);
    EXPECT_EQ(stream.getMark(), size);
    focus.leave();
    stream.close();
  }
  EXPECT_EQ(Hex(ReadText(path).substr(0, size)), hex);
  COrbFileStream stream;
  COrbString spec(path.c_str());
  stream.setFileSpec(&spec);
  stream.open(kOrbPermRead);
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  readBack(stream);
  EXPECT_EQ(stream.getMark(), size);
  focus.leave();
  stream.close();
}

TEST(OrbRealtimeForm, LongDoublesAreBigEndianExtendedValues) {
  const struct {
    const char* name;
    double value;
    const char* hex;
  } cases[] = {
      {"one", 1.0, "3F FF 80 00 00 00 00 00 00 00"},
      {"negative zero", -0.0, "80 00 00 00 00 00 00 00 00 00"},
      {"smallest subnormal", DBL_TRUE_MIN, "3B CD 80 00 00 00 00 00 00 00"},
      {"negative infinity", -HUGE_VAL, "FF FF 80 00 00 00 00 00 00 00"},
      {"largest", DBL_MAX, "43 FE FF FF FF FF FF FF F8 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Check(
        c.hex, [&](COrbFileStream& s) { s.writeLongDouble(c.value, kTag); },
        [&](COrbFileStream& s) {
          const double back = static_cast<double>(s.readLongDouble(kTag));
          EXPECT_EQ(back, c.value);
          EXPECT_EQ(std::signbit(back), std::signbit(c.value));
        });
  }
}

TEST(OrbRealtimeForm, UnicodeValuesTakeTwoBytesACharacter) {
  Check(
      "41 00 AC 20 00 00", [](COrbFileStream& s) { s.writeUnicode(L"A\x20AC", 3, kTag); },
      [](COrbFileStream& s) {
        wchar_t text[3] = {L'x', L'x', L'x'};
        s.readUnicode(text, 3, kTag);
        EXPECT_EQ(std::wcscmp(text, L"A\x20AC"), 0);
      });
}

}  // namespace
