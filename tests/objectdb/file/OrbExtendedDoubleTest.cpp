// The 80-bit big-endian long double of the x86 real-time build: golden bytes written
// by hand, exact round trips of every kind of double, rounding of stored values a
// double cannot hold, and a differential run against the x87's own conversions
// where the host has them.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "objectdb/file/OrbExtendedDouble.h"

namespace {

using Extended = unsigned char[kOrbExtendedDoubleSize];

// Two digits a byte with single spaces between, the form the tables use, so that results compare
// as text and a failure prints readable bytes. The buffer of 4 holds a space, two digits and the
// terminator.
std::string Hex(const unsigned char* bytes, size_t n) {
  std::string text;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += b;
  }
  return text;
}

// Expects exactly the spacing that Hex produces: byte i starts at character 3 * i, so in "3F FF
// 80" byte 2 is read from characters 6 and 7. The text must hold kOrbExtendedDoubleSize such
// groups, as its length is not checked.
void FromHex(const char* hex, unsigned char* out) {
  for (int i = 0; i < kOrbExtendedDoubleSize; ++i) {
    out[i] = static_cast<unsigned char>(std::strtoul(std::string(hex + 3 * i, 2).c_str(), nullptr, 16));
  }
}

// Comparing bits tells 0.0 from -0.0 and lets a NaN equal itself, neither of which == on doubles
// does.
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// An empty variable counts as unset. Text that is no number reads as 0, so CFX_LONG_TESTS needs a
// nonzero number to take effect.
uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

}  // namespace

