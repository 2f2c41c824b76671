#pragma once
// The case of the local change queue's chunk reader: the length words and
// data a writer leaves in the region, one chunk after another.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// Input: one byte choosing the window (top bit: the real window; else 1..128
// bytes) and the longest message (a few windows and up to 254 bytes), then chunks: u32 length word, u16 data size, data.
// The region holds exactly the word and the window, so a read past it is
// caught. What must hold: every step agrees with a plain model of the rules
// (a total of 0 or above the longest, a continuation of 0, above the window or
// above what remains: refused), and a complete message is exactly the bytes
// the model copied.
bool RunChunkReaderCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
