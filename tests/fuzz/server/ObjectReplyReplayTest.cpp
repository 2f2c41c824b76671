// Replays the multi-object reply seeds and every input a fuzz run found, then
// feeds the reader mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/server/ObjectReplyCase.h"

namespace {

TEST(ObjectReplyReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "object-reply", cfxfuzz::RunObjectReplyCase);
}

TEST(ObjectReplyReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "object-reply", cfxfuzz::RunObjectReplyCase);
}

}  // namespace
