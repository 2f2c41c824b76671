#pragma once
// GUID comparison for query-interface chains and ordered sets of class GUIDs.
#include <cstring>

#include "support/ComBase.h"

// Field by field: the 32-bit field, the two 16-bit fields and the eight bytes.
inline bool cfxIsEqualGuid(const GUID& a, const GUID& b) noexcept {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

inline bool cfxIsNilGuid(const GUID& g) noexcept { return cfxIsEqualGuid(g, GUID{}); }

// Data1, Data2, Data3, then the eight bytes, each compared unsigned.
struct cfxIDLess {
  bool operator()(const GUID& a, const GUID& b) const noexcept {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
  }
};
