// The object cache under pressure: with a cache far smaller than the data, the
// recycler drops and the database reads back objects and index nodes all the time,
// and every answer must stay what an in-memory model says; objects that the caller
// holds stay the one copy of themselves; committed objects leave a small cache.
//
// CFX_LONG_TESTS=1 runs the randomized work longer; CFX_TEST_SEED=<n> repeats a seed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbObjectMemory.h"
#include "objectdb/schema/OrbObjectTable.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbStoredLayout.h"

using namespace orbtest;

namespace {

bool UnderEmulator() {
#if defined(__arm__)
  return true;
#else
  return false;
#endif
}

uint32_t Seed() {
  if (const char* seed = std::getenv("CFX_TEST_SEED")) return uint32_t(std::strtoul(seed, nullptr, 10));
  return std::random_device()();
}

struct Model {
  int32_t classID;
  int32_t number;
  int32_t size;
};

class CacheTest : public CacheSizeKeepingTest {
 protected:
  void startEmpty() {
    ASSERT_EQ(db->close(), 0);
    ::unlink(path.c_str());
    db.assign(new ClassDatabase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
  }

  // Every index and walk against the model: the shared index deep from A (by
  // number, then ID), B's own index (by size) over B's objects and each class's
  // extent.
  void checkAll(const std::map<int32_t, Model>& model, const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::pair<int32_t, int32_t>> byNumber;
    std::vector<std::pair<int32_t, int32_t>> bSizes;
    std::map<int32_t, int32_t> perClass;
    for (const auto& [id, m] : model) {
      byNumber.emplace_back(m.number, id);
      if (m.classID == kClassB) bSizes.emplace_back(m.size, id);
      ++perClass[m.classID];
    }
    std::sort(byNumber.begin(), byNumber.end());
    std::vector<int32_t> expected;
    for (const auto& p : byNumber) expected.push_back(p.second);
    ASSERT_EQ(walk(kClassA, true, nullptr, kNumberTag), expected);
    std::vector<int32_t> sizes;
    for (int32_t id : walk(kClassB, false, nullptr, kSizeTag)) sizes.push_back(model.at(id).size);
    std::vector<int32_t> expectedSizes;
    for (const auto& p : bSizes) expectedSizes.push_back(p.first);
    std::sort(expectedSizes.begin(), expectedSizes.end());
    ASSERT_EQ(sizes, expectedSizes);
    for (int32_t classID : {kClassA, kClassB, kClassC}) {
      std::vector<int32_t> ids = walk(classID, false, nullptr, 0);
      ASSERT_EQ(int32_t(ids.size()), perClass[classID]) << "class " << classID;
      for (int32_t id : ids) ASSERT_EQ(model.at(id).classID, classID);
    }
  }
};

}  // namespace

// The same random work against the model with a tiny and with a large cache: adds,
// removals, changes of an indexed attribute (directly and through objects the test
// holds), lookups by ID and by attribute, commits, reopens and full walks.
TEST_F(CacheTest, RandomWorkAnswersTheSameWithATinyCache) {
  struct Case {
    const char* name;
    int32_t cacheSize;
  };
  const uint32_t seed = Seed();
  std::printf("CacheTest seed %u (CFX_TEST_SEED repeats it)\n", seed);
  const int32_t steps = LongRun() ? 40000 : UnderEmulator() ? 1200 : 3000;
  COrbLookupCheckScope checking;
  for (const Case& c : {Case{"tiny cache", 192 << 10}, Case{"large cache", 64 << 20}}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    COrbRecyclable::SetCacheSize(c.cacheSize, 0);
    startEmpty();
    std::mt19937 random(seed);
    std::map<int32_t, Model> model;
    std::vector<TOrbSwizzler<Item>> held;
    auto anyID = [&]() {
      auto it = model.begin();
      std::advance(it, random() % model.size());
      return it->first;
    };
    // Changed objects stay in memory until a commit; a tiny cache holds only so many.
    constexpr int32_t kStepsBetweenCommits = 60;
    int32_t sinceCommit = 0;
    for (int32_t step = 0; step < steps; ++step) {
      const uint32_t op = random() % 100;
      if (++sinceCommit > kStepsBetweenCommits) {
        commit();
        sinceCommit = 0;
      }
      if (op < 35 || model.size() < 20) {
        const int32_t classes[] = {kClassA, kClassB, kClassC};
        const int32_t classID = classes[random() % 3];
        const auto number = int32_t(random() % 400);
        const auto size = int32_t(random() % 1000);
        TOrbSwizzler<Item> item = add(classID, number, size);
        model[item->getID()] = {classID, number, size};
      } else if (op < 45) {
        const int32_t id = anyID();
        held.erase(std::remove_if(held.begin(), held.end(), [id](const auto& h) { return h->getID() == id; }),
                   held.end());
        TOrbSwizzler<Item> item = byID(id);
        ASSERT_TRUE(item) << "step " << step;
        db->removeObject(item, true);
        model.erase(id);
        ASSERT_FALSE(byID(id)) << "a removed object the test still holds is found, step " << step;
      } else if (op < 60) {
        const int32_t id = anyID();
        TOrbSwizzler<Item> item = byID(id);
        ASSERT_TRUE(item) << "step " << step;
        const auto number = int32_t(random() % 400);
        ASSERT_TRUE(item->setValue(kNumberTag, kOrbLongType, &number));
        model[id].number = number;
      } else if (op < 80) {
        const int32_t id = anyID();
        TOrbSwizzler<Item> item = byID(id);
        ASSERT_TRUE(item) << "step " << step;
        const Model& m = model[id];
        ASSERT_EQ(item->getClassID(), m.classID) << "step " << step;
        ASSERT_EQ(item->number, m.number) << "step " << step;
        ASSERT_EQ(item->size, m.size) << "step " << step;
        // Asked for in its own class, another class, or deep under one above or below.
        for (int32_t classID : {kClassA, kClassB, kClassC}) {
          for (bool deep : {false, true}) {
            COrbSwizzler found;
            COrbPersistBase::FindByID(found, db, classID, id, deep, 0);
            const bool inClass = m.classID == classID || (deep && m.classID > classID);
            ASSERT_EQ(found.getObject(), inClass ? item.getObject() : nullptr)
                << "class " << classID << " deep " << deep << " step " << step;
          }
        }
      } else if (op < 90) {
        const auto number = int32_t(random() % 400);
        TOrbSwizzler<Item> item = find(kClassA, true, kNumberTag, number);
        const bool exists = std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.second.number == number; });
        ASSERT_EQ(bool(item), exists) << "number " << number << " step " << step;
        if (item) {
          ASSERT_EQ(model.count(item->getID()), 1u);
          ASSERT_EQ(item->number, number);
        }
      } else if (op < 95) {
        // A held object is the one copy: lookups find it, changes through it stay.
        if (held.size() < 6) held.push_back(byID(anyID()));
        TOrbSwizzler<Item>& h = held[random() % held.size()];
        const auto size = int32_t(random() % 1000);
        ASSERT_TRUE(h->setValue(kSizeTag, kOrbLongType, &size));
        model[h->getID()].size = size;
        ASSERT_EQ(byID(h->getID()).getObject(), h.getObject()) << "step " << step;
      } else if (op < 99) {
        commit();
        sinceCommit = 0;
      } else {
        held.clear();
        reopen();
      }
      if (step % 500 == 499) checkAll(model, "during the work");
    }
    for (const auto& h : held) ASSERT_EQ(byID(h->getID()).getObject(), h.getObject());
    held.clear();
    checkAll(model, "before the reopen");
    reopen();
    checkAll(model, "after the reopen");
    EXPECT_GT(OrbLookupChecks(), 0);
    EXPECT_EQ(OrbLookupCheckFailures(), 0);
  }
}

