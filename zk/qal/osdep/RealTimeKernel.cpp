#include "zk/qal/osdep/RealTimeKernel.h"

#include <fcntl.h>
#include <unistd.h>

#include "zk/qal/osdep/Eintr.h"

namespace zk::qal::osdep {

namespace {

bool ReadRealTimeFlag() noexcept {
  const int fd = detail::RetryOnEintr([] { return ::open("/sys/kernel/realtime", O_RDONLY); });
  if (fd == -1) return false;
  char flag = 0;
  const ssize_t got = detail::RetryOnEintr([&] { return ::read(fd, &flag, 1); });
  ::close(fd);
  return got == 1 && flag == '1';
}

}  // namespace

bool IsRealTimeKernel() noexcept {
  static const bool realTime = ReadRealTimeFlag();
  return realTime;
}

}  // namespace zk::qal::osdep
