// Replays the TCP socket table reader's seeds and every input a fuzz run
// found, then feeds it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/server/TcpRowCase.h"

namespace {

TEST(TcpRowReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "tcp-row", cfxfuzz::RunTcpRowCase);
}

TEST(TcpRowReplay, MutatedSeedsKeepTheInvariants) { cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "tcp-row", cfxfuzz::RunTcpRowCase); }

}  // namespace