// At the default cache, with many more objects than it holds, every lookup by ID
// that memory answers is what a full search answers: after loads (the last one a
// transaction that spills and is committed), walks with and without loading, a
// removed object its caller still holds, a cache emptied under pressure, a
// transaction larger than the cache that spills and is reverted, and a reopen.
TEST_F(CacheTest, LookupsFromMemoryMatchAFullSearchAtTheDefaultCache) {
  const uint32_t seed = Seed();
  std::printf("CacheTest seed %u (CFX_TEST_SEED repeats it)\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  const int32_t count = LongRun() ? 100000 : UnderEmulator() ? 5000 : 20000;
  COrbRecyclable::SetCacheSize(4 << 20, 1 << 20);
  startEmpty();
  COrbLookupCheckScope checking;
  std::mt19937 random(seed);
  const int32_t classes[] = {kClassA, kClassB, kClassC};
  std::map<int32_t, Model> model;
  std::vector<int32_t> ids;
  // The first half in commits of 1,000, the rest in one transaction that spills
  // over a small cache: what the lookups below check was written by spills too.
  // The emulated run's half is small enough to fit a quarter of a MiB on some seeds.
  const int32_t spillCache = UnderEmulator() ? 128 << 10 : 256 << 10;
  for (int32_t i = 0; i < count; ++i) {
    if (i == count / 2) COrbRecyclable::SetCacheSize(spillCache, 0);
    const int32_t classID = classes[random() % 3];
    const auto number = int32_t(random() % 1000);
    TOrbSwizzler<Item> item = add(classID, number, i);
    model[item->getID()] = {classID, number, i};
    ids.push_back(item->getID());
    if (i % 1000 == 999 && i < count / 2) commit();
  }
  EXPECT_LT(db->getDirtyCount(), count / 2) << "the load's last transaction did not spill";
  commit();
  COrbRecyclable::SetCacheSize(4 << 20, 1 << 20);
  // A few objects asked for again and again stay in memory among many read once.
  std::vector<int32_t> hot;
  for (int32_t i = 0; i < 64; ++i) hot.push_back(ids[random() % ids.size()]);
  auto lookUp = [&](int32_t rounds, const char* when) {
    SCOPED_TRACE(when);
    for (int32_t n = 0; n < rounds; ++n) {
      const int32_t id = n % 2 == 0 ? hot[random() % hot.size()] : ids[random() % ids.size()];
      const auto it = model.find(id);
      TOrbSwizzler<Item> item = byID(id);
      ASSERT_EQ(bool(item), it != model.end()) << "id " << id;
      if (!item) continue;
      ASSERT_EQ(item->getClassID(), it->second.classID) << "id " << id;
      ASSERT_EQ(item->number, it->second.number) << "id " << id;
      ASSERT_EQ(item->size, it->second.size) << "id " << id;
      COrbSwizzler own;
      COrbPersistBase::FindByID(own, db, it->second.classID, id, false, 0);
      ASSERT_EQ(own.getObject(), item.getObject()) << "id " << id;
    }
  };
  lookUp(count, "after the load");

  // A walk that loads every object, then one that reads entries only.
  ASSERT_EQ(walk(kClassA, true, nullptr, 0).size(), model.size());
  lookUp(count / 4, "after a loading walk");
  {
    TOrbSwizzler<COrbIteratorBase> it;
    COrbSelect select(kClassA, true, nullptr, static_cast<const COrbOrder*>(nullptr));
    db->getIterator(it, select, true, 0, false);
    size_t entries = 0;
    while (it->more() && entries <= model.size()) {
      ++entries;
      it->advance(1);
    }
    EXPECT_EQ(entries, model.size());
  }
  lookUp(count / 4, "after a walk without loading");

  // Removed while the test holds it: no lookup hands it out again.
  std::vector<TOrbSwizzler<Item>> removed;
  for (int32_t i = 0; i < 32; ++i) {
    const int32_t id = hot[size_t(i)];
    if (model.count(id) == 0) continue;
    TOrbSwizzler<Item> item = byID(id);
    ASSERT_TRUE(item);
    db->removeObject(item, true);
    model.erase(id);
    removed.push_back(item);
    ASSERT_FALSE(byID(id)) << "removed " << id;
  }
  lookUp(count / 4, "after removals");
  commit();
  for (const auto& item : removed) ASSERT_FALSE(byID(item->getID())) << "removed " << item->getID();

  // Emptied under pressure, then back to the default.
  COrbRecyclable::SetCacheSize(16 << 10, 0);
  COrbRecyclable::SetCacheSize(4 << 20, 1 << 20);
  lookUp(count / 4, "after the cache was emptied");

  // A transaction larger than a small cache spills its objects to the file; then
  // it is reverted, and nothing of it may be found.
  COrbRecyclable::SetCacheSize(192 << 10, 0);
  std::vector<int32_t> reverted;
  for (int32_t i = 0; i < count / 4; ++i) {
    const int32_t id = ids[random() % ids.size()];
    if (model.count(id) != 0 && i % 2 == 0) {
      TOrbSwizzler<Item> item = byID(id);
      const auto number = int32_t(random() % 1000);
      ASSERT_TRUE(item->setValue(kNumberTag, kOrbLongType, &number));
    }
    reverted.push_back(add(kClassB, int32_t(random() % 1000), -1)->getID());
  }
  db->revert(true);
  COrbRecyclable::SetCacheSize(4 << 20, 1 << 20);
  for (int32_t id : reverted) {
    if (model.count(id) == 0) {
      ASSERT_FALSE(byID(id)) << "reverted " << id;
    }
  }
  lookUp(count / 4, "after the revert");

  std::vector<int32_t> removedIDs;
  for (const auto& item : removed) removedIDs.push_back(item->getID());
  removed.clear();
  reopen();
  lookUp(count / 2, "after the reopen");
  for (int32_t id : removedIDs) ASSERT_FALSE(byID(id)) << "removed " << id;
  EXPECT_GT(OrbLookupChecks(), 0);
  EXPECT_EQ(OrbLookupCheckFailures(), 0);

  // The closed file, read byte by byte, holds what the model says.
  ASSERT_EQ(db->close(), 0);
  const StoredLayout layout = ReadStoredLayout(path, ItemForms());
  EXPECT_TRUE(LayoutIsSound(layout));
  std::map<int32_t, StoredObject> stored;
  for (const auto& [id, object] : model) stored[id] = StoredObject{object.classID, {object.number, object.size}};
  EXPECT_TRUE(stored == layout.objects) << layout.objects.size() << " objects stored, " << stored.size()
                                        << " in the model";
}

// Objects loaded in committed batches, then read in random order, leave a small
// cache: the used total never passes the limit, so the recycler finds what the
// commits made droppable, leaves included. The memory kept for reuse beside it
// stays within its share of the cache.
TEST_F(CacheTest, CommittedObjectsLeaveASmallCache) {
  const int32_t cacheSize = 256 << 10;
  COrbRecyclable::SetCacheSize(cacheSize, 32 << 10);
  const int32_t count = UnderEmulator() ? 3000 : 8000;
  std::vector<int32_t> ids;
  int32_t highest = 0;
  std::size_t kept = 0;
  const auto measure = [&] {
    highest = std::max(highest, COrbRecyclable::GetCacheUsed());
    kept = std::max(kept, OrbKeptObjectMemory());
  };
  for (int32_t i = 0; i < count; ++i) {
    ids.push_back(add(i % 2 == 0 ? kClassA : kClassC, (i * 7919) % count, i)->getID());
    if (i % 250 == 249) commit();
    measure();
  }
  commit();
  std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
  for (int32_t id : ids) {
    ASSERT_TRUE(byID(id));
    measure();
  }
  EXPECT_LE(highest, cacheSize);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, std::size_t(cacheSize) / 16);
}

