// Replays the seed corpus of the class-map cache item reader, every input a fuzz
// run found, and seeded mutations of the seeds under the normal builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/inproc/ClassCacheCase.h"

TEST(ClassCacheReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "class-cache", cfxfuzz::RunClassCacheCase);
}

TEST(ClassCacheReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "class-cache", cfxfuzz::RunClassCacheCase);
}
