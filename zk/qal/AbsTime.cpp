/*
 * Converts between doubles, 64.64 fixed-point seconds and whole seconds, and multiplies such
 * values. Conversion and multiplication work on magnitudes and restore the sign last through a
 * subtraction from zero. The stored whole part is rounded down, so the functions that return whole
 * seconds first derive a value truncated toward zero and the size of what was cut off, then decide
 * whether to step one further.
 */
#include "zk/qal/AbsTime.h"

#include <bit>

namespace zk::qal {

namespace {

constexpr double kNearOne = 0x1p-52;  // distance from 1 below which a fraction shows as whole

double FractionOf(uint64_t bits) noexcept {
  // Each half converts exactly and only the sum rounds, so bits that are all ones give 1.0.
  return static_cast<double>(bits >> 32) * 0x1p-32 + static_cast<double>(bits & 0xFFFFFFFF) * 0x1p-64;
}

AbsTime Negated(const AbsTime& t) noexcept { return AbsTime() - t; }

}  // namespace

AbsTime AbsTime::FromDouble(double x) noexcept {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  const bool negative = (bits >> 63) != 0;
  const int32_t exponent = static_cast<int32_t>((bits >> 52) & 0x7FF);
  if (exponent == 0x7FF) return negative ? Smallest : Largest;
  // Restores the implicit leading 1 of a normal double. Zero and subnormals get it too, but their
  // shift of 1011 discards every bit.
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  // |x| x 2^64 = mantissa x 2^(exponent - 1011).
  const int32_t right = 1011 - exponent;
  uint64_t high = 0;
  uint64_t low = 0;
  if (right >= 64 || right <= -128) {
    // nothing survives the shift
  } else if (right > 0) {
    low = mantissa >> right;
  } else if (right == 0) {
    // Kept apart because the next branch would shift right by 64, which is undefined for a 64-bit
    // value.
    low = mantissa;
  } else if (right > -64) {
    // For 1.5 the exponent is 1023 and right is -12: mantissa >> 52 gives 1 second, and mantissa
    // << 12 gives 2^63, half a second.
    high = mantissa >> (64 + right);
    low = mantissa << -right;
  } else {
    high = mantissa << (-right - 64);
  }
  const AbsTime magnitude = FromParts(static_cast<int64_t>(high), low);
  return negative ? Negated(magnitude) : magnitude;
}

AbsTime::AbsTime(double wholeSeconds, double fraction) noexcept {
  *this = FromDouble(wholeSeconds) + FromDouble(fraction);
}

AbsTime& AbsTime::operator*=(const AbsTime& factor) noexcept {
  const bool negative = (wholeSeconds() < 0) != (factor.wholeSeconds() < 0);
  // Both operands are copied before *this is written, so a value can be multiplied by itself.
  const AbsTime a = wholeSeconds() < 0 ? Negated(*this) : *this;
  const AbsTime b = factor.wholeSeconds() < 0 ? Negated(factor) : factor;
  const uint32_t x[4] = {static_cast<uint32_t>(a.low_), static_cast<uint32_t>(a.low_ >> 32),
                         static_cast<uint32_t>(a.high_), static_cast<uint32_t>(a.high_ >> 32)};
  const uint32_t y[4] = {static_cast<uint32_t>(b.low_), static_cast<uint32_t>(b.low_ >> 32),
                         static_cast<uint32_t>(b.high_), static_cast<uint32_t>(b.high_ >> 32)};
  uint32_t product[8] = {};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      // The sum cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      const uint64_t sum = static_cast<uint64_t>(x[i]) * y[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(sum);
      carry = sum >> 32;
    }
    product[i + 4] = static_cast<uint32_t>(carry);
  }
  // Bits 64..191 of the product, rounded up when bit 63 is set.
  AbsTime result = FromParts(static_cast<int64_t>(uint64_t{product[5]} << 32 | product[4]),
                             uint64_t{product[3]} << 32 | product[2]);
  // Rounding comes before the sign is restored, so ties move away from zero for negative products
  // too.
  if ((product[1] >> 31) != 0) result += FromParts(0, 1);
  *this = negative ? Negated(result) : result;
  return *this;
}

double AbsTime::fraction() const noexcept { return FractionOf(low_); }

double AbsTime::displayFraction() const noexcept {
  const double f = fraction();
  return 1.0 - f <= kNearOne ? 0.0 : f;
}

uint64_t AbsTime::remainderMagnitude() const noexcept {
  // For -1.25 the stored fraction is 0.75, and negating it modulo 2^64 gives 0.25.
  return wholeSeconds() < 0 ? uint64_t{0} - low_ : low_;
}

int64_t AbsTime::toSeconds() const noexcept {
  const int64_t whole = wholeSeconds();
  return whole < 0 && low_ != 0 ? whole + 1 : whole;
}

int64_t AbsTime::toRoundedSeconds() const noexcept {
  const int64_t whole = toSeconds();
  if (1.0 - FractionOf(remainderMagnitude()) > kNearOne) return whole;
  // The sign comes from the stored seconds because the truncated value is 0 for everything between
  // -1 and 0.
  return wholeSeconds() < 0 ? whole - 1 : whole + 1;
}

int64_t AbsTime::toTimeT(Rounding mode) const noexcept {
  const int64_t whole = toSeconds();
  const uint64_t remainder = remainderMagnitude();
  const bool negative = wholeSeconds() < 0;
  const int64_t away = negative ? whole - 1 : whole + 1;
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  switch (mode) {
    case Rounding::kNearest:
      // An exact half moves only from an odd value: 2.5 stays 2, 3.5 becomes 4 and -1.5 becomes
      // -2.
      if (remainder > kHalf || (remainder == kHalf && (whole & 1) != 0)) return away;
      return whole;
    case Rounding::kTowardZero:
      return whole;
    case Rounding::kTowardPositive:
      return !negative && remainder != 0 ? whole + 1 : whole;
    case Rounding::kTowardNegative:
      return negative && remainder != 0 ? whole - 1 : whole;
  }
  return whole;
}

}  // namespace zk::qal
