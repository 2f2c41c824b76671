// The created time of a cached dictionary library, as the cache writes its halves.
#include <gtest/gtest.h>

#include "source/Servers/In/Orb/cfxCacheFileTime.h"

namespace {

using zk::qal::AbsTime;

constexpr int64_t k1904To1970 = 2082844800;

TEST(CacheFileTime, HalvesOfTheIntervalCount) {
  const struct {
    const char* name;
    AbsTime modified;
    uint32_t low;
    uint32_t high;
  } cases[] = {
      // 2024-12-31 12:00:00 UTC: 133 801 200 000 000 000 intervals.
      {"worked example", AbsTime::FromParts(k1904To1970 + 1735646400, 0), 2223333376u, 31153019u},
      {"the 1601 epoch", AbsTime::FromParts(-9561628800, 0), 0u, 0u},
      {"1970", AbsTime::FromParts(k1904To1970, 0), 0xD53E8000u, 0x019DB1DEu},
      // Half an interval after the worked example truncates to it.
      {"part interval", AbsTime::FromParts(k1904To1970 + 1735646400, 0x000000D6BF94D5E5u), 2223333376u, 31153019u},
      // 1.5 intervals: one.
      {"one and a half", AbsTime::FromParts(-9561628800, 0x000002843EBE81B0u), 1u, 0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cfxCacheFileTime time = cfxCacheFileTimeFrom(c.modified);
    EXPECT_EQ(time.low, c.low);
    EXPECT_EQ(time.high, c.high);
  }
}

}  // namespace
