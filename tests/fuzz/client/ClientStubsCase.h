#pragma once
// The case of the client's stubs: a reply body, as a service might send it,
// decoded by the stub of any operation of either interface. The stub is
// called with well-formed arguments on a binding to a listener of this
// process that answers its request with the body whole, so the transport's
// framing always holds and only the stub's reading of the body is tried.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The first byte picks the operation (bits 0-4: the main interface's 0-29;
// 30 and 31 the bootstrap probe); bit 6 marks the body as big-endian. False
// when the stub raised a status other than 1783 (a reply it cannot hold) or
// handed out outputs that break its contract.
bool RunClientStubsCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
