/*
 * Checks character classification and case mapping for narrow and wide characters against one
 * table, using default-constructed objects that follow the classic locale. A second test
 * constructs the object from a locale name and expects an unknown name to fail with an exception
 * whose message carries details after a fixed prefix.
 */
#include "zk/qal/CharacterAttributes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {
namespace {

TEST(CharacterAttributesTest, ClassicClassification) {
  const CharacterAttributes<char> n;
  const CharacterAttributes<wchar_t> w;
  struct Case {
    char c;
    bool alpha, digit, xdigit, space, punct, graph, alnum, cntrl, upper, lower, print;
  } cases[] = {
      {' ', false, false, false, true, false, false, false, false, false, false, true},
      {'\t', false, false, false, true, false, false, false, true, false, false, false},
      {'f', true, false, true, false, false, true, true, false, false, true, true},
      {'g', true, false, false, false, false, true, true, false, false, true, true},
      {'Q', true, false, false, false, false, true, true, false, true, false, true},
      {'7', false, true, true, false, false, true, true, false, false, false, true},
      {'%', false, false, false, false, true, true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    // The table holds ASCII characters, for which widening by a plain cast gives the matching wide
    // character.
    const wchar_t wc = static_cast<wchar_t>(c.c);
    EXPECT_EQ(n.isAlpha(c.c), c.alpha) << c.c;
    EXPECT_EQ(n.isDigit(c.c), c.digit) << c.c;
    EXPECT_EQ(n.isXDigit(c.c), c.xdigit) << c.c;
    EXPECT_EQ(n.isSpace(c.c), c.space) << c.c;
    EXPECT_EQ(n.isPunct(c.c), c.punct) << c.c;
    EXPECT_EQ(n.isGraph(c.c), c.graph) << c.c;
    EXPECT_EQ(n.isAlnum(c.c), c.alnum) << c.c;
    EXPECT_EQ(n.isCntrl(c.c), c.cntrl) << c.c;
    EXPECT_EQ(n.isUpper(c.c), c.upper) << c.c;
    EXPECT_EQ(n.isLower(c.c), c.lower) << c.c;
    EXPECT_EQ(n.isPrint(c.c), c.print) << c.c;
    // The wide form is checked for five of the eleven classes; the other columns are compared for
    // narrow characters alone.
    EXPECT_EQ(w.isAlpha(wc), c.alpha) << c.c;
    EXPECT_EQ(w.isXDigit(wc), c.xdigit) << c.c;
    EXPECT_EQ(w.isSpace(wc), c.space) << c.c;
    EXPECT_EQ(w.isGraph(wc), c.graph) << c.c;
    EXPECT_EQ(w.isAlnum(wc), c.alnum) << c.c;
  }
  EXPECT_EQ(n.toUpper('a'), 'A');
  EXPECT_EQ(n.toLower('A'), 'a');
  EXPECT_EQ(w.toUpper(L'z'), L'Z');
  // The classic locale knows no letters beyond ASCII.
  EXPECT_EQ(w.toUpper(L'\u00E9'), L'\u00E9');
  // Where char is signed, this value is negative, so the classification must cope with codes below
  // zero as well as give the classic answer.
  EXPECT_FALSE(n.isAlpha('\xE9'));
}

TEST(CharacterAttributesTest, UnknownLocaleNameThrows) {
  try {
    CharacterAttributes<wchar_t> bad("no_such_locale.XYZ-9");
    FAIL() << "nothing thrown";
  } catch (const exception::InvalidArgument2& e) {
    // The prefix is 21 characters long, including the space after the colon. The next check asks
    // for more text behind it.
    EXPECT_EQ(std::strncmp(e.what(), "Invalid argument(s): ", 21), 0) << e.what();
    EXPECT_GT(std::strlen(e.what()), 21u);
    EXPECT_EQ(static_cast<uint32_t>(e.code()), 0x8ABC700Fu);
    EXPECT_NE(e.line(), 0);
  }
  // "C" names the classic locale, which the standard library accepts on every platform.
  const CharacterAttributes<char> named("C");
  EXPECT_TRUE(named.isDigit('5'));
}

}  // namespace
}  // namespace zk::qal::osdep
