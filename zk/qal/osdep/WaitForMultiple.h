#pragma once
// Waiting on several events of one kind (Event or NamedEvent). Each pass tests
// the events; between passes the wait sleeps on the events' bell (WakeBell.h),
// which every set rings, for at most the poll interval. A set is so seen at
// once, and the poll interval bounds the wait when a ring is lost. Takes no
// lock: between passes other threads and processes may set, reset or consume
// the events.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Clock.h"
#include "zk/qal/osdep/WakeBell.h"

namespace zk::qal::osdep {

constexpr uint32_t kWaitTimedOut = 0xFFFFFFFFu;
constexpr uint32_t kWaitNoLimit = 0xFFFFFFFFu;

// Wait-any returns the index of the event it consumed (lower indices win);
// wait-all returns 0 once every event has been seen set, each from the pass
// that saw it, and only then consumes the auto-reset ones. A time-out returns
// kWaitTimedOut and consumes nothing; the last pass is made when the time is
// up. Times are in milliseconds; a count of 0 throws InvalidArgument. E
// provides tryWait, isSet, clearIfAutoReset and bell (a WakeBell*, or null).
template <class E>
uint32_t WaitForMultiple(uint32_t count, E* const* events, bool waitAll, uint32_t timeout,
                         uint32_t pollInterval) {
  if (count == 0 || events == nullptr) ZK_QAL_THROW(exception::InvalidArgument);
  if (pollInterval == 0) pollInterval = 1;  // a finite wait must make progress
  // Events that ring different bells (named events of two levels or shared
  // directories) are waited on by the poll interval alone.
  WakeBell* bell = events[0]->bell();
  for (uint32_t i = 1; i < count; ++i)
    if (events[i]->bell() != bell) bell = nullptr;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Sleeps until the next pass; false when the time is up.
  auto nap = [&](uint32_t ticket) {
    uint32_t milliseconds = pollInterval;
    if (timeout != kWaitNoLimit) {
      const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (elapsed >= static_cast<int64_t>(timeout)) return false;
      milliseconds = std::min<uint32_t>(milliseconds, timeout - static_cast<uint32_t>(elapsed));
    }
    if (bell != nullptr)
      bell->sleepPast(ticket, milliseconds);
    else
      SleepMilliseconds(milliseconds);
    return true;
  };
  auto ticket = [&] { return bell != nullptr ? bell->ticket() : 0u; };

  if (!waitAll) {
    for (;;) {
      const uint32_t seen = ticket();
      for (uint32_t i = 0; i < count; ++i)
        if (events[i]->tryWait()) return i;
      if (!nap(seen)) return kWaitTimedOut;
    }
  }

  std::vector<E*> pending(events, events + count);
  std::vector<E*> done;
  for (;;) {
    const uint32_t seen = ticket();
    for (auto it = pending.begin(); it != pending.end();) {
      if ((*it)->isSet()) {
        done.push_back(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (pending.empty()) break;
    if (!nap(seen)) return kWaitTimedOut;
  }
  for (E* event : done) event->clearIfAutoReset();
  return 0;
}

}  // namespace zk::qal::osdep
