/*
 * Turns a double into a 32-bit hash and computes a 16-bit checksum over 16 GUID bytes, using a
 * table built at compile time.
 */
#include "objectdb/index/OrbTypePolicy.h"

#include <array>
#include <cmath>

uint32_t OrbHashFromDouble(double sum) {
  if (std::isnan(sum) || sum < 0.0) return 0;
  // Converting a double outside the range of uint32_t is undefined, so values from 2^32 up are
  // capped first.
  if (sum >= 4294967296.0) return 0xFFFFFFFFu;
  return uint32_t(sum);
}

namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) != 0 ? (c << 1) ^ 0x1021 : c << 1;
    table[i] = uint16_t(c);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042);

}  // namespace

uint16_t OrbGuidChecksum(const uint8_t (&bytes)[16]) {
  uint32_t c = 0xFFFF;
  for (uint8_t b : bytes) c = (c >> 8) ^ kTable[(c ^ b) & 0xFF];
  return uint16_t(c);
}
