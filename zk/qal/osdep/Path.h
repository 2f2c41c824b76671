#pragma once
// Paths as text, and the questions asked of the file system about one path.
// "/" is the only separator; a path is absolute when it starts with "/". The
// text functions touch no file. Paths reach the system in the locale's
// multibyte encoding; interrupted calls are repeated.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal::osdep::path {

bool IsAbsolute(const String& path) noexcept;
bool IsSeparator(wchar_t c) noexcept;
String GetSeparator();
String ToNativePath(const String& path);  // an unchanged copy

// name alone when it is absolute or directory is empty; otherwise joined by
// exactly one "/" (none added when directory already ends with one).
String Combine(const String& directory, const String& name);
ANSIString Combine(const ANSIString& directory, const ANSIString& name);

// The path without its last component and without the separators before it;
// leading separators are kept: /a/b//c -> /a/b, /a/b/ -> /a/b, /a -> /,
// a -> "", //a -> //, / -> /.
String GetDirectory(const String& path);
// The text after the last "/": empty when the path ends with one.
String GetFileName(const String& path);
// Appends "/" unless the path already ends with one; throws InvalidArgument
// for an empty path.
void AddTrailingSeparator(String& path);

// Resolves "." and ".." in an absolute path, textually. Empty for a relative
// path, a "..." component or a path that climbs above the root. A path without
// any "." is returned unchanged; a trailing "/" is kept only when present.
String Normalize(const String& path);

// The working directory; empty when it cannot be read.
String GetCurrentDirectory();
// The working directory for "."; otherwise Combine(working directory, path).
String MakeAbsolute(const String& path);

// False for a relative path and for any failure.
bool IsDirectory(const String& path);          // follows symbolic links
bool IsSymbolicLink(const String& path);       // examines the link itself
bool IsSymbolicLink(const ANSIString& path);
// True for a regular file (following links), false when nothing is there.
// Throws InvalidArgument for a relative path and PosixError for other
// failures (a component that is not a directory, no permission).
bool IsFile(const String& path);

}  // namespace zk::qal::osdep::path
