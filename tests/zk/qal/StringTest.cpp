/*
 * Fixes the observable behaviour of the string instances: text, capacity, offset checks, search,
 * comparison, conversion between encodings, and the exceptions and vector that carry strings. Many
 * expectations are about capacity, since it shows whether a call kept its buffer, fitted it
 * exactly or grew it with room to spare. Sources that lie inside the target's own buffer are tried
 * for assign, append and replace, where a moved or overwritten buffer would corrupt the result. W
 * and N copy by iterator range to compare whole texts, and ExpectOffsetError is the shared check
 * for positions past the end.
 */
#include "zk/qal/String.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/zk/qal/CompareSign.h"
#include "zk/qal/Exception.h"

namespace zk::qal {
namespace {

std::wstring W(const String& s) { return std::wstring(s.begin(), s.end()); }
template <class S>
std::string N(const S& s) {
  return std::string(s.begin(), s.end());
}
using qaltest::Sign;

// Runs `f`, which must throw OutOfRange2 with the string offset message.
template <class F>
void ExpectOffsetError(F f, const char* what) {
  try {
    f();
    // Records a failure without throwing, so the handler below does not see it and the test goes
    // on.
    ADD_FAILURE() << what << ": nothing thrown";
  } catch (const exception::OutOfRange2& e) {
    EXPECT_STREQ(e.what(), "Out of range: String offset out of range") << what;
    // A line other than 0 shows that the exception recorded where it was thrown; the exact number
    // is left open.
    EXPECT_NE(e.line(), 0) << what;
  }
}

TEST(StringTest, EmptyStringsOwnATerminatedBuffer) {
  const String plain;
  // String accepts both wide and narrow pointers, so the cast says which constructor is meant.
  const String fromNull(static_cast<const wchar_t*>(nullptr));
  const ANSIString narrow(static_cast<const char*>(nullptr));
  for (const String* s : {&plain, &fromNull}) {
    EXPECT_EQ(s->size(), 0u);
    // Capacity leaves out the terminator: it is 0 even though c_str() points to a readable 0.
    EXPECT_EQ(s->capacity(), 0u);
    ASSERT_NE(s->c_str(), nullptr);
    EXPECT_EQ(s->c_str()[0], L'\0');
  }
  EXPECT_TRUE(narrow.empty());
  EXPECT_EQ(narrow.c_str()[0], '\0');
}

TEST(StringTest, Construction) {
  const char raw[] = "a\0b";
  // The explicit length keeps the embedded 0; the same text passed as a bare pointer would end
  // after the a.
  const ANSIString withNull(raw, 3);
  EXPECT_EQ(withNull.size(), 3u);
  EXPECT_TRUE(withNull.containsNull());
  EXPECT_FALSE(ANSIString("ab").containsNull());

  const wchar_t text[] = L"hello";
  EXPECT_EQ(W(String(text + 1, text + 4)), L"ell");
  const String xs(3, L'x');
  EXPECT_EQ(W(xs), L"xxx");
  EXPECT_EQ(xs.capacity(), 3u);
  const String hello(text);
  EXPECT_EQ(hello.capacity(), 5u);
  EXPECT_EQ(W(String(hello, 1, 2)), L"el");
  // A count past the end is cut to what remains. An offset equal to the size is valid and gives an
  // empty string; one more throws.
  EXPECT_EQ(W(String(hello, 3, 100)), L"lo");
  EXPECT_EQ(W(String(hello, 5)), L"");
  ExpectOffsetError([&] { String(hello, 6); }, "substring past the end");
}

TEST(StringTest, AssignFitsTheBuffer) {
  String s(L"0123456789");
  // A source equal to the string's own begin returns early, so even the count of 3 is ignored and
  // the text is not shortened.
  s.assign(s.c_str(), 3);  // its own begin: nothing changes
  EXPECT_EQ(W(s), L"0123456789");
  s.assign(String(L"abc"));
  EXPECT_EQ(W(s), L"abc");
  // A buffer is kept while its capacity lies between the new size and twice that size. Here 10
  // exceeds 2 x 3, so it is replaced by one of exactly 3.
  EXPECT_EQ(s.capacity(), 3u);

  String roomy;
  roomy.reserve(20);
  const wchar_t* buffer = roomy.c_str();
  roomy.assign(L"abcdefghij");
  // Capacity 20 is exactly twice the 10 characters, the upper end of the range that is kept; 21 in
  // the next case is just outside it.
  EXPECT_EQ(roomy.c_str(), buffer);
  EXPECT_EQ(roomy.capacity(), 20u);

  String tooRoomy;
  tooRoomy.reserve(21);
  tooRoomy.assign(L"abcdefghij");
  EXPECT_EQ(tooRoomy.capacity(), 10u);
  EXPECT_EQ(W(tooRoomy), L"abcdefghij");

  // A source inside the buffer other than its begin survives the fit.
  String tail(L"0123456789");
  // Two characters in a capacity of 10 force a new buffer, so the source must be copied before the
  // old buffer goes away.
  tail.assign(tail.c_str() + 8);
  EXPECT_EQ(W(tail), L"89");
}

TEST(StringTest, AppendGrowsToTwiceTheNeededSize) {
  String s(L"0123456789");
  s.append(L'x');
  // The needed size is 11, so the capacity becomes 22. The doubling applies to the needed size,
  // not to the old capacity: below, 15 characters against a capacity of 12 give 30, not 24.
  EXPECT_EQ(s.capacity(), 22u);

  String t(L"0123456789");
  t.reserve(12);
  t.append(L"abcde");
  EXPECT_EQ(t.capacity(), 30u);
  EXPECT_EQ(W(t), L"0123456789abcde");

  // Own text, also when the buffer moves on the way.
  String self(L"abc");
  // The first append needs 6 characters with room for 3, so the buffer moves while the source
  // points into it. Growth leaves room for 12, so the next append, to 8, stays in place, and the
  // last, to 16, moves again.
  self.append(self.c_str(), self.size());
  EXPECT_EQ(W(self), L"abcabc");
  self.append(self.c_str() + 4, 2);
  EXPECT_EQ(W(self), L"abcabcbc");
  self += self;
  EXPECT_EQ(W(self), L"abcabcbcabcabcbc");

  String more(L"ab");
  // The offset and count select "xy" from the source, and the null pointer adds nothing.
  more.append(String(L"wxyz"), 1, 2).append(2, L'!').append(static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(W(more), L"abxy!!");
  ExpectOffsetError([&] { more.append(String(L"ab"), 3); }, "append past the end");
}

TEST(StringTest, SizeOverflowThrowsAndKeepsTheText) {
  String s(L"abc");
  try {
    // 3 + 0xFFFFFFFF does not fit in 32 bits, so the sum check fails before any size in bytes is
    // worked out.
    s.append(0xFFFFFFFFu, L'x');
    FAIL() << "nothing thrown";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.line(), SafeInteger::kSumLine);
  }
  // Too big for 32-bit byte sizes: the exact fallback fails its check too.
  try {
    // The sum 0x40000003 still fits, but at 4 bytes per character it passes 2^32, so it is the
    // product check that fails.
    s.append(0x40000000u, L'x');
    FAIL() << "nothing thrown";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.line(), SafeInteger::kProductLine);
  }
  EXPECT_EQ(W(s), L"abc");
  // A huge count is not always cut to the end: 3 + 0xFFFFFFFE passes 32 bits and throws, whereas a
  // moderate count such as 100 is shortened.
  EXPECT_THROW(s.substr(3, 0xFFFFFFFEu), exception::OutOfRange);
}

TEST(StringTest, EraseResizeClearCopy) {
  String s(L"abcdefg");
  // Erasing at the size is a valid no-op. One past it throws even when the count is 0, so the
  // offset is checked regardless of the count.
  s.erase(s.size(), 5);
  EXPECT_EQ(W(s), L"abcdefg");
  ExpectOffsetError([&] { s.erase(s.size() + 1, 0); }, "erase past the end");
  s.erase(1, 2);
  EXPECT_EQ(W(s), L"adefg");
  // Returns the position of the first character after the removed range, here the f that moved up
  // into the place of d.
  wchar_t* next = s.erase(s.begin() + 1, s.begin() + 3);
  EXPECT_EQ(*next, L'f');
  EXPECT_EQ(W(s), L"afg");
  s.resize(5, L'z');
  EXPECT_EQ(W(s), L"afgzz");
  s.resize(2);
  EXPECT_EQ(W(s), L"af");
  ExpectOffsetError([&] { s.resize(1), s.erase(3); }, "erase after resize");

  String kept(L"abcdef");
  // Passing false keeps the buffer for reuse, while clear() without an argument gives it up and
  // falls back to capacity 0.
  kept.clear(false);
  EXPECT_EQ(kept.capacity(), 6u);
  kept.assign(L"abcdef");
  kept.clear();
  EXPECT_EQ(kept.capacity(), 0u);
  EXPECT_EQ(kept.c_str()[0], L'\0');

  wchar_t out[4] = {L'-', L'-', L'-', L'-'};
  // Returns the number of characters copied, 2 after offset 1, and writes no terminator: the two
  // dashes after them stay.
  EXPECT_EQ(String(L"abc").copy(out, 10, 1), 2u);
  EXPECT_EQ(std::wstring(out, 4), L"bc--");
  ExpectOffsetError([&] { String(L"abc").copy(out, 1, 4); }, "copy past the end");
}

TEST(StringTest, ReplaceAndSubstr) {
  const String t(L"xy");
  String s(L"abcdefg");
  s.replace(2, 3, t);
  EXPECT_EQ(W(s), L"abxyfg");
  EXPECT_EQ(s.capacity(), 7u);  // 7 lies within [6, 12]: kept
  // With a count of 0, replace is an insertion: nothing is removed and xy goes in front.
  s.replace(0, 0, t);
  EXPECT_EQ(W(s), L"xyabxyfg");
  // npos removes everything from position 6 on, and the last two arguments take "12" out of the
  // source.
  s.replace(6, String::npos, String(L"0123"), 1, 2);
  EXPECT_EQ(W(s), L"xyabxy12");
  // The source is the target itself, so its original text must stay readable until copied: x, then
  // all of xyabxy12, then the old tail abxy12.
  s.replace(1, 1, s);  // its own text as the source
  EXPECT_EQ(W(s), L"xxyabxy12abxy12");
  ExpectOffsetError([&] { s.replace(100, 0, t); }, "replace past the end");
  // The offset into the source is checked as well as the one into the target: 3 lies past the end
  // of xy.
  ExpectOffsetError([&] { s.replace(0, 0, t, 3); }, "replace source past the end");

  const String hello(L"hello");
  EXPECT_EQ(W(hello.substr(1, 3)), L"ell");
  EXPECT_EQ(W(hello.substr(3)), L"lo");
  EXPECT_EQ(W(hello.substr(5)), L"");
  ExpectOffsetError([&] { hello.substr(6); }, "substr past the end");
  ExpectOffsetError([&] { hello.substr(9, 1); }, "substr past the end with a count");
}

TEST(StringTest, Search) {
  const String s(L"abcabc");
  const String empty;
  const uint32_t npos = String::npos;
  // The position passed to rfind and the find_last calls is the last index at which a match may
  // start, so rfind of "abc" from 2 finds the one at 0. Empty text is found at the starting
  // position, but the directions differ at the end: find at the size gives npos, while rfind from
  // 100 is pulled back to 6.
  struct Case {
    uint32_t got, expected;
    const char* what;
  } cases[] = {
      {s.find(L'c'), 2, "find unit"},
      {s.find(L'c', 3), 5, "find unit from pos"},
      {s.find(L'a', 6), npos, "find unit at size"},
      {s.find(String(L"bc"), 2), 4, "find text"},
      {s.find(String(L"")), 0, "find empty text"},
      {s.find(String(L""), 6), npos, "find empty text at size"},
      {s.find(String(L"abcabcd")), npos, "find longer text"},
      {s.rfind(L'a'), 3, "rfind unit"},
      {s.rfind(L'a', 2), 0, "rfind unit before pos"},
      {empty.rfind(L'a'), npos, "rfind in empty"},
      {s.rfind(String(L"abc")), 3, "rfind text"},
      {s.rfind(String(L"abc"), 2), 0, "rfind text before pos"},
      {s.rfind(String(L""), 4), 4, "rfind empty text"},
      {s.rfind(String(L""), 100), 6, "rfind empty text past end"},
      {s.find_first_of(String(L"cb")), 1, "first of"},
      {s.find_first_of(empty), npos, "first of empty set"},
      {s.find_first_not_of(empty, 2), 2, "first not of empty set"},
      {s.find_first_not_of(String(L"ab")), 2, "first not of"},
      {s.find_last_of(String(L"ab")), 4, "last of"},
      {s.find_last_not_of(String(L"bc")), 3, "last not of"},
      {s.find_last_of(L'b', 3), 1, "last of unit"},
      {s.find_last_not_of(L'c'), 4, "last not of unit"},
      {empty.find_last_of(String(L"a")), npos, "last of in empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(StringTest, Comparison) {
  EXPECT_EQ(ANSIString("a").compare(ANSIString("ab")), -1);
  EXPECT_EQ(ANSIString("b").compare(ANSIString("a")), 1);
  // The result is the difference of the first unequal bytes taken as unsigned: 0xE9 - 0x61 = 0x88.
  // With signed bytes it would be negative.
  EXPECT_EQ(ANSIString("\xE9").compare(ANSIString("a")), 0x88);
  EXPECT_LT(ANSIString("abc").compareNoCase(ANSIString("ABD")), 0);
  EXPECT_EQ(ANSIString("abc").compareNoCase("ABC"), 0);
  // A null pointer compares as empty text, so the result is the first character minus 0.
  EXPECT_EQ(ANSIString("abc").compare(static_cast<const char*>(nullptr)), 'a');
  // Where wchar_t is signed this unit is a negative number, yet it must order above a. The
  // magnitude is left open by reducing the result to its sign.
  EXPECT_EQ(Sign(String(L"\x80000000").compare(String(L"a"))), 1);
  EXPECT_EQ(String(L"abc").compare(L"abc"), 0);
  // Both sides are limited to three characters, so the differing tails lo and xx play no part.
  EXPECT_EQ(String(L"Hello").compareNoCase(0, 3, L"HELxx", 3), 0);
  EXPECT_TRUE(String(L"abc").equalsNoCase(L"ABC"));
  EXPECT_TRUE(String(L"abc").differsNoCase(String(L"ABD")));
  EXPECT_TRUE(String(L"abc").lessNoCase(L"ABD"));
  EXPECT_TRUE(String(L"b").greaterNoCase(String(L"A")));
  ExpectOffsetError([] { String(L"ab").compareNoCase(3, 1, L"x"); }, "compareNoCase past the end");
}

TEST(StringTest, Utf8StringComparesCodePoints) {
  const UTF8String e("\xC3\xA9");  // é
  EXPECT_EQ(UTF8String("ab").compare(UTF8String("abc")), -1);
  // Decoded, the two bytes are 0xE9, above e at 0x65.
  EXPECT_GT(e.compare(UTF8String("e")), 0);
  EXPECT_EQ(e.compare(UTF8String("\xC3\xA9\xC3\xA9")), -2);  // bytes left, not characters
  EXPECT_GT(UTF8String("abc").compare("ab"), 0);
  EXPECT_GT(UTF8String("a").compare(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(UTF8String("Hello").compareNoCase(UTF8String("hELLO")), 0);
  EXPECT_NE(UTF8String("Hello").compare(UTF8String("hELLO")), 0);
  EXPECT_EQ(UTF8String("Hello").compareNoCase("HELLO"), 0);
  // A bad sequence throws once the walk reaches it.
  EXPECT_EQ(UTF8String("a\xC3").compare(UTF8String("b")), -1);
  EXPECT_THROW(UTF8String("a\xC3").compare(UTF8String("a\xC3")), exception::InvalidSequence);
  EXPECT_THROW(UTF8String("\xC0\x80").compareNoCase("x"), exception::InvalidSequence);
}

TEST(StringTest, ConversionsBetweenInstances) {
  const String wide(L"x\u20ACy");  // x€y
  const ANSIString ansi(wide);
  // Three characters at 4 bytes each give 12, although the text itself may be shorter.
  EXPECT_EQ(ansi.capacity(), 12u);  // estimated at 4 bytes per character
  const ASCIIString ascii(kConvert, wide);
  // ASCII has no euro sign, so the character is replaced by a question mark instead of failing the
  // conversion.
  EXPECT_EQ(N(ascii), "x?y");

  const UTF8String utf8(kConvert, wide);
  EXPECT_EQ(N(utf8), "x\xE2\x82\xACy");
  // 1 + 3 + 1 bytes: this conversion counts first and allocates exactly, unlike the estimate
  // above.
  EXPECT_EQ(utf8.capacity(), 5u);  // measured exactly
  const String back(kConvert, utf8);
  EXPECT_EQ(W(back), L"x\u20ACy");
  EXPECT_EQ(back.capacity(), 3u);

  const String fromAnsi(ANSIString("plain"));
  EXPECT_EQ(W(fromAnsi), L"plain");
  EXPECT_EQ(fromAnsi.capacity(), 5u);
  EXPECT_EQ(W(String("narrow")), L"narrow");
  EXPECT_EQ(N(ANSIString(L"wide")), "wide");
  // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
  EXPECT_EQ(W(String(kConvert, ASCIIString("a\xFF" "b"))), L"a?b");

  // Malformed UTF-8 fails the conversion without leaking the new buffer.
  EXPECT_THROW(String(kConvert, UTF8String("a\xE2\x82")), exception::InvalidSequence);
}

TEST(StringTest, ConvertingAssignAppendAndConcatenation) {
  String s(L"ab");
  s += "cd";
  s.append(ANSIString("ef"));
  EXPECT_EQ(W(s), L"abcdef");
  s.assign("xyz");
  EXPECT_EQ(W(s), L"xyz");
  // A null pointer and a zero length both append nothing, so the text stays xyz.
  s.append(static_cast<const char*>(nullptr));
  s.append("", 0);
  EXPECT_EQ(W(s), L"xyz");

  UTF8String u("a");
  u += L"\u00E9";
  u.append(String(L"!"));
  EXPECT_EQ(N(u), "a\xC3\xA9!");
  ASCIIString a;
  // Assignment converts to the target's encoding, so each accented letter becomes one question
  // mark.
  a = L"\u00E9t\u00E9";
  EXPECT_EQ(N(a), "?t?");

  const String joined = String(L"ab") + String(L"cd");
  EXPECT_EQ(W(joined), L"abcd");
  // Concatenation allocates the exact 2 + 2 characters, without the spare room append would leave.
  EXPECT_EQ(joined.capacity(), 4u);
  // The left operand decides the type of the result, and narrow and wide pieces on the right are
  // converted to it.
  EXPECT_EQ(W(String(L"ab") + L"c" + L'd' + "e" + ANSIString("f")), L"abcdef");
  EXPECT_EQ(N(ANSIString("ab") + L"c" + String(L"d") + 'e' + "f"), "abcdef");
  EXPECT_EQ(N(UTF8String("a") + L"\u00E9"), "a\xC3\xA9");
}

TEST(StringTest, MakeLower) {
  String s(L"MiXeD 42");
  s.makeLower();
  EXPECT_EQ(W(s), L"mixed 42");
}

TEST(StringTest, MessageCarryingExceptions) {
  // The message is the fixed text of the exception, a colon and the given string. The code stays
  // that of the plain type, so callers that test codes need not know about the variant with a
  // message.
  const exception::OutOfRange2 offset(ANSIString("String offset out of range"));
  EXPECT_STREQ(offset.what(), "Out of range: String offset out of range");
  EXPECT_EQ(offset.code(), exception::OutOfRange().code());
  const exception::BoundExceeded2 bound(ANSIString("Resulting string too large"));
  EXPECT_STREQ(bound.what(),
               "A request was made that would exceed the bounds: Resulting string too large");
  EXPECT_EQ(static_cast<uint32_t>(bound.code()), 0x8ABC7007u);
  // what() returns narrow text, so the wide path is converted on the way in.
  const exception::AccessDenied denied(String(L"/var/x"));
  EXPECT_STREQ(denied.what(), "Access denied: /var/x");
  EXPECT_EQ(static_cast<uint32_t>(denied.code()), 0x8ABC7019u);

  try {
    // Caught below as its base InvalidArgument and then read through Exception; the full message
    // must come out through either type.
    ZK_QAL_THROW(exception::InvalidArgument2, ANSIString("bad"));
  } catch (const exception::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Invalid argument(s): bad");
    EXPECT_EQ(static_cast<uint32_t>(e.code()), 0x8ABC700Fu);
    const exception::Exception& copy = e;
    EXPECT_STREQ(copy.what(), "Invalid argument(s): bad");
  }
}

TEST(StringTest, StringVectorOwnsItsStrings) {
  StringVector v;
  for (int i = 0; i < 9; ++i) v.push_back(String(L"entry ") + static_cast<wchar_t>(L'0' + i));
  // The argument refers to an element of the vector itself, so the push must yield "entry 0" even
  // if the storage moves to make room.
  v.push_back(v[0]);
  const StringVector copy(v);
  ASSERT_EQ(copy.size(), 10u);
  EXPECT_EQ(W(copy[9]), L"entry 0");
  EXPECT_EQ(W(copy[8]), L"entry 8");
}

}  // namespace
}  // namespace zk::qal
