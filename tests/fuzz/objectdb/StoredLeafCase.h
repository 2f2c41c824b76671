#pragma once
// One case of the in-place read of an ID-index leaf's stored record
// (objectdb/index/OrbStoredIDLeaf.h), checked against the leaf's own read of the
// same bytes. Byte 0: bit 0 set, a format without versions; bytes 1-2 (big-endian,
// modulo the block size): where the record starts in its block; the rest is the
// record, followed in the file by a few zero bytes.
//
// What must hold: a record the in-place read takes is one the leaf reads without
// an error, as a leaf, with the same entries (count, IDs and marks in order); a
// record it refuses is left to the leaf, whatever that makes of it.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when an invariant does not hold.
bool RunStoredLeafCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
