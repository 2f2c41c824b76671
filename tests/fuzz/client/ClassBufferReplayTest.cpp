// Replays the class buffer reader's seeds and every input a fuzz run found,
// then feeds it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/client/ClassBufferCase.h"

namespace {

TEST(ClassBufferReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "class-buffer", cfxfuzz::RunClassBufferCase);
}

TEST(ClassBufferReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "class-buffer", cfxfuzz::RunClassBufferCase);
}

}  // namespace
