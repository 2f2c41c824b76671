#pragma once
// The clocks: wall-clock time as an AbsTime, a monotonic tick counter read in
// a chosen unit, and a monotonic sleep.
#include <cstdint>

#include "zk/qal/AbsTime.h"

namespace zk::qal::osdep {

// Wall-clock time now (CLOCK_REALTIME); failures are not reported.
AbsTime CurrentAbsTime();

// The monotonic clock (CLOCK_MONOTONIC, nanoseconds) counted in units of a
// given length. Callers take differences of two counts.
class TickCounter {
 public:
  // Unit lengths in nanoseconds.
  static constexpr uint32_t HundredNanoseconds = 100;
  static constexpr uint32_t Microseconds = 1000;
  static constexpr uint32_t Milliseconds = 1000000;
  static constexpr uint32_t Seconds = 1000000000;

  TickCounter() noexcept = default;

  // The clock in units of `unit` nanoseconds (counted as 10^9 / unit units per
  // second); 0 when the clock cannot be read. Unit 0 throws
  // exception::InvalidArgument.
  uint64_t getTicks(uint32_t unit) const;

 private:
  uint64_t frequency_ = 1000000000;  // counts per second of the clock
};

// Sleeps on the monotonic clock, resuming after signals for the time left.
// 0 returns after one call.
void SleepMilliseconds(uint32_t milliseconds);

}  // namespace zk::qal::osdep
