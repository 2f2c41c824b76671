/*
 * Tests the in-process locks and the reading of the real-time flag. The mutex tests probe
 * ownership from a second thread, the spin lock test counts under contention, and the flag tests
 * feed file contents to the parser and then compare the kernel answer with the flag read directly.
 */
#include "zk/qal/osdep/RecursiveMutex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/common/TestDir.h"
#include "zk/qal/osdep/RealTimeKernel.h"
#include "zk/qal/osdep/SpinLock.h"

namespace zk::qal::osdep {
namespace {

// A fresh thread has to ask, because the owner's own tryLock would simply nest. A lock it gets is
// given back at once, so the probe leaves no hold behind.
bool TryLockFromOtherThread(RecursiveMutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.tryLock();
    if (taken) mutex.unlock();
  }).join();
  return taken;
}

TEST(RecursiveMutex, NeedsOneUnlockPerLockBeforeAnotherThreadGetsIt) {
  RecursiveMutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.tryLock());
  mutex.lock();
  // The three holds come from lock, tryLock and lock, so the other thread must be refused with 3,
  // 2 and 1 left.
  for (int held = 3; held > 0; --held) {
    EXPECT_TRUE(mutex.isLockedByCurrentThread());
    EXPECT_FALSE(TryLockFromOtherThread(mutex)) << "holds left: " << held;
    mutex.unlock();
  }
  EXPECT_FALSE(mutex.isLockedByCurrentThread());
  EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(RecursiveMutex, UnlockByAnotherThreadLeavesTheOwnersHold) {
  RecursiveMutex mutex;
  mutex.lock();
  bool sawOwner = true;
  std::thread([&] {
    // An unlock by a thread that holds nothing must not use up the owner's single hold.
    mutex.unlock();
    sawOwner = mutex.isLockedByCurrentThread();
  }).join();
  EXPECT_FALSE(sawOwner);
  EXPECT_TRUE(mutex.isLockedByCurrentThread());
  EXPECT_FALSE(TryLockFromOtherThread(mutex));
  mutex.unlock();
  EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(SpinLock, ExcludesOtherThreads) {
  SpinLock lock;
  int64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      SpinLockGuard guard(lock, 1);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  // The counter is a plain integer, so 2 times 2000 increments add up reliably only if the guard
  // excludes the other thread.
  EXPECT_EQ(counter, 4000);
  EXPECT_TRUE(lock.tryLock());
  // Unlike the recursive mutex, this lock refuses a second take by the same thread.
  EXPECT_FALSE(lock.tryLock());
  lock.unlock();
  EXPECT_TRUE(lock.tryLock());
  lock.unlock();
}

TEST(RealTimeFlag, OnlyAFirstByteOfOneMeansRealTime) {
  const struct {
    const char* content;  // null: no file
    uint8_t expected;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0\n", 0}, {" 1", 0}, {"1", 1}, {"1\n", 1},
               {"1anything", 1}};
  for (const auto& c : cases) {
    const std::string path = cfxtest::TestDir() + "/realtime";
    std::remove(path.c_str());
    if (c.content != nullptr) {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.content, f);
      std::fclose(f);
    }
    // Starting from 7, neither valid answer, shows up a read that leaves the result unset when
    // there is no file.
    uint8_t result = 7;
    ReadRealTimeFlagFrom(path.c_str(), result);
    EXPECT_EQ(result, c.expected) << (c.content ? c.content : "(no file)");
  }
}

TEST(RealTimeFlag, KernelAnswerMatchesTheFlagFile) {
  uint8_t direct = 0;
  ReadRealTimeFlag(direct);
  EXPECT_EQ(IsRealTimeKernel(), direct != 0);
  EXPECT_EQ(IsRealTimeKernel(), direct != 0);
}

}  // namespace
}  // namespace zk::qal::osdep
