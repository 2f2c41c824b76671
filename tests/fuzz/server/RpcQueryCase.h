#pragma once
// The case of the service's query reader: query streams as clients send them,
// built on a storage that records what it is asked.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// Reads the bytes as an object query and as a class query. What must hold for
// any input: no read past the bytes and nothing leaked (the sanitizers); a
// failure hands out no query; a query handed out holds at most one term per
// term the stream could carry, and every query made is released exactly once.
bool RunRpcQueryCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
