#pragma once
// What the tests of a storage's delivery and last release watch with: an observer
// that counts the references held on it and the objects it hears added, and can
// hold the events thread inside its begin call until the test lets it go; and the
// process's threads as /proc shows them. Every wait ends at a deadline.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "source/Common/IcfxStorageObserver.h"

namespace cfxtest {

// Long enough for a loaded machine under an emulator; reached only on a fault.
inline constexpr std::chrono::seconds kDeliveryWait{60};

class WatchingObserver final : public IcfxStorageObserver {
 public:
  std::atomic<int32_t> references{1};  // the test's own
  std::atomic<int> added{0};

  // The next begin call waits inside until Let.
  void HoldNext() {
    std::lock_guard<std::mutex> hold(mutex_);
    holdNext_ = true;
  }
  // True once a begin call is held.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kDeliveryWait, [this] { return held_; });
  }
  void Let() {
    std::lock_guard<std::mutex> hold(mutex_);
    let_ = true;
    changed_.notify_all();
  }

  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  uint32_t Release() override { return static_cast<uint32_t>(--references); }
  HRESULT OnBeginChange(uint32_t) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!holdNext_) return S_OK;
    holdNext_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, kDeliveryWait, [this] { return let_; });
    return S_OK;
  }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override {
    ++added;
    return S_OK;
  }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdNext_ = false, held_ = false, let_ = false;
};

// The threads of this process, or those with a given name.
inline int ThreadsOfProcess(const std::string& name = {}) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (name.empty() || comm == name) ++count;
  }
  return count;
}

// True once at most `most` threads (of that name) are left, within the deadline: a
// thread that ended may linger a moment, under an emulator above all.
inline bool ThreadsFallTo(int most, const std::string& name = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  while (ThreadsOfProcess(name) > most && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ThreadsOfProcess(name) <= most;
}

}  // namespace cfxtest
