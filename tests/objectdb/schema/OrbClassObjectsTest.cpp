// Objects in the class directory: adding, removing and re-keying objects keeps the
// extent, the shared and own indices and the object counts right; searches and
// iterators by key and by order, deep and flat, yield exactly the right objects in
// order; all of it survives commit and reopen of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "objectdb/index/OrbIndexIterator.h"
#include "objectdb/index/OrbIndexOwnerList.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbTraversingInfo.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"

using namespace orbtest;

namespace {

// 7919 is prime, so k * 7919 % n permutes 0..n-1 for n not a multiple of it.
int32_t UnderEmulatorCount() {
#if defined(__arm__)
  return 700;
#else
  return 3000;
#endif
}

// A:  30 10 50     B: 20 60 40 (sizes 3 1 2)     C: 15 45 (sizes 9 8)
class HierarchyTest : public ClassObjectsTest {
 protected:
  void SetUp() override {
    ClassObjectsTest::SetUp();
    for (int32_t n : {30, 10, 50}) add(kClassA, n);
    add(kClassB, 20, 3);
    add(kClassB, 60, 1);
    forty = add(kClassB, 40, 2);
    add(kClassC, 15, 9);
    add(kClassC, 45, 8);
  }
  void TearDown() override {
    forty.clear();
    ClassObjectsTest::TearDown();
  }
  int32_t count(int32_t classID, bool deep) { return COrbClass::GetObjectCount(db, classID, deep); }
  // Every walk by the shared index, deep and flat, against the numbers expected.
  void expectWalks(const std::vector<int32_t>& all) {
    auto only = [&](std::initializer_list<int32_t> classes) {
      std::vector<int32_t> out;
      for (int32_t n : all) {
        TOrbSwizzler<Item> item = find(kClassA, true, kNumberTag, n);
        if (item && std::find(classes.begin(), classes.end(), item->getClassID()) != classes.end())
          out.push_back(n);
      }
      return out;
    };
    EXPECT_EQ(numbers(kClassA, true, nullptr, kNumberTag), all);
    EXPECT_EQ(numbers(kClassA, false, nullptr, kNumberTag), only({kClassA}));
    EXPECT_EQ(numbers(kClassB, true, nullptr, kNumberTag), only({kClassB, kClassC}));
    EXPECT_EQ(numbers(kClassB, false, nullptr, kNumberTag), only({kClassB}));
    EXPECT_EQ(numbers(kClassC, false, nullptr, kNumberTag), only({kClassC}));
  }

  TOrbSwizzler<Item> forty;
};

TEST_F(HierarchyTest, WalksByOrderYieldEachObjectOnceInOrder) {
  expectWalks({10, 15, 20, 30, 40, 45, 50, 60});
  // B's own index on Size holds B's objects only.
  EXPECT_EQ(numbers(kClassB, false, nullptr, kSizeTag), (std::vector<int32_t>{60, 40, 20}));
  // Backwards through the shared index.
  std::vector<int32_t> backward;
  for (int32_t id : walk(kClassA, true, nullptr, kNumberTag, false)) backward.push_back(byID(id)->number);
  EXPECT_EQ(backward, (std::vector<int32_t>{60, 50, 45, 40, 30, 20, 15, 10}));
  // Without key and order: every extent, each object once.
  const std::vector<int32_t> ids = walk(kClassA, true, nullptr, 0);
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), 8u);
}

TEST_F(HierarchyTest, SearchesByKeyFindExactlyTheirClasses) {
  struct Case {
    int32_t classID;
    bool deep;
    int32_t number;
    int32_t expectedClass;  // 0: nothing found
  } cases[] = {
      {kClassA, true, 45, kClassC}, {kClassA, false, 45, 0},       {kClassB, true, 45, kClassC},
      {kClassB, false, 45, 0},      {kClassC, false, 45, kClassC}, {kClassB, false, 20, kClassB},
      {kClassA, false, 30, kClassA}, {kClassB, true, 30, 0},       {kClassA, true, 99, 0},
  };
  for (const Case& c : cases) {
    TOrbSwizzler<Item> item = find(c.classID, c.deep, kNumberTag, c.number);
    SCOPED_TRACE(testing::Message() << "class " << c.classID << " deep " << c.deep << " number " << c.number);
    if (c.expectedClass == 0) {
      EXPECT_FALSE(item);
    } else {
      ASSERT_TRUE(item);
      EXPECT_EQ(item->getClassID(), c.expectedClass);
      EXPECT_EQ(item->number, c.number);
    }
  }
  // A key alone picks the index that positions it: the walk is in the index's order.
  TOrbSwizzler<COrbKey> atLeast40 = keyOn(kNumberTag, 40, kOrbOpGreaterEqual);
  EXPECT_EQ(numbers(kClassA, true, atLeast40, 0), (std::vector<int32_t>{40, 45, 50, 60}));
  TOrbSwizzler<COrbKey> is45 = keyOn(kNumberTag, 45);
  EXPECT_EQ(numbers(kClassB, true, is45, kNumberTag), (std::vector<int32_t>{45}));
  EXPECT_EQ(numbers(kClassB, false, is45, kNumberTag), (std::vector<int32_t>{}));
  // A key on an attribute that no index of C serves reads C's extent and filters.
  TOrbSwizzler<COrbKey> size8 = keyOn(kSizeTag, 8);
  EXPECT_EQ(numbers(kClassC, false, size8, 0), (std::vector<int32_t>{45}));
}

