/*
 * Closes descriptors and stdio files, on a real-time kernel syncing writable ones first; other
 * kernels get a plain close.
 */
#include "zk/qal/osdep/SafeClose.h"

#include <fcntl.h>
#include <unistd.h>

#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/RealTimeKernel.h"

namespace zk::qal::osdep {

bool IsWritableDescriptor(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  // Unreadable flags count as writable, so the sync is tried rather than skipped.
  if (flags == -1) return true;
  const int access = flags & O_ACCMODE;
  return access == O_WRONLY || access == O_RDWR;
}

int SafeClose(int fd) noexcept {
  if (IsRealTimeKernel() && IsWritableDescriptor(fd)) {
    if (detail::RetryOnEintr([&] { return ::fsync(fd); }) == -1) return -1;
  }
  return ::close(fd);
}

int SafeFclose(std::FILE* file) noexcept {
  if (IsRealTimeKernel()) {
    const int fd = ::fileno(file);
    if (fd == -1) return -1;
    if (IsWritableDescriptor(fd)) {
      // fsync reaches only what the kernel already has, so the stdio buffer must be written out
      // first.
      const int flushed = detail::RetryOnEintr([&] { return std::fflush(file) == 0 ? 0 : -1; });
      if (flushed == -1) return EOF;
      if (detail::RetryOnEintr([&] { return ::fsync(fd); }) == -1) return EOF;
    }
  }
  return std::fclose(file);
}

}  // namespace zk::qal::osdep
