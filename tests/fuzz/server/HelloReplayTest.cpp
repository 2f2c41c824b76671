// Replays the hello reader's seeds and every input a fuzz run found, then feeds
// it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/server/HelloCase.h"

namespace {

TEST(HelloReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "hello", cfxfuzz::RunHelloCase);
}

TEST(HelloReplay, MutatedSeedsKeepTheInvariants) { cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "hello", cfxfuzz::RunHelloCase); }

}  // namespace
