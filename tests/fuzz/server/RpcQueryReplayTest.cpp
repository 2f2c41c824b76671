// Replays the service's query-reader seeds and every input a fuzz run found,
// then feeds it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/server/RpcQueryCase.h"

namespace {

TEST(RpcQueryReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "rpc-query", cfxfuzz::RunRpcQueryCase);
}

TEST(RpcQueryReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "rpc-query", cfxfuzz::RunRpcQueryCase);
}

}  // namespace
