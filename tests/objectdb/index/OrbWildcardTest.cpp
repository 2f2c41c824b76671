// The wildcard matcher, the map-based case compares and the wildcard and
// case-insensitive keys.
#include <gtest/gtest.h>

#include <string>

#include "objectdb/index/OrbWildKey.h"
#include "objectdb/index/OrbWildcard.h"
#include "tests/objectdb/index/OrbStringFixtures.h"

using namespace orbtest;

// Zero means a match, and the sign tells on which side of the pattern the subject falls. A pattern
// without wildcards matches as a prefix, so "abcd" fits "abc" while "ab" falls short of it. Both
// '?' and '%' take exactly one character: in "ac" against "a?c" the '?' uses up the 'c' and
// nothing is left for the last letter.
TEST(OrbWildMatch, PatternsAgainstSubjects) {
  const struct {
    const char* subject;
    const char* pattern;
    int exact;   // sign of OrbWildCompareExact
    int noCase;  // sign of OrbWildCompareNoCase
  } rows[] = {
      {"a", "a*", 0, 0},        {"abc", "a*", 0, 0},     {"", "*", 0, 0},         {"abc", "a?c", 0, 0},
      {"abc", "a%c", 0, 0},     {"ac", "a?c", -1, -1},   {"ac", "a%c", -1, -1},     {"abcd", "abc", 0, 0},
      {"ab", "abc", -1, -1},    {"aab", "*b", 0, 0},     {"aac", "*b", -1, -1},   {"abc", "A*", 1, 0},
      {"b", "a", 1, 1},         {"a", "b", -1, -1},      {"xay", "*a*", 0, 0},    {"abcabd", "*abd", 0, 0},
      {"a", "a**", 0, 0},       {"", "?", -1, -1},       {"\xE9t\xE9", "\xC9T*", 1, 0},
      {"mississippi", "m*ss*pi", 0, 0},                  {"mississippi", "m*ss*px", -1, -1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(OrbWildCompareExact(row.subject, row.pattern, kOrbUnlimitedText), row.exact)
        << row.subject << " ~ " << row.pattern;
    EXPECT_EQ(OrbWildCompareNoCase(row.subject, row.pattern, kOrbUnlimitedText), row.noCase)
        << row.subject << " ~ " << row.pattern;
  }
}

// The subject is a cut copy of budget characters: what lies behind it is unknown,
// and no character behind it is read.
TEST(OrbWildMatch, ABudgetLeavesUndecidedWhatLiesBehindIt) {
  // Four characters without a terminator: a matcher that looked at a fifth would read past the
  // array.
  const char cut[4] = {'a', 'b', 'c', 'd'};  // no terminator
  // All four characters agree and "zz" could still follow behind the cut, so the answer is a
  // possible match and not a proven one.
  EXPECT_EQ(OrbWildCompareExact(cut, "abcdzz", 4), 0);  // the rest may follow
  EXPECT_EQ(OrbWildCompareExact(cut, "*z", 4), 0);
  // The third character, 'c' against 'x', already rules the pattern out, whatever follows the cut.
  EXPECT_EQ(OrbWildCompareExact(cut, "abx*", 4), -1);  // decided within the copy
  EXPECT_EQ(OrbWildCompareExact(cut, "b*", 4), -1);
  // With a budget of 5 the terminator lies inside it, so the subject is known to end after 'd' and
  // the missing 'z' counts as a mismatch.
  EXPECT_EQ(OrbWildCompareExact("abcd", "*z", 5), -1);  // whole: decided
}

// Backtracking over every earlier '*' would take exponential time on these; the
// matcher's work grows with subject length times pattern length.
TEST(OrbWildMatch, WorstCasePatternsFinish) {
  // The first pattern needs a 'b' that the subject lacks, which forces a naive matcher to try
  // every split among the stars. The second needs 41 letters out of 255 and matches. There is no
  // time limit in the test: a matcher that backtracks fully would show by not finishing.
  std::string subject(255, 'a');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  EXPECT_EQ(OrbWildCompareExact(subject.c_str(), (pattern + "*b").c_str(), kOrbUnlimitedText), -1);
  EXPECT_EQ(OrbWildCompareExact(subject.c_str(), (pattern + "*a").c_str(), kOrbUnlimitedText), 0);
  std::string questions;
  // The same trap with single-character wildcards: sixty of them fit easily into 255 letters, but
  // the closing 'b' is not there.
  for (int i = 0; i < 60; ++i) questions += "*?";
  EXPECT_EQ(OrbWildCompareNoCase(subject.c_str(), (questions + "b").c_str(), kOrbUnlimitedText), -1);
}

TEST(OrbWildMatch, CaseMapsAndMapCompares) {
  EXPECT_EQ(kOrbCaseMapNoCase['Q'], 'q');
  EXPECT_EQ(kOrbCaseMapNoCase[0x80], 0x8A);
  EXPECT_EQ(kOrbCaseMapNoCase[0x85], 0x9A);
  EXPECT_EQ(kOrbCaseMapNoCase[0x86], 0x9F);
  EXPECT_EQ(kOrbCaseMapNoCase[0xDA], 0xFA);
  EXPECT_EQ(kOrbCaseMapNoCase[0xC0], 0xC0);
  EXPECT_EQ(kOrbCaseMapExact['Q'], 'Q');
  // The exact map keeps the case of 'Q' but is no identity map: some codes above 0x7F are still
  // changed.
  EXPECT_EQ(kOrbCaseMapExact[0xC1], 0xE1);
  EXPECT_EQ(OrbStrNCaseCmp("ab", "aB", 2), 0);
  // The order is taken after folding. By raw codes 'a' (0x61) would come after 'B' (0x42), but as
  // 'a' against 'b' it comes first.
  EXPECT_EQ(OrbStrCaseCmp("a", "B"), -1);
  EXPECT_EQ(OrbStrCaseCmp("abc", "ABC"), 0);
  EXPECT_EQ(OrbStrCaseCmp("ab", "abc"), -1);
  EXPECT_EQ(OrbStrCaseCmp("\xC9", "\xE9"), 0);
  // The limit of 2 stops the compare before the differing third characters.
  EXPECT_EQ(OrbStrNCaseCmp("abX", "abY", 2), 0);
}

// A key is linear when its pattern opens with a wildcard, since there is then no fixed beginning
// to search by. A null pattern is not linear but still carries the wildcard flag.
TEST(OrbWildKey, FlagsFollowThePattern) {
  const struct {
    const char* pattern;
    bool linear;
  } rows[] = {{"*x", true}, {"%x", true}, {"?x", true}, {"x*", false}, {nullptr, false}};
  for (const auto& row : rows) {
    TOrbSwizzler<COrbWildKey> key(new COrbWildKey(Named::kBytesTag, row.pattern));
    EXPECT_EQ(key->isLinear(), row.linear) << (row.pattern ? row.pattern : "null");
    EXPECT_NE(key->getFlags() & kOrbKeyWildcard, 0);
    EXPECT_TRUE(key->isCaseSensitive());
  }
  TOrbSwizzler<COrbWildKey> key(new COrbWildKey(Named::kBytesTag, "*x"));
  // Each accepted value sets the linear state anew: "x" turns it off, "%y" turns it on again.
  ASSERT_EQ(key->setValue(kOrbStringPtrType, "x"), 1);
  EXPECT_FALSE(key->isLinear());
  ASSERT_EQ(key->setValue(kOrbWildCardType, "%y"), 1);
  EXPECT_TRUE(key->isLinear());
  EXPECT_TRUE(key->ownsText());
  // A type that is not text is refused with 0, and the text from before stays.
  EXPECT_EQ(key->setValue(kOrbLongType, "z"), 0);
  EXPECT_STREQ(key->text(), "%y");
  TOrbSwizzler<COrbKey> another(key->getAnother());
  EXPECT_NE(another->getFlags() & kOrbKeyWildcard, 0);
  TOrbSwizzler<COrbKey> clone(key->clone());
  EXPECT_STREQ(static_cast<COrbWildKey*>(clone.getObject())->text(), "%y");
  // The clone has its own copy of the text, so the two pointers must differ although the strings
  // are equal.
  EXPECT_NE(static_cast<COrbWildKey*>(clone.getObject())->text(), key->text());
}

TEST(OrbWildKey, WildcardAndCaseKeysCompareObjects) {
  TOrbSwizzler<Named> object(new Named);
  object->setAll("HeLLo world");
  // In these results 2 is a match, 1 means the key sorts above the object's text and 4 that it
  // sorts below. The case key takes '*' as an ordinary character: "HeLLo*" gives 1 because '*'
  // (0x2A) is above the space (0x20), and "*world" gives 4 because '*' is below the 'h'. "HeLLo"
  // matches as a wildcard prefix, but as a whole text it is shorter and gives 4.
  const struct {
    const char* text;
    bool caseSensitive;
    int32_t wild;
    int32_t caseKey;
  } rows[] = {
      {"HeLLo*", true, 2, 1},        // the case key compares whole texts
      {"hello*", true, 1, 1},        {"hello*", false, 2, 1},      {"*world", true, 2, 4},
      {"*World", true, 1, 4},        {"He?Lo w%rld", true, 2, 4},  {"hello world", true, 1, 2},
      {"HELLO WORLD", false, 2, 2},  {"HeLLo", true, 2, 4},
  };
  for (const auto& row : rows) {
    TOrbSwizzler<COrbKey> wild(new COrbWildKey(Named::kBytesTag, row.text));
    TOrbSwizzler<COrbKey> caseKey(new COrbStringCaseKey(Named::kBytesTag, row.text));
    wild->setCaseSensitive(row.caseSensitive);
    // The case key folds case whatever this flag says: "hello world" with the flag set still gives
    // 2, while the wildcard key gives 1.
    caseKey->setCaseSensitive(row.caseSensitive);
    int32_t position = 0;
    // Both compares write to the same position, so the value checked at the end of the loop is the
    // one from the case key.
    EXPECT_EQ(wild->compare(object, -1, position), row.wild) << row.text;
    EXPECT_EQ(caseKey->compare(object, -1, position), row.caseKey) << row.text;
    EXPECT_EQ(position, row.caseKey) << row.text;
  }
}

TEST(OrbWildKey, RecordReadsBackWithItsCaseFlags) {
  const std::string path = PathIn("wild");
  CountingFileStream stream;
  OpenOn(stream, path, Bytes(600, 0xEE));
  TOrbSwizzler<COrbKey> wild(new COrbWildKey(Named::kBytesTag, "a*b"));
  wild->setCaseSensitive(false);
  TOrbSwizzler<COrbKey> any(new COrbWildKey(Named::kBytesTag, "zz*"));
  // With this operator the text plays no part in the match, and the record below shows that "zz*"
  // is not stored.
  any->setOperator(kOrbOpAny);
  {
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    wild->writeObject(&stream, kOrbListTag);
    any->writeObject(&stream, kOrbListTag);
  }
  stream.flush(false);
  const Bytes file = ReadFile(path);
  // 17 bytes come before the text, then "a*b" and its terminator, 21 in all.
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 21)),
            "82 F0 00 00 00 00 00 02 94 C0 00 01 00 00 00 00 00 61 2A 62 00");
  // The second record starts at 273 = 17 + 256, so the text of the first occupies a fixed 256
  // bytes however short it is. The matching-all key stops after its 17 bytes.
  EXPECT_EQ(ToHex(Bytes(file.begin() + 273, file.begin() + 290)),
            "82 F0 00 00 00 00 00 07 94 C0 00 01 00 00 FF FF 00");
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  TOrbSwizzler<COrbKey> back;
  // The keys must be read in the order they were written, because each read starts where the last
  // one ended.
  COrbKeyBase::ReadKey(&stream, back, kOrbListTag);
  ASSERT_EQ(back->getClassID(), kOrbWildKeyClassID);
  EXPECT_STREQ(static_cast<COrbWildKey*>(back.getObject())->text(), "a*b");
  EXPECT_FALSE(back->isCaseSensitive());
  EXPECT_NE(back->getFlags() & kOrbKeyWildcard, 0);
  TOrbSwizzler<COrbKey> backAny;
  COrbKeyBase::ReadKey(&stream, backAny, kOrbListTag);
  EXPECT_TRUE(backAny->isMatchingAll());
  EXPECT_EQ(static_cast<COrbWildKey*>(backAny.getObject())->text(), nullptr);
  // 273 + 17 = 290: the first read skipped the unused rest of its text area and the second took no
  // text bytes at all.
  EXPECT_EQ(stream.getMark(), 290u);
}
