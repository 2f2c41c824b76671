#pragma once
// The named events' set files as the tests read them, their layout written out
// here by hand: magic 0x15E35E32 at 0, the valid byte at 5, and the key of the
// file's semaphore set (i32) at 1298, in a file of 1302 bytes.
#include <sys/types.h>

#include <string>

namespace cfxtest {

inline constexpr size_t kSetFileSize = 1302;

// The key a valid set file records; IPC_PRIVATE (0) when it records none.
key_t RecordedKey(const std::string& setFile);

// The ID of the set a valid set file names, or -1.
int RecordedSet(const std::string& setFile);

}  // namespace cfxtest
