#pragma once
// Repeats a system call while it fails with EINTR; every base-library wrapper
// calls the system through this.
#include <cerrno>

namespace zk::qal::osdep::detail {

template <class Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace zk::qal::osdep::detail
