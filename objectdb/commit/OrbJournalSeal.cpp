#include "objectdb/commit/OrbJournalSeal.h"

#include <array>

namespace {

constexpr uint32_t kCastagnoli = 0x82F63B78;  // reflected polynomial

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kCastagnoli : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t OrbSealBytes(uint32_t seed, const void* bytes, size_t length) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  uint32_t crc = ~seed;
  for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ in[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
