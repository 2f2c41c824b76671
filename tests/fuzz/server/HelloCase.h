#pragma once
// The case of the change port's hello reader: the bytes a remote client sends
// before its stream is taken.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// Reads every prefix of the bytes as the accept thread meets them. What must
// hold for any input: no read past the bytes; the size asked for never exceeds
// the longest hello; "more" only below that size, a name only at exactly it,
// and the answer for the whole input agrees with a plain reading of the format
// (count 1..38, printable ASCII units, a zero unit last, nothing after).
bool RunHelloCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
