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

// Copies the bytes of one file; permissions, owner and times are not copied
// (a new target gets 0600 less the umask). Without overwrite an existing
// regular target throws FileAlreadyExists, checked before anything else, so
// even a copy onto itself throws; with overwrite a copy onto itself does
// nothing. FileReadFailed or FileWriteFailed when the transfer fails, which
// leaves the partial target; PosixError when either file cannot be opened.
void CopyFile(const String& source, const String& target, bool overwrite);

// Moves a file. Within one file system this is rename(). Across file systems
// the file is copied to a new file beside the target, flushed to disk and
// renamed over the target, so the target is whole at every moment; then the
// source is removed. When the source cannot be removed, the target is removed
// again and that failure is thrown.
void Rename(const String& source, const String& target);

// Unlinks a file or a symbolic link (never what the link points to).
void RemoveFile(const String& path, int32_t mode = kRemoveStrict);

// The target text of a symbolic link; InvalidArgument when the path is
// relative or not a link.
String ReadSymbolicLink(const String& path);

// Makes `link` a symbolic link whose target text is `target`; neither is
// checked. PosixError on failure.
void CreateSymbolicLink(const String& link, const String& target);

// A name for a new file in `directory` (the temporary directory when empty):
// the prefix followed by six random letters and digits, naming nothing at the
// moment of the call. The file is not created. InvalidArgument for an empty
// prefix or a relative directory, NonexistentException for a missing one.
String GetTemporaryFileName(const String& prefix, const String& directory);

// Changes the working directory of the whole process and returns the previous
// one (empty when it could not be read). PosixError when the change fails.
String SetCurrentDirectory(const String& path);

}  // namespace zk::qal::osdep::path
