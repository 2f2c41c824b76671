/*
 * Checks integers written as text and read back at 8 to 64 bits, then two locale format lookups.
 * Failures are told apart by the line number that UnableToConvert carries: FailureLine and Parse
 * catch it and turn it into plain data, so the expected numbers must move whenever those recorded
 * lines do. Parse folds a value or a failure into an Outcome, and ParseBoth runs it on narrow and
 * wide copies of the text and demands equal results before the tables compare them.
 */
#include "zk/qal/IntegerText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {
namespace {

using exception::UnableToConvert;

std::wstring Text(const String& s) { return std::wstring(s.begin(), s.end()); }

// The line an UnableToConvert records, or -1 when nothing was thrown.
template <class F>
int32_t FailureLine(F&& f) {
  // Another exception type passes through and fails the test by itself. The -1 for a quiet return
  // differs from the line numbers expected below.
  try {
    f();
  } catch (const UnableToConvert& e) {
    return e.line();
  }
  return -1;
}

TEST(IntegerToStringTest, DigitsInEveryBase) {
  struct Case {
    String text;
    const wchar_t* expected;
  };
  // The minus sign appears in base 10; the negative values shown in bases 2 and 16 print as their
  // bit pattern at the width of the argument. So -1 gives FF from int8_t but FFFF from int16_t.
  // Digits above 9 are capitals: 1295 is 35 x 36 + 35, hence ZZ.
  const Case cases[] = {
      {IntegerToString(uint8_t{255}, 16), L"FF"},
      {IntegerToString(uint32_t{0}, 2), L"0"},
      {IntegerToString(uint16_t{35}, 36), L"Z"},
      {IntegerToString(uint64_t{UINT64_MAX}, 2), L"1111111111111111111111111111111111111111111111111111111111111111"},
      {IntegerToString(uint64_t{UINT64_MAX}, 10), L"18446744073709551615"},
      {IntegerToString(uint32_t{1295}, 36), L"ZZ"},
      {IntegerToString(int32_t{INT32_MIN}, 10), L"-2147483648"},
      {IntegerToString(int32_t{INT32_MIN}, 16), L"80000000"},
      {IntegerToString(int64_t{INT64_MIN}, 10), L"-9223372036854775808"},
      {IntegerToString(int8_t{-128}, 10), L"-128"},
      {IntegerToString(int16_t{-1}, 16), L"FFFF"},
      {IntegerToString(int8_t{-1}, 16), L"FF"},
      {IntegerToString(int8_t{-1}, 2), L"11111111"},
      {IntegerToString(int32_t{42}, 10), L"42"},
      {IntegerToString(-7LL, 10), L"-7"},         // other types forward by width
      {IntegerToString(static_cast<signed char>(-1), 16), L"FF"},
      {IntegerToString(4000000000u, 10), L"4000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.text), c.expected);
}

TEST(IntegerToStringTest, BadBasesRecordTheirLine) {
  EXPECT_EQ(FailureLine([] { IntegerToString(uint32_t{5}, 1); }), 33);
  EXPECT_EQ(FailureLine([] { IntegerToString(uint32_t{5}, 37); }), 33);
  EXPECT_EQ(FailureLine([] { IntegerToString(int64_t{-5}, 37); }), 33);
  // A zero value does not excuse a bad base: this call must throw although its digits would be
  // trivial.
  EXPECT_EQ(FailureLine([] { IntegerToString(uint8_t{0}, 0); }), 53);
  EXPECT_EQ(FailureLine([] { IntegerToString(int8_t{-3}, 0); }), 53);
}

// A parse outcome: the value, or the line of the failure.
struct Outcome {
  bool ok;
  int64_t value;  // unsigned results fit for every case below
  int32_t line;
  // Compares all three fields, so the unused one has to hold a fixed value. Value and Line below
  // put 0 there.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
Outcome Value(int64_t v) { return {true, v, 0}; }
Outcome Line(int32_t line) { return {false, 0, line}; }
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return o.ok ? out << "value " << o.value : out << "line " << o.line;
}

template <class T, class S>
Outcome Parse(const S& text, uint32_t base, NumberSyntax syntax) {
  try {
    // The cast would turn UINT64_MAX into -1, which is why the largest uint64_t cases further down
    // call StringToInteger directly instead of going through Outcome.
    return Value(static_cast<int64_t>(StringToInteger<T>(text, base, syntax)));
  } catch (const UnableToConvert& e) {
    return Line(e.line());
  }
}

// Parses through both the narrow and the wide text; they must agree.
template <class T>
Outcome ParseBoth(const char* text, uint32_t base, NumberSyntax syntax) {
  const Outcome narrow = Parse<T>(ANSIString(text), base, syntax);
  const Outcome wide = Parse<T>(String(text), base, syntax);
  // A mismatch is reported but does not stop the test, and the caller still compares the narrow
  // result with its own expectation.
  EXPECT_EQ(narrow, wide) << text;
  return narrow;
}

constexpr NumberSyntax kStrict = NumberSyntax::kStrict;
constexpr NumberSyntax kLenient = NumberSyntax::kLenient;

TEST(StringToIntegerTest, UnsignedWidths) {
  struct Case {
    const char* text;
    uint32_t base;
    NumberSyntax syntax;
    Outcome expected;
  };
  // Strict parsing fails with 120 at the first character that is no digit and with 127 when there
  // is no digit at all; lenient parsing skips leading blanks, stops at such a character and
  // returns what it has, or 0. Overflow has two lines: 110 when multiplying by the base leaves the
  // width, 113 when adding the digit does. For "zz", 35 x 36 = 1260 exceeds 255 and gives 110,
  // while "73" is 7 x 36 + 3 = 255 and just fits.
  const Case cases[] = {
      {"255", 10, kStrict, Value(255)},
      {"256", 10, kStrict, Line(113)},   // 25 x 10 fits, 250 + 6 does not
      {"260", 10, kStrict, Line(110)},   // 26 x 10 does not fit
      {"256", 10, kLenient, Line(113)},  // overflow fails in both forms
      {" 12", 10, kStrict, Line(120)},
      {" \t12", 10, kLenient, Value(12)},
      {"12ab", 10, kLenient, Value(12)},
      {"12ab", 10, kStrict, Line(120)},
      {"0x1F", 16, kStrict, Value(31)},
      {"0X1f", 16, kStrict, Value(31)},
      {"0x", 16, kLenient, Value(0)},    // too short for a prefix: 0 then x
      {"0x", 16, kStrict, Line(120)},
      {"0x1F", 10, kLenient, Value(0)},
      {"0x1F", 10, kStrict, Line(120)},
      {"", 10, kStrict, Line(127)},
      {"", 10, kLenient, Value(0)},
      {"   ", 10, kLenient, Value(0)},
      {"-", 10, kStrict, Line(127)},
      {"+7", 10, kStrict, Value(7)},
      {"-1", 10, kStrict, Value(255)},   // base 10: negation within the width
      {"-1", 16, kStrict, Value(1)},     // other bases: the sign is skipped
      {"73", 36, kStrict, Value(255)},
      {"zz", 36, kStrict, Line(110)},
      {"11111111", 2, kStrict, Value(255)},
      {"2", 2, kStrict, Line(120)},
      {"1", 1, kStrict, Line(88)},
      {"1", 37, kLenient, Line(88)},
      {"1", 0, kStrict, Line(88)},
      {"1:", 36, kStrict, Line(120)},    // ':' sits below 'A' but is no digit
      {"1@", 36, kStrict, Line(120)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseBoth<uint8_t>(c.text, c.base, c.syntax), c.expected) << '"' << c.text << "\" base " << c.base;

  // Base 10 negates modulo the width, 65536 - 1 = 65535; base 16 ignores the sign and keeps 1.
  EXPECT_EQ(ParseBoth<uint16_t>("-1", 10, kStrict), Value(65535));
  EXPECT_EQ(ParseBoth<uint16_t>("-1", 16, kStrict), Value(1));
  EXPECT_EQ(ParseBoth<uint16_t>("65536", 10, kStrict), Line(113));
  EXPECT_EQ(ParseBoth<uint32_t>("4294967295", 10, kStrict), Value(4294967295));
  EXPECT_EQ(ParseBoth<uint32_t>("4294967296", 10, kStrict), Line(113));
  EXPECT_EQ(ParseBoth<uint32_t>("FFFFFFFF", 16, kStrict), Value(0xFFFFFFFF));
  // 0x10000000 x 16 is 2^32, so the multiplication already fails, unlike 4294967296 in base 10,
  // where the last digit is what overflows.
  EXPECT_EQ(ParseBoth<uint32_t>("100000000", 16, kStrict), Line(110));
  EXPECT_EQ(StringToInteger<uint64_t>(ANSIString("18446744073709551615"), 10), UINT64_MAX);
  EXPECT_EQ(ParseBoth<uint64_t>("18446744073709551616", 10, kStrict), Line(113));
  EXPECT_EQ(ParseBoth<uint64_t>("184467440737095516150", 10, kStrict), Line(110));
  EXPECT_EQ(StringToInteger<uint64_t>(String(L"-1"), 10), UINT64_MAX);
}

TEST(StringToIntegerTest, SignedWidths) {
  struct Case {
    const char* text;
    uint32_t base;
    Outcome expected;
  };
  // The digits must first fit the unsigned type of the same width, so "256" fails with 113. In
  // base 10 the result is then checked against the signed range: 128 and -200 both fit in 8 bits
  // as magnitudes but fail with 154. In base 16 the bits are taken as they are, so 80 becomes
  // -128, and -FF equals FF because the sign is skipped.
  const Case int8Cases[] = {
      {"-128", 10, Value(-128)}, {"127", 10, Value(127)},   {"128", 10, Line(154)},
      {"-129", 10, Line(154)},   {"-200", 10, Line(154)},   {"FF", 16, Value(-1)},
      {"-FF", 16, Value(-1)},    {"80", 16, Value(-128)},   {"-0", 10, Value(0)},
      {"256", 10, Line(113)},    {"+5", 10, Value(5)},      {"", 10, Line(127)},
  };
  for (const Case& c : int8Cases)
    EXPECT_EQ(ParseBoth<int8_t>(c.text, c.base, kStrict), c.expected) << '"' << c.text << "\" base " << c.base;

  EXPECT_EQ(ParseBoth<int16_t>("-32768", 10, kStrict), Value(-32768));
  EXPECT_EQ(ParseBoth<int16_t>("32768", 10, kStrict), Line(154));
  EXPECT_EQ(ParseBoth<int32_t>("-2147483648", 10, kStrict), Value(INT32_MIN));
  // Lenient syntax forgives stray characters, not a value outside the signed range.
  EXPECT_EQ(ParseBoth<int32_t>("2147483648", 10, kLenient), Line(154));
  EXPECT_EQ(ParseBoth<int32_t>("  -42xyz", 10, kLenient), Value(-42));
  EXPECT_EQ(ParseBoth<int64_t>("-9223372036854775808", 10, kStrict), Value(INT64_MIN));
  EXPECT_EQ(ParseBoth<int64_t>("9223372036854775808", 10, kStrict), Line(154));
  EXPECT_EQ(ParseBoth<int64_t>("FFFFFFFFFFFFFFFF", 16, kStrict), Value(-1));
}

TEST(StringToIntegerTest, OnlyClassicLocaleCharactersAreDigits) {
  // A fullwidth digit and a letter beyond ASCII are no digits of any base,
  // and a byte above 0x7F is none in the narrow form.
  EXPECT_EQ(Parse<uint32_t>(String(L"1\xFF11"), 36, kStrict), Line(120));
  // Lenient parsing treats the letter as the end of the number and keeps the 1 before it.
  EXPECT_EQ(Parse<uint32_t>(String(L"1\x00E9"), 36, kLenient), Value(1));
  EXPECT_EQ(Parse<uint32_t>(ANSIString("1\xE9"), 36, kStrict), Line(120));
  // Text with an embedded 0 ends nowhere before its size.
  EXPECT_EQ(Parse<uint32_t>(ANSIString("1\0002", 3), 10, kStrict), Line(120));
}

TEST(LocaleFormatTest, AnswersFixedFormatsAndSetsOnlyTheTimeCategory) {
  // Copied into a std::string because a later setlocale call may overwrite the text its pointer
  // refers to.
  const std::string ctypeBefore = std::setlocale(LC_CTYPE, nullptr);
  // LC_ALL overrides the other locale variables, so the formats expected here do not depend on the
  // machine running the test.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(Text(GetLocaleDateFormat()), L"%x");
  EXPECT_EQ(Text(GetLocaleTimeFormat()), L"%X");
  unsetenv("LC_ALL");
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), ctypeBefore);
  // Puts the time category back to "C", so that later tests in this process do not inherit what
  // the lookups set.
  std::setlocale(LC_TIME, "C");
}

}  // namespace
}  // namespace zk::qal::osdep
