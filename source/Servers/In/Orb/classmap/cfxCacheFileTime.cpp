/*
 * Shifts a time to the 1601 epoch, scales it to 100-nanosecond intervals and splits the count into
 * halves.
 */
#include "source/Servers/In/Orb/classmap/cfxCacheFileTime.h"

namespace {

// Seconds from 1601-01-01 to 1904-01-01.
constexpr int64_t kSeconds1601To1904 = 9561628800;
constexpr int32_t kIntervalsPerSecond = 10000000;

}  // namespace

cfxCacheFileTime cfxCacheFileTimeFrom(const zk::qal::AbsTime& modified) {
  zk::qal::AbsTime count = modified;
  count += zk::qal::AbsTime::FromParts(kSeconds1601To1904, 0);
  count *= zk::qal::AbsTime(kIntervalsPerSecond);
  // A zero time gives 9561628800 * 10000000 = 95616288000000000.
  const uint64_t intervals = static_cast<uint64_t>(count.toSeconds());
  return cfxCacheFileTime{static_cast<uint32_t>(intervals), static_cast<uint32_t>(intervals >> 32)};
}
