#include "objectdb/file/OrbExtendedDouble.h"

#include <bit>

#include "objectdb/file/OrbByteOrder.h"

namespace {

constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
constexpr uint64_t kIntegerBit = uint64_t{1} << 63;
constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr int32_t kExtendedBias = 16383;
constexpr int32_t kDoubleBias = 1023;
constexpr uint16_t kExtendedMaxExponent = 0x7FFF;

// Rounds mantissa / 2^shift to nearest, ties to even; shift is 1..64.
uint64_t ShiftRounded(uint64_t mantissa, int32_t shift) {
  const uint64_t kept = shift >= 64 ? 0 : mantissa >> shift;
  const uint64_t rest = shift >= 64 ? mantissa : mantissa & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  return kept + ((rest > half || (rest == half && (kept & 1) != 0)) ? 1 : 0);
}

}  // namespace

void OrbPutExtendedBE(unsigned char* out, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint16_t sign = (bits & kSignBit) != 0 ? 0x8000 : 0;
  const uint32_t exponent = uint32_t(bits >> 52) & 0x7FF;
  const uint64_t fraction = bits & kFractionMask;
  uint16_t word = 0;
  uint64_t mantissa = 0;
  if (exponent == 0x7FF) {  // infinities and NaNs keep their payload
    word = kExtendedMaxExponent;
    mantissa = kIntegerBit | (fraction << 11);
  } else if (exponent != 0) {
    word = uint16_t(exponent - kDoubleBias + kExtendedBias);
    mantissa = kIntegerBit | (fraction << 11);
  } else if (fraction != 0) {  // a double subnormal is a normal extended value
    const int32_t top = 63 - std::countl_zero(fraction);
    word = uint16_t(top - 1074 + kExtendedBias);
    mantissa = fraction << (63 - top);
  }
  OrbPutBE16(out, uint16_t(sign | word));
  OrbPutBE64(out + 2, mantissa);
}

double OrbGetExtendedBE(const unsigned char* in) {
  const uint16_t head = OrbGetBE16(in);
  uint64_t mantissa = OrbGetBE64(in + 2);
  const uint64_t sign = (head & 0x8000) != 0 ? kSignBit : 0;
  const int32_t exponent = head & 0x7FFF;
  if (exponent == kExtendedMaxExponent) {
    if ((mantissa & ~kIntegerBit) == 0) return std::bit_cast<double>(sign | (uint64_t{0x7FF} << 52));
    uint64_t fraction = (mantissa >> 11) & kFractionMask;
    if (fraction == 0) fraction = uint64_t{1} << 51;  // a payload below a double's reach stays a NaN
    return std::bit_cast<double>(sign | (uint64_t{0x7FF} << 52) | fraction);
  }
  if (mantissa == 0) return std::bit_cast<double>(sign);
  // value = mantissa * 2^(unbiased - 63), the mantissa normalised to its top bit.
  const int32_t leading = std::countl_zero(mantissa);
  mantissa <<= leading;
  const int32_t unbiased = (exponent == 0 ? 1 : exponent) - kExtendedBias - leading;
  if (unbiased > kDoubleBias) return std::bit_cast<double>(sign | (uint64_t{0x7FF} << 52));
  if (unbiased >= 1 - kDoubleBias) {
    // A carry out of the rounded mantissa raises the exponent, up to infinity.
    const uint64_t rounded = ShiftRounded(mantissa, 11);
    return std::bit_cast<double>(sign | ((uint64_t(unbiased + kDoubleBias - 1) << 52) + rounded));
  }
  const int32_t shift = -(unbiased + 1011);  // subnormal: fraction = mantissa * 2^(unbiased + 1011)
  if (shift > 64) return std::bit_cast<double>(sign);
  return std::bit_cast<double>(sign | ShiftRounded(mantissa, shift));
}
