#pragma once
// The case of the enumeration batch reader: the bytes the service sends for one
// fetch of a remote object enumeration.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// What must hold for any input: every record handed out lies inside the
// batch, right after its own length, one after the other; the walk ends at the
// end of the bytes, or fails exactly where a length is cut or runs past them,
// and stays failed; the framing check agrees with the walk. Every record that
// is not an ID is then loaded as an object buffer from its own copy (so a read
// past the record is a read past a block), with the object decoder's own
// invariants.
bool RunEnumBatchCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
