#pragma once
// zk::qal::osdep::RecursiveMutex: the process-local re-entrant lock that every
// subsystem guards its state with. RecursiveMutexImpl is the lock itself; the
// named mutex uses it as its per-name lock.
//
// Invariants: owner is the thread that holds the lock (0 when free) and depth
// counts its holds; both change only while the POSIX mutex is held. On a
// real-time kernel the mutex uses priority inheritance.
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zk::qal::osdep {

class RecursiveMutexImpl {
 public:
  RecursiveMutexImpl();
  ~RecursiveMutexImpl();
  RecursiveMutexImpl(const RecursiveMutexImpl&) = delete;
  RecursiveMutexImpl& operator=(const RecursiveMutexImpl&) = delete;

  void lock();  // throws PosixError only when the system refuses (too many holds)
  // Takes the lock when it is free or already the caller's.
  bool tryLock() noexcept;
  // Releases one hold; does nothing for a thread that does not own the lock.
  void unlock() noexcept;
  bool isLockedByCurrentThread() const noexcept {
    return pthread_equal(owner_.load(std::memory_order_relaxed), pthread_self()) != 0;
  }
  int32_t depth() const noexcept { return depth_; }  // meaningful to the owner only

 private:
  // Read by other threads in isLockedByCurrentThread; an atomic keeps that
  // read defined. Only the owner's own value can compare equal to it.
  std::atomic<pthread_t> owner_{0};
  pthread_mutex_t mutex_;
  int32_t depth_ = 0;
};

// Meets BasicLockable, so std::lock_guard can hold it.
class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() { impl_.lock(); }
  bool tryLock() noexcept { return impl_.tryLock(); }
  void unlock() noexcept { impl_.unlock(); }
  bool isLockedByCurrentThread() const noexcept { return impl_.isLockedByCurrentThread(); }

 private:
  RecursiveMutexImpl impl_;
};

// Holds a RecursiveMutex for one scope, also while an exception passes.
class RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~RecursiveMutexLock() { mutex_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

}  // namespace zk::qal::osdep
