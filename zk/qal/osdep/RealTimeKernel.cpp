/*
 * Answers whether the kernel is a real-time one from a flag file, and caches the answer in one
 * process-wide cell. The first caller reads the file under a spin lock; later callers take only
 * the atomic load.
 */
#include "zk/qal/osdep/RealTimeKernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/SpinLock.h"

namespace zk::qal::osdep {

void ReadRealTimeFlagFrom(const char* path, uint8_t& result) noexcept {
  result = 0;
  const int fd = detail::RetryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return;
  char byte = 0;
  const ssize_t got = detail::RetryOnEintr([&] { return ::read(fd, &byte, 1); });
  if (got == 1 && byte == '1') result = 1;
  ::close(fd);
}

void ReadRealTimeFlag(uint8_t& result) noexcept {
  ReadRealTimeFlagFrom("/sys/kernel/realtime", result);
}

namespace {

// Statically initialised: usable before any constructor of this program runs.
struct RealTimeCell {
  SpinLock lock;
  std::atomic<uint8_t> done{0};
  uint8_t result = 0;
  void (*reader)(uint8_t&) noexcept = ReadRealTimeFlag;
};
constinit RealTimeCell g_realTime;

}  // namespace

bool IsRealTimeKernel() noexcept {
  // The acquire pairs with the release store below, so a thread that sees `done` set also sees the
  // plain `result` written before it.
  if (g_realTime.done.load(std::memory_order_acquire) != 0) return g_realTime.result != 0;
  SpinLockGuard guard(g_realTime.lock);
  // Another thread may have finished the read while this one waited for the lock.
  if (g_realTime.done.load(std::memory_order_relaxed) == 0) {
    g_realTime.reader(g_realTime.result);
    g_realTime.done.store(1, std::memory_order_release);
  }
  return g_realTime.result != 0;
}

}  // namespace zk::qal::osdep
