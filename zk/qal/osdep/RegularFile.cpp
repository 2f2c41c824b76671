#include "zk/qal/osdep/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zk/qal/osdep/Eintr.h"

namespace zk::qal::osdep {

namespace {

// Non-blocking for the open only: a FIFO without a writer would otherwise
// stall it; the kind check below then refuses the FIFO.
constexpr int kAlways = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int Open(const char* path, int flags) {
  return detail::RetryOnEintr([&] { return ::open(path, flags | kAlways, 0600); });
}

int Fail(int fd, int error) {
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

int32_t OpenRegularFile(const char* path, int32_t flags, uint32_t createMode) {
  const int access = flags & (O_ACCMODE | O_APPEND);
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  int fd = -1;
  bool made = false;
  // An existing file is opened as it is; only a name proved new by O_EXCL is
  // made here, and only such a file gets its mode set.
  for (int attempt = 0; fd < 0; ++attempt) {
    if (!exclusive) {
      fd = Open(path, access);
      if (fd >= 0 || errno != ENOENT || !create) break;
    }
    fd = Open(path, access | O_CREAT | O_EXCL);
    if (fd >= 0) {
      made = true;
      break;
    }
    // Made by someone else meanwhile: open theirs, a bounded number of times.
    if (errno != EEXIST || exclusive || attempt == 8) break;
  }
  // A FIFO without a reader refuses a write-only open at once, a folder any
  // open for writing: neither is a regular file.
  if (fd < 0) return Fail(-1, errno == ENXIO || errno == EISDIR ? EINVAL : errno);

  struct stat info;
  if (::fstat(fd, &info) != 0) return Fail(fd, errno);
  if (!S_ISREG(info.st_mode)) return Fail(fd, EINVAL);
  if (made && detail::RetryOnEintr([&] { return ::fchmod(fd, static_cast<mode_t>(createMode)); }) != 0)
    return Fail(fd, errno);
  if ((flags & O_TRUNC) != 0 && !made &&
      detail::RetryOnEintr([&] { return ::ftruncate(fd, 0); }) != 0)
    return Fail(fd, errno);
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) return Fail(fd, errno);
  return fd;
}

}  // namespace zk::qal::osdep
