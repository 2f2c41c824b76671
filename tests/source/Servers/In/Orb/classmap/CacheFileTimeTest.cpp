// The created time and signature of a cached dictionary library, and the section
// items the cache writes from them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/classmap/cfxCacheFileTime.h"
#include "support/CcfIniMgr.h"
#include "tests/common/TestDir.h"

namespace {

using zk::qal::AbsTime;

// Seconds between the two epochs: 66 years of 365 days plus 17 leap days is 24107 days, times
// 86400. Adding it turns a Unix time into the 1904-based seconds AbsTime takes.
constexpr int64_t k1904To1970 = 2082844800;

// An interval is 100 ns, counted from 1601, and the count is high * 2^32 + low. The worked example
// is 13380120000 seconds after 1601, times 10^7. The second argument of FromParts is a fraction of
// a second in units of 2^-64, so half an interval is 0.00000005 * 2^64, or 0xD6BF94D5E5.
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

TEST(CacheFileTime, SectionItemsAsTheCacheWritesThem) {
  const std::string path = cfxtest::TestDir() + "/signature.cfd";
  {
    // The inner block ends the ini manager's life before the file is opened for reading, so the
    // comparison sees what it leaves on disk.
    CcfIniMgr ini(zk::qal::ANSIString(path.c_str()), false, nullptr, true, false);
    const zk::qal::AbsTime created = zk::qal::AbsTime::FromParts(k1904To1970 + 1735646400, 0);
    // The four zeros are the version parts, which come out joined by dots and quoted, while the
    // two halves of the time are written as bare numbers.
    ASSERT_EQ(CcfxOrbClassMap::WriteDictionaryCacheEntry(&ini, "{5E1D0001-0001-4000-8000-000000000001}", created, 0,
                                                         0, 0, 0),
              S_OK);
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // The item syntax is the ini store's; the values and their quoting are the cache's.
  EXPECT_EQ(text.str(),
            "[{5E1D0001-0001-4000-8000-000000000001}]\n"
            "LowCreatedTime = 2223333376\n"
            "HighCreatedTime = 31153019\n"
            "Version = \"0.0.0.0\"\n\n");
}

// A path that is not a regular file still returns S_OK and leaves the outputs as they were, so a
// caller must preset them and cannot tell from the result alone.
TEST(CacheFileTime, SignatureOfRegularFilesOnly) {
  const std::string file = cfxtest::TestDir() + "/libsig.so";
  std::ofstream(file) << "x";
  // Access time, then modification time; fixing them makes the expected signature a constant.
  struct timespec times[2] = {{1735646400, 0}, {1735646400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::wstring wide(file.begin(), file.end());
  zk::qal::AbsTime time = zk::qal::AbsTime::Smallest;
  // Nonzero presets, so that zeros afterwards show the version parts were written for a regular
  // file.
  int32_t v[4] = {9, 9, 9, 9};
  EXPECT_EQ(CcfxOrbClassMap::GetFileSignature(wide.c_str(), &time, &v[0], &v[1], &v[2], &v[3]), S_OK);
  EXPECT_EQ(time.wholeSeconds(), k1904To1970 + 1735646400);
  EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 0);

  const std::string dir = cfxtest::TestDir();
  for (const std::string& other : {dir, dir + "/missing.so"}) {
    const std::wstring path(other.begin(), other.end());
    // Preset again on each pass, because the regular file above has already overwritten both.
    time = zk::qal::AbsTime::Smallest;
    v[0] = 9;
    EXPECT_EQ(CcfxOrbClassMap::GetFileSignature(path.c_str(), &time, &v[0], &v[1], &v[2], &v[3]), S_OK);
    EXPECT_EQ(time.wholeSeconds(), zk::qal::AbsTime::Smallest.wholeSeconds());
    EXPECT_EQ(v[0], 9);
  }
}

}  // namespace
