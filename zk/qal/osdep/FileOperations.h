#pragma once
// Operations on single files and symbolic links. Paths must be absolute unless
// said otherwise; failures throw base-library exceptions or PosixError built
// from errno.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep::path {

// RemoveFile modes.
enum RemoveMode : int32_t {
  kRemoveStrict = 0,  // absolute path required; a failure throws PosixError
  kRemoveQuiet = 1,   // any path; a failure is ignored
  // any other value: any path; a failure throws PosixError
};

// Unlinks a file or a symbolic link (never what the link points to).
void RemoveFile(const String& path, int32_t mode = kRemoveStrict);

// The target text of a symbolic link; InvalidArgument when the path is
// relative or not a link.
String ReadSymbolicLink(const String& path);

}  // namespace zk::qal::osdep::path
