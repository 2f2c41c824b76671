#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/WaitForMultiple.h"

namespace {

using zk::qal::osdep::Event;

TEST(Event, ResetModesDecideWhatAWaitConsumes) {
  struct Case {
    bool manual;
    bool secondTryWait;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    Event event(c.manual, false);
    EXPECT_FALSE(event.tryWait());
    event.set();
    event.set();
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.tryWait());
    EXPECT_EQ(event.tryWait(), c.secondTryWait);
    event.set();
    event.clearIfAutoReset();
    EXPECT_EQ(event.isSet(), c.manual);
    event.reset();
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(20));
  }
}

TEST(Event, InitialStateAndWakingAWaiter) {
  Event started(true, true);
  EXPECT_TRUE(started.wait(Event::kInfinite));

  Event event(false, false);
  bool woke = false;
  std::thread waiter([&] { woke = event.wait(60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  event.set();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(event.isSet());
}

TEST(Event, ManualResetReleasesEveryWaiter) {
  Event event(true, false);
  std::thread a([&] { event.wait(); });
  std::thread b([&] { event.wait(); });
  event.set();
  a.join();
  b.join();
  EXPECT_TRUE(event.isSet());
}

TEST(Event, WaitForMultipleOverProcessLocalEvents) {
  using zk::qal::osdep::WaitForMultiple;
  Event a(false, false), b(false, false);
  Event* events[] = {&a, &b};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.set();
  });
  EXPECT_EQ(WaitForMultiple(2, events, false, Event::kInfinite, 5), 1u);
  setter.join();
  EXPECT_FALSE(b.isSet());
  a.set();
  EXPECT_EQ(WaitForMultiple(2, events, true, 20, 5), zk::qal::osdep::kWaitTimedOut);
  EXPECT_TRUE(a.isSet());
}

// The waits below poll once a minute: only the bell can end them while the
// test looks on; a lost ring would show as a stall of a minute, not a flake.
constexpr uint32_t kMinutePoll = 60000;
constexpr auto kStall = std::chrono::seconds(30);

TEST(Event, ASetWakesAWaitOverSeveralWithoutItsPoll) {
  using zk::qal::osdep::WaitForMultiple;
  for (const bool waitAll : {false, true}) {
    Event a(false, false), b(true, false);
    Event* events[] = {&a, &b};
    std::atomic<bool> setYet{false};
    auto waiter = std::async(std::launch::async, [&] {
      const uint32_t index = WaitForMultiple(2, events, waitAll, Event::kInfinite, kMinutePoll);
      return std::make_pair(index, setYet.load());
    });
    // Give the waiter time to fall asleep; the checks hold whether it did or not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "returned before any set";
    setYet = true;
    if (waitAll) a.set();
    b.set();
    ASSERT_EQ(waiter.wait_for(kStall), std::future_status::ready) << "the set did not wake the wait; all " << waitAll;
    const auto [index, afterSet] = waiter.get();
    EXPECT_TRUE(afterSet);
    EXPECT_EQ(index, waitAll ? 0u : 1u);
    EXPECT_FALSE(a.isSet()) << "the auto-reset event is consumed";
    EXPECT_TRUE(b.isSet()) << "the manual-reset event stays set";
  }
}

// Two threads hand a token back and forth through waits over several events:
// a ring lost between a waiter's pass and its sleep would hold a round for a
// minute.
TEST(Event, NoSetIsSleptThroughInAThousandHandOvers) {
  using zk::qal::osdep::WaitForMultiple;
  constexpr int kRounds = 1000;
  Event ping(false, false), pong(false, false), unused(true, false);
  auto echo = std::async(std::launch::async, [&] {
    Event* events[] = {&unused, &ping};
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForMultiple(2, events, false, 2 * kMinutePoll, kMinutePoll) != 1) return i;
      pong.set();
    }
    return kRounds;
  });
  auto driver = std::async(std::launch::async, [&] {
    Event* events[] = {&unused, &pong};
    for (int i = 0; i < kRounds; ++i) {
      ping.set();
      if (WaitForMultiple(2, events, false, 2 * kMinutePoll, kMinutePoll) != 1) return i;
    }
    return kRounds;
  });
  ASSERT_EQ(driver.wait_for(kStall), std::future_status::ready) << "a set was slept through";
  EXPECT_EQ(driver.get(), kRounds);
  EXPECT_EQ(echo.get(), kRounds);
}

}  // namespace
