// Replays the seed corpus of the class-map cache digest reader, every input a
// fuzz run found, and seeded mutations of the seeds under the normal builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/inproc/CacheDigestCase.h"

TEST(CacheDigestReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "cache-digest", cfxfuzz::RunCacheDigestCase);
}

TEST(CacheDigestReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "cache-digest", cfxfuzz::RunCacheDigestCase);
}
