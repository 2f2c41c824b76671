#include "zk/qal/osdep/FileOperations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {

void RemoveFile(const String& path, int32_t mode) {
  if (mode == kRemoveStrict && !IsAbsolute(path)) ZK_QAL_THROW(exception::InvalidArgument);
  const ANSIString narrow(path);
  if (detail::RetryOnEintr([&] { return ::unlink(narrow.c_str()); }) == -1 && mode != kRemoveQuiet)
    ZK_QAL_THROW(PosixError);
}

String ReadSymbolicLink(const String& path) {
  if (!IsAbsolute(path) || !IsSymbolicLink(path)) ZK_QAL_THROW(exception::InvalidArgument);
  const ANSIString narrow(path);
  struct stat info;
  if (detail::RetryOnEintr([&] { return ::lstat(narrow.c_str(), &info); }) == -1)
    ZK_QAL_THROW(PosixError);
  // The link may change between lstat and readlink, and some links report
  // size 0: grow until the whole target fits.
  std::vector<char> buffer(static_cast<size_t>(info.st_size) + 1);
  for (;;) {
    const ssize_t length = detail::RetryOnEintr(
        [&] { return ::readlink(narrow.c_str(), buffer.data(), buffer.size()); });
    if (length == -1) ZK_QAL_THROW(PosixError);
    if (static_cast<size_t>(length) < buffer.size()) return String(buffer.data(), buffer.data() + length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace zk::qal::osdep::path