// The stored form has a sign bit, a 15-bit exponent biased by 16383 and a 64-bit mantissa whose
// top bit is explicit. A double's 52 fraction bits move up by 11, so payload 1 becomes 08 00.
// Subnormal doubles are normalised on the way: the smallest, 2^-1074, gets exponent 16383 - 1074 =
// 0x3BCD and mantissa 80 00 and so on. Since the wider form holds every double, the way back must
// be exact to the bit.
TEST(OrbExtendedDouble, EveryKindOfDoubleHasItsBytesAndComesBackExactly) {
  const struct {
    const char* name;
    double value;
    const char* hex;
  } cases[] = {
      {"one", 1.0, "3F FF 80 00 00 00 00 00 00 00"},
      {"minus two", -2.0, "C0 00 80 00 00 00 00 00 00 00"},
      {"one and a half", 1.5, "3F FF C0 00 00 00 00 00 00 00"},
      {"zero", 0.0, "00 00 00 00 00 00 00 00 00 00"},
      {"negative zero", -0.0, "80 00 00 00 00 00 00 00 00 00"},
      {"infinity", HUGE_VAL, "7F FF 80 00 00 00 00 00 00 00"},
      {"negative infinity", -HUGE_VAL, "FF FF 80 00 00 00 00 00 00 00"},
      {"largest", DBL_MAX, "43 FE FF FF FF FF FF FF F8 00"},
      {"most negative", -DBL_MAX, "C3 FE FF FF FF FF FF FF F8 00"},
      {"smallest normal", DBL_MIN, "3C 01 80 00 00 00 00 00 00 00"},
      {"largest subnormal", std::bit_cast<double>(uint64_t{0x000FFFFFFFFFFFFF}),
       "3C 00 FF FF FF FF FF FF F0 00"},
      {"smallest subnormal", std::bit_cast<double>(uint64_t{1}), "3B CD 80 00 00 00 00 00 00 00"},
      {"negative subnormal", -std::bit_cast<double>(uint64_t{3}), "BB CE C0 00 00 00 00 00 00 00"},
      {"quiet NaN", std::bit_cast<double>(uint64_t{0x7FF8000000000000}), "7F FF C0 00 00 00 00 00 00 00"},
      {"NaN with a payload", std::bit_cast<double>(uint64_t{0xFFF0000000000001}),
       "FF FF 80 00 00 00 00 00 08 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extended bytes;
    OrbPutExtendedBE(bytes, c.value);
    EXPECT_EQ(Hex(bytes, sizeof bytes), c.hex);
    EXPECT_EQ(Bits(OrbGetExtendedBE(bytes)), Bits(c.value));
  }
}

// In a double's normal range the low 11 mantissa bits are dropped, so 0x400 is exactly half a
// step: 04 00 falls to the even 1.0, 04 01 rises, and 0C 00 rises to the even 1 + 2 * DBL_EPSILON.
// Below that range more bits go: 3B CE A0 is 2.5 times the smallest subnormal and becomes 2 of
// them. Rounding must happen once, on the full mantissa, or the ties come out wrong.
TEST(OrbExtendedDouble, StoredValuesADoubleCannotHoldRoundToNearestEven) {
  const struct {
    const char* name;
    const char* hex;
    double expected;
  } cases[] = {
      {"halfway rounds to even below", "3F FF 80 00 00 00 00 00 04 00", 1.0},
      {"above halfway rounds up", "3F FF 80 00 00 00 00 00 04 01", 1.0 + DBL_EPSILON},
      {"halfway rounds to even above", "3F FF 80 00 00 00 00 00 0C 00", 1.0 + 2 * DBL_EPSILON},
      {"carry into the exponent", "3F FF FF FF FF FF FF FF FC 00", 2.0},
      {"carry past the largest", "43 FE FF FF FF FF FF FF FC 00", HUGE_VAL},
      {"beyond the range", "7F FE 80 00 00 00 00 00 00 00", HUGE_VAL},
      {"negative beyond the range", "C4 00 80 00 00 00 00 00 00 00", -HUGE_VAL},
      {"half the smallest subnormal", "3B CC 80 00 00 00 00 00 00 00", 0.0},
      {"just above that half", "3B CC 80 00 00 00 00 00 00 01", std::bit_cast<double>(uint64_t{1})},
      {"subnormal halfway to even", "3B CE A0 00 00 00 00 00 00 00", std::bit_cast<double>(uint64_t{2})},
      {"rounds up to the smallest normal", "3C 00 FF FF FF FF FF FF F8 00", DBL_MIN},
      {"far below the range", "00 01 80 00 00 00 00 00 00 00", 0.0},
      {"negative far below", "80 01 80 00 00 00 00 00 00 00", -0.0},
      {"extended subnormal", "00 00 00 00 00 00 00 00 00 01", 0.0},
      {"unnormal reads by its value", "3F FF 40 00 00 00 00 00 00 00", 0.5},
      {"pseudo-infinity", "7F FF 00 00 00 00 00 00 00 00", HUGE_VAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Extended bytes;
    FromHex(c.hex, bytes);
    EXPECT_EQ(Bits(OrbGetExtendedBE(bytes)), Bits(c.expected));
  }
  // The payload bit lies among the 11 that are dropped. Cutting it off would leave a zero
  // fraction, which is infinity, so the reader must keep such a value a NaN.
  Extended lowPayload;
  FromHex("7F FF 80 00 00 00 00 00 00 01", lowPayload);
  EXPECT_TRUE(std::isnan(OrbGetExtendedBE(lowPayload))) << "a payload below a double's bits";
}

// The x87's 80-bit long double is the reference: its bytes for a double and its
// conversion back. The run prints its seed; CFX_EXTENDED_SEED repeats a run,
// CFX_LONG_TESTS=1 makes it long with a fresh seed.
TEST(OrbExtendedDouble, AgreesWithTheX87) {
  // Outside a template the branch not taken is still compiled, so the code below must build on
  // hosts without the 80-bit type as well.
  if constexpr (LDBL_MANT_DIG != 64 || sizeof(long double) < 10) {
    GTEST_SKIP() << "this host's long double is not the 80-bit extended form";
  } else {
    const bool longRun = EnvNumber("CFX_LONG_TESTS", 0) != 0;
    // Short runs use a fixed seed and so repeat by themselves; a long run draws a new one unless
    // the variable gives it.
    const uint32_t seed = EnvNumber("CFX_EXTENDED_SEED", longRun ? std::random_device{}() : 20261214u);
    const uint32_t steps = longRun ? 20000000 : 50000;
    std::printf("x87 comparison: seed %u, %u steps (CFX_EXTENDED_SEED)\n", seed, steps);
    std::fflush(stdout);
    std::mt19937_64 random(seed);
    for (uint32_t i = 0; i < steps; ++i) {
      // Doubles of every exponent, subnormals and specials included.
      const double d = std::bit_cast<double>(random());
      long double wide = d;
      unsigned char little[16] = {};
      // A long double may occupy 12 or 16 bytes, but only the first 10 carry the value; the rest
      // is padding and is not compared.
      std::memcpy(little, &wide, sizeof wide);
      Extended expected;
      // The x87 keeps its low byte first and the stored form its high byte first, so the order is
      // reversed: expected[0] is little[9].
      for (int k = 0; k < kOrbExtendedDoubleSize; ++k) expected[k] = little[kOrbExtendedDoubleSize - 1 - k];
      Extended bytes;
      OrbPutExtendedBE(bytes, d);
      // The x87 quiets a signalling NaN on loading it; the stored form keeps its bits.
      if (!std::isnan(d)) {
        ASSERT_EQ(Hex(bytes, sizeof bytes), Hex(expected, sizeof expected)) << Bits(d);
      }
      ASSERT_EQ(Bits(OrbGetExtendedBE(bytes)), Bits(d));

      // Extended values near and beyond a double's range, canonical encodings only.
      const uint64_t r = random();
      // A quarter of the values take any exponent. The others lie from 0x3BC4 to 0x4453, which
      // passes both ends of a double's range, 0x3BCD and 0x43FE, so underflow and overflow are met
      // often.
      const int32_t exponent = int32_t(r % 4) == 0 ? int32_t(r >> 2) & 0x7FFF : 0x3C00 - 60 + int32_t((r >> 2) % 0x890);
      uint64_t mantissa = random();
      // Random tails almost never hit a tie. One value in eight gets a zero tail, and one in eight
      // the exact half, 0x400.
      if ((r >> 40) % 8 == 0) mantissa &= ~uint64_t{0x7FF};
      if ((r >> 40) % 8 == 1) mantissa = (mantissa & ~uint64_t{0x7FF}) | 0x400;
      // Canonical means the top mantissa bit is clear at exponent 0 and set everywhere else; the
      // x87 treats other patterns as invalid operands, so it could not serve as reference for
      // them.
      mantissa = exponent == 0 ? mantissa & ~(uint64_t{1} << 63) : mantissa | (uint64_t{1} << 63);
      const uint16_t head = uint16_t(exponent | ((r >> 63) != 0 ? 0x8000 : 0));
      for (int k = 0; k < 8; ++k) little[k] = static_cast<unsigned char>(mantissa >> (8 * k));
      little[8] = static_cast<unsigned char>(head);
      little[9] = static_cast<unsigned char>(head >> 8);
      std::memcpy(&wide, little, sizeof wide);
      for (int k = 0; k < kOrbExtendedDoubleSize; ++k) bytes[k] = little[kOrbExtendedDoubleSize - 1 - k];
      const double got = OrbGetExtendedBE(bytes);
      const double want = static_cast<double>(wide);
      // For a NaN only the kind is compared, since the x87 sets the quiet bit when it converts
      // one.
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got)) << Hex(bytes, sizeof bytes);
      } else {
        ASSERT_EQ(Bits(got), Bits(want)) << Hex(bytes, sizeof bytes);
      }
    }
  }
}
