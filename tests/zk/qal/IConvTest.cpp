/*
 * Exercises conversions between wide text, named multi-byte encodings and UTF-16LE. The allocating
 * calls return terminated arrays that the caller frees with delete[], while the others write into
 * a range supplied by the caller and stop quietly when it is full. Characters that the target
 * cannot represent become question marks, but an unknown encoding name throws before output is
 * touched.
 */
#include "zk/qal/IConv.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {
namespace {

TEST(IConvTest, UnrepresentableUnitsBecomeQuestionMarks) {
  const std::wstring wide = L"a\u20ACb";
  // The array form of unique_ptr matches the delete[] that the returned array needs.
  std::unique_ptr<char[]> ascii(
      IConv::WideToMultiByte(wide.data(), wide.data() + wide.size(), "US-ASCII"));
  EXPECT_STREQ(ascii.get(), "a?b");

  // The literal is split because a hex escape takes as many hex digits as follow, so the b would
  // otherwise become part of it.
  const char bytes[] = "a\xFF" "b";
  std::unique_ptr<wchar_t[]> back(IConv::MultiByteToWide(bytes, bytes + 3, "US-ASCII"));
  EXPECT_EQ(std::wstring(back.get()), L"a?b");
}

TEST(IConvTest, FullOutputEndsTheConversionQuietly) {
  const wchar_t text[] = L"abc";
  char out[2];
  char* end = out + 2;
  // Three characters meet room for two: the call reports 2 and drops the c without an exception.
  // No terminator is written, so the result is read by range.
  EXPECT_EQ(IConv::WideToMultiByteInto(text, text + 3, "US-ASCII", out, end), 2u);
  EXPECT_EQ(std::string(out, end), "ab");

  const char narrow[] = "xyz";
  wchar_t wide[2];
  wchar_t* wideEnd = wide + 2;
  IConv::ConvertMultiByteToWide(narrow, narrow + 3, "", wide, wideEnd);
  EXPECT_EQ(std::wstring(wide, wideEnd), L"xy");
}

TEST(IConvTest, AllocatingFormsAndLimits) {
  const char* empty = "";
  // An empty range still yields an allocated array, holding just the terminator.
  std::unique_ptr<wchar_t[]> none(IConv::MultiByteToWide(empty, empty, ""));
  EXPECT_EQ(none[0], L'\0');
  std::unique_ptr<char[]> noBytes(IConv::WideToMultiByte(L"", ""));
  EXPECT_EQ(noBytes[0], '\0');

  // The count is an upper limit: a limit of 5 stops at the embedded zero and gives "ab", whereas
  // "abcdefg" with no zero in reach gives five characters.
  const char shortText[] = "ab\0cdefg";
  std::unique_ptr<wchar_t[]> ab(IConv::MultiByteToWide(shortText, 5, ""));
  EXPECT_EQ(std::wstring(ab.get()), L"ab");
  std::unique_ptr<wchar_t[]> five(IConv::MultiByteToWide("abcdefg", 5, ""));
  EXPECT_EQ(std::wstring(five.get()), L"abcde");
  std::unique_ptr<wchar_t[]> zero(IConv::MultiByteToWide("abc", 0, ""));
  EXPECT_EQ(zero[0], L'\0');

  // Given a range, the size covers all 8 bytes, including the embedded zero that ends the counted
  // conversion above.
  EXPECT_EQ(IConv::MultiByteInputSize(shortText, shortText + 8, ""), 8u);
  EXPECT_EQ(IConv::WideInputSize(L"abc", L"abc" + 3, ""), 12u);
}

TEST(IConvTest, UnknownEncodingThrowsBeforeWriting) {
  const char* bogus = "NO-SUCH-ENCODING-42";
  const wchar_t wide[] = L"ab";
  const char narrow[] = "ab";
  // The dashes are markers: if they survive the failing calls, nothing was written to either
  // output.
  char out[4] = {'-', '-', '-', '-'};
  wchar_t wout[2] = {L'-', L'-'};
  const std::function<void()> forms[] = {
      [&] {
        char* end = out + 4;
        IConv::WideToMultiByteInto(wide, wide + 2, bogus, out, end);
      },
      [&] {
        wchar_t* end = wout + 2;
        IConv::MultiByteToWideInto(narrow, narrow + 2, bogus, wout, end);
      },
      [&] { delete[] IConv::WideToMultiByte(wide, bogus); },
      [&] { delete[] IConv::MultiByteToWide(narrow, narrow + 2, bogus); },
  };
  for (const auto& form : forms) {
    try {
      form();
      ADD_FAILURE() << "nothing thrown";
    } catch (const exception::InvalidLocale& e) {
      EXPECT_STREQ(e.file(), "IConv");
    }
  }
  EXPECT_EQ(std::string(out, 4), "----");
  EXPECT_EQ(std::wstring(wout, 2), L"--");
}

TEST(IConvTest, Utf16LittleEndian) {
  const char threeBytes[] = {0x41, 0x00, 0x42};
  // The third byte is half a unit and is dropped, leaving one character and a capacity of exactly
  // 1.
  const String a = IConv::Utf16LEToWide(threeBytes, threeBytes + 3);
  EXPECT_EQ(std::wstring(a.begin(), a.end()), L"A");
  EXPECT_EQ(a.capacity(), 1u);

  const char pair[] = {'\x3D', '\xD8', '\x00', '\xDE'};  // U+1F600
  const String smiley = IConv::Utf16LEToWide(pair, pair + 4);
  EXPECT_EQ(std::wstring(smiley.begin(), smiley.end()), L"\U0001F600");

  const String text(L"A\U0001F600");
  // The size is in bytes: 2 for the A and 4 for the surrogate pair.
  EXPECT_EQ(IConv::Utf16LESize(text), 6u);
  // The fourth unit lies beyond the end passed below and keeps 0xFFFF unless the conversion
  // overruns.
  uint16_t units[4] = {0, 0, 0, 0xFFFF};
  IConv::WideToUtf16LE(text, units, units + 3);
  // Looking at single bytes checks the little-endian order itself, whatever the byte order of the
  // machine.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(units);
  EXPECT_EQ(b[0], 0x41);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0x3D);
  EXPECT_EQ(b[3], 0xD8);
  EXPECT_EQ(units[3], 0xFFFF);
}

TEST(IConvTest, ReversedUtf16RangeThrows) {
  const char bytes[2] = {};
  try {
    // The length of -2 must fail in the cast to unsigned, as the recorded line shows, and not turn
    // into a huge size.
    IConv::Utf16LEToWide(bytes + 2, bytes);
    FAIL() << "nothing thrown";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.line(), NumericCastLines::kNegativeLine);
  }
}

}  // namespace
}  // namespace zk::qal::osdep
