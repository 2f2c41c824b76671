// Memory recycling through persistent objects' operator new, and deferred
// destruction of long release chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// A recyclable that caches objects and drops them through their purge.
class ObjectCache : public COrbRefCnt, public COrbRecyclable {
 public:
  mutable std::vector<TOrbSwizzler<CountedObject>> objects;
  mutable int32_t calls = 0;
  bool recycle(int32_t& amount) const override {
    ++calls;
    for (auto& ref : objects)
      if (ref.isSet() && amount != 0) ref->purge(ref, &amount);
    return COrbRecyclable::GetCacheUsed() <= COrbRecyclable::GetRecycleGoal();
  }
  void getRefCntObj(TOrbSwizzler<COrbRefCnt>& ref) const override {
    ref.assign(const_cast<ObjectCache*>(this));
  }
};

// Frees a fixed number of bytes' worth each time it is asked, not more.
class StingyRecycler : public COrbRefCnt, public COrbRecyclable {
 public:
  bool recycle(int32_t&) const override {
    COrbRecyclable::DecrementCacheUsed(16);
    return false;
  }
  void getRefCntObj(TOrbSwizzler<COrbRefCnt>& ref) const override {
    ref.assign(const_cast<StingyRecycler*>(this));
  }
};

class RecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSize = COrbRecyclable::GetCacheSize();
    savedReserve = COrbRecyclable::GetReserveSize();
  }
  void TearDown() override {
    COrbRecyclable::SetCacheSize(savedSize, savedReserve);
    COrbRecyclable::SetHardBound(-1);
    EXPECT_EQ(CountedObject::live, 0) << "unbalanced references";
  }
  int32_t savedSize = 0;
  int32_t savedReserve = 0;
};

// Holds the last reference to the next link of a chain.
class ChainLink : public COrbRefCnt {
 public:
  explicit ChainLink(std::vector<int32_t>* depths) : fDepths(depths) {}
  ~ChainLink() override { fDepths->push_back(FDestructRecurseCount); }
  COrbSwizzler next;

 private:
  std::vector<int32_t>* fDepths;
};

}  // namespace

TEST_F(RecycleTest, AmountsAndLimits) {
  EXPECT_EQ(COrbRecyclable::GetAmountToRecycle(1), 0x20000);
  EXPECT_EQ(COrbRecyclable::GetAmountToRecycle(0x20000), 0x40000);
  COrbRecyclable::SetCacheSize(0, 0);
  EXPECT_TRUE(COrbRecyclable::CanAllocate(0x7FFFFFFF)) << "size 0 turns the limit off";
  COrbRecyclable::SetCacheSize(1000, 100);
  const int32_t room = 900 - COrbRecyclable::GetCacheUsed();
  EXPECT_TRUE(COrbRecyclable::CanAllocate(room));
  EXPECT_FALSE(COrbRecyclable::CanAllocate(room + 1));
}

TEST_F(RecycleTest, RecycleWithoutRecyclables) {
  ASSERT_EQ(COrbRecyclable::GetRecyclableCount(), 0);
  EXPECT_TRUE(COrbRecyclable::Recycle(0));
  try {
    COrbRecyclable::Recycle(10);
    FAIL() << "no recyclable, yet recycling succeeded";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrNoMemory);
  }
}

TEST_F(RecycleTest, DropsCleanUnheldObjectsAndNeverHeldOrDirtyOnes) {
  TOrbSwizzler<ObjectCache> cache(new ObjectCache);
  COrbRecyclable::SetCacheSize(0, 0);
  TestDatabase db;  // after the reset: its file location is a cached object too
  for (int i = 0; i < 6; ++i) {
    cache->objects.emplace_back(new CountedObject);
    cache->objects.back()->setParent(&db);
  }
  TOrbSwizzler<CountedObject> held(cache->objects[0]);
  cache->objects[1]->setDirtyBits(2);
  cache->objects[2]->setBusy(true);
  ASSERT_EQ(CountedObject::live, 6);

  // Limit now just above what is used: the next allocation must recycle.
  COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed() + 8, 0);
  TOrbSwizzler<CountedObject> fresh(new CountedObject);
  EXPECT_GE(cache->calls, 1);
  EXPECT_TRUE(cache->objects[0].isSet());
  EXPECT_TRUE(cache->objects[1].isSet());
  EXPECT_TRUE(cache->objects[2].isSet());
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(cache->objects[i].isSet()) << i;
  EXPECT_EQ(CountedObject::live, 4);
  cache->objects.clear();
}

TEST_F(RecycleTest, NothingToFreeAtFullPressureIsOutOfMemory) {
  TOrbSwizzler<ObjectCache> cache(new ObjectCache);
  TOrbSwizzler<CountedObject> held(new CountedObject);
  cache->objects.push_back(held);
  COrbRecyclable::SetHardBound(0);
  COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed(), 0);
  try {
    TOrbSwizzler<CountedObject> more(new CountedObject);
    FAIL() << "allocation beyond a full cache succeeded";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrNoMemory);
  }
  EXPECT_EQ(cache->calls, 3) << "one call per desperation level, then the error";
  cache->objects.clear();
}

