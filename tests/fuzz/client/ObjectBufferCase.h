#pragma once
// The case of the client object proxy's buffer decoder: the bytes the service
// sends as one object's buffer.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The input is loaded into an empty state and into one already holding an
// object (the same object's ID, and resolved references). What must hold for
// any input: a refused load leaves the state exactly as it was; an accepted one
// holds strictly ascending attribute IDs, each found by its own lookup, each of
// a known type, no more of them than the bytes could carry; every read of
// every held value answers without reading outside what the value owns.
bool RunObjectBufferCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