// Objects held by the caller while the cache overflows cannot go; once let go they
// can, without their leaves being used again: shrinking the cache then frees them.
TEST_F(CacheTest, ObjectsLetGoAfterPressureLeaveTheCache) {
  const int32_t count = UnderEmulator() ? 3000 : 6000;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < count; ++i) {
    ids.push_back(add(kClassA, i, i)->getID());
    if (i % 500 == 499) commit();
  }
  commit();
  COrbRecyclable::SetCacheSize(256 << 10, 32 << 10);
  std::vector<TOrbSwizzler<Item>> held;
  for (int32_t i = 0; i < count / 4; ++i) held.push_back(byID(ids[size_t(i)]));
  // Pressure from the other objects: the leaves of the held ones wait in vain.
  for (int32_t round = 0; round < 2; ++round)
    for (int32_t i = count / 4; i < count; ++i) ASSERT_TRUE(byID(ids[size_t(i)]));
  const int32_t whileHeld = COrbRecyclable::GetCacheUsed();
  held.clear();
  COrbRecyclable::SetCacheSize(16 << 10, 0);
  EXPECT_LT(COrbRecyclable::GetCacheUsed(), whileHeld / 4);
  EXPECT_LE(OrbKeptObjectMemory(), std::size_t(16 << 10) / 16);
}

