#pragma once
// The 80-bit extended form in which the x86 real-time build stores a LongDouble:
// big-endian, a sign and 15-bit exponent word (bias 16383), then a 64-bit mantissa
// whose top bit is the explicit integer bit. A double converts to it exactly; a
// stored value converts back rounded to nearest-even, out-of-range values to
// infinity or zero, so a file from elsewhere never yields a wrong finite value.
#include <cstdint>

inline constexpr int32_t kOrbExtendedDoubleSize = 10;

void OrbPutExtendedBE(unsigned char* out, double value);
double OrbGetExtendedBE(const unsigned char* in);
