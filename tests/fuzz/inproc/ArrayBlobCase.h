#pragma once
// One case of the array-blob readers: the input as the bytes of a record's blob.
// Whatever the bytes, every numeric reader counts length / element size and hands
// out at most its capacity, and the strings read back, written again, give the
// blob's bytes up to and including its last zero character.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when an invariant does not hold.
bool RunArrayBlobCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