// What nobody can free takes the cache past its size, up to the hard bound and not
// one object further; the bound never falls below the size.
TEST_F(RecycleTest, HeldObjectsGrowTheCacheUpToTheHardBound) {
  TOrbSwizzler<ObjectCache> cache(new ObjectCache);
  EXPECT_GE(COrbRecyclable::GetHardBound(), COrbRecyclable::GetCacheSize());
  EXPECT_GT(COrbRecyclable::DefaultHardBound(), 0);
  const int32_t size = int32_t(sizeof(CountedObject));
  TOrbSwizzler<CountedObject> held(new CountedObject);
  COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed(), 0);
  COrbRecyclable::SetHardBound(int64_t(COrbRecyclable::GetCacheUsed()) + 3 * size);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ThrownCode([&] { cache->objects.emplace_back(new CountedObject); }), 0) << i;
    cache->objects.back()->setDirtyBits(2);  // nothing the recycler may drop
  }
  EXPECT_EQ(ThrownCode([&] { cache->objects.emplace_back(new CountedObject); }), kOrbErrNoMemory);
  EXPECT_EQ(CountedObject::live, 4);
  COrbRecyclable::SetHardBound(1);
  EXPECT_EQ(COrbRecyclable::GetHardBound(), COrbRecyclable::GetCacheSize());
  for (auto& ref : cache->objects) ref->setDirtyBits(0);
  cache->objects.clear();
}

// Past the size with nothing to free, passes come by steps of growth (an eighth of
// the total, at least the quantum), not at every allocation; what is let go
// meanwhile is freed by the next pass, which aims back under the budget.
TEST_F(RecycleTest, HeldObjectsPastTheSizeCostOnePassPerStep) {
  TOrbSwizzler<ObjectCache> cache(new ObjectCache);
  COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed() + 1, 0);
  const int32_t step = std::max(COrbRecyclable::GetRecycleQuantum(), COrbRecyclable::GetCacheUsed() / 8);
  const int32_t count = 4 * step / int32_t(sizeof(CountedObject));
  for (int32_t i = 0; i < count; ++i) {
    cache->objects.emplace_back(new CountedObject);
    cache->objects.back()->setDirtyBits(2);
  }
  EXPECT_GT(cache->calls, 0);
  EXPECT_LE(cache->calls, 3 * 8) << "a pass per allocation";
  const int32_t before = COrbRecyclable::GetCacheUsed();
  for (auto& ref : cache->objects) ref->setDirtyBits(0);
  for (size_t i = 0; i < 2 * size_t(step) / sizeof(CountedObject); ++i) cache->objects.emplace_back(new CountedObject);
  EXPECT_LT(COrbRecyclable::GetCacheUsed(), before) << "what was let go stayed";
  cache->objects.clear();
}

TEST_F(RecycleTest, FreeingSomethingButNotEnoughIsNoFailure) {
  TOrbSwizzler<StingyRecycler> stingy(new StingyRecycler);
  COrbRecyclable::SetCacheSize(0, 0);
  COrbRecyclable::IncrementCacheUsed(1000);
  EXPECT_FALSE(COrbRecyclable::Recycle(100));
  COrbRecyclable::DecrementCacheUsed(1000 - 3 * 16);
}

TEST_F(RecycleTest, SetCacheSizeKeepsValuesAndRecyclesOnlyTheExcess) {
  TOrbSwizzler<ObjectCache> cache(new ObjectCache);
  COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed() + 100, 50);
  COrbRecyclable::SetCacheSize(-1, -1);
  EXPECT_EQ(cache->calls, 0);
  EXPECT_EQ(COrbRecyclable::GetReserveSize(), 50);
}

TEST_F(RecycleTest, DeepReleaseChainsAreDeferredAndComplete) {
  std::vector<int32_t> depths;
  COrbSwizzler head(new ChainLink(&depths));
  ChainLink* link = static_cast<ChainLink*>(head.getObject());
  for (int i = 1; i < 7; ++i) {
    auto* next = new ChainLink(&depths);
    link->next.assign(next);
    link = next;
  }
  head.clear();
  // Five destroyed while nested 1..5; the sixth waited for a chore run from the
  // outermost level and went at depth 2, taking the seventh with it at depth 3.
  EXPECT_EQ(depths, (std::vector<int32_t>{1, 2, 3, 4, 5, 2, 3}));
  EXPECT_EQ(COrbRefCntBase::FDestructChoreCount, 0);
  EXPECT_EQ(COrbRefCntBase::FDestructRecurseCount, 0);
}