// The recycler drops objects in the order of a clock over those loaded, and one
// found again in memory since the clock last passed it is kept once more: objects
// looked up again and again mostly stay loaded while many read once come and go. A
// hot object still goes when the hand laps twice between two of its uses, so the
// test compares how often each kind is gone rather than asking for none.
TEST_F(CacheTest, ObjectsFoundAgainOutlastObjectsReadOnce) {
  const int32_t count = UnderEmulator() ? 4000 : 8000;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < count; ++i) {
    ids.push_back(add(kClassA, i, i)->getID());
    if (i % 500 == 499) commit();
  }
  commit();
  // A cache that holds the leaves and some of the objects: about three fifths of
  // what all of them take.
  COrbRecyclable::SetCacheSize(64 << 20, 32 << 10);
  for (int32_t id : ids) ASSERT_TRUE(byID(id));
  COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed() / 5 * 3 + (32 << 10), 32 << 10);
  COrbObjectTable* table = db->getObjectTable();
  // The hot objects are spread over the leaves, as those read once are.
  std::vector<int32_t> hot, cold;
  for (size_t i = 0; i < ids.size(); ++i) (i % 200 == 0 ? hot : cold).push_back(ids[i]);
  for (int32_t id : hot) ASSERT_TRUE(byID(id));
  size_t hotMisses = 0, hotChecks = 0;
  for (size_t i = 0; i < cold.size(); ++i) {
    ASSERT_TRUE(byID(cold[i]));
    if (i % 50 != 0) continue;
    hotChecks += hot.size();
    for (int32_t id : hot) {
      if (table->find(id) == nullptr) ++hotMisses;
      ASSERT_TRUE(byID(id));
    }
  }
  size_t gone = 0;
  for (int32_t id : cold) gone += table->find(id) == nullptr ? 1 : 0;
  EXPECT_GT(gone, cold.size() / 2);
  // Over half of those read once are gone; of the hot ones, under a tenth at a time.
  EXPECT_LT(hotMisses * 10, hotChecks) << hotMisses << " of " << hotChecks;
}