TEST_F(HierarchyTest, CountsFollowAddsAndRemoves) {
  EXPECT_EQ(count(kClassA, false), 3);
  EXPECT_EQ(count(kClassA, true), 8);
  EXPECT_EQ(count(kClassB, true), 5);
  db->removeObject(forty, true);
  EXPECT_EQ(count(kClassB, false), 2);
  EXPECT_EQ(count(kClassA, true), 7);
  EXPECT_FALSE(find(kClassA, true, kNumberTag, 40));
  expectWalks({10, 15, 20, 30, 45, 50, 60});
  EXPECT_EQ(numbers(kClassB, false, nullptr, kSizeTag), (std::vector<int32_t>{60, 20}));
}

TEST_F(HierarchyTest, ReKeyingMovesTheObjectInEveryIndexThatHoldsTheTag) {
  const int32_t seventy = 70;
  ASSERT_TRUE(forty->setValue(kNumberTag, kOrbLongType, &seventy));
  const int32_t five = 5;
  ASSERT_TRUE(forty->setValue(kSizeTag, kOrbLongType, &five));
  EXPECT_EQ(count(kClassB, false), 3);
  EXPECT_FALSE(find(kClassA, true, kNumberTag, 40));
  TOrbSwizzler<Item> moved = find(kClassA, true, kNumberTag, 70);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->getID(), forty->getID());
  expectWalks({10, 15, 20, 30, 45, 50, 60, 70});
  EXPECT_EQ(numbers(kClassB, false, nullptr, kSizeTag), (std::vector<int32_t>{60, 20, 70}));
}

TEST_F(HierarchyTest, EverythingHoldsAcrossCommitAndReopen) {
  const int32_t fortyID = forty->getID();
  forty.clear();
  reopen();
  EXPECT_EQ(count(kClassA, true), 8);
  expectWalks({10, 15, 20, 30, 40, 45, 50, 60});
  EXPECT_EQ(numbers(kClassB, false, nullptr, kSizeTag), (std::vector<int32_t>{60, 40, 20}));
  TOrbSwizzler<Item> loaded = byID(fortyID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->number, 40);
  // Changes after the reopen reach the stored trees and are written in turn.
  db->removeObject(loaded, true);
  loaded.clear();
  add(kClassC, 35, 7);
  reopen();
  EXPECT_EQ(count(kClassA, true), 8);
  EXPECT_EQ(count(kClassC, false), 3);
  expectWalks({10, 15, 20, 30, 35, 45, 50, 60});
  TOrbSwizzler<Item> gone = byID(fortyID);
  EXPECT_FALSE(gone) << "class " << (gone ? gone->getClassID() : 0) << " id " << (gone ? gone->getID() : 0)
                     << " number " << (gone ? gone->number : 0);
}

