/*
 * Tests the UTF-8 reader and writer at the edges of each sequence length, on malformed and cut
 * input, and when the output runs out of room. Input blocks come from Exact, so the address
 * sanitizer notices any read past the end. The range converters move a cursor over the characters
 * they have handled, and the tests check where it stops as well as what was written. Results of
 * the allocating converters are arrays the caller must release with delete[].
 */
#include "zk/qal/Utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zk/qal/Exception.h"

namespace zk::qal {
namespace {

// Bytes in a heap block of exactly their size, so that reading one byte past
// the end is caught by the address sanitizer.
std::unique_ptr<char[]> Exact(const std::string& bytes) {
  // No room is added for a terminator, and std::string::copy writes none.
  std::unique_ptr<char[]> block(new char[bytes.size()]);
  bytes.copy(block.get(), bytes.size());
  return block;
}

struct Sequence {
  std::string bytes;
  uint32_t codePoint;  // of a valid sequence
};

// Mostly the smallest and largest code points of a length, where a wrong limit would show: C2 80
// is 2 x 64 + 0 = 0x80, the first value needing two bytes. The zero byte is built by count because
// a literal would end at it and give an empty string.
const Sequence kValid[] = {
    {std::string(1, '\0'), 0},
    {"\x7F", 0x7F},
    {"\xC2\x80", 0x80},
    {"\xDF\xBF", 0x7FF},
    {"\xE0\xA0\x80", 0x800},
    {"\xED\xA0\x80", 0xD800},  // surrogates pass
    {"\xEF\xBF\xBF", 0xFFFF},
    {"\xF0\x90\x80\x80", 0x10000},
    {"\xF4\x90\x80\x80", 0x110000},  // no limit at U+10FFFF
    {"\xF8\x88\x80\x80\x80", 0x200000},
    {"\xFC\x84\x80\x80\x80\x80", 0x4000000},
    {"\xFD\xBF\xBF\xBF\xBF\xBF", 0x7FFFFFFF},
};

TEST(Utf8Test, DecodesAndEncodesEveryLength) {
  for (const Sequence& s : kValid) {
    auto block = Exact(s.bytes);
    // Starts at 1 so that decoding the zero byte has to store its 0 to pass.
    uint32_t codePoint = 1;
    const char* next = NextUtf8CodePoint(block.get(), block.get() + s.bytes.size(), codePoint);
    EXPECT_EQ(codePoint, s.codePoint);
    EXPECT_EQ(next, block.get() + s.bytes.size()) << std::hex << s.codePoint;
    // This decoder is given no end pointer, so it reads from the terminated c_str() instead of the
    // exact block.
    EXPECT_EQ(DecodeUtf8(codePoint, s.bytes.c_str()), s.bytes.size());
    EXPECT_EQ(codePoint, s.codePoint);

    char out[6];
    // Six bytes hold the longest form. The result is signed because failures come back as negative
    // numbers.
    ASSERT_EQ(EncodeUtf8(out, out + 6, s.codePoint), static_cast<int32_t>(s.bytes.size()));
    EXPECT_EQ(std::string(out, s.bytes.size()), s.bytes) << std::hex << s.codePoint;
  }
}

TEST(Utf8Test, RejectsMalformedSequences) {
  // An overlong form spells a value that fits in fewer bytes: C1 BF is 1 x 64 + 63 = 0x7F, which
  // one byte can hold. The missing continuations sit at different places, down to the sixth byte,
  // so every position needs its check.
  const std::string bad[] = {
      "\x80",                      // continuation byte as lead
      "\xBF",
      "\xC0\x80",                  // overlong 0
      "\xC1\xBF",                  // overlong 0x7F
      "\xE0\x80\x80",              // overlong 3 bytes
      "\xE0\x9F\xBF",
      "\xF0\x8F\xBF\xBF",          // overlong 4 bytes
      "\xF8\x87\xBF\xBF\xBF",      // overlong 5 bytes
      "\xFC\x83\xBF\xBF\xBF\xBF",  // overlong 6 bytes
      "\xFE",
      "\xFF",
      "\xC3\x41",                  // missing continuation
      "\xE2\x82\x41",
      "\xFD\xBF\xBF\xBF\xBF\xC0",
  };
  for (const std::string& b : bad) {
    auto block = Exact(b);
    uint32_t codePoint;
    EXPECT_THROW(NextUtf8CodePoint(block.get(), block.get() + b.size(), codePoint),
                 exception::InvalidSequence)
        << testing::PrintToString(b);
    EXPECT_THROW(Utf8CharCount(block.get(), block.get() + b.size()), exception::InvalidSequence);
  }
}

// Whatever the lead byte announces, no reader goes past the end of its input.
TEST(Utf8Test, CutSequencesAreRejectedWithoutReadingPastTheEnd) {
  for (const std::string full : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                 "\xF8\x88\x80\x80\x80", "\xFD\xBF\xBF\xBF\xBF\xBF"}) {
    for (std::size_t cut = 1; cut < full.size(); ++cut) {
      // The leading a gives the converters one good character before the cut one, so partial
      // progress can be seen.
      std::string bytes = "a";
      bytes.append(full, 0, cut);
      auto block = Exact(bytes);
      const char* end = block.get() + bytes.size();
      uint32_t codePoint;
      EXPECT_THROW(NextUtf8CodePoint(block.get() + 1, end, codePoint), exception::InvalidSequence);
      EXPECT_THROW(Utf8CharCount(block.get(), end), exception::InvalidSequence);
      // The delete[] runs only if the call wrongly returns, and keeps that failure from also
      // leaking.
      EXPECT_THROW(delete[] Utf8ToWide(block.get(), static_cast<uint32_t>(bytes.size())),
                   exception::InvalidSequence);

      wchar_t out[8];
      const char* cursor = block.get();
      EXPECT_THROW(Utf8ToWide(cursor, end, out, out + 8), exception::InvalidSequence);
      EXPECT_EQ(cursor, block.get() + 1) << "cursor stays at the cut sequence";
      EXPECT_EQ(out[0], L'a');
    }
  }
}

TEST(Utf8Test, RangeDecodingStopsWhenTheOutputIsFull) {
  const std::string text = "a\xC3\xA9z";
  const char* cursor = text.data();
  wchar_t out[2];
  // Two characters fill the output after three bytes, and the cursor stays before z, so a caller
  // can go on from there with a fresh buffer.
  EXPECT_EQ(Utf8ToWide(cursor, text.data() + text.size(), out, out + 2), 2u);
  EXPECT_EQ(cursor, text.data() + 3);
  EXPECT_EQ(out[1], L'\u00E9');

  cursor = text.data();
  // Strict fit turns the same shortage into an exception instead of a partial result.
  EXPECT_THROW(Utf8ToWide(cursor, text.data() + text.size(), out, out + 2, Utf8Fit::kStrict),
               exception::BufferOverflow);
  cursor = text.data();
  EXPECT_THROW(Utf8ToWide(cursor, text.data() + 1, nullptr, nullptr), exception::InvalidArgument);
  EXPECT_THROW(Utf8ToWide(cursor, text.data() + 1, out + 1, out), exception::InvalidArgument);
  const char* none = nullptr;
  // Null is accepted for an empty input range, though not for the output, as the two calls above
  // show.
  EXPECT_EQ(Utf8ToWide(none, none, out, out + 2), 0u);
}

TEST(Utf8Test, EncodingRoomUnencodableUnitsAndCounts) {
  char out[3];
  // The euro sign needs three bytes. Lack of room gives -2, and a value above 0x7FFFFFFF, which
  // six bytes cannot hold, gives -1.
  EXPECT_EQ(EncodeUtf8(out, out + 2, 0x20AC), -2);
  EXPECT_EQ(EncodeUtf8(out, out + 3, 0x20AC, true), 3);
  EXPECT_EQ(EncodeUtf8(out, out + 3, 0x80000000u), -1);

  const wchar_t euro[] = L"\u20AC";
  const wchar_t* cursor = euro;
  // A character is written whole or not at all: with two bytes of room nothing is written and the
  // cursor does not move.
  EXPECT_EQ(WideToUtf8(cursor, euro + 1, out, out + 2), 0u);
  EXPECT_EQ(cursor, euro);
  EXPECT_THROW(WideToUtf8(cursor, euro + 1, out, out + 2, Utf8Fit::kStrict),
               exception::BufferOverflow);
  EXPECT_THROW(WideToUtf8(cursor, euro + 1, nullptr, nullptr), exception::InvalidArgument);

  // The second unit cannot be encoded and counts as a one-byte question mark, so the total is 1 +
  // 1 + 3 = 5. With a limit of 4 the euro sign no longer fits and the count stops at 2.
  const wchar_t mixed[] = {L'a', static_cast<wchar_t>(0x80000000u), L'\u20AC', 0};
  EXPECT_EQ(Utf8ByteCount(mixed), 5u);
  EXPECT_EQ(Utf8ByteCount(mixed, 4), 2u);  // whole characters only
  EXPECT_EQ(Utf8ByteCount(mixed, 0u), 0u);
  std::unique_ptr<char[]> encoded(WideToUtf8(mixed));
  EXPECT_STREQ(encoded.get(), "a?\xE2\x82\xAC");
}

TEST(Utf8Test, AllocatingConverters) {
  std::unique_ptr<wchar_t[]> none(Utf8ToWide(nullptr, 0));
  // Null input still yields an allocated, terminated empty string, so callers can read and release
  // the result without a special case.
  EXPECT_EQ(none[0], L'\0');
  std::unique_ptr<char[]> noBytes(WideToUtf8(nullptr));
  EXPECT_EQ(noBytes[0], '\0');

  const std::wstring text = L"x\u00E9\u20AC\U0001F600";
  std::unique_ptr<char[]> utf8(WideToUtf8(text.data(), text.data() + text.size()));
  EXPECT_STREQ(utf8.get(), "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The 10 is the byte length of the text above, 1 + 2 + 3 + 4; the wide result is terminated, as
  // the comparison relies on.
  std::unique_ptr<wchar_t[]> back(Utf8ToWide(utf8.get(), 10));
  EXPECT_EQ(std::wstring(back.get()), text);
}

}  // namespace
}  // namespace zk::qal
