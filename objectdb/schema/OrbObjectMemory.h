#pragma once
// The memory of persistent objects. Once the object cache is full, every object made
// costs one destroyed by the recycler, mostly of the same class; a destroyed object's
// block therefore waits on a free list for its size and goes to the next object of
// that size instead of through the heap.
//
// The lists keep at most a sixteenth of the object cache's size, and never more than
// kOrbObjectMemoryKept bytes, beside what the cache counts; the cache's own count
// stays the objects' sizes, so what it recycles and spills does not change.
// Process-wide and unguarded like that count: callers serialise all use of the engine.
#include <cstddef>

constexpr std::size_t kOrbObjectMemoryKept = 256 * 1024;

// A block for an object of size bytes, from its list or else the heap; null when the
// heap has none.
void* OrbTakeObjectMemory(std::size_t size);
// Takes back the block of a destroyed object of size bytes.
void OrbGiveObjectMemory(void* block, std::size_t size);
// Returns every kept block to the heap.
void OrbReleaseObjectMemory();
// The bytes the lists keep now.
std::size_t OrbKeptObjectMemory();
