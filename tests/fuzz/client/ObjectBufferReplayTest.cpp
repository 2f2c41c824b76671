// Replays the object buffer decoder's seeds and every input a fuzz run found,
// then feeds it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/client/ObjectBufferCase.h"

namespace {

TEST(ObjectBufferReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "object-buffer", cfxfuzz::RunObjectBufferCase);
}

TEST(ObjectBufferReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "object-buffer", cfxfuzz::RunObjectBufferCase);
}

}  // namespace
