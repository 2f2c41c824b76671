// Replays the seed corpus of the array-blob readers, every input a fuzz run
// found, and seeded mutations of the seeds under the normal builds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/inproc/ArrayBlobCase.h"

TEST(ArrayBlobReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "array-blob", cfxfuzz::RunArrayBlobCase);
}

TEST(ArrayBlobReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "array-blob", cfxfuzz::RunArrayBlobCase);
}
