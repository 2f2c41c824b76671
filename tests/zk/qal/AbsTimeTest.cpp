/*
 * Tests a time value made of signed whole seconds and an unsigned 64-bit fraction in units of
 * 2^-64 seconds. The fraction always counts upward from the seconds, so -1.25 is held as -2 plus
 * 0.75, and most of the edge cases here follow from that. T builds values from these parts and
 * ExpectParts compares them bit by bit, without rounding through double. Construction and
 * arithmetic come first, then the conversions to whole seconds and the range checks.
 */
#include "zk/qal/AbsTime.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zk::qal {
namespace {

// Half of the 2^64 units in a second, so 0.5 s; the next constant is 0.25 s.
constexpr uint64_t kHalf = uint64_t{1} << 63;
constexpr uint64_t kQuarter = uint64_t{1} << 62;

AbsTime T(int64_t seconds, uint64_t fraction = 0) { return AbsTime::FromParts(seconds, fraction); }

void ExpectParts(const AbsTime& t, int64_t seconds, uint64_t fraction) {
  EXPECT_EQ(t.wholeSeconds(), seconds);
  EXPECT_EQ(t.fractionBits(), fraction);
}

TEST(AbsTimeTest, Construction) {
  ExpectParts(AbsTime(int32_t{-1}), -1, 0);
  // The unsigned argument is not sign-extended, so it does not become -1.
  ExpectParts(AbsTime(0xFFFFFFFFu), 4294967295, 0);
  ExpectParts(AbsTime(1.0, 0.5), 1, kHalf);
  ExpectParts(AbsTime(-1.25, 0.0), -2, 3 * kQuarter);
  ExpectParts(AbsTime(0.0, -0.0), 0, 0);
  ExpectParts(AbsTime(3e9, 0.0), 3000000000, 0);  // beyond 32 bits
  ExpectParts(AbsTime(0.0, 0x1p-64), 0, 1);
  ExpectParts(AbsTime(0.0, 0x1p-70), 0, 0);       // below the last bit: dropped
  ExpectParts(AbsTime(0x1p62, 0.0), int64_t{1} << 62, 0);
  // Infinity saturates to the largest value, and subtracting zero must leave that unchanged.
  EXPECT_EQ(AbsTime(INFINITY, 0.0) - AbsTime(0.0, 0.0), AbsTime::Largest);
  EXPECT_EQ(AbsTime::FromDouble(NAN), AbsTime::Largest);
  EXPECT_EQ(AbsTime::FromDouble(-INFINITY), AbsTime::Smallest);
  ExpectParts(AbsTime::UnixEpoch, 2082844800, 0);

  // The raw fraction bits move into the seconds: 42 units of 2^-64 become 42 whole seconds, and
  // the fraction is cleared.
  AbsTime shifted = T(0, 42);
  shifted.shiftToSeconds();
  ExpectParts(shifted, 42, 0);
}

TEST(AbsTimeTest, AdditionCarriesAndComparisonIsSigned) {
  ExpectParts(T(1, kHalf) + T(2, kHalf), 4, 0);
  // Borrowing one unit from zero gives -1 second plus the largest fraction, which is -2^-64.
  ExpectParts(T(0, 0) - T(0, 1), -1, UINT64_MAX);
  // -1.75 - 1.5 = -3.25, held as -4 plus 0.75.
  ExpectParts(T(-2, kQuarter) - T(1, kHalf), -4, 3 * kQuarter);
  AbsTime t = T(5);
  t += T(0, UINT64_MAX);
  t -= T(5, UINT64_MAX);
  ExpectParts(t, 0, 0);

  EXPECT_LT(AbsTime::Smallest, T(-1, UINT64_MAX));
  // Seconds are compared as signed numbers and decide first. The largest fraction does not lift -1
  // above 0.
  EXPECT_LT(T(-1, UINT64_MAX), T(0));
  EXPECT_LT(T(0, 1), T(1));
  EXPECT_LT(T(1), AbsTime::Largest);
  EXPECT_LE(T(1), T(1));
  EXPECT_GT(T(2, 1), T(2));
  EXPECT_NE(T(2, 1), T(2));
}

TEST(AbsTimeTest, MultiplicationSignsAndRounding) {
  struct Case {
    AbsTime a, b, expected;
  };
  // Rounding works on the magnitude, and an exact half goes away from zero: 2^-65 becomes 2^-64,
  // and -2^-65 becomes -2^-64.
  const Case cases[] = {
      {T(2), T(3), T(6)},
      {T(1, kHalf), T(-2), T(-3)},                      // 1.5 x -2
      {T(-2), T(-1, kHalf), T(1)},                      // -2 x -0.5
      {T(0, kHalf), T(0, kHalf), T(0, kQuarter)},       // 0.5 x 0.5
      {T(0, 1), T(0, kHalf), T(0, 1)},                  // 2^-65 rounds up to 2^-64
      {T(0, 1), T(0, kQuarter), T(0)},                  // 2^-66 rounds down
      {T(-1, UINT64_MAX), T(0, kHalf), T(-1, UINT64_MAX)},  // -2^-64 x 0.5: magnitude rounds up
      {T(0, 3), T(0, kHalf), T(0, 2)},                  // 1.5 ulp rounds to 2
      {T(1000), T(10000000), T(10000000000)},           // seconds to 100-ns units
      {T(3, kHalf), T(0), T(0)},
      {T(-7), T(1), T(-7)},
      {T(int64_t{1} << 40, kQuarter), T(4), T(int64_t{1} << 42, 0) + T(1)},
  };
  for (const Case& c : cases) {
    AbsTime product = c.a;
    product *= c.b;
    EXPECT_EQ(product, c.expected) << c.a.wholeSeconds() << "+" << c.a.fractionBits() << " x "
                                   << c.b.wholeSeconds() << "+" << c.b.fractionBits() << " gave "
                                   << product.wholeSeconds() << "+" << product.fractionBits();
    AbsTime swapped = c.b;
    swapped *= c.a;
    EXPECT_EQ(swapped, c.expected) << "commutes";
  }
}

TEST(AbsTimeTest, FractionsAndWholeSeconds) {
  EXPECT_EQ(T(3, kHalf).fraction(), 0.5);
  // Converted to double, this fraction would round to 1.0. It is shown as 0.0 instead, which fits
  // toRoundedSeconds giving 4 for the same value.
  EXPECT_EQ(T(3, UINT64_MAX).displayFraction(), 0.0);
  EXPECT_EQ(T(3, kHalf).displayFraction(), 0.5);

  struct Case {
    AbsTime t;
    int64_t seconds, rounded;
  };
  // toSeconds drops the fraction toward zero, so a hair above -4 gives -3. toRoundedSeconds does
  // the same unless the value lies almost on a whole second, which it then takes: 3.5 stays 3, but
  // a hair above -4 gives -4.
  const Case cases[] = {
      {T(3, kHalf), 3, 3},
      {T(3, UINT64_MAX), 3, 4},          // within 2^-52 of the next second
      {T(-2, kHalf), -1, -1},            // -1.5
      {T(-4, 1), -3, -4},                // just above -4
      {T(-4, UINT64_MAX), -3, -3},       // just below -3
      {T(-5), -5, -5},
      {T(0, 1), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.toSeconds(), c.seconds) << c.t.wholeSeconds() << "+" << c.t.fractionBits();
    EXPECT_EQ(c.t.toRoundedSeconds(), c.rounded) << c.t.wholeSeconds() << "+" << c.t.fractionBits();
  }
}

TEST(AbsTimeTest, ToTimeTRoundingModes) {
  using R = AbsTime::Rounding;
  struct Case {
    AbsTime t;
    int64_t nearest, towardZero, up, down;
  };
  // For a negative value with a fraction, the stored seconds are already the result of rounding
  // down: -2.5 is held as -3 plus 0.5, so down gives -3, while toward zero and up both add one and
  // give -2.
  const Case cases[] = {
      {T(2, kHalf), 2, 2, 3, 2},           // 2.5: tie to even
      {T(3, kHalf), 4, 3, 4, 3},           // 3.5: tie to even
      {T(2, kHalf + 1), 3, 2, 3, 2},
      {T(-3, kHalf), -2, -2, -2, -3},      // -2.5
      {T(-4, kHalf), -4, -3, -3, -4},      // -3.5
      {T(-3, kQuarter), -3, -2, -2, -3},   // -2.75
      {T(7), 7, 7, 7, 7},
      {T(int64_t{1} << 33, 3 * kQuarter), (int64_t{1} << 33) + 1, int64_t{1} << 33,
       (int64_t{1} << 33) + 1, int64_t{1} << 33},  // past 2038 stays exact
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.toTimeT(R::kNearest), c.nearest) << c.t.wholeSeconds();
    EXPECT_EQ(c.t.toTimeT(R::kTowardZero), c.towardZero) << c.t.wholeSeconds();
    EXPECT_EQ(c.t.toTimeT(R::kTowardPositive), c.up) << c.t.wholeSeconds();
    EXPECT_EQ(c.t.toTimeT(R::kTowardNegative), c.down) << c.t.wholeSeconds();
  }
}

