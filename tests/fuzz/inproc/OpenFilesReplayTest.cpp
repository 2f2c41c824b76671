// Replays the seed corpus of what the open reads from files and names left behind,
// every input a fuzz run found, and seeded mutations of the seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/inproc/OpenFilesCase.h"

TEST(OpenFilesReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "open-files", cfxfuzz::RunOpenFilesCase);
}

TEST(OpenFilesReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "open-files", cfxfuzz::RunOpenFilesCase);
}
