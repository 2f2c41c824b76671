// Block pools and the ordered ID cache.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaCache.h"
#include "objectdb/index/OrbPool.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace {

class Counted : public COrbRefCntID {
 public:
  explicit Counted(int32_t id) { setID(id); ++live; }
  ~Counted() override { --live; }
  static int32_t live;
};
int32_t Counted::live = 0;

}  // namespace

TEST(OrbPool, KeepsAtMostItsMaximumAndHandsOutTheOldestFirst) {
  COrbPoolBase pool(10);
  std::vector<void*> blocks;
  for (int i = 0; i < 11; ++i) {
    blocks.push_back(pool.alloc(24));
    std::memset(blocks.back(), 0xAB, 24);  // the caller owns all 24 bytes
  }
  for (void* block : blocks) pool.free(block, 24);
  EXPECT_EQ(pool.getCount(), 10) << "the eleventh block goes back to the heap";
  EXPECT_EQ(pool.alloc(24), blocks[0]);
  EXPECT_EQ(pool.alloc(24), blocks[1]);
  EXPECT_EQ(pool.getCount(), 8);
  pool.free(blocks[1], 24);
  pool.free(blocks[0], 24);
  pool.clear();
  EXPECT_EQ(pool.getCount(), 0);
  // Kept when the pool goes: its destructor gives it back (the leak check sees it).
  pool.free(pool.alloc(24), 24);
}

// The gate stands only in front of the heap: a kept block still goes out, a new one
// fails as an empty heap makes it fail, and nothing is taken or kept for it.
TEST(OrbPool, AGateThatRefusesFailsOnlyTheBlocksFromTheHeap) {
  static std::vector<uint32_t> asked;
  COrbPoolBase pool(10);
  void* kept = pool.alloc(24);
  pool.free(kept, 24);
  ASSERT_EQ(COrbPoolBase::SetBlockGate([](uint32_t size) {
              asked.push_back(size);
              return false;
            }),
            nullptr);
  EXPECT_EQ(pool.alloc(24), kept);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(orbtest::ThrownCode([&pool] { pool.alloc(40); }), kOrbErrNoMemory);
  EXPECT_EQ(asked, std::vector<uint32_t>{40});
  EXPECT_EQ(pool.getCount(), 0);
  EXPECT_NE(COrbPoolBase::SetBlockGate(nullptr), nullptr);
  void* fresh = pool.alloc(40);
  EXPECT_EQ(asked.size(), 1u) << "no gate: the heap is asked directly";
  pool.free(fresh, 40);
  pool.free(kept, 24);
}

TEST(OrbMetaCache, FindUseForget) {
  {
    COrbMetaCacheCFX cache;
    Counted* a = new Counted(5);
    cache.useObject(a);
    cache.useObject(a);
    EXPECT_EQ(cache.getCount(), 1);
    EXPECT_EQ(a->getUseCount(), 1);
    EXPECT_EQ(cache.findObjectByID(5), a);
    EXPECT_EQ(cache.findObjectByID(6), nullptr);

    Counted* replacement = new Counted(5);
    cache.useObject(replacement);  // releases the object it held
    EXPECT_EQ(Counted::live, 1);

    Counted stranger(9);
    cache.forgetObject(&stranger);  // not cached: nothing changes
    EXPECT_EQ(cache.getCount(), 1);
    cache.forgetObject(replacement);
    EXPECT_EQ(cache.getCount(), 0);
    EXPECT_EQ(Counted::live, 1);  // the stranger on the stack

    cache.useObject(new Counted(1));
    cache.useObject(new Counted(2));
  }
  EXPECT_EQ(Counted::live, 0) << "the destructor releases every entry";
}
