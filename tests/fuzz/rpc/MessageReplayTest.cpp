// Replays the seed corpus of the RPC message reader, every input a fuzz run
// found, and mutations of the seeds, through the fuzz target's case.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/rpc/MessageCase.h"

TEST(RpcMessageReplay, EverySeedFoundInputAndMutationKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "rpc-message", cfxfuzz::RunRpcMessageCase);
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "rpc-message", cfxfuzz::RunRpcMessageCase);
}
