#pragma once
// WakeBell: what a wait over several events sleeps on between its passes. Every
// set of an event rings the bell of its kind, so a sleeper wakes as soon as
// something may have changed rather than at the end of its poll period. A ring
// only cuts a sleep short: the sleeper still tests its events itself, so a lost
// or spurious ring costs at most one poll period or one extra pass.
//
// Use: read a ticket, test the events, and when none is set sleep past the
// ticket. A ring after the ticket was read ends that sleep at once (or keeps it
// from starting), so a set that the pass missed is never slept through.
#include <cstdint>

namespace zk::qal::osdep {

class WakeBell {
 public:
  virtual uint32_t ticket() noexcept = 0;
  // Returns after `milliseconds` at most, or sooner once the bell has rung
  // since `ticket` was read. Never fails: a bell that cannot be used sleeps
  // the whole time.
  virtual void sleepPast(uint32_t ticket, uint32_t milliseconds) noexcept = 0;

 protected:
  WakeBell() = default;
  ~WakeBell() = default;
  WakeBell(const WakeBell&) = delete;
  WakeBell& operator=(const WakeBell&) = delete;
};

}  // namespace zk::qal::osdep
