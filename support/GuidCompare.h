#pragma once
// Ordering of component-object GUIDs field by field, so that the order is the
// same on every byte order: Data1, Data2, Data3, then Data4 byte by byte, each
// as an unsigned number; and hashing them, for maps whose order is never used.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/ComBase.h"

namespace zk::qal {

// 1 when a sorts after b, -1 when before, 0 when equal.
int CompareGuids(const GUID& a, const GUID& b);

// True when all 16 bytes are equal.
bool GuidEquals(const GUID& a, const GUID& b);

// Hash and equality for unordered maps keyed by GUID. GUIDs may differ in any
// of their bytes (some count up in one field only): both halves are mixed.
struct GuidHash {
  size_t operator()(const GUID& guid) const noexcept {
    uint64_t half[2];
    std::memcpy(half, &guid, sizeof half);
    const uint64_t mixed = (half[0] ^ (half[1] * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(mixed ^ (mixed >> 31));
  }
};
struct GuidEqual {
  bool operator()(const GUID& a, const GUID& b) const noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }
};

}  // namespace zk::qal
