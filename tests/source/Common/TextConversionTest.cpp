// Number and GUID texts and the case conversions. The texts are the 32-bit
// target's, byte for byte, on every build.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"

namespace {

// Takes a cfxAlloc text, frees it and answers its content.
std::wstring Take(wchar_t* text) {
  if (text == nullptr) return L"(null)";
  std::wstring value(text);
  cfxFree(text);
  return value;
}

// The fields have leading zeros and zero bytes on purpose: 0x00B3 is padded to 00B3 in the braced
// form but shortened to 0xb3 in the struct form.
const GUID kSample = {0x8F2C4A01, 0x00B3, 0xE1D0, {0x80, 0x00, 0x7F, 0xFF, 0x01, 0x10, 0xAB, 0xCD}};

TEST(NumberText, IntegersPrintAs32BitNumbers) {
  const std::pair<int32_t, const wchar_t*> signedCases[] = {
      {0, L"0"}, {-1, L"-1"}, {INT32_MAX, L"2147483647"}, {INT32_MIN, L"-2147483648"}};
  for (const auto& [value, text] : signedCases) EXPECT_EQ(Take(cfxI32ToString(value)), text);
  // 0x80000000 has the top bit set, so printing it through a signed type would give -2147483648.
  const std::pair<uint32_t, const wchar_t*> unsignedCases[] = {
      {0, L"0"}, {1, L"1"}, {0x80000000u, L"2147483648"}, {UINT32_MAX, L"4294967295"}};
  for (const auto& [value, text] : unsignedCases) EXPECT_EQ(Take(cfxU32ToString(value)), text);
}

TEST(NumberText, DoublesPrintWithFifteenSignificantDigits) {
  // Fifteen digits hide the binary error of 0.1 and round 123456789012345678 up to
  // 1.23456789012346e+17, so a text does not always read back as the same double.
  const std::pair<double, const wchar_t*> cases[] = {
      {0.0, L"0"},
      {-0.0, L"-0"},
      {0.1, L"0.1"},
      {1.0 / 3.0, L"0.333333333333333"},
      {123456789012345678.0, L"1.23456789012346e+17"},
      {1e-300, L"1e-300"},
      {-2.5, L"-2.5"},
      {std::numeric_limits<double>::infinity(), L"inf"},
      {std::numeric_limits<double>::quiet_NaN(), L"nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(Take(cfxF64ToString(value)), text);
}

// A 32-bit long: out-of-range values saturate, an unsigned parse of a
// negative value in range wraps, trailing text is ignored.
TEST(NumberText, IntegerParsesHave32BitResults) {
  struct Case {
    const wchar_t* text;
    int32_t i32;
    uint32_t u32;
  };
  // The unsigned parse wraps while the magnitude fits in 32 bits: -5 gives 4294967296 - 5 =
  // 4294967291, and -4294967295 gives 1. One further, -4294967296 is out of range and saturates to
  // UINT32_MAX instead of wrapping to 0. Parsing is decimal with one sign at most, so "0x10" stops
  // after the 0 and "+-3" has no digits.
  const Case cases[] = {
      {L"42", 42, 42},
      {L"  +17abc", 17, 17},
      {L"\t-5", -5, 4294967291u},
      {L"2147483647", INT32_MAX, 2147483647u},
      {L"2147483648", INT32_MAX, 2147483648u},
      {L"-2147483648", INT32_MIN, 2147483648u},
      {L"-2147483649", INT32_MIN, 2147483647u},
      {L"4294967295", INT32_MAX, UINT32_MAX},
      {L"4294967296", INT32_MAX, UINT32_MAX},
      {L"-4294967295", INT32_MIN, 1u},
      {L"-4294967296", INT32_MIN, UINT32_MAX},
      {L"99999999999999999999999", INT32_MAX, UINT32_MAX},
      {L"-99999999999999999999999", INT32_MIN, UINT32_MAX},
      {L"", 0, 0},
      {L"abc", 0, 0},
      {L"+-3", 0, 0},
      {L"0x10", 0, 0},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? L"(null)" : c.text);
    EXPECT_EQ(cfxI32FromString(c.text), c.i32);
    EXPECT_EQ(cfxU32FromString(c.text), c.u32);
  }
  EXPECT_EQ(cfxF64FromString(L" 2.5e3xyz"), 2500.0);
  EXPECT_EQ(cfxF64FromString(L"x"), 0.0);
  EXPECT_EQ(cfxF64FromString(nullptr), 0.0);
}

TEST(NumberText, UpperCasingInPlace) {
  // The conversion writes into its argument, so the tests use arrays and not pointers to literals.
  // The result is 1 when there is nothing to convert, null or empty, and 0 otherwise.
  char empty[] = "";
  EXPECT_EQ(cfxStrupr(empty), 1);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(cfxStrupr(nullptr), 1);
  char narrow[] = "aBz9-\xE9";  // bytes above 0x7F are not letters in the C locale
  EXPECT_EQ(cfxStrupr(narrow), 0);
  EXPECT_STREQ(narrow, "ABZ9-\xE9");

  wchar_t wideEmpty[] = L"";
  EXPECT_EQ(cfxWcsupr(wideEmpty), 1);
  EXPECT_EQ(cfxWcsupr(nullptr), 1);
  wchar_t wide[] = L"guid-7f";
  EXPECT_EQ(cfxWcsupr(wide), 0);
  EXPECT_EQ(std::wstring(wide), L"GUID-7F");
}

TEST(GuidText, BracedAndStructForms) {
  EXPECT_EQ(Take(cfxGuidToString(kSample)), L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCD}");
  // Struct form is lower case without padding, and a zero field is a bare 0 without the 0x prefix,
  // as the second byte shows.
  EXPECT_EQ(Take(cfxGuidToStructString(kSample)),
            L"{0x8f2c4a01,0xb3,0xe1d0,{0x80,0,0x7f,0xff,0x1,0x10,0xab,0xcd}}");
  EXPECT_EQ(Take(cfxGuidToStructString(GUID{})), L"{0,0,0,{0,0,0,0,0,0,0,0}}");
  EXPECT_EQ(std::wstring(cfxGuidToBracedString(kSample).c_str()), L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCD}");

  wchar_t* text = nullptr;
  ASSERT_EQ(cfxStringFromCLSID(&kSample, &text), S_OK);
  EXPECT_EQ(Take(text), L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCD}");
  // Either pointer being null is refused with E_POINTER, each tested with the other one valid.
  EXPECT_EQ(cfxStringFromCLSID(&kSample, nullptr), E_POINTER);
  EXPECT_EQ(cfxStringFromCLSID(nullptr, &text), E_POINTER);
}

TEST(GuidText, ParsingGivesTheGuidOrNil) {
  struct Case {
    const wchar_t* text;
    bool valid;
  };
  const Case cases[] = {
      {L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCD}", true},
      {L"8f2c4a01-00b3-e1d0-8000-7fff0110abcd", true},  // braces added, either case
      {L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCD", false},
      {L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCX}", false},
      {L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCD}x", false},
      {L"8F2C4A0100B3E1D080007FFF0110ABCD", false},
      {L"", false},
      {nullptr, false},
  };
  const GUID nil{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? L"(null)" : c.text);
    const GUID parsed = cfxGuidFromString(c.text);
    // Comparing raw memory is sound because a GUID is 16 bytes without padding. Invalid text must
    // give the nil GUID, not the fields parsed before the error.
    EXPECT_EQ(std::memcmp(&parsed, c.valid ? &kSample : &nil, sizeof(GUID)), 0);
  }
  // Starts as a non-nil GUID, so the nil found after the failed parse must have been written by
  // it.
  GUID out = kSample;
  // S_FALSE counts as success for the SUCCEEDED macro, so a caller has to compare with S_OK to
  // learn whether the text was valid.
  EXPECT_EQ(cfxParseGuid(L"{0}", &out), S_FALSE);
  EXPECT_EQ(std::memcmp(&out, &nil, sizeof out), 0);
  EXPECT_EQ(cfxParseGuid(L"{8F2C4A01-00B3-E1D0-8000-7FFF0110ABCD}", &out), S_OK);
  EXPECT_EQ(std::memcmp(&out, &kSample, sizeof out), 0);
}

TEST(GuidText, OrderIsFieldByFieldUnsigned) {
  struct Case {
    GUID a, b;
    int32_t order;
  };
  // Values on both sides of the sign bit catch a signed comparison, which would put 0x80000000
  // below 0x7FFFFFFF. The larger later fields on the losing side show that the first differing
  // field decides.
  const Case cases[] = {
      {{1, 0, 0, {}}, {1, 0, 0, {}}, 0},
      {{0x80000000u, 0, 0, {}}, {0x7FFFFFFFu, 0xFFFF, 0xFFFF, {}}, 1},
      {{5, 0x8000, 0, {}}, {5, 0x7FFF, 0xFFFF, {}}, 1},
      {{5, 1, 0x0001, {}}, {5, 1, 0xFFFF, {}}, -1},
      {{5, 1, 1, {0x7F}}, {5, 1, 1, {0x80}}, -1},
      {{5, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0xFF}}, {5, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0xFE}}, 1},
      // Data1 decides even when the bytes in memory would order otherwise.
      {{0x00000100u, 0, 0, {}}, {0x000000FFu, 0, 0, {}}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cfxDceGuidCompare(&c.a, &c.b), c.order);
    // Swapping the arguments must negate the result exactly, so the order is -1, 0 or 1 and not
    // just any number of the right sign.
    EXPECT_EQ(cfxDceGuidCompare(&c.b, &c.a), -c.order);
  }
}

}  // namespace
