#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
