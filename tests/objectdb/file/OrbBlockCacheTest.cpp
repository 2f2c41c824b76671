// The block cache: which bytes reach the file, in how many writes, and never past
// the real length; whole aligned blocks bypass the cache.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

using Writes = std::vector<std::pair<uint32_t, int32_t>>;

void Put(COrbContainerStream& stream, uint32_t mark, const Bytes& bytes, OrbIOType kind) {
  COrbIOFocus focus(&stream, mark, kind);
  focus.enter();
  stream.writeChunk(bytes.data(), static_cast<int32_t>(bytes.size()), kOrbSystemTag);
}

// Opens `stream` on a new file at `path` holding two blocks of patterned bytes; those bytes.
Bytes OpenOnPattern(CountingFileStream& stream, const std::string& path) {
  Bytes content = Pattern(8192);
  OpenOn(stream, path, content);
  return content;
}

Bytes Get(COrbContainerStream& stream, uint32_t mark, size_t count) {
  Bytes out(count);
  COrbIOFocus focus(&stream, mark, kOrbIORead);
  focus.enter();
  stream.readChunk(out.data(), static_cast<int32_t>(count), kOrbSystemTag);
  return out;
}

}  // namespace

TEST(OrbBlockCache, FlushWritesOnlyDirtyUnitsInAsFewRunsAsValidityAllows) {
  struct Case {
    const char* name;
    bool primeUnits0To2;    // write and flush units 0-2 first: they become valid
    bool readBlockFirst;    // read the block first: it becomes wholly valid
    Writes expected;
  } cases[] = {
      {"dirty units apart, unknown unit between", false, false, {{0, 8}, {16, 8}}},
      {"dirty units apart, valid clean unit between", true, false, {{0, 24}}},
      {"wholly valid block: one span first to last dirty", false, true, {{0, 24}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingFileStream stream;
    std::string path = PathIn("runs");
    Bytes content = OpenOnPattern(stream, path);
    if (c.primeUnits0To2) {
      Put(stream, 0, Bytes(24, 0x11), kOrbIOWrite);
      stream.flush(false);
    }
    if (c.readBlockFirst) Get(stream, 0, 1);
    stream.writes.clear();
    Put(stream, 0, Bytes(8, 0xAA), kOrbIOWrite);
    Put(stream, 16, Bytes(8, 0xBB), kOrbIOWrite);
    stream.flush(false);
    EXPECT_EQ(stream.writes, c.expected);
    stream.flush(false);  // nothing left to write
    EXPECT_EQ(stream.writes, c.expected);
    stream.close();
    Bytes file = ReadFile(path);
    EXPECT_EQ(file[0], 0xAA);
    EXPECT_EQ(file[16], 0xBB);
    EXPECT_EQ(file[8], c.primeUnits0To2 ? 0x11 : content[8]);
  }
}

// What the journal may copy from the cache instead of the file: bytes a block read
// or wrote to the file and has not changed since.
TEST(OrbBlockCache, ABlockHoldsTheFilesBytesOnlyWhereItReadOrWroteThemUnchangedSince) {
  struct Case {
    const char* name;
    bool primeUnits0To2;   // write and flush units 0-2
    bool readBlockFirst;   // read the block: wholly valid
    bool changeUnit1;      // write unit 1, unflushed
    bool units0To2, unit3;  // what the block then holds as the file does
  } cases[] = {
      {"one unit written, unflushed", false, false, true, false, false},
      {"written and flushed units only", true, false, false, true, false},
      {"read whole", false, true, false, true, true},
      {"read whole, one unit changed since", false, true, true, false, true},
      {"flushed units, one changed since", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingFileStream stream;
    OpenOnPattern(stream, PathIn("holds"));
    if (c.primeUnits0To2) {
      Put(stream, 0, Bytes(24, 0x11), kOrbIOWrite);
      stream.flush(false);
    }
    if (c.readBlockFirst) Get(stream, 0, 1);
    if (c.changeUnit1) Put(stream, 8, Bytes(8, 0x22), kOrbIOWrite);
    const COrbIOBlock* block = stream.getBlockList().findBlock(0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->holdsFileBytes(0, 23), c.units0To2);
    EXPECT_EQ(block->holdsFileBytes(24, 31), c.unit3);
    EXPECT_EQ(block->holdsFileBytes(0, 7), c.primeUnits0To2 || c.readBlockFirst);
    stream.close();
  }
}

TEST(OrbBlockCache, UpdatesReadOnlyTheBoundaryBytesTheyDoNotKnow) {
  CountingFileStream stream;
  std::string path = PathIn("update");
  Bytes content = OpenOnPattern(stream, path);
  Put(stream, 100, Hex("01 02 03"), kOrbIOUpdate);  // inside unit 12 (96..103)
  EXPECT_EQ(stream.reads, 1);                         // one read spans the unit
  stream.flush(false);
  EXPECT_EQ(stream.writes, (Writes{{96, 8}}));
  stream.close();
  Bytes expected = content;
  expected[100] = 1;
  expected[101] = 2;
  expected[102] = 3;
  EXPECT_EQ(ReadFile(path), expected);
}

TEST(OrbBlockCache, NothingIsWrittenPastTheRealLength) {
  CountingFileStream stream;
  std::string path = PathIn("short");
  OpenOn(stream, path, Pattern(100));
  Put(stream, 96, Hex("AA BB CC DD EE FF 11 22"), kOrbIOUpdate);  // straddles byte 100
  Put(stream, 4096, Bytes(16, 0x55), kOrbIOWrite);                 // a block wholly beyond
  stream.flush(false);
  EXPECT_EQ(stream.writes, (Writes{{96, 4}}));
  stream.close();
  Bytes file = ReadFile(path);
  ASSERT_EQ(file.size(), 100u);
  EXPECT_EQ(file[99], 0xDD);
}

TEST(OrbBlockCache, LargeTransfersBypassTheCache) {
  CountingFileStream stream;
  std::string path = PathIn("bypass");
  OpenOn(stream, path, Bytes(20000, 0));
  Bytes data = Pattern(10000);
  Put(stream, 3996, data, kOrbIOUpdate);
  // 100 bytes into the cached block, 8192 straight to the file, 1708 cached.
  EXPECT_EQ(stream.writes, (Writes{{4096, 8192}}));
  stream.flush(false);
  EXPECT_EQ(stream.writes, (Writes{{4096, 8192}, {3992, 104}, {12288, 1712}}));
  EXPECT_EQ(Get(stream, 3996, data.size()), data);
  stream.close();
  Bytes file = ReadFile(path);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 3996));
}

TEST(OrbBlockCache, DirectTransfersSeeCachedChangesFirst) {
  CountingFileStream stream;
  std::string path = PathIn("direct");
  OpenOn(stream, path, Bytes(16384, 0));
  Put(stream, 5000, Hex("77"), kOrbIOUpdate);  // cached, not yet written
  Bytes read = Get(stream, 0, 12288);          // whole blocks read straight from the file
  EXPECT_EQ(read[5000], 0x77);
}

// Reading a block written in part writes the changes, then reads the block whole; one
// written in every unit (a journal block read back for its seal) has nothing left to
// read.
TEST(OrbBlockCache, ReadingABlockWritesItsChangesThenReadsOnlyWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    uint32_t from;
    size_t length;
    int32_t reads;
  } cases[] = {
      {"one unit written", 8, 8, 1},
      {"every unit written", 0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingFileStream stream;
    const Bytes content = OpenOnPattern(stream, PathIn("fill"));
    // Written in pieces below a block's length, so the cache takes them.
    for (uint32_t at = c.from; at < c.from + c.length; at += 8) Put(stream, at, Bytes(8, 0xAB), kOrbIOWrite);
    stream.reads = 0;
    Bytes read = Get(stream, 0, 24);
    EXPECT_EQ(stream.writes, (Writes{{c.from, int32_t(c.length)}}));
    EXPECT_EQ(stream.reads, c.reads);
    for (uint32_t at : {0u, 8u, 16u})
      EXPECT_EQ(read[at], at >= c.from && at < c.from + c.length ? 0xAB : content[at]) << at;
    // The block stays whole: a second read asks nothing of the file.
    Get(stream, 4000, 96);
    EXPECT_EQ(stream.reads, c.reads);
  }
}

TEST(OrbBlockCache, ShrinkingTheCacheWritesLeastRecentlyUsedBlocksFirst) {
  COrbEnvironment* env = COrbEnvironment::FEnvironment;
  ASSERT_NE(env, nullptr);
  ASSERT_EQ(env->getIOBlockCount(), kOrbIODefaultBlockCount);
  env->setIOBlockCount(16);
  CountingFileStream stream;
  OpenOn(stream, PathIn("lru"), Bytes(16 * 4096, 0));
  for (uint32_t i = 0; i < 16; ++i) Put(stream, i * 4096, Bytes(8, 1), kOrbIOWrite);
  env->setIOBlockCount(16);  // the same count changes nothing
  EXPECT_TRUE(stream.writes.empty());
  env->setIOBlockCount(3);
  Writes expected;
  for (uint32_t i = 0; i < 13; ++i) expected.emplace_back(i * 4096, 8);
  EXPECT_EQ(stream.writes, expected);
  EXPECT_EQ(env->getIOBlockCount(), 3);
  EXPECT_EQ(gOrbIOBlockQueue->getBlockCount(), 3);
  env->setIOBlockCount(0);  // the cache keeps one block
  EXPECT_EQ(gOrbIOBlockQueue->getBlockCount(), 1);
  Put(stream, 0, Bytes(8, 2), kOrbIOWrite);
  EXPECT_EQ(Get(stream, 4096 * 15, 1)[0], 1);
  env->setIOBlockCount(kOrbIODefaultBlockCount);
  EXPECT_EQ(env->getIOBlockCount(), kOrbIODefaultBlockCount);
}

TEST(OrbBlockCache, ReadsPastTheEndOfTheFileFail) {
  CountingFileStream stream;
  OpenOn(stream, PathIn("eof"), Pattern(100));
  EXPECT_THROW(Get(stream, 8192, 4), int32_t);
  EXPECT_THROW(Get(stream, 0, 3 * 4096), int32_t);
  Bytes content = Pattern(100);
  EXPECT_EQ(Get(stream, 96, 4), Bytes(content.begin() + 96, content.end()));
}

TEST(OrbBlockCache, TransfersOutsideAnIOStateFail) {
  CountingFileStream stream;
  OpenOn(stream, PathIn("nostate"), Pattern(16));
  EXPECT_THROW(stream.readChar(kOrbSystemTag), int32_t);
}

// Space the file grew by holds zeros until written: a block made there to be written
// is known whole, so its separate writes go out in one run over the zeros between,
// while a block over written bytes still writes only its dirty units. A cut makes
// the bytes past it zeros again; a write past the zeros moves their start.
TEST(OrbBlockCache, BlocksInSpaceTheFileGrewByWriteInOneRun) {
  struct Case {
    const char* name;
    uint32_t block;      // where the two 8-byte writes go: block and block + 96
    bool cutFirst;       // the file cut to 4096 and grown again first
    Writes expected;
  } cases[] = {
      {"block of written bytes", 4096, false, {{4096, 8}, {4192, 8}}},
      {"block past the written end", 8192, false, {{8192, 104}}},
      {"block past a cut", 4096, true, {{4096, 104}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingFileStream stream;
    const std::string path = PathIn("zeros");
    const Bytes content = OpenOnPattern(stream, path);
    if (c.cutFirst) stream.setLength(4096, true);
    stream.setLength(16384, true);
    Put(stream, c.block, Bytes(8, 0xCD), kOrbIOWrite);
    Put(stream, c.block + 96, Bytes(8, 0xCD), kOrbIOWrite);
    stream.flush(false);
    EXPECT_EQ(stream.writes, c.expected);
    stream.close();
    const Bytes file = ReadFile(path);
    ASSERT_EQ(file.size(), 16384u);
    for (uint32_t at = c.block; at < c.block + 104; ++at) {
      const bool written = at < c.block + 8 || at >= c.block + 96;
      const bool kept = !c.cutFirst && at < content.size();
      ASSERT_EQ(file[at], written ? 0xCD : kept ? content[at] : 0) << at;
    }
  }
}

// A writer's block read whole shows the file's bytes in place: a write into it works
// on a copy, and what it shows stays readable while the file grows past the first
// map and is cut below it.
TEST(OrbBlockCache, ABlockShowingTheFileCopiesItBeforeAWriteAndOutlivesARemap) {
  CountingFileStream stream;
  const std::string path = PathIn("shown");
  const Bytes content = OpenOnPattern(stream, path);
  EXPECT_EQ(Get(stream, 16, 8), Bytes(content.begin() + 16, content.begin() + 24));
  EXPECT_EQ(Get(stream, 4200, 8), Bytes(content.begin() + 4200, content.begin() + 4208));

  Put(stream, 16, Bytes(8, 0xEE), kOrbIOUpdate);
  EXPECT_EQ(Get(stream, 16, 8), Bytes(8, 0xEE));
  EXPECT_EQ(ReadFile(path)[16], content[16]) << "a shown block was written through";

  constexpr uint32_t kFar = 17u << 20;  // past the first map's reach
  stream.setLength(kFar + 8192, true);
  Put(stream, kFar, Bytes(8, 0x5A), kOrbIOWrite);
  stream.flush(false);
  EXPECT_EQ(Get(stream, kFar + 4096, 8), Bytes(8, 0));
  EXPECT_EQ(Get(stream, 4200, 8), Bytes(content.begin() + 4200, content.begin() + 4208));

  stream.setLength(4100, true);
  EXPECT_EQ(Get(stream, 4096, 4), Bytes(content.begin() + 4096, content.begin() + 4100));
  stream.close();
  const Bytes file = ReadFile(path);
  ASSERT_EQ(file.size(), 4100u);
  EXPECT_EQ(file[16], 0xEE);
}

// A stream's table of blocks against a map of offsets, over random adds, removals
// and finds whose offsets crowd a few home slots. CFX_SEED repeats a run; the long
// flag runs it longer.
TEST(OrbBlockCache, TheBlockTableFindsWhatAMapOfOffsetsHolds) {
  const char* given = std::getenv("CFX_SEED");
  const uint32_t seed = given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("seed %u (CFX_SEED repeats it)\n", seed);
  std::mt19937 random(seed);
  const int steps = std::getenv("CFX_LONG_TESTS") != nullptr ? 5000000 : 200000;
  COrbIOBlockList table(nullptr);
  std::map<uint32_t, std::unique_ptr<COrbIOBlock>> model;
  std::vector<std::unique_ptr<COrbIOBlock>> spare;
  size_t most = 600;
  for (int step = 0; step < steps; ++step) {
    // Phases of a few blocks (a small table, whose runs of probes wrap past its end)
    // and of many; offsets spread wide or packed close.
    if (step % 1000 == 0) most = random() % 2 == 0 ? 6 + random() % 10 : 600;
    const uint32_t span = random() % 2 == 0 ? 600 : 40000;
    const uint32_t offset = uint32_t(random() % span) * kOrbIOBlockSize;
    const auto it = model.find(offset);
    switch (random() % 3) {
      case 0:
        if (it == model.end() && model.size() < most) {
          std::unique_ptr<COrbIOBlock> block;
          if (spare.empty()) {
            block = std::make_unique<COrbIOBlock>();
          } else {
            block = std::move(spare.back());
            spare.pop_back();
          }
          block->setOffset(offset);
          table.addBlock(block.get());
          model[offset] = std::move(block);
        }
        break;
      case 1:
        if (it != model.end()) {
          table.removeBlock(it->second.get());
          spare.push_back(std::move(it->second));
          model.erase(it);
        }
        break;
      default:
        // Past a phase's bound, blocks go until it holds again.
        if (model.size() > most) {
          table.removeBlock(model.begin()->second.get());
          spare.push_back(std::move(model.begin()->second));
          model.erase(model.begin());
        }
        break;
    }
    const auto now = model.find(offset);
    ASSERT_EQ(table.findBlock(offset), now == model.end() ? nullptr : now->second.get()) << "step " << step;
    if (step % 997 == 0) {
      for (const auto& [at, block] : model) ASSERT_EQ(table.findBlock(at), block.get()) << "step " << step;
      ASSERT_EQ(table.getFirst() == nullptr, model.empty());
    }
  }
  while (COrbIOBlock* block = table.getFirst()) {
    ASSERT_EQ(model.count(block->getOffset()), 1u);
    table.removeBlock(block);
    model.erase(block->getOffset());
  }
  EXPECT_TRUE(model.empty());
}
