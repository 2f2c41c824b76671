// Replays the change stream reader's seeds and every input a fuzz run found,
// then feeds it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/client/ChangeStreamCase.h"

namespace {

TEST(ChangeStreamReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "change-stream", cfxfuzz::RunChangeStreamCase);
}

TEST(ChangeStreamReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "change-stream", cfxfuzz::RunChangeStreamCase);
}

}  // namespace
