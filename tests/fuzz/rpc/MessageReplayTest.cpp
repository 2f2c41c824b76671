// Replays the seed corpora of the RPC message reader and of the marshalling
// engine, every input a fuzz run found, and mutations of the seeds, through the
// fuzz targets' cases.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/rpc/EngineCase.h"
#include "tests/fuzz/rpc/MessageCase.h"

TEST(RpcMessageReplay, EverySeedFoundInputAndMutationKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "rpc-message", cfxfuzz::RunRpcMessageCase);
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "rpc-message", cfxfuzz::RunRpcMessageCase);
}

TEST(RpcEngineReplay, EverySeedFoundInputAndMutationKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "rpc-engine", cfxfuzz::RunRpcEngineCase);
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "rpc-engine", cfxfuzz::RunRpcEngineCase);
}