TEST_F(HierarchyTest, IteratorCountsWithoutMovingAndRemovesThroughItself) {
  COrbSelect select(kClassB, true, nullptr, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbIteratorBase> it;
  db->getIterator(it, select, true, 0, false);
  auto* index = static_cast<COrbIndexIterator*>(it.getObject());
  TOrbSwizzler<COrbPersistBase> first;
  it->currentObject(first);
  EXPECT_EQ(index->getCount(), 5);
  TOrbSwizzler<COrbPersistBase> still;
  it->currentObject(still);
  EXPECT_EQ(first.getObject(), still.getObject());
  TOrbSwizzler<COrbKey> above30 = keyOn(kNumberTag, 30, kOrbOpGreater);
  index->setKey(above30);
  EXPECT_EQ(index->getCount(), 3);
  // Removing through the iterator takes the object out of the database.
  index->setKey(nullptr);
  index->reset();
  EXPECT_TRUE(index->removeCurrent());
  EXPECT_EQ(count(kClassB, true), 4);
}

TEST_F(HierarchyTest, OptimizerPrefersOrderAndFallsBackToTheExtent) {
  struct Case {
    int32_t classID;
    uint32_t orderTag;  // 0: no order
    bool withKey;
    int32_t owner;      // expected owner of the chosen index, 0: none
    bool scan;
  } cases[] = {
      {kClassB, kNumberTag, false, kClassA, true},  // shared index, owned by A
      {kClassB, kSizeTag, false, kClassB, true},    // B's own
      {kClassB, 0, true, kClassA, false},           // a key on Number positions
      {kClassC, kSizeTag, false, 0, true},          // C has no index on Size
      {kClassA, 0, false, 0, true},                 // nothing asked, nothing chosen
  };
  for (const Case& c : cases) {
    COrbOrder order;
    if (c.orderTag != 0) order.addTag(c.orderTag);
    TOrbSwizzler<COrbKey> key = c.withKey ? keyOn(kNumberTag, 45) : TOrbSwizzler<COrbKey>();
    int16_t slot = -1;
    bool scan = false;
    EXPECT_EQ(COrbClass::GetOptimizerInfo(db, c.classID, key, &order, slot, scan), c.owner)
        << c.classID << " " << c.orderTag;
    EXPECT_EQ(scan, c.scan) << c.classID << " " << c.orderTag;
  }
  // An order that no index of the class gives is sorted (by a temporary query), not
  // delivered unsorted.
  std::vector<int32_t> sizes;
  for (int32_t id : walk(kClassC, false, nullptr, kSizeTag)) sizes.push_back(byID(id)->size);
  EXPECT_EQ(int32_t(sizes.size()), count(kClassC, false));
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
}

TEST_F(HierarchyTest, AFailedChangeLeavesTheDatabaseIdle) {
  // An object of a class no table knows cannot enter the directory.
  TOrbSwizzler<Item> stray(new Item(0x7AFF));
  EXPECT_THROW(db->addObject(stray, true, nullptr), int32_t);
  EXPECT_EQ(COrbDatabaseBase::FAddRemoveState, 1);
  EXPECT_FALSE(db->isAddRemoveBusy());
  EXPECT_TRUE(db->isChanged());
  add(kClassC, 99);
  EXPECT_EQ(count(kClassC, false), 3);
  TOrbSwizzler<Item> found = find(kClassA, true, kNumberTag, 99);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->getClassID(), kClassC);
}

TEST_F(HierarchyTest, MarkingAClassTemporaryNeverClearsTheMark) {
  auto temporary = [&](int32_t classID) {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, db, classID, i, false, nullptr);
    return node && node->entryAt(i).temporary;
  };
  EXPECT_FALSE(temporary(kClassC));
  COrbClass::MarkClassTemporary(db, kClassC, false);
  EXPECT_FALSE(temporary(kClassC));
  COrbClass::MarkClassTemporary(db, kClassC, true);
  EXPECT_TRUE(temporary(kClassC));
  COrbClass::MarkClassTemporary(db, kClassC, false);
  EXPECT_TRUE(temporary(kClassC));
  COrbClass::MarkClassTemporary(db, 0x7AFF, true);  // not in the directory: nothing
  EXPECT_FALSE(temporary(kClassB));
}

