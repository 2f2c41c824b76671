// Replays the server stubs' seeds and every input a fuzz run found, then feeds
// them mutations of their seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/server/RpcStubsCase.h"

namespace {

TEST(RpcStubsReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "rpc-stubs", cfxfuzz::RunRpcStubsCase);
}

TEST(RpcStubsReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "rpc-stubs", cfxfuzz::RunRpcStubsCase);
}

}  // namespace
