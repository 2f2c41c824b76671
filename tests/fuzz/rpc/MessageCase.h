#pragma once
// The fuzz case of the RPC message reader: the input is a byte stream cut into
// pieces, read message after message as a connection's reader does.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when an invariant broke: a message taken past its own end, a body that
// differs from its bytes, or a header accepted against its rules.
bool RunRpcMessageCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
