/*
 * Sorts 64-bit keys by counting all eight byte positions in one pass, then scattering the keys
 * once per byte that differs among them.
 */
#include "objectdb/index/OrbSortedRun.h"

#include <array>
#include <cstddef>

void OrbRadixSort(std::vector<uint64_t>& keys) {
  if (keys.size() < 2) return;
  constexpr int kDigits = 8;
  std::array<std::array<std::size_t, 256>, kDigits> counts{};
  for (const uint64_t key : keys)
    for (int d = 0; d < kDigits; ++d) ++counts[d][(key >> (8 * d)) & 0xFF];
  std::vector<uint64_t> other(keys.size());
  for (int d = 0; d < kDigits; ++d) {
    const int shift = 8 * d;
    std::array<std::size_t, 256>& count = counts[d];
    if (count[(keys[0] >> shift) & 0xFF] == keys.size()) continue;
    std::size_t next = 0;
    for (std::size_t& slot : count) {
      const std::size_t here = slot;
      slot = next;
      next += here;
    }
    // Equal bytes keep their earlier order, so the order made by lower bytes survives each higher
    // pass.
    for (const uint64_t key : keys) other[count[(key >> shift) & 0xFF]++] = key;
    keys.swap(other);
  }
}
