// The notifier queue: order under eight producers, empty notifications, a
// shutdown that drops what is still queued, and the bound on queued bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Servers/Out/Server/CcfxRpcNotifierQueue.h"

namespace svrtest {
namespace {

// Filled by a queue's callback while the test thread polls Size(), hence the mutex. The tests read
// `all` without it only after the queue's scope has closed.
struct Seen {
  std::mutex lock;
  std::vector<std::pair<std::wstring, std::vector<unsigned char>>> all;
  size_t Size() {
    const std::lock_guard<std::mutex> hold(lock);
    return all.size();
  }
};

// Gives up after 20000 sleeps of at least 1 ms, so 20 s or more; n is a minimum, and a larger
// count also passes.
bool WaitFor(Seen& seen, size_t n) {
  for (int i = 0; i < 20000 && seen.Size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return seen.Size() >= n;
}

TEST(NotifierQueue, EightProducersEachSeeTheirNotificationsDeliveredInTheOrderQueued) {
  Seen seen;
  {
    CcfxRpcNotifierQueue queue([&](const std::deque<CcfxRpcNotification>& batch) {
      const std::lock_guard<std::mutex> hold(seen.lock);
      for (const CcfxRpcNotification& n : batch) seen.all.emplace_back(n.clientName.c_str(), n.data);
    });
    constexpr uint32_t kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < 8; ++p)
      producers.emplace_back([&queue, p] {
        const zk::qal::String name(std::to_wstring(p).c_str());
        for (uint32_t i = 0; i < kEach; ++i) {
          // The number travels low byte first: 499 (0x1F3) goes out as F3 01 and is read back as
          // 0xF3 | 1 << 8. Two bytes hold it only while kEach is at most 65536.
          const unsigned char bytes[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 0, 0};
          // A failed ASSERT here returns from the lambda alone, so that producer stops and the
          // count below falls short.
          ASSERT_EQ(queue.QueueNotification(name, 4, bytes, true), S_OK);
        }
      });
    for (std::thread& t : producers) t.join();
    // Has to come before the scope closes, because destroying the queue drops what is still
    // queued.
    ASSERT_TRUE(WaitFor(seen, 8 * kEach));
  }
  std::map<std::wstring, uint32_t> next;
  for (const auto& [name, data] : seen.all) {
    ASSERT_EQ(data.size(), 4u);
    const uint32_t number = data[0] | uint32_t{data[1]} << 8;
    // A name's counter starts at 0 in the map. Producers may interleave freely, but if one's 1
    // went missing, its 2 would be compared with 1 and fail.
    EXPECT_EQ(number, next[name]++) << "producer " << std::string(name.begin(), name.end());
  }
  EXPECT_EQ(next.size(), 8u);
}

TEST(NotifierQueue, AnEmptyNotificationIsDeliveredAndAShutdownDropsWhatIsQueued) {
  Seen seen;
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  // Outside the block because it must still run, and set `release`, while the queue is being
  // destroyed.
  std::thread releaser;
  {
    CcfxRpcNotifierQueue queue([&](const std::deque<CcfxRpcNotification>& batch) {
      ++entered;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::lock_guard<std::mutex> hold(seen.lock);
      for (const CcfxRpcNotification& n : batch) seen.all.emplace_back(n.clientName.c_str(), n.data);
    });
    ASSERT_EQ(queue.QueueNotification(zk::qal::String(L"first"), 0, nullptr, false), S_OK);
    // Until the callback holds "first", a later notification could join the same batch and be
    // delivered with it.
    for (int i = 0; i < 20000 && entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(entered.load(), 1) << "the first one is being delivered";
    const unsigned char byte = 1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.QueueNotification(zk::qal::String(L"later"), 1, &byte, false), S_OK);
    // The delivery in progress ends only once the queue is being shut down.
    releaser = std::thread([&] {
      // Gives the test thread time to leave the block; released earlier, the queue could go on to
      // deliver the three.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release = true;
    });
  }
  releaser.join();
  ASSERT_EQ(seen.all.size(), 1u) << "the three queued behind it were dropped";
  EXPECT_EQ(seen.all[0].first, L"first");
  EXPECT_TRUE(seen.all[0].second.empty());
}

// A producer never waits for a delivery (a change never waits on its
// readers): what is queued while a pass is held follows in order.
TEST(NotifierQueue, AProducerNeverWaitsWhileADeliveryIsHeld) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<std::wstring>> passes;
  bool release = false;
  {
    CcfxRpcNotifierQueue queue([&](const std::deque<CcfxRpcNotification>& batch) {
      std::unique_lock<std::mutex> hold(lock);
      auto& pass = passes.emplace_back();
      for (const CcfxRpcNotification& n : batch) pass.emplace_back(n.clientName.c_str());
      changed.notify_all();
      // Waiting gives up the mutex, so the test can inspect `passes` during the held delivery.
      // `release` stays true, so later passes go straight through.
      changed.wait(hold, [&] { return release; });
    });
    const std::vector<unsigned char> large(40u << 20, 0x5a);  // above what a producer once waited at
    ASSERT_EQ(queue.QueueNotification(zk::qal::String(L"a"), 8, large.data(), false), S_OK);
    {
      std::unique_lock<std::mutex> hold(lock);
      // Once this pass is recorded, "a" is alone in it, and "b" and "c" can only land in later
      // ones.
      ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return passes.size() == 1; }));
    }
    // Held by the pass: these return at once however much is queued.
    ASSERT_EQ(queue.QueueNotification(zk::qal::String(L"b"), static_cast<uint32_t>(large.size()), large.data(), false),
              S_OK);
    ASSERT_EQ(queue.QueueNotification(zk::qal::String(L"c"), static_cast<uint32_t>(large.size()), large.data(), false),
              S_OK);
    {
      std::unique_lock<std::mutex> hold(lock);
      // Set under the mutex, so the callback cannot test the flag, miss the notify and sleep on.
      release = true;
      changed.notify_all();
    }
    // Call with `lock` held, as wait_for does for its predicate.
    const auto delivered = [&] {
      size_t total = 0;
      for (const auto& pass : passes) total += pass.size();
      return total;
    };
    // Declared after the queue, so it unlocks before the queue is destroyed and cannot block a
    // callback that needs the mutex.
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return delivered() == 3; }));
  }
  ASSERT_GE(passes.size(), 2u);
  EXPECT_EQ(passes[0], std::vector<std::wstring>{L"a"});
  std::vector<std::wstring> after;
  // "b" and "c" may share a pass or take one each; joining the passes after the first gives b, c
  // either way.
  for (size_t i = 1; i < passes.size(); ++i) after.insert(after.end(), passes[i].begin(), passes[i].end());
  EXPECT_EQ(after, (std::vector<std::wstring>{L"b", L"c"}));
}

}  // namespace
}  // namespace svrtest
