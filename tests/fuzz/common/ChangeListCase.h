#pragma once
// The change-list reader: the bytes a client sends as its commit and the
// service sends back in every notification. The case reads the input as the
// service would and checks what must hold for any input:
// - no read goes past the buffer, nothing leaks, no record is mistaken for
//   another kind (the sanitizers);
// - whatever was read writes a stream that reads back whole and writes the
//   same bytes again;
// - every walk of the records read (apply, undo, notify, deliver, cascade,
//   dirty objects, compaction, merges) runs on them without fault.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

bool RunChangeListCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
