/*
 * Checks splitting text at the characters of a delimiter set in two ways: Tokenize, which fills a
 * list of ranges and a counter in one call, and Tokenizer, which hands out one token per call. The
 * first test compares ranges as text, so one string comparison covers starts, lengths and order.
 * The second drains a tokenizer through a helper that also checks its end.
 */
#include "zk/qal/Tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zk/qal/Exception.h"

namespace zk::qal {
namespace {

std::string Ranges(const Vector<TokenRange>& ranges) {
  std::string out;
  for (const TokenRange& r : ranges) {
    out += "(" + std::to_string(r.start) + "," + std::to_string(r.length) + ")";
  }
  return out;
}

TEST(Tokenize, KeepsEveryEmptyToken) {
  struct Case {
    const char* text;
    const char* delimiters;
    const char* ranges;
    uint32_t count;
  };
  // The last column is 1 only for texts with two delimiters side by side; the empty tokens at both
  // ends of ":a:" leave it 0.
  const Case cases[] = {
      {"a::b", ":", "(0,1)(2,0)(3,1)", 1},
      {"1::", ":", "(0,1)(2,0)(3,0)", 1},
      {"::", ":", "(0,0)(1,0)(2,0)", 1},
      {"", ":", "(0,0)", 0},
      {"abc", ":", "(0,3)", 0},
      {":a:", ":", "(0,0)(1,1)(3,0)", 0},
      {"a.b:c", ".:", "(0,1)(2,1)(4,1)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Vector<TokenRange> ranges;
    ranges.push_back(TokenRange{9, 9});  // cleared first
    // No case expects 7, so a count left unset shows.
    uint32_t count = 7;
    Tokenize(c.text, c.delimiters, true, ranges, count);
    EXPECT_EQ(Ranges(ranges), c.ranges);
    EXPECT_EQ(count, c.count);
    Tokenize(c.text, c.delimiters, false, ranges, count);
    EXPECT_EQ(count, 0u);
  }
}

std::vector<std::string> AllTokens(const char* text, bool keepEmpty) {
  Tokenizer tokenizer(text, ",;", keepEmpty);
  std::vector<std::string> tokens;
  while (tokenizer.hasMoreTokens()) tokens.push_back(tokenizer.nextToken().c_str());
  // An empty string can be a valid token, so the end has to be an exception.
  EXPECT_THROW(tokenizer.nextToken(), exception::OutOfRange);
  return tokens;
}

TEST(Tokenizer, ModesWithAndWithoutEmptyTokens) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AllTokens(",a,,b;", true), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(AllTokens(",a,,b;", false), (V{"a", "b"}));
  EXPECT_EQ(AllTokens("", true), (V{""}));
  EXPECT_EQ(AllTokens(",;,", false), V{});
  EXPECT_EQ(AllTokens("one", false), (V{"one"}));
}

}  // namespace
}  // namespace zk::qal
