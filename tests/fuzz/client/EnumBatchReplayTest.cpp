// Replays the enumeration batch reader's seeds and every input a fuzz run found,
// then feeds it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/client/EnumBatchCase.h"

namespace {

TEST(EnumBatchReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "enum-batch", cfxfuzz::RunEnumBatchCase);
}

TEST(EnumBatchReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "enum-batch", cfxfuzz::RunEnumBatchCase);
}

}  // namespace
