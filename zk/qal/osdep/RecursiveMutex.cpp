/*
 * Wraps a recursive POSIX mutex and records its owner and depth beside it, so that a thread can
 * ask whether it holds the lock. The record is written only between taking and releasing the POSIX
 * mutex.
 */
#include "zk/qal/osdep/RecursiveMutex.h"

#include <cerrno>

#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RealTimeKernel.h"

namespace zk::qal::osdep {

RecursiveMutexImpl::RecursiveMutexImpl() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  if (IsRealTimeKernel()) pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  const int error = pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (error != 0) ZK_QAL_THROW(PosixError, error);
}

RecursiveMutexImpl::~RecursiveMutexImpl() { pthread_mutex_destroy(&mutex_); }

void RecursiveMutexImpl::lock() {
  // A failed lock must not claim ownership.
  if (const int error = pthread_mutex_lock(&mutex_); error != 0) ZK_QAL_THROW(PosixError, error);
  owner_.store(pthread_self(), std::memory_order_relaxed);
  ++depth_;
}

bool RecursiveMutexImpl::tryLock() noexcept {
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  owner_.store(pthread_self(), std::memory_order_relaxed);
  ++depth_;
  return true;
}

void RecursiveMutexImpl::unlock() noexcept {
  if (!isLockedByCurrentThread()) return;
  if (depth_ > 0) --depth_;
  // Cleared before the mutex is released; afterwards the store could wipe out the next owner's
  // entry. Inner unlocks keep the owner and give back just one POSIX hold.
  if (depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

}  // namespace zk::qal::osdep