// A class larger than the object cache is walked one object at a time, so an index
// built over it afterwards holds every object, in order.
TEST_F(CacheTest, AnIndexIsBuiltOverMoreObjectsThanTheCacheHolds) {
  startEmpty();
  COrbRecyclable::SetCacheSize(256 << 10, 32 << 10);
  const int32_t count = UnderEmulator() ? 3000 : 8000;
  std::vector<int32_t> sizes;
  for (int32_t i = 0; i < count; ++i) {
    sizes.push_back((i * 7919) % count);
    add(kClassC, i, sizes.back());
    if (i % 250 == 249) commit();
  }
  commit();
  reopen();
  db->addIndex(kClassC, kSizeTag, kClassC, false, 0);
  commit();
  std::vector<int32_t> walked;
  for (int32_t id : walk(kClassC, false, nullptr, kSizeTag)) walked.push_back(byID(id)->size);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(walked, sizes);
}

// An index dropped and built again over many times the objects the cache holds:
// neither the stored tree that goes nor the one being built may stay in memory whole,
// and the new tree holds every object in order.
TEST_F(CacheTest, AnIndexIsDroppedAndRebuiltOverManyTimesTheCache) {
  startEmpty();
  const int32_t cacheSize = 128 << 10;
  COrbRecyclable::SetCacheSize(cacheSize, 16 << 10);
  const int32_t count = 10000;
  std::vector<int32_t> sizes;
  for (int32_t i = 0; i < count; ++i) {
    // Falling sizes touch one leaf per batch (changed leaves stay until their
    // commit); the number repeats the size, so that a walk in size order shows it.
    sizes.push_back(count - i);
    add(kClassB, sizes.back(), sizes.back());
    if (i % 250 == 249) commit();
  }
  commit();
  reopen();
  ASSERT_NO_THROW(db->removeIndexByTag(kClassB, kSizeTag, false));
  commit();
  ASSERT_NO_THROW(db->addIndex(kClassB, kSizeTag, kClassB, false, 0));
  commit();
  EXPECT_LE(COrbRecyclable::GetCacheUsed(), cacheSize);
  reopen();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(numbers(kClassB, false, nullptr, kSizeTag), sizes);
}

