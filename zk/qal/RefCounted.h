#pragma once
// Reference-count policies for shared objects and the owning pointer that
// drives them. A counted object starts at 0; the first RefCountedPtr takes the
// first reference and the last one to let go destroys the object through its
// deleting destructor (DLLAlloced: the base library's allocator).
#include <cstdint>
#include <utility>

#include "zk/qal/AtomicInteger.h"
#include "zk/qal/Memory.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace zk::qal {

// Counted with acquire-release atomics: may be shared between threads.
class RefCountedThreadSafePolicy : public DLLAlloced {
 public:
  void addReference() noexcept { count_.increment(); }
  void releaseReference() noexcept {
    if (count_.decrement() == 0) delete this;
  }
  int32_t referenceCount() const noexcept { return count_.get(); }

 protected:
  RefCountedThreadSafePolicy() = default;
  // A copy is a new object with its own count.
  RefCountedThreadSafePolicy(const RefCountedThreadSafePolicy&) noexcept {}
  RefCountedThreadSafePolicy& operator=(const RefCountedThreadSafePolicy&) noexcept {
    return *this;
  }

 private:
  AtomicInteger count_;
};

// Plain counter: the object must stay on one thread (or behind one lock).
class RefCountedThreadUnsafePolicy : public DLLAlloced {
 public:
  void addReference() noexcept { ++count_; }
  void releaseReference() noexcept {
    if (--count_ == 0) delete this;
  }
  int32_t referenceCount() const noexcept { return count_; }

 protected:
  RefCountedThreadUnsafePolicy() = default;
  RefCountedThreadUnsafePolicy(const RefCountedThreadUnsafePolicy&) noexcept {}
  RefCountedThreadUnsafePolicy& operator=(const RefCountedThreadUnsafePolicy&) noexcept {
    return *this;
  }

 private:
  int32_t count_ = 0;
};

// Counted under a lock that belongs to someone else and outlives the object:
// the decrement, the test and the destruction all happen while it is held.
class RefCountedCriticalSectionPolicy : public RefCountedThreadUnsafePolicy {
 public:
  void addReference() {
    mutex_->lock();
    RefCountedThreadUnsafePolicy::addReference();
    mutex_->unlock();
  }
  void releaseReference() {
    osdep::RecursiveMutex* mutex = mutex_;  // the object may be gone after the release
    mutex->lock();
    RefCountedThreadUnsafePolicy::releaseReference();
    mutex->unlock();
  }

 protected:
  explicit RefCountedCriticalSectionPolicy(osdep::RecursiveMutex& mutex) noexcept
      : mutex_(&mutex) {}

 private:
  osdep::RecursiveMutex* mutex_;
};

// Owns one reference to a policy-derived object, or nothing.
template <class T>
class RefCountedPtr {
 public:
  RefCountedPtr() noexcept = default;
  explicit RefCountedPtr(T* object) : object_(object) {
    if (object_ != nullptr) object_->addReference();
  }
  RefCountedPtr(const RefCountedPtr& other) : RefCountedPtr(other.object_) {}
  RefCountedPtr(RefCountedPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ~RefCountedPtr() { reset(); }

  RefCountedPtr& operator=(RefCountedPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->releaseReference();
  }
  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace zk::qal
