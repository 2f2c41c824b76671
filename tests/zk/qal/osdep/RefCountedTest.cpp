/*
 * Follows reference counted objects from creation to their last release under three policies:
 * unsynchronised, thread-safe and guarded by an outside lock. The objects report their destruction
 * through pointers to variables of the test, which can still be read once the object is gone.
 */
#include "zk/qal/RefCounted.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zk::qal {
namespace {

// The policy is the base class and holds the count, so one body serves several policies.
template <class Policy>
class Counted : public Policy {
 public:
  template <class... Args>
  explicit Counted(int* destroyed, Args&... args) : Policy(args...), destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(RefCountedPtr, LastReleaseDestroysTheObject) {
  int destroyed = 0;
  {
    RefCountedPtr<Counted<RefCountedThreadUnsafePolicy>> first(
        new Counted<RefCountedThreadUnsafePolicy>(&destroyed));
    EXPECT_EQ(first->referenceCount(), 1);
    auto copy = first;
    auto moved = std::move(copy);
    // A move hands over its reference instead of adding one: the source is empty and the count
    // stays at 2.
    EXPECT_FALSE(copy);
    EXPECT_EQ(first->referenceCount(), 2);
    first.reset();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(moved->referenceCount(), 1);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCountedPtr, ThreadSafeCountSurvivesConcurrentCopies) {
  int destroyed = 0;
  RefCountedPtr<Counted<RefCountedThreadSafePolicy>> shared(
      new Counted<RefCountedThreadSafePolicy>(&destroyed));
  std::vector<std::thread> threads;
  // Capturing by value gives each thread a reference of its own for its whole run. Once all have
  // ended only shared is left, so a count other than 1 means a lost update.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) RefCountedPtr<Counted<RefCountedThreadSafePolicy>> copy(shared);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->referenceCount(), 1);
  shared.reset();
  EXPECT_EQ(destroyed, 1);
}

// The last release destroys the object while the outside lock is held.
class Guarded : public RefCountedCriticalSectionPolicy {
 public:
  Guarded(osdep::RecursiveMutex& mutex, bool* lockedInDestructor)
      : RefCountedCriticalSectionPolicy(mutex), mutex_(mutex), locked_(lockedInDestructor) {}
  ~Guarded() override { *locked_ = mutex_.isLockedByCurrentThread(); }

 private:
  // Held by reference, so the mutex must outlive the object, whose destructor still asks it for
  // its owner.
  osdep::RecursiveMutex& mutex_;
  bool* locked_;
};

TEST(RefCountedPtr, CriticalSectionObjectDiesUnderItsLock) {
  osdep::RecursiveMutex mutex;
  bool lockedInDestructor = false;
  RefCountedPtr<Guarded> object(new Guarded(mutex, &lockedInDestructor));
  auto second = object;
  object.reset();
  second.reset();
  EXPECT_TRUE(lockedInDestructor);
  // The lock must be released after the destructor has run, not left with the thread that dropped
  // the last reference.
  EXPECT_FALSE(mutex.isLockedByCurrentThread());
}

}  // namespace
}  // namespace zk::qal