// A walk over one class's extent, in a cache far smaller than the class, while what
// it calls adds and removes objects of the class (ahead of the walk, behind it, and
// the object it stands on) and commits: every object there at the start and not yet
// removed at its turn is visited once, in ID order, with its own values; removed and
// added ones are not; an answer of true stops the walk there.
TEST_F(CacheTest, AnExtentWalkMatchesAModelWhileObjectsComeAndGo) {
  const uint32_t seed = Seed();
  std::printf("CacheTest extent walk seed %u (CFX_TEST_SEED repeats it)\n", seed);
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  startEmpty();
  COrbRecyclable::SetCacheSize(128 << 10, 16 << 10);
  const int32_t count = LongRun() ? 20000 : UnderEmulator() ? 1500 : 4000;
  const int32_t rounds = LongRun() ? 20 : 3;
  std::map<int32_t, int32_t> model;  // ID -> number
  for (int32_t i = 0; i < count; ++i) {
    TOrbSwizzler<Item> item = add(kClassC, int32_t(random() % 1000));
    model[item->getID()] = item->number;
    if (i % 250 == 249) commit();
  }
  commit();
  for (int32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    if (round % 2 == 1) reopen();
    std::set<int32_t> due;  // there at the start and not visited yet
    for (const auto& entry : model) due.insert(entry.first);
    // The last round stops at a random visit.
    const int32_t stopAt = round == rounds - 1 ? int32_t(random() % model.size()) : -1;
    int32_t visits = 0;
    int32_t sinceCommit = 0;
    TOrbSwizzler<COrbClass> node;
    int32_t index = 0;
    COrbClass::GetEntry(node, db, kClassC, index, false, nullptr);
    ASSERT_TRUE(node);
    const bool stopped = node->entryAt(index).forEachObject(node, [&](COrbPersistBase* object) {
      const int32_t id = object->getID();
      EXPECT_FALSE(due.empty()) << "visited " << id << " after the walk should have ended";
      if (due.empty()) return true;
      EXPECT_EQ(id, *due.begin()) << "visit " << visits;
      EXPECT_EQ(static_cast<Item*>(object)->number, model.count(id) ? model.at(id) : -1) << "ID " << id;
      due.erase(id);
      if (visits++ == stopAt) return true;
      const uint32_t op = random() % 100;
      if (op < 15) {
        TOrbSwizzler<Item> item = add(kClassC, int32_t(random() % 1000));
        model[item->getID()] = item->number;
      } else if (op < 35 && model.size() > 1) {
        // Mostly ahead of the walk, sometimes behind it or the current object.
        auto it = op < 30 ? model.upper_bound(id) : model.begin();
        if (op < 30 && it != model.end()) std::advance(it, random() % std::min<size_t>(40, model.size() / 2));
        if (it == model.end() || op == 34) it = model.find(id);
        const int32_t gone = it->first;
        TOrbSwizzler<Item> item = gone == id ? TOrbSwizzler<Item>(static_cast<Item*>(object)) : byID(gone);
        EXPECT_TRUE(item) << "ID " << gone;
        if (!item) return true;
        db->removeObject(item, true);
        model.erase(gone);
        due.erase(gone);
      }
      if (++sinceCommit == 50) {
        commit();
        sinceCommit = 0;
      }
      return false;
    });
    node.clear();
    EXPECT_EQ(stopped, stopAt >= 0 && stopAt < visits);
    if (!stopped) {
      EXPECT_TRUE(due.empty()) << due.size() << " objects were not visited, first " << *due.begin();
    }
    commit();
    ASSERT_EQ(walk(kClassC, false, nullptr, 0).size(), model.size());
  }
}

