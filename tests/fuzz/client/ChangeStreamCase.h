#pragma once
// The case of the remote change stream's frame reader: the bytes a service
// sends a remote client after its hello.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The first byte picks how the stream is cut into receives; the rest is the
// stream. What must hold for any input: each receive stays inside the room
// offered; the messages handed out are exactly the whole frames a plain
// reading finds, in order; a length of 0 or above the maximum ends the stream
// refused before anything after it is read; a frame cut short is never handed out.
bool RunChangeStreamCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
