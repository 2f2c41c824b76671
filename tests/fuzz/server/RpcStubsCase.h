#pragma once
// The case of the service's server stubs: a raw request body run through the
// stub of any operation of either interface (unmarshal, call its manager
// routine, marshal the reply, free), as the runtime dispatches it. No manager
// runs, so every routine answers its failure: what is tried is the stubs'
// reading of hostile bodies and the reply they build from emptied outputs.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The first byte picks the interface (bit 7: the bootstrap one) and the
// operation (bits 0-5); bit 6 sends the body in the other byte order. An
// operation past the interface's table is the runtime's to refuse and is
// passed over. False when the stub ended with a status other than success,
// 1783 (a body it cannot hold) or 1745 (an operation not served).
bool RunRpcStubsCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
