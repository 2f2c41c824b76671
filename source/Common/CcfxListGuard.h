#pragma once
// Holds a change list's lock for one scope. Locking a recursive mutex fails
// only when the system refuses (too many holds); the operation holding the
// guard then answers E_FAIL instead of letting the exception out.
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxListGuard {
 public:
  explicit CcfxListGuard(zk::qal::osdep::RecursiveMutex& mutex) noexcept : mutex_(mutex) {
    try {
      mutex_.lock();
      held_ = true;
    } catch (...) {
    }
  }
  ~CcfxListGuard() {
    if (held_) mutex_.unlock();
  }
  CcfxListGuard(const CcfxListGuard&) = delete;
  CcfxListGuard& operator=(const CcfxListGuard&) = delete;
  bool held() const { return held_; }

 private:
  zk::qal::osdep::RecursiveMutex& mutex_;
  bool held_ = false;
};
