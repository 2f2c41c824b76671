/*
 * Reads the system clocks through clock_gettime and sleeps through clock_nanosleep. Tick counts
 * start as monotonic nanoseconds and are scaled to the requested unit by integer arithmetic alone;
 * no state changes between calls.
 */
#include "zk/qal/osdep/Clock.h"

#include <cerrno>
#include <ctime>

#include "zk/qal/Exception.h"

namespace zk::qal::osdep {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;

// value x multiplier / divisor with a 96-bit intermediate product;
// multiplier and divisor below 2^31.
uint64_t MultiplyDivide(uint64_t value, uint32_t multiplier, uint32_t divisor) {
  // Dividing the upper half first and carrying its remainder down keeps every step within 64 bits:
  // 5000000000 x 1000 / 10^9 gives high 1000, quotient 0, rest 5 x 10^12, result 5000.
  const uint64_t high = (value >> 32) * multiplier;          // < 2^63
  const uint64_t low = (value & 0xFFFFFFFF) * multiplier;    // < 2^63
  const uint64_t highQuotient = high / divisor;
  const uint64_t rest = ((high % divisor) << 32) + low;      // < 2^31 x 2^32 + 2^63
  return (highQuotient << 32) + rest / divisor;
}

}  // namespace

AbsTime CurrentAbsTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds stay integral; only the fraction below one second passes through a double.
  return AbsTime::FromParts(static_cast<int64_t>(now.tv_sec), 0) +
         AbsTime::FromDouble(static_cast<double>(now.tv_nsec) / 1e9) + AbsTime::UnixEpoch;
}

uint64_t TickCounter::getTicks(uint32_t unit) const {
  if (unit == 0) ZK_QAL_THROW(exception::InvalidArgument);
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * kNanosecondsPerSecond + static_cast<uint64_t>(now.tv_nsec);
  uint32_t multiplier;
  switch (unit) {
    case HundredNanoseconds: multiplier = 10000000; break;
    case Microseconds: multiplier = 1000000; break;
    case Milliseconds: multiplier = 1000; break;
    case Seconds: multiplier = 1; break;
    // The division truncates, so unit 300 counts 3333333 per second.
    default: multiplier = static_cast<uint32_t>(kNanosecondsPerSecond / unit); break;
  }
  return MultiplyDivide(nanoseconds, multiplier, static_cast<uint32_t>(frequency_));
}

void SleepMilliseconds(uint32_t milliseconds) {
  // tv_nsec must stay below 10^9, hence the split: 1500 becomes 1 s and 500000000 ns.
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000};
  timespec remaining{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

}  // namespace zk::qal::osdep
