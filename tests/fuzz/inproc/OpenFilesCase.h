#pragma once
// One case of what the open reads from the names and bytes earlier runs left. The
// first byte chooses the reader, the rest is its input:
// - 0: the rest is a configuration file: its version is its first four bytes,
//   big-endian, and a shorter file is refused with version 0;
// - 1: the rest is a list of checkpoint-marker names ('\n' between them): each
//   marker and the folder its name gives (up to the last '.', + ".cpt") are deleted,
//   a folder without a marker stays;
// - 2: the rest is a list of checkpoint-folder names: restoring the newer of them and
//   a backup leaves the database as it was, the backup or one folder's copy.
#include <cstddef>
#include <cstdint>

namespace cfxfuzz {

// False when an invariant does not hold.
bool RunOpenFilesCase(const uint8_t* data, size_t size);

}  // namespace cfxfuzz
