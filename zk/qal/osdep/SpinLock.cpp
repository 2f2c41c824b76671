/*
 * A lock on one atomic word: tryLock swaps 0 for 1, and lock repeats it with growing sleeps in
 * between.
 */
#include "zk/qal/osdep/SpinLock.h"

#include <cerrno>
#include <ctime>

namespace zk::qal::osdep {

namespace {

void SleepMs(uint32_t ms) noexcept {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the time remaining in `left`, so the retry sleeps only the
  // rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void SpinLock::lock(uint32_t maxSleepMs) noexcept {
  uint32_t sleepMs = 0;
  while (!tryLock()) {
    SleepMs(sleepMs);
    if (sleepMs < maxSleepMs) ++sleepMs;
  }
}

bool SpinLock::tryLock() noexcept {
  int32_t expected = 0;
  return word_.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
}

void SpinLock::unlock() noexcept {
  int32_t expected = 1;
  word_.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
}

}  // namespace zk::qal::osdep
