#pragma once
// The quantum lock, the transaction lock and the expert view driven from real
// threads: actors that each run the steps they are given on a thread of their own,
// in order, so that a test orders the threads' calls with futures, and every wait
// has a deadline. The quantum lock's slice is shortened through its test access.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"

// The quantum lock's inner state, for the tests only.
struct QuantumLockTestAccess {
  static void SetSlice(CcfxQuantumLock& lock, uint32_t milliseconds) {
    const std::lock_guard hold(lock.mutex_);
    lock.sliceMilliseconds_ = milliseconds;
  }
  static zk::qal::osdep::ThreadID Owner(CcfxQuantumLock& lock) {
    const std::lock_guard hold(lock.mutex_);
    return lock.owner_;
  }
  static uint32_t Count(CcfxQuantumLock& lock) {
    const std::lock_guard hold(lock.mutex_);
    return lock.count_;
  }
  static bool IsOutsider(CcfxQuantumLock& lock, const zk::qal::osdep::ThreadID& thread) {
    const std::lock_guard hold(lock.mutex_);
    return lock.IsOutsider(thread);
  }
  static uint32_t ActiveGuards(CcfxQuantumLock& lock) {
    const std::lock_guard hold(lock.mutex_);
    return lock.activeGuards_;
  }
  // Whether the thread owns the lock or lost it to a take-over, read at once.
  static bool OwnsOrWasTakenOver(CcfxQuantumLock& lock, const zk::qal::osdep::ThreadID& thread) {
    const std::lock_guard hold(lock.mutex_);
    return lock.owner_ == thread || lock.IsOutsider(thread);
  }
};

namespace cfxtest {

constexpr auto kDeadline = std::chrono::seconds(30);

// True when the future is ready within the deadline.
template <class T>
bool Ready(std::future<T>& future, std::chrono::milliseconds deadline = kDeadline) {
  return future.wait_for(deadline) == std::future_status::ready;
}
// True when the future is not ready now (a step that only another step can end).
template <class T>
bool Pending(std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

// A thread that runs the steps it is given, one at a time, in order.
class Actor {
 public:
  Actor();
  // Ends the thread once its queued steps have run.
  ~Actor();
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  std::future<HRESULT> Start(std::function<HRESULT()> step);
  // Runs the step and waits for it (a failure once the deadline passes).
  HRESULT Do(std::function<HRESULT()> step);
  const zk::qal::osdep::ThreadID& Id() const { return id_; }

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::packaged_task<HRESULT()>> steps_;
  bool stopping_ = false;
  zk::qal::osdep::ThreadID id_;
  std::thread thread_;
};

// A configuration over the fixture's storage with its quantum lock and view at hand.
class LockTest : public ConfigTest {
 protected:
  void SetUp() override;

  // Sets the quantum lock's slice.
  void Slice(uint32_t milliseconds) { QuantumLockTestAccess::SetSlice(*lock, milliseconds); }
  bool Owns(const Actor& actor) { return QuantumLockTestAccess::Owner(*lock) == actor.Id(); }
  bool Free() { return QuantumLockTestAccess::Owner(*lock) == zk::qal::osdep::ThreadID(); }
  bool Managed(const Actor& actor) { return configuration->IsManagedThread(actor.Id()); }
  // Whether an object of that ID is in the storage.
  bool Exists(const cfxID& id);
  // A new object's ID through the configuration, on the calling thread.
  cfxID CreateID(int32_t classID = kDeviceID);

  CcfxQuantumLock* lock = nullptr;
  CcfxIppConfiguration* view = nullptr;
};

// Client IDs of the transaction lock.
constexpr cfxID kClientA = {0xA, 0, 0, {1}};
constexpr cfxID kClientB = {0xB, 0, 0, {1}};
constexpr cfxID kClientC = {0xC, 0, 0, {1}};
constexpr cfxID kClientD = {0xD, 0, 0, {1}};

}  // namespace cfxtest