TEST(AbsTimeTest, TimeRanges) {
  using osdep::TimeRangesOverlap;
  using osdep::TimeRangeWithin;
  // Ranges include both ends, so sharing only the instant 2 counts as overlap. In the next line a
  // start one unit of 2^-64 later no longer does.
  EXPECT_TRUE(TimeRangesOverlap(T(1), T(2), T(2), T(3)));
  EXPECT_FALSE(TimeRangesOverlap(T(1), T(2), T(2, 1), T(3)));
  EXPECT_TRUE(TimeRangesOverlap(T(2), T(3), T(1), T(2)));
  EXPECT_TRUE(TimeRangesOverlap(T(0), T(10), T(4), T(5)));
  // The first range must lie inside the second, and equal ranges pass. Swapping them changes the
  // answer: 1 to 3 is not within 2 to 3, but 2 to 3 is within 1 to 3.
  EXPECT_TRUE(TimeRangeWithin(T(1), T(3), T(1), T(3)));
  EXPECT_FALSE(TimeRangeWithin(T(1), T(3), T(2), T(3)));
  EXPECT_TRUE(TimeRangeWithin(T(2), T(3), T(1), T(3)));
  EXPECT_FALSE(TimeRangeWithin(T(2), T(4), T(1), T(3)));
}

}  // namespace
}  // namespace zk::qal
