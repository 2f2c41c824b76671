#include "objectdb/commit/OrbJournalSeal.h"

#include <array>

namespace {

constexpr uint32_t kCastagnoli = 0x82F63B78;  // reflected polynomial

// Table k answers the remainder of a byte followed by k zero bytes, so that eight
// bytes take one lookup each and no step depends on the one before within a word.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kCastagnoli : crc >> 1;
    tables[0][i] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i)
      tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
  return tables;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t OrbSealBytes(uint32_t seed, const void* bytes, size_t length) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  const auto& t = kTables;
  uint32_t crc = ~seed;
  // Bytes are read one by one: the same on either byte order, at any alignment.
  for (; length >= 8; in += 8, length -= 8) {
    const uint32_t low = crc ^ (uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][in[4]] ^
          t[2][in[5]] ^ t[1][in[6]] ^ t[0][in[7]];
  }
  for (; length > 0; ++in, --length) crc = t[0][(crc ^ *in) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
