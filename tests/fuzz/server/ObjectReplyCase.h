#pragma once
// The case of the multi-object reply's reader: replies as a service sends
// them to the client.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// Byte 0 bit 0: empty records allowed; bytes 1 to 4: the record count n
// (little-endian); the rest: the reply. What must hold for any input: no read
// past the reply; a refusal hands out nothing; an accepted reply's records
// tile its records area exactly, each of a kind the reader allows, and written
// again (counted and open) they give back the reply byte for byte (none for a
// table whose records are all empty, as a service sends it).
bool RunObjectReplyCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
