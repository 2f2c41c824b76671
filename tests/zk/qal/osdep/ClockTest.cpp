#include "zk/qal/osdep/Clock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {
namespace {

TEST(ClockTest, CurrentTimeIsAfterTheUnixEpochAndMatchesTheSystemClock) {
  const AbsTime now = CurrentAbsTime();
  EXPECT_GT(now, AbsTime::UnixEpoch);
  const int64_t system = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t seconds = (now - AbsTime::UnixEpoch).toSeconds();
  EXPECT_LE(seconds, system);
  EXPECT_GE(seconds, system - 5);
}

TEST(ClockTest, TicksInEveryUnitFollowTheNanosecondCount) {
  const TickCounter counter;
  struct Case {
    uint32_t unit;
    uint64_t multiplier;  // units per 10^9 ns
  };
  const Case cases[] = {
      {1, 1000000000},  // the widest product: needs more than 64 bits after 18 s of uptime
      {7, 142857142},
      {TickCounter::HundredNanoseconds, 10000000},
      {TickCounter::Microseconds, 1000000},
      {TickCounter::Milliseconds, 1000},
      {TickCounter::Seconds, 1},
      {3000000000u, 0},  // longer than a second: no whole unit per second
  };
  for (const Case& c : cases) {
    const uint64_t before = counter.getTicks(1);
    const uint64_t ticks = counter.getTicks(c.unit);
    const uint64_t after = counter.getTicks(1);
    ASSERT_GT(before, 0u);
    // before x m / 10^9 <= ticks <= after x m / 10^9, each term well inside 64 bits.
    const auto scaled = [&](uint64_t ns) {
      return ns / 1000000000 * c.multiplier + ns % 1000000000 * c.multiplier / 1000000000;
    };
    EXPECT_GE(ticks, scaled(before)) << "unit " << c.unit;
    EXPECT_LE(ticks, scaled(after) + 1) << "unit " << c.unit;
  }
  EXPECT_THROW(counter.getTicks(0), exception::InvalidArgument);
}

void Ignore(int) {}

TEST(ClockTest, SleepLastsAtLeastItsRequestThroughSignals) {
  // A timer interrupts the sleep every 50 ms; each time it resumes for the rest.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = Ignore;  // no SA_RESTART: the sleep sees EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{{0, 50000}, {0, 50000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  const auto start = std::chrono::steady_clock::now();
  SleepMilliseconds(1200);  // 1 s and 200000000 ns
  const auto slept = std::chrono::steady_clock::now() - start;

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(1200));

  SleepMilliseconds(0);
}

}  // namespace
}  // namespace zk::qal::osdep
