#pragma once
// zk::qal::AbsTime: an absolute point in time, a signed 128-bit two's-complement
// fixed-point number of seconds since 1904-01-01 00:00:00 UTC. The high 64
// bits are the whole seconds (signed), the low 64 bits the fraction in units
// of 2^-64 s, always non-negative: -1.25 s is whole seconds -2, fraction 0.75.
//
// Arithmetic is exact 128-bit two's complement and wraps silently; comparison
// is signed. Seconds are 64-bit throughout, so times past 2038 are ordinary.
#include <compare>
#include <cstdint>

namespace zk::qal {

class AbsTime {
 public:
  // How toTimeT rounds to whole seconds.
  enum class Rounding : int32_t {
    kNearest = 1,     // halves go to the even neighbour
    kTowardZero = 2,
    kTowardPositive = 3,
    kTowardNegative = 4,
  };

  static const AbsTime Largest;    // 0x7FFF...F seconds, fraction all ones
  static const AbsTime Smallest;   // -2^63 seconds, fraction 0; also "no time"
  static const AbsTime UnixEpoch;  // 1970-01-01 00:00:00 UTC: 2082844800 seconds

  constexpr AbsTime() noexcept = default;  // 1904-01-01 00:00:00 UTC
  constexpr AbsTime(int32_t seconds) noexcept  // NOLINT: implicit by design
      : high_(static_cast<uint64_t>(static_cast<int64_t>(seconds))) {}
  constexpr AbsTime(uint32_t seconds) noexcept : high_(seconds) {}  // NOLINT: implicit by design
  // |x| x 2^64 truncated toward zero for each, then summed. Infinity and NaN
  // give Largest or Smallest by their sign; magnitudes of 2^63 and more do not
  // fit and must not be passed.
  AbsTime(double wholeSeconds, double fraction) noexcept;

  // The value with these raw parts.
  static constexpr AbsTime FromParts(int64_t wholeSeconds, uint64_t fraction) noexcept {
    AbsTime t;
    t.high_ = static_cast<uint64_t>(wholeSeconds);
    t.low_ = fraction;
    return t;
  }
  // The double conversion alone: |x| x 2^64 truncated, with x's sign.
  static AbsTime FromDouble(double x) noexcept;

  constexpr int64_t wholeSeconds() const noexcept { return static_cast<int64_t>(high_); }
  constexpr uint64_t fractionBits() const noexcept { return low_; }

  // Moves the low 64 bits into the high 64 bits and clears the low 64 bits.
  constexpr void shiftToSeconds() noexcept {
    high_ = low_;
    low_ = 0;
  }

  AbsTime& operator+=(const AbsTime& other) noexcept {
    const uint64_t low = low_ + other.low_;
    high_ += other.high_ + (low < low_ ? 1 : 0);
    low_ = low;
    return *this;
  }
  AbsTime& operator-=(const AbsTime& other) noexcept {
    const uint64_t low = low_ - other.low_;
    high_ -= other.high_ + (low_ < other.low_ ? 1 : 0);
    low_ = low;
    return *this;
  }
  // Fixed-point product of two signed 64.64 values, computed on magnitudes
  // and rounded half up in the last bit; overflow is not reported.
  AbsTime& operator*=(const AbsTime& factor) noexcept;

  friend AbsTime operator+(AbsTime a, const AbsTime& b) noexcept { return a += b; }
  friend AbsTime operator-(AbsTime a, const AbsTime& b) noexcept { return a -= b; }
  friend constexpr bool operator==(const AbsTime& a, const AbsTime& b) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const AbsTime& a, const AbsTime& b) noexcept {
    if (a.high_ != b.high_) return a.wholeSeconds() <=> b.wholeSeconds();
    return a.low_ <=> b.low_;
  }

  // The fraction as a double in [0, 1].
  double fraction() const noexcept;
  // fraction(), except that a value within 2^-52 of 1 gives 0.
  double displayFraction() const noexcept;
  // Whole seconds truncated toward zero.
  int64_t toSeconds() const noexcept;
  // toSeconds(), one further from zero when the remainder's magnitude lies
  // within 2^-52 of a whole second.
  int64_t toRoundedSeconds() const noexcept;
  // The value rounded to whole seconds.
  int64_t toTimeT(Rounding mode) const noexcept;

 private:
  // The magnitude of the part below whole seconds, in units of 2^-64 s
  // (0 for a whole value).
  uint64_t remainderMagnitude() const noexcept;

  uint64_t high_ = 0;  // whole seconds, two's complement
  uint64_t low_ = 0;   // fraction
};

inline constexpr AbsTime AbsTime::Largest = AbsTime::FromParts(INT64_MAX, UINT64_MAX);
inline constexpr AbsTime AbsTime::Smallest = AbsTime::FromParts(INT64_MIN, 0);
inline constexpr AbsTime AbsTime::UnixEpoch = AbsTime::FromParts(2082844800, 0);

}  // namespace zk::qal

namespace zk::qal::osdep {

// True when the closed ranges [firstStart, firstEnd] and [secondStart,
// secondEnd] share a point; ranges that only touch overlap.
inline bool TimeRangesOverlap(const AbsTime& firstStart, const AbsTime& firstEnd,
                              const AbsTime& secondStart, const AbsTime& secondEnd) noexcept {
  return firstStart <= secondEnd && secondStart <= firstEnd;
}

// True when the first range lies inside the second.
inline bool TimeRangeWithin(const AbsTime& firstStart, const AbsTime& firstEnd,
                            const AbsTime& secondStart, const AbsTime& secondEnd) noexcept {
  return secondStart <= firstStart && firstEnd <= secondEnd;
}

}  // namespace zk::qal::osdep
