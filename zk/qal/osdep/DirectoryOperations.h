#pragma once
// Creating, removing and copying directories. Paths must be absolute unless
// said otherwise; failures throw base-library exceptions or PosixError.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep::path {

// Creates every missing directory of the path's directory part: the text after
// the last "/" is a file name, so /a/b creates /a only and /a/b/ creates /a and
// /a/b. New directories get 0700 (less the umask). Directories that already
// exist are left as they are, also when another process makes one meanwhile.
// A prefix that names something other than a directory throws
// ObjectAlreadyExists; any other failure AccessDenied naming the prefix, with
// the directories made before it kept.
void CreateDirectory(const String& path);
// The same, giving each new directory exactly `mode` whatever the umask (the
// sticky bit included). A directory whose mode cannot be set is removed again
// before AccessDenied is thrown.
void CreateDirectory(const String& path, uint32_t mode);

}  // namespace zk::qal::osdep::path
