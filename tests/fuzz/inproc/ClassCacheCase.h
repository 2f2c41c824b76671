#pragma once
// One case of the class-map cache item reader: the input, up to its first NUL,
// read as an item name and as an item value. Whatever the bytes, a value that
// reads writes back to a text that reads as the same entry, and a name that reads
// writes back to a name with the same class ID.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when an invariant does not hold.
bool RunClassCacheCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
