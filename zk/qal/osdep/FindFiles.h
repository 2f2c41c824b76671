#pragma once
// Listing files by pattern, and the size of a file.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep {

// Bits of the FindFiles flags.
enum FindFlags : uint32_t {
  kFindHidden = 1,           // entries whose names start with "." too
  kFindDirectoriesOnly = 2,  // directories only, each with a trailing "/"
  kFindResolveLinks = 4,     // a symbolic link is replaced by its target text
  kFindAddDotEntries = 8,    // append "<dir>/." and "<dir>/.." of the first match
};

// The paths that match the pattern (sorted; "." and ".." never among them).
// No match gives an empty result; a failure of the search throws PosixError.
// The one-argument form skips unreadable directories, the form with flags
// fails on them.
StringVector FindFiles(const String& pattern);
StringVector FindFiles(const String& pattern, uint32_t flags);

// The size of the file in bytes; PosixError when it cannot be examined (code 7
// when nothing is there).
int64_t GetFileSize(const String& path);

}  // namespace zk::qal::osdep
