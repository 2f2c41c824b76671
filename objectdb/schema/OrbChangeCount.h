#pragma once
// The process-wide count of changes that replace what a database holds in memory
// wholesale: a database's open, close, reset and revert, and the merging and
// collapsing of inner index nodes. Anything kept in memory as a copy of what nodes
// hold (the key copies of inner nodes) records the count when taken and is never
// used once the count has moved. Changes of single nodes' entries drop the copies
// above them instead (COrbCollection::entriesChanged).
#include <atomic>
#include <cstdint>

inline std::atomic<uint32_t> g_OrbTreeChanges{0};
inline uint32_t OrbTreeChangeCount() { return g_OrbTreeChanges.load(std::memory_order_relaxed); }
inline void OrbTreesChanged() { g_OrbTreeChanges.fetch_add(1, std::memory_order_relaxed); }
