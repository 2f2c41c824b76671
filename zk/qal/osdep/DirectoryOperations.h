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

// Removes one empty directory; a symbolic link to a directory is unlinked and
// what it points to is left alone. NonexistentException when the path is not
// a directory (or relative), AccessDenied naming it when rmdir fails.
void RemoveDirectory(const String& path);

// Removes a directory with everything below it, hidden entries included. A
// symbolic link (at the top or below) is unlinked, never followed. The first
// failure ends the walk; what was removed stays removed.
void RemoveDirectoryTree(const String& path);

// Copies the tree below source into target, creating target (0700) when it is
// not a directory; like CreateDirectory, target must end with "/" for its last
// component to be made. Entries whose names start with "." are not copied;
// files are copied with overwrite. NonexistentException when source is not a
// directory.
void CopyDirectory(const String& source, const String& target);

}  // namespace zk::qal::osdep::path
