#pragma once
// zk::qal::osdep::SpinLock: a one-word busy lock that sleeps between attempts,
// for the once-initialisation of process-wide switches (it needs no
// constructor to run first).
#include <atomic>
#include <cstdint>

namespace zk::qal::osdep {

class SpinLock {
 public:
  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Waits 0, 1, 2, ... ms between attempts, then `maxSleepMs` each time.
  void lock(uint32_t maxSleepMs = kDefaultMaxSleepMs) noexcept;
  bool tryLock() noexcept;
  void unlock() noexcept;

  static constexpr uint32_t kDefaultMaxSleepMs = 100;

 private:
  std::atomic<int32_t> word_{0};  // 0 free, 1 held
};

// Holds a SpinLock for one scope.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock, uint32_t maxSleepMs = SpinLock::kDefaultMaxSleepMs) noexcept
      : lock_(lock) {
    lock_.lock(maxSleepMs);
  }
  ~SpinLockGuard() { lock_.unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};

}  // namespace zk::qal::osdep
