// Replays the chunk reader's seeds and every input a fuzz run found, then feeds
// it mutations of its seeds.
#include <gtest/gtest.h>

#include "tests/fuzz/FuzzReplay.h"
#include "tests/fuzz/client/ChunkReaderCase.h"

namespace {

TEST(ChunkReaderReplay, EverySeedAndFoundInputKeepsTheInvariants) {
  cfxfuzz::ReplayAll(CFX_FUZZ_DIR, "chunk-reader", cfxfuzz::RunChunkReaderCase);
}

TEST(ChunkReaderReplay, MutatedSeedsKeepTheInvariants) {
  cfxfuzz::MutateSeeds(CFX_FUZZ_DIR, "chunk-reader", cfxfuzz::RunChunkReaderCase);
}

}  // namespace