// Enough objects for trees of several levels: every search by key and every walk
// must still find each object once.
TEST_F(ClassObjectsTest, SearchesStayExactInTreesOfSeveralLevels) {
  const int32_t n = UnderEmulatorCount();
  std::vector<int32_t> ids(n);
  for (int32_t k = 0; k < n; ++k) ids[k] = add(kClassB, k, (k * 7919) % n)->getID();
  commit();
  for (int32_t k = 0; k < n; k += 7) {
    TOrbSwizzler<COrbKey> key = keyOn(kSizeTag, (k * 7919) % n);
    COrbSelect select(kClassB, false, key, static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbPersistBase> found;
    db->findObject(found, select, 0);
    ASSERT_TRUE(found) << k;
    ASSERT_EQ(found->getID(), ids[k]) << k;
    ASSERT_EQ(byID(ids[k])->number, k);
  }
  std::vector<int32_t> bySize = walk(kClassB, false, nullptr, kSizeTag);
  ASSERT_EQ(int32_t(bySize.size()), n);
  for (int32_t k = 0; k < n; k += 13) EXPECT_EQ(byID(bySize[k])->size, k);
  // A range read by key, forwards and backwards.
  TOrbSwizzler<COrbKey> top = keyOn(kSizeTag, n - 40, kOrbOpGreaterEqual);
  std::vector<int32_t> sizes;
  for (int32_t id : walk(kClassB, false, top, 0)) sizes.push_back(byID(id)->size);
  std::vector<int32_t> expected(40);
  for (int32_t k = 0; k < 40; ++k) expected[k] = n - 40 + k;
  EXPECT_EQ(sizes, expected);
  sizes.clear();
  for (int32_t id : walk(kClassB, false, top, kSizeTag, false)) sizes.push_back(byID(id)->size);
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(sizes, expected);
}

// ---- Deferred changes

// An object whose storing asks for further changes of the same database: they
// arrive while the class directory is being changed and must wait.
std::vector<int32_t> gStored;
class Spawner : public Item {
 public:
  using Item::Item;
  void add(COrbDatabase* database) override {
    Item::add(database);
    gStored.push_back(getID());
    if (children.empty()) return;
    auto* base = static_cast<COrbDatabaseBase*>(database);
    for (auto& child : children) base->addObject(child, true, nullptr);
    if (victim) base->removeObject(victim, true);
    pendingAdds = base->getPendingAdds();
    pendingRemoves = base->getPendingRemoves();
    firstChildStored = children.front()->getMark() != 0;
  }
  std::vector<TOrbSwizzler<Item>> children;
  TOrbSwizzler<Item> victim;
  int32_t pendingAdds = -1;
  int32_t pendingRemoves = -1;
  bool firstChildStored = true;
};

class Logged : public Item {
 public:
  using Item::Item;
  void add(COrbDatabase* database) override {
    Item::add(database);
    gStored.push_back(getID());
  }
};

TEST_F(ClassObjectsTest, ChangesRequestedDuringAChangeRunAfterItInRequestOrder) {
  TOrbSwizzler<Item> victim = add(kClassC, 1);
  TOrbSwizzler<Spawner> spawner(new Spawner(kClassA));
  for (int32_t n : {2, 3, 4}) {
    TOrbSwizzler<Item> child(new Logged(kClassB));
    child->number = n;
    spawner->children.push_back(child);
  }
  spawner->victim = victim;
  gStored.clear();
  db->addObject(spawner, true, nullptr);

  EXPECT_EQ(spawner->pendingAdds, 3);
  EXPECT_EQ(spawner->pendingRemoves, 1);
  EXPECT_FALSE(spawner->firstChildStored);
  std::vector<int32_t> expected{spawner->getID()};
  for (auto& child : spawner->children) expected.push_back(child->getID());
  EXPECT_EQ(gStored, expected);
  EXPECT_EQ(db->getPendingAdds(), 0);
  EXPECT_EQ(db->getPendingRemoves(), 0);
  EXPECT_EQ(COrbDatabaseBase::FAddRemoveState, 1);
  EXPECT_EQ(COrbClass::GetObjectCount(db, kClassB, false), 3);
  EXPECT_EQ(COrbClass::GetObjectCount(db, kClassC, false), 0);
  EXPECT_EQ(numbers(kClassA, true, nullptr, kNumberTag), (std::vector<int32_t>{0, 2, 3, 4}));
  spawner->children.clear();
  spawner->victim.clear();
}

TEST_F(ClassObjectsTest, AddingAStoredObjectChangesNothing) {
  TOrbSwizzler<Item> item = add(kClassA, 7);
  const int32_t uses = item->getUseCnt();
  db->addObject(item, true, nullptr);
  EXPECT_EQ(item->getUseCnt(), uses);
  EXPECT_EQ(COrbClass::GetObjectCount(db, kClassA, false), 1);
  // An object with ID 0 is given the database's next ID before it is entered.
  TOrbSwizzler<Item> fresh(new Item(kClassA));
  const int32_t next = db->getNextID();
  db->addObject(fresh, true, nullptr);
  EXPECT_EQ(fresh->getID(), next);
}

// ---- Limits of the walk records

TEST(ClassWalkLimits, OwnerListAndTraversingStackRefuseTheThirtyThird) {
  COrbIndexOwnerList owners;
  COrbTraversingInfo path;
  for (int32_t k = 1; k <= 32; ++k) {
    owners.append(k);
    path.push(k);
  }
  EXPECT_THROW(owners.append(33), int32_t);
  EXPECT_THROW(path.push(33), int32_t);
  EXPECT_EQ(owners.getCount(), 32);
  EXPECT_EQ(path.getCount(), 32);
  EXPECT_EQ(path.current(), 32);
  // A shared index already read makes later classes skip it until the count drops.
  EXPECT_FALSE(owners.updateTheList(5, true));
  EXPECT_FALSE(owners.updateTheList(5, false));
  EXPECT_TRUE(owners.updateTheList(5, false));
  EXPECT_FALSE(owners.isOnTheList(5));
  EXPECT_TRUE(owners.updateTheList(99, true));
  // Moving up the path and resuming below an ancestor.
  ASSERT_TRUE(path.upTo(3));
  EXPECT_EQ(path.current(), 3);
  path.truncate();
  EXPECT_EQ(path.getCount(), 3);
  EXPECT_FALSE(path.upTo(40));
  path.reset(0);
  EXPECT_EQ(path.current(), 0);
  EXPECT_TRUE(path.atFirst());
}

}  // namespace
