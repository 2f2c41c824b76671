#pragma once
// One case of the class-map cache digest reader: the input is the whole digest
// file. A file of 16 bytes or more reads as its first 16 bytes, a shorter one is
// refused with no buffer handed out, and a digest read writes back to a file of
// exactly those 16 bytes.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when an invariant does not hold.
bool RunCacheDigestCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
