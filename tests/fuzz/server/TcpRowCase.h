#pragma once
// The case of the kernel's TCP socket table reader: lines of /proc/net/tcp or
// /proc/net/tcp6 as the service reads them to find a local caller's user.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// The input is split into lines. What must hold for any input: no read past
// the bytes; a row that parses, written back in the table's form, parses to
// the same row; and the owner the search names agrees with a plain reading of
// the parsed rows (established rows of the one tuple, one user, no other
// state on it) for the tuple of the first row that parsed.
bool RunTcpRowCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