// A hashed index over many times the objects the cache holds is dropped whole, one
// path at a time; the file reads back with a sound free list, and the index built
// again in the freed space finds every object.
TEST_F(CacheTest, AHashedIndexIsDroppedOverManyTimesTheCache) {
  startEmpty();
  COrbRecyclable::SetCacheSize(128 << 10, 16 << 10);
  const int32_t count = UnderEmulator() ? 3000 : 6000;
  std::mt19937 random(7);
  std::vector<int32_t> sizes;
  for (int32_t i = 0; i < count; ++i) {
    sizes.push_back(int32_t(random() % 100000));
    add(kClassC, i, sizes.back());
    if (i % 250 == 249) commit();
  }
  const int32_t indexID =
      COrbIndexID::GetIDByDBNClassIDNTag(db.getObject(), kClassC, kSizeTag, 0) | kOrbHashedIndexBit;
  db->addIndex(kClassC, kSizeTag, kClassC, false, indexID);
  commit();
  reopen();
  try {
    db->removeIndexByID(kClassC, kSizeTag, false, indexID);
    commit();
  } catch (int32_t code) {
    FAIL() << "the drop failed with " << code;
  }
  reopen();
  std::vector<EOrbFreeListEntry> extents;
  if (COrbCollection* root = db->getFreeRoot()) {
    TOrbSwizzler<COrbCollection> leaf;
    root->getFirstLeaf(leaf);
    while (leaf) {
      auto* list = static_cast<COrbFreeList*>(leaf.getObject());
      for (int32_t i = 0; i < list->getCount(); ++i) extents.push_back(list->entryAt(i));
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }
  }
  ASSERT_FALSE(extents.empty()) << "the tree's space was not freed";
  for (size_t i = 0; i < extents.size(); ++i) {
    EXPECT_LT(extents[i].end(), db->getLength());
    if (i > 0) {
      EXPECT_LT(extents[i - 1].end(), extents[i].mark) << "free extents overlap or touch";
    }
  }
  EXPECT_TRUE(CheckConsistency(db.getObject(), {kClassA, kClassB, kClassC}));
  db->addIndex(kClassC, kSizeTag, kClassC, false, indexID);
  commit();
  reopen();
  EXPECT_TRUE(CheckConsistency(db.getObject(), {kClassA, kClassB, kClassC}));
  for (int32_t i = 0; i < count; i += 97) {
    TOrbSwizzler<Item> found = find(kClassC, false, kSizeTag, sizes[i]);
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->size, sizes[i]);
  }
}
