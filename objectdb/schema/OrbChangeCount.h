#pragma once
// The process-wide count of changes to stored trees and objects. Anything kept in
// memory as a copy of what nodes hold (the key copies of inner nodes) records the
// count when taken and is never used once the count has moved. It moves on every
// change of a node's entries, every write gate locked or released, every change of
// an object's dirty level and a database's open, close, reset and revert.
#include <atomic>
#include <cstdint>

inline std::atomic<uint32_t> g_OrbTreeChanges{0};
inline uint32_t OrbTreeChangeCount() { return g_OrbTreeChanges.load(std::memory_order_relaxed); }
inline void OrbTreesChanged() { g_OrbTreeChanges.fetch_add(1, std::memory_order_relaxed); }
