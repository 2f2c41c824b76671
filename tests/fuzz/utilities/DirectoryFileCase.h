#pragma once
// One case of the installation-directory file's reader: the input is the whole
// file. The case compares the reader with a plain model of "the first
// white-space-delimited token, refused when longer than the limit": the same
// answer and the same token, never more bytes than the limit.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when the reader and the model differ.
bool RunDirectoryFileCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
