/*
 * Answers what kind of file a path names with one stat or lstat call, repeated when interrupted;
 * only IsFile throws, the others turn failures into false.
 */
#include <sys/stat.h>

#include <cerrno>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {

namespace {

bool IsSymbolicLinkNarrow(const char* path) {
  if (path[0] != '/') return false;
  struct stat info;
  // lstat still follows a link when the path ends in "/", so "/a/link/" is judged by its target.
  if (detail::RetryOnEintr([&] { return ::lstat(path, &info); }) == -1) return false;
  return S_ISLNK(info.st_mode);
}

}  // namespace

bool IsDirectory(const String& path) {
  if (!IsAbsolute(path)) return false;
  const ANSIString narrow(path);
  struct stat info;
  if (detail::RetryOnEintr([&] { return ::stat(narrow.c_str(), &info); }) == -1) return false;
  return S_ISDIR(info.st_mode);
}

bool IsSymbolicLink(const String& path) { return IsSymbolicLinkNarrow(ANSIString(path).c_str()); }
bool IsSymbolicLink(const ANSIString& path) { return IsSymbolicLinkNarrow(path.c_str()); }

bool IsFile(const String& path) {
  if (!IsAbsolute(path)) ZK_QAL_THROW(exception::InvalidArgument);
  const ANSIString narrow(path);
  struct stat info;
  if (detail::RetryOnEintr([&] { return ::stat(narrow.c_str(), &info); }) == -1) {
    // A dangling link also ends here, since stat looks for its target; "/file/x" below a regular
    // file gives ENOTDIR and throws.
    if (errno == ENOENT) return false;
    ZK_QAL_THROW(PosixError);
  }
  return S_ISREG(info.st_mode);
}

}  // namespace zk::qal::osdep::path
