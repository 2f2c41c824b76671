#pragma once
// The case of a class proxy's body read from a class buffer the service sends.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The input is the buffer, read into a body that already holds a known class
// and has an enumerator out over its values. What must hold for any input: a
// refused buffer leaves the body exactly as it was; a kept one has strictly
// ascending value IDs, each found by its own search, no more entries than the
// bytes could hold, and a name; the enumerator made before walks the old IDs.
bool RunClassBufferCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
