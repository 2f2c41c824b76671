#pragma once
// A process-local event on a condition variable. A manual-reset event stays set
// until reset and releases every waiter; an auto-reset event releases one waiter
// per set and is consumed by the wait that sees it. Every set also rings one
// bell shared by all events of the process, which waits over several events
// sleep on.
#include <pthread.h>

#include <cstdint>

#include "zk/qal/osdep/WakeBell.h"

namespace zk::qal::osdep {

class Event {
 public:
  // Waits given in milliseconds: 0 polls, kInfinite waits without limit.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  Event(bool manualReset, bool initiallySet);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  bool isSet();
  // True when set, without blocking; consumes an auto-reset event.
  bool tryWait();
  void wait();
  // True when set within `milliseconds` (consumed when auto-reset), false when
  // the time ran out.
  bool wait(uint32_t milliseconds);
  void clearIfAutoReset();
  // The process's bell, rung after every set.
  WakeBell* bell() noexcept;

 private:
  pthread_cond_t condition_;
  pthread_mutex_t mutex_;
  const bool manualReset_;
  bool signalled_;
};

}  // namespace zk::qal::osdep
