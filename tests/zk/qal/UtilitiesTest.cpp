/*
 * Checks the null, signedness and length rules of the text comparisons, the memory layout of
 * length-prefixed wide strings, and the return values and memory ordering of the atomic counter.
 * Many comparison checks expect an exact number, not just a sign, because the result is a
 * difference of units or of lengths. The counter is first driven on one thread, where each result
 * can be predicted, and then shared by two threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/zk/qal/CompareSign.h"
#include "zk/qal/AtomicInteger.h"
#include "zk/qal/Compare.h"
#include "zk/qal/PrefixedString.h"

namespace zk::qal {
namespace {

using qaltest::Sign;

TEST(CompareTest, ZeroTerminatedTexts) {
  // The cast picks the char form, since two bare nulls would fit the wide one as well. Null
  // compares like an empty text.
  EXPECT_EQ(Compare(static_cast<const char*>(nullptr), nullptr), 0);
  EXPECT_LT(Compare(nullptr, "a"), 0);
  EXPECT_EQ(Compare("abc", "abc"), 0);
  EXPECT_EQ(Compare("\xE9", "a"), 0xE9 - 'a');  // bytes are unsigned
  EXPECT_EQ(Compare(static_cast<const wchar_t*>(nullptr), L""), 0);
  EXPECT_GT(Compare(L"\x80000000", L"a"), 0);  // wide units are unsigned

  EXPECT_EQ(CompareNoCase("abc", "ABC"), 0);
  // The terminator of "ab" meets 'C' as written, not folded to 'c', so the result is 0 - 67 = -67.
  EXPECT_EQ(CompareNoCase("ab", "ABC"), 0 - 'C');
  EXPECT_EQ(CompareNoCase(L"abc", L"ABC"), 0);
  // Once the first text ends, its terminator meets the raw 'B'.
  EXPECT_LT(CompareNoCase(L"a", L"AB"), 0);
  EXPECT_GT(CompareNoCase(L"ab", L"A"), 0);
}

TEST(CompareTest, Ranges) {
  const char abc[] = "abc";
  // With a common prefix the result is the difference in length: 3 - 2 = 1 here, 1 - 3 = -2 next.
  EXPECT_EQ(Compare(abc, abc + 3, abc, abc + 2), 1);
  EXPECT_EQ(Compare(abc, abc + 1, abc, abc + 3), -2);
  const char e9[] = "\xE9";
  EXPECT_EQ(Compare(e9, e9 + 1, abc, abc + 1), 0xE9 - 'a');
  const wchar_t w[] = L"xyz";
  EXPECT_EQ(Compare(w, w, w, w + 3), -3);
  EXPECT_EQ(Sign(Compare(w, w + 1, w + 1, w + 2)), -1);

  const char upper[] = "ABD";
  EXPECT_LT(CompareNoCase(abc, abc + 3, upper, upper + 3), 0);
  EXPECT_EQ(CompareNoCase(abc, abc + 2, upper, upper + 2), 0);
  const wchar_t wupper[] = L"XYZ";
  EXPECT_EQ(CompareNoCase(w, w + 3, wupper, wupper + 3), 0);
}

TEST(PrefixedStringTest, LayoutCountAndTerminator) {
  wchar_t* h = AllocPrefixedString(L"abc");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(PrefixedStringLength(h), 3u);
  EXPECT_EQ(std::wcscmp(h, L"abc"), 0);
  EXPECT_EQ(h[3], L'\0');
  uint32_t stored;
  // The count sits in the 4 bytes before the handle and holds characters, 3 here, not bytes.
  std::memcpy(&stored, reinterpret_cast<char*>(h) - 4, 4);
  EXPECT_EQ(stored, 3u);
  FreePrefixedString(h);

  wchar_t* empty = AllocPrefixedString(L"", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(PrefixedStringLength(empty), 0u);
  EXPECT_EQ(empty[0], L'\0');
  FreePrefixedString(empty);
}

TEST(PrefixedStringTest, OverflowNullAndMissingHandles) {
  // Adding the terminator to 0xFFFFFFFF wraps to 0 in 32 bits. 0x3FFFFFFF + 1 units of 4 bytes are
  // 2^32 bytes, which wraps to 0 as well. Both must fail before the short source text is read.
  EXPECT_EQ(AllocPrefixedString(L"x", 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(AllocPrefixedString(L"x", 0x3FFFFFFFu), nullptr);
  EXPECT_EQ(AllocPrefixedString(nullptr), nullptr);
  EXPECT_EQ(PrefixedStringLength(nullptr), 0u);
  FreePrefixedString(nullptr);
}

TEST(AtomicIntegerTest, Operations) {
  AtomicInteger n(5);
  // The return value is what was found, so 5 means the swap took place. Further down, 6 is not the
  // expected 5 and the value stays.
  EXPECT_EQ(n.compareExchange(5, 7), 5);
  EXPECT_EQ(n.get(), 7);
  n.set(6);
  EXPECT_EQ(n.compareExchange(5, 7), 6);
  EXPECT_EQ(n.get(), 6);
  // increment and decrement return the new value, exchange the old one.
  EXPECT_EQ(n.increment(), 7);
  EXPECT_EQ(n.decrement(), 6);
  EXPECT_EQ(n.exchange(-2), 6);
  n = 3;
  EXPECT_TRUE(n == 3);
  EXPECT_TRUE(n != 4);
  EXPECT_TRUE(n > -1);
  EXPECT_TRUE(n >= 3);
  EXPECT_FALSE(n > 3);
}

TEST(AtomicIntegerTest, TwoThreadsCountOnOneCounter) {
  AtomicInteger n(0);
  auto count = [&n] {
    for (int i = 0; i < 1000000; ++i) n.increment();
  };
  std::thread a(count), b(count);
  a.join();
  b.join();
  EXPECT_EQ(n.get(), 2000000);
}

// The thread that drops the count to 0 sees what the other threads wrote
// before their own decrements.
TEST(AtomicIntegerTest, LastDecrementSeesOtherThreadsWrites) {
  // The interleaving is left to chance, so the race is repeated 200 times.
  for (int round = 0; round < 200; ++round) {
    AtomicInteger refs(2);
    int written[2] = {0, 0};
    int seen = -1;
    auto release = [&](int self) {
      written[self] = round + 1;
      // Just one thread gets 0, so seen has a single writer. The slots are plain ints: only the
      // ordering of the decrement makes the other thread's write visible. In round 0 the sum must
      // be 1 + 1 = 2.
      if (refs.decrement() == 0) seen = written[0] + written[1];
    };
    std::thread a(release, 0), b(release, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen, 2 * (round + 1));
  }
}

}  // namespace
}  // namespace zk::qal
