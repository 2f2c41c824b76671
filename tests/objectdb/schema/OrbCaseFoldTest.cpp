/*
 * Checks case folding one code point at a time, then the comparison, prefix, search and in-place
 * string routines that have to agree with it. The per-character tests share one helper, and one of
 * them takes its expected values from the Unicode data file, so it is skipped where that file
 * cannot be read. The other tests carry their expectations in tables or local strings and need
 * nothing from outside. Most string tests walk a table and put the row's index into the failure
 * message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "objectdb/schema/OrbCaseFold.h"
#include "objectdb/schema/OrbError.h"

namespace {

constexpr char kCaseFoldingPath[] = "/usr/share/unicode/CaseFolding.txt";

// Three slots are enough because full case folding maps a character to at most three code points,
// as U+FB03 to 66 66 69. The length function is checked against the count here, so each caller
// tests both. The count also bounds the returned vector and must stay within 0 to 3.
std::vector<uint32_t> Fold(uint32_t c) {
  uint32_t out[3] = {};
  const int32_t count = OrbCaseFoldChar(c, out);
  EXPECT_EQ(count, OrbCaseFoldLength(c));
  return std::vector<uint32_t>(out, out + count);
}

// Full case folding (status C and F) from the Unicode data file.
std::map<uint32_t, std::vector<uint32_t>> ReadFullFolds(std::ifstream& data) {
  std::map<uint32_t, std::vector<uint32_t>> folds;
  std::string line;
  while (std::getline(data, line)) {
    // Without a '#', find gives npos and substr keeps the whole line. Blank and comment-only lines
    // end up with fewer than three fields and are skipped below.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string code, status, mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') ||
        !std::getline(fields, mapping, ';')) {
      continue;
    }
    // The status still has the blank that follows the semicolon, as in " C", so it is searched
    // rather than compared. Rows with S (simple) or T (Turkic) must go: U+0130 has both an F and a
    // T row, and the later one would overwrite the full fold in the map.
    if (status.find_first_of("CF") == std::string::npos) continue;
    std::istringstream points(mapping);
    std::vector<uint32_t> fold;
    for (std::string point; points >> point;) fold.push_back(uint32_t(std::stoul(point, nullptr, 16)));
    folds[uint32_t(std::stoul(code, nullptr, 16))] = fold;
  }
  return folds;
}

TEST(OrbCaseFoldTest, EveryCodePointOfTheRangesFoldsAsTheUnicodeData) {
  std::ifstream data(kCaseFoldingPath);
  if (!data) GTEST_SKIP() << kCaseFoldingPath << " is not readable (Debian package unicode-data)";
  const auto folds = ReadFullFolds(data);
  // A file that opens but parses to almost nothing would make the loop below expect each character
  // to fold to itself, so the test stops here instead.
  ASSERT_GT(folds.size(), 1000u);

  // Both ends are inclusive.
  const struct {
    uint32_t first, last;
  } ranges[] = {{0x0041, 0x0232}, {0x1E00, 0x1E9B}, {0x2160, 0x216F},
                {0x24B6, 0x24CF}, {0xFB00, 0xFB06}, {0xFF21, 0xFF3A}};
  for (const auto& range : ranges) {
    for (uint32_t c = range.first; c <= range.last; ++c) {
      const auto found = folds.find(c);
      // The data file lists only characters that change, so a missing entry such as U+0061 or
      // U+00D7 means the character folds to itself.
      const std::vector<uint32_t> expected =
          found == folds.end() ? std::vector<uint32_t>{c} : found->second;
      EXPECT_EQ(Fold(c), expected) << std::hex << "U+" << c;
    }
  }
}

TEST(OrbCaseFoldTest, OutsideTheRangesEveryCodePointIsItself) {
  // Neighbours of each range, and letters of other scripts that Unicode does fold.
  const uint32_t outside[] = {0x0040, 0x0233, 0x0345, 0x0391, 0x03A3, 0x03C2, 0x0410,
                              0x1DFF, 0x1E9C, 0x1E9E, 0x212A, 0x215F, 0x2170, 0x24B5,
                              0x24D0, 0xFAFF, 0xFB07, 0xFB13, 0xFF20, 0xFF3B, 0x10400,
                              0xFFFFFFFF};
  // U+1E9E and U+212A do have folds in Unicode, yet must come back unchanged here. 0xFFFFFFFF lies
  // beyond the last code point, 0x10FFFF, and must pass through as well.
  for (uint32_t c : outside) EXPECT_EQ(Fold(c), std::vector<uint32_t>{c}) << std::hex << c;
}

TEST(OrbCaseFoldTest, TellingRows) {
  const struct {
    uint32_t c;
    std::vector<uint32_t> fold;
  } rows[] = {
      {0x0041, {0x61}},          {0x005A, {0x7A}},          {0x00C0, {0xE0}},
      {0x00D7, {0xD7}},          {0x00DE, {0xFE}},          {0x00B5, {0x3BC}},
      {0x0178, {0xFF}},          {0x017F, {0x73}},          {0x00DF, {0x73, 0x73}},
      {0x0130, {0x69, 0x307}},   {0x0131, {0x131}},         {0x0149, {0x2BC, 0x6E}},
      {0x01F0, {0x6A, 0x30C}},   {0x1E96, {0x68, 0x331}},   {0x1E9A, {0x61, 0x2BE}},
      {0x01C4, {0x1C6}},         {0x01C5, {0x1C6}},         {0x01F2, {0x1F3}},
      {0x1E9B, {0x1E61}},        {0x0220, {0x19E}},         {0x01F6, {0x195}},
      {0x01F7, {0x1BF}},         {0xFB00, {0x66, 0x66}},    {0xFB03, {0x66, 0x66, 0x69}},
      {0xFB04, {0x66, 0x66, 0x6C}}, {0xFB05, {0x73, 0x74}}, {0xFB06, {0x73, 0x74}},
      {0x2160, {0x2170}},        {0x216F, {0x217F}},        {0x24B6, {0x24D0}},
      {0x24CF, {0x24E9}},        {0xFF21, {0xFF41}},        {0xFF3A, {0xFF5A}},
  };
  for (const auto& row : rows) EXPECT_EQ(Fold(row.c), row.fold) << std::hex << row.c;
}

// The expected value is exactly -1, 0 or 1, since the test compares for equality and not just for
// the sign.
struct CompareCase {
  const wchar_t* a;
  const wchar_t* b;
  int expected;  // a against b; b against a must give the opposite
};

TEST(OrbCaseFoldTest, Compare) {
  // Order follows the folded code points, not an alphabet. U+0130 folds to 69 307 and so is longer
  // than "i", giving 1; "I" folds to 69, which is below 131, giving -1.
  const CompareCase cases[] = {
      {L"Straße", L"STRASSE", 0},
      {L"Straße", L"strasse", 0},
      {L"MASSE", L"Maße", 0},
      {L"ß", L"ss", 0},
      {L"Straße", L"STRASSEN", -1},
      {L"ßa", L"SSB", -1},                  // decided behind a multi-code-point fold
      {L"\uFB03", L"ffi", 0},              // ligature ffi
      {L"\uFB03", L"FFI", 0},
      {L"\u0130", L"i\u0307", 0},          // capital I with dot above
      {L"\u0130", L"I\u0307", 0},
      {L"\u0130", L"i", 1},
      {L"\u0130", L"I", 1},
      {L"I", L"\u0131", -1},               // dotless i folds to itself
      {L"i", L"\u0131", -1},
      {L"\u01C4", L"\u01C5", 0},           // both fold to U+01C6
      {L"\u01C4x", L"\u01C5y", -1},
      {L"\u017F", L"S", 0},                // long s
      {L"\u00B5", L"\u039C", 1},           // micro sign folds to U+03BC; Greek keeps case
      {L"a", L"B", -1},
      {L"", L"a", -1},
      {L"", L"", 0},
      {L"\u0391", L"\u03B1", -1},          // Greek alpha keeps its case
      {L"\u03A3", L"\u03C3", -1},          // capital sigma against sigma
      {L"\u03C2", L"\u03C3", -1},          // final sigma against sigma
      {L"\u03A3", L"\u03C2", -1},
      {L"\u2160", L"\u2170", 0},           // Roman numeral one
      {L"\u24B6", L"\u24D0", 0},           // circled A
      {L"\uFF21", L"\uFF41", 0},           // fullwidth A
      {L"\u212A", L"k", 1},                // Kelvin sign is outside the ranges
  };
  for (const CompareCase& c : cases) {
    // The subtraction yields the row index only because the loop variable is a reference into the
    // array; a copy would break it.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(OrbWcsicmp(c.a, c.b), c.expected);
    EXPECT_EQ(OrbWcsicmp(c.b, c.a), -c.expected);
  }
}

TEST(OrbCaseFoldTest, CompareLimitedCounts) {
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    int32_t n;
    int expected;
  } cases[] = {
      {L"ß", L"ss", 1, 0},  // the fold matches the second s behind the range
      {L"ss", L"ß", 1, 0},
      {L"abcX", L"ABCy", 3, 0},
      {L"abcX", L"ABCy", 4, -1},
      {L"abc", L"ABCD", 3, 0},
      {L"abc", L"ABCD", 4, -1},
      {L"x", L"y", 0, 0},
      {L"x", L"y", -1, 0},
  };
  // The limit counts characters before folding. With 4, "abcX" against "ABCy" is decided by 78
  // against 79, while with 3 the difference is never reached. A zero or negative limit compares as
  // equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(OrbWcsnicmp(c.a, c.b, c.n), c.expected);
  }
}

TEST(OrbCaseFoldTest, CompareUsesTheGivenRanges) {
  const wchar_t text[] = L"abcdef";
  const wchar_t other[] = L"ABCxyz";
  // The end pointers are exclusive and no terminator is needed: "abc" equals "ABC" although both
  // arrays go on. One more character on the left makes it the longer one, giving 1.
  EXPECT_EQ(OrbCaseFoldCompare(text, text + 3, other, other + 3), 0);
  EXPECT_EQ(OrbCaseFoldCompare(text, text + 4, other, other + 3), 1);
  EXPECT_EQ(OrbCaseFoldCompare(text, text, other, other), 0);
}

TEST(OrbCaseFoldTest, Prefix) {
  const struct {
    const wchar_t* text;
    const wchar_t* needle;
    int expected;
  } cases[] = {
      {L"STRASSE", L"straß", 1}, {L"Straße", L"STRASS", 1}, {L"Straße", L"STRASSEN", 0},
      {L"\uFB03ce", L"FFI", 1},  {L"abc", L"", 1},          {L"", L"a", 0},
      {L"abc", L"abd", 0},       {L"\u0130x", L"i\u0307X", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    const wchar_t* textEnd = c.text + wcslen(c.text);
    const wchar_t* needleEnd = c.needle + wcslen(c.needle);
    EXPECT_EQ(OrbCaseFoldPrefix(c.text, textEnd, c.needle, needleEnd), c.expected);
  }
}

TEST(OrbCaseFoldTest, Find) {
  // Positions index the unfolded text: in "Straße" the ß at 4 matches "SS". A start of 100 acts as
  // the end for the reverse search, and -3 acts as 0 for the forward one.
  const struct {
    const wchar_t* text;
    int32_t start;
    const wchar_t* needle;
    int32_t forward;  // OrbCaseFoldFind from start
    int32_t reverse;  // OrbCaseFoldFindReverse from start
  } cases[] = {
      {L"Straße", 0, L"SS", 4, -1},
      {L"Straße", 5, L"SS", -1, 4},
      {L"STRASSE", 0, L"ß", 4, -1},
      {L"strasse", 6, L"ß", -1, 4},
      {L"o\uFB03ce", 0, L"ffi", 1, -1},
      {L"o\uFB03ce", 0, L"FI", -1, -1},  // no match inside one character's fold
      {L"abcabc", 1, L"A", 3, 0},
      {L"abcabc", 100, L"C", -1, 5},
      {L"abcabc", -3, L"B", 1, -1},
      {L"abcabc", 0, L"x", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    const int32_t length = int32_t(wcslen(c.text));
    const int32_t needleLength = int32_t(wcslen(c.needle));
    EXPECT_EQ(OrbCaseFoldFind(c.text, length, c.start, c.needle, needleLength), c.forward);
    EXPECT_EQ(OrbCaseFoldFindReverse(c.text, length, c.start, c.needle, needleLength), c.reverse);
  }
}

TEST(OrbCaseFoldTest, FoldStringInPlace) {
  // Folding can lengthen the text: A, U+0130, U+FB03 and z give 1 + 2 + 3 + 1 = 7 characters from
  // 4.
  const struct {
    const wchar_t* text;
    uint32_t capacity;
    int32_t answer;
    const wchar_t* result;  // null: text unchanged and capacity error
  } cases[] = {
      {L"ß", 0, 2, L"ß"},  // capacity 0 only measures
      {L"ß", 1, 0, nullptr},
      {L"ß", 3, 2, L"ss"},
      {L"A\u0130\uFB03z", 20, 7, L"ai\u0307ffiz"},
      {L"", 4, 0, L""},
      {L"\u0391bc", 4, 3, L"\u0391bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // The filler shows whether a terminator is written: "ß" folded with capacity 3 would otherwise
    // read as "ss" followed by '#'.
    std::vector<wchar_t> buffer(24, L'#');
    std::copy(c.text, c.text + wcslen(c.text) + 1, buffer.begin());
    int32_t error = 0;
    EXPECT_EQ(OrbCaseFoldString(buffer.data(), c.capacity, error), c.answer);
    EXPECT_EQ(error, c.result ? 0 : kOrbErrFoldCapacity);
    EXPECT_EQ(std::wstring(buffer.data()), std::wstring(c.result ? c.result : c.text));
  }
}

TEST(OrbCaseFoldTest, FoldStringFillingTheCapacityWritesNoTerminator) {
  wchar_t buffer[4] = {L'ß', 0, L'#', L'#'};
  int32_t error = 0;
  // The second s replaces the old terminator, so the result is only delimited by the returned
  // length. That is why the elements are checked one by one.
  EXPECT_EQ(OrbCaseFoldString(buffer, 2, error), 2);
  EXPECT_EQ(buffer[0], L's');
  EXPECT_EQ(buffer[1], L's');
  EXPECT_EQ(buffer[2], L'#');
}

TEST(OrbCaseFoldTest, NegativeErrorOnEntryDoesNothing) {
  wchar_t text[] = L"Aß";
  // One error variable goes through both calls, so it also shows that neither resets a failure
  // already recorded.
  int32_t error = -1;
  EXPECT_EQ(OrbCaseFoldString(text, 10, error), 0);
  EXPECT_EQ(OrbUpperLatin1(text, 10, error), 0);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(std::wstring(text), L"Aß");
}

TEST(OrbCaseFoldTest, UpperLatin1) {
  // A short capacity limits how many characters change and is no error, unlike in folding;
  // capacity 0 returns the length. U+00F7 is a sign amid the letters, and the capital of U+00FF
  // lies outside Latin-1, so both stay. '`' and '{' are the neighbours of a to z.
  const struct {
    const wchar_t* text;
    int32_t capacity;
    int32_t answer;
    const wchar_t* result;
  } cases[] = {
      {L"az\u00E0\u00FE\u00F7\u00FF\u00DF", 20, 7, L"AZ\u00C0\u00DE\u00F7\u00FF\u00DF"},
      {L"abc", 2, 2, L"ABc"},
      {L"abc", 0, 3, L"abc"},
      {L"\u03B1{`", 5, 3, L"\u03B1{`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // The conversion writes in place, so it needs a copy of the literal.
    std::wstring text(c.text);
    int32_t error = 0;
    EXPECT_EQ(OrbUpperLatin1(text.data(), c.capacity, error), c.answer);
    EXPECT_EQ(text, c.result);
    EXPECT_EQ(error, 0);
  }
}

}  // namespace
