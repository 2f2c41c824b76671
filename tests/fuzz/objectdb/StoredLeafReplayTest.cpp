// Replays the seed corpus of the in-place read of an ID-index leaf's stored
// record, every input a fuzz run found, and seeded mutations of the seeds under the
// normal builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/objectdb/StoredLeafCase.h"

TEST(StoredLeafReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "stored-leaf", cfxfuzz::RunStoredLeafCase);
}

TEST(StoredLeafReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "stored-leaf", cfxfuzz::RunStoredLeafCase);
}
