#pragma once
// The fuzz case of the marshalling engine: a raw request body run through the
// server stubs of the engine's test interface (unmarshal, mirror back, free).
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The first byte picks the procedure (bit 0: Mirror or Swap) and the data
// representation (bit 1: the other byte order); the rest is the body. False
// when the stub ended with a status other than success, 1783 (a body it
// cannot hold) or 87 (a string that would not fit going back).
bool RunRpcEngineCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
