#pragma once
// Waiting on several events of one kind (Event or NamedEvent) by polling.
// Latency is up to one poll interval. Takes no lock: between passes other
// threads and processes may set, reset or consume the events.
#include <cstdint>
#include <vector>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Clock.h"

namespace zk::qal::osdep {

constexpr uint32_t kWaitTimedOut = 0xFFFFFFFFu;
constexpr uint32_t kWaitNoLimit = 0xFFFFFFFFu;

// Wait-any returns the index of the event it consumed (lower indices win);
// wait-all returns 0 once every event has been seen set, each from the pass
// that saw it, and only then consumes the auto-reset ones. A time-out returns
// kWaitTimedOut and consumes nothing. Times are in milliseconds; a count of 0
// throws InvalidArgument.
template <class E>
uint32_t WaitForMultiple(uint32_t count, E* const* events, bool waitAll, uint32_t timeout,
                         uint32_t pollInterval) {
  if (count == 0 || events == nullptr) ZK_QAL_THROW(exception::InvalidArgument);
  if (pollInterval == 0) pollInterval = 1;  // a finite wait must make progress
  if (!waitAll) {
    auto pass = [&]() -> uint32_t {
      for (uint32_t i = 0; i < count; ++i)
        if (events[i]->tryWait()) return i;
      return kWaitTimedOut;
    };
    if (timeout == kWaitNoLimit) {
      for (;;) {
        if (uint32_t index = pass(); index != kWaitTimedOut) return index;
        SleepMilliseconds(pollInterval);
      }
    }
    for (uint32_t left = timeout;; left -= pollInterval) {
      if (uint32_t index = pass(); index != kWaitTimedOut) return index;
      if (left < pollInterval) {
        SleepMilliseconds(left);
        return pass();
      }
      SleepMilliseconds(pollInterval);
    }
  }

  std::vector<E*> pending(events, events + count);
  std::vector<E*> done;
  auto pass = [&] {
    for (auto it = pending.begin(); it != pending.end();) {
      if ((*it)->isSet()) {
        done.push_back(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return pending.empty();
  };
  for (uint32_t left = timeout; !pass();) {
    if (timeout != kWaitNoLimit && left < pollInterval) {
      SleepMilliseconds(left);
      if (!pass()) return kWaitTimedOut;
      break;
    }
    SleepMilliseconds(pollInterval);
    if (timeout != kWaitNoLimit) left -= pollInterval;
  }
  for (E* event : done) event->clearIfAutoReset();
  return 0;
}

}  // namespace zk::qal::osdep
