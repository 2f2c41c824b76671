// Replays the client stubs' seeds and every input a fuzz run found, then
// feeds them mutations of their seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/client/ClientStubsCase.h"

namespace {

TEST(ClientStubsReplay, EverySeedFoundInputAndMutationKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "client-stubs", cfxfuzz::RunClientStubsCase);
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "client-stubs", cfxfuzz::RunClientStubsCase);
}

}  // namespace
