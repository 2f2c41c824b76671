// Random adds (single ones, and runs that append to the index as an ascending load
// does), removals and changes of an indexed number over enough objects for trees of
// several levels, with commits, reverts and reopens, compared after every
// step with a plain model: lookups by ID, finds by number and walks of number ranges
// under every operator. Small object and block caches make the trees' nodes leave
// memory and be read again, so searches meet inner nodes whose in-memory key copies
// are fresh, stale or gone, and leaves that come back from the images their inner
// nodes kept when they were dropped, or that a lookup searches in place in their
// image or, without one, in their stored record. Leaps along the number order check
// positions. Every lookup that memory answers is checked against a full search as
// well.
//
// The run prints its seed. CFX_TREE_SEED repeats a run, CFX_TREE_STEPS sets its
// length, CFX_LONG_TESTS=1 makes it long with a fresh seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "objectdb/file/OrbIOBlock.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/index/OrbNodeImage.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"

namespace orbtest {
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

// Half the numbers come from a small pool (each held by several objects), half
// from a large one (mostly held by one), so that an entry just placed is often the
// only one a search can find.
constexpr int32_t kNumbers = 400;
constexpr int32_t kRareBase = 1000;
constexpr int32_t kRareNumbers = 100000;
constexpr int32_t kSmallBlocks = 12;

class TreeSearchRandomTest : public ClassObjectsTest {
 protected:
  void SetUp() override {
    savedBlocks = gOrbIOBlockQueue->getBlockCount();
    ClassObjectsTest::SetUp();
    // Read once the cache holds objects: before the first one the sizes are unset.
    savedCache = COrbRecyclable::GetCacheSize();
    savedReserve = COrbRecyclable::GetReserveSize();
    COrbRecyclable::SetCacheSize(128 << 10, 16 << 10);
    if (savedBlocks > kSmallBlocks) gOrbIOBlockQueue->deallocateBlocks(savedBlocks - kSmallBlocks);
  }
  void TearDown() override {
    ClassObjectsTest::TearDown();
    COrbRecyclable::SetCacheSize(savedCache, savedReserve);
    const int32_t now = gOrbIOBlockQueue->getBlockCount();
    if (savedBlocks > now) gOrbIOBlockQueue->allocateBlocks(savedBlocks - now);
  }

  uint32_t pick(uint32_t n) { return uint32_t(random() % n); }
  int32_t anyID() { return 1 + int32_t(pick(uint32_t(lastID + 5))); }
  int32_t liveID() {
    auto it = model.lower_bound(anyID());
    return it != model.end() ? it->first : model.begin()->first;
  }

  int32_t newNumber() {
    return pick(2) == 0 ? int32_t(pick(kNumbers)) : kRareBase + int32_t(pick(kRareNumbers));
  }

  void addOne() {
    const int32_t number = newNumber();
    TOrbSwizzler<Item> item = tag == kNumberTag ? add(classID, number) : add(classID, 0, number);
    model[item->getID()] = number;
    touched = number;
    if (item->getID() > lastID) lastID = item->getID();
  }

  // A run numbered on from the largest number (now and then tying with the one
  // before), as an ascending load adds objects: each goes after every entry.
  void appendRun() {
    int32_t number = 0;
    for (const auto& entry : model) number = std::max(number, entry.second);
    for (int32_t k = int32_t(pick(60)); k >= 0; --k) {
      number += int32_t(pick(3));
      TOrbSwizzler<Item> item = tag == kNumberTag ? add(classID, number) : add(classID, 0, number);
      model[item->getID()] = number;
      touched = number;
      if (item->getID() > lastID) lastID = item->getID();
    }
  }

  // The IDs whose number satisfies the operator against value, in index order.
  std::vector<int32_t> expectedRange(int32_t op, int32_t value) const {
    std::vector<std::pair<int32_t, int32_t>> hits;
    for (const auto& [id, number] : model) {
      const bool take = (op == kOrbOpLess && number < value) || (op == kOrbOpLessEqual && number <= value) ||
                        (op == kOrbOpEqual && number == value) || (op == kOrbOpGreaterEqual && number >= value) ||
                        (op == kOrbOpGreater && number > value);
      if (take) hits.emplace_back(number, id);
    }
    std::sort(hits.begin(), hits.end());
    std::vector<int32_t> ids;
    for (const auto& hit : hits) ids.push_back(hit.second);
    return ids;
  }

  void checkLookups(uint32_t step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    for (int k = 0; k < 4; ++k) {
      checkByID(anyID());
      if (HasFatalFailure()) return;
    }
    for (int k = 0; k < 5; ++k) checkFind(k == 0 ? touched : int32_t(pick(kNumbers + 4)) - 2);
    if (step % 6 == 0) {
      static constexpr int32_t kOps[] = {kOrbOpLess, kOrbOpLessEqual, kOrbOpEqual, kOrbOpGreaterEqual,
                                         kOrbOpGreater};
      const int32_t op = kOps[pick(5)];
      const int32_t value = pick(2) == 0 ? touched : int32_t(pick(kNumbers + 4)) - 2;
      ASSERT_EQ(walk(classID, false, keyOn(tag, value, op), tag), expectedRange(op, value))
          << "operator " << op << " value " << value;
    }
    if (step % 4 == 0) checkLeaps();
    if (step % 25 == 0) {
      std::vector<int32_t> ids;
      for (const auto& entry : model) ids.push_back(entry.first);
      ASSERT_EQ(walk(classID, false, nullptr, 0), ids);
      // Backwards, a walk steps down through each leaf and back across to the one before.
      std::reverse(ids.begin(), ids.end());
      ASSERT_EQ(walk(classID, false, nullptr, 0, false), ids);
    }
  }

  void checkByID(int32_t id) {
    TOrbSwizzler<Item> item = byID(id);
    const auto it = model.find(id);
    ASSERT_EQ(bool(item), it != model.end()) << "ID " << id;
    if (item) {
      ASSERT_EQ(tag == kNumberTag ? item->number : item->size, it->second) << "ID " << id;
    }
  }

  // A find answers the number's first entry in index order: its lowest ID.
  void checkFind(int32_t number) {
    int32_t first = 0;
    for (const auto& entry : model) {
      if (entry.second != number) continue;
      first = entry.first;
      break;
    }
    // The class has no objects of subclasses: a deep find answers the same.
    for (const bool deep : {false, true}) {
      TOrbSwizzler<Item> item = find(classID, deep, tag, number);
      ASSERT_EQ(bool(item), first != 0) << "number " << number << " deep " << deep;
      if (item) {
        ASSERT_EQ(item->getID(), first) << "number " << number << " deep " << deep;
      }
    }
  }

  // Lookups with no change between them, so that leaves dropped on the way leave
  // images that the next lookups search in place.
  void readOnlyBurst(uint32_t step) {
    SCOPED_TRACE(testing::Message() << "read-only burst after step " << step);
    for (int k = 0; k < 40; ++k) {
      if (k % 4 == 0) {
        checkByID(anyID());
      } else {
        checkFind(pick(2) == 0 ? int32_t(pick(kNumbers + 4)) - 2 : kRareBase + int32_t(pick(kRareNumbers)));
      }
      if (HasFatalFailure()) return;
    }
  }

  // Two leaps along the whole number order, the second one back or on from the first.
  void checkLeaps() {
    const std::vector<int32_t> order = expectedRange(kOrbOpGreaterEqual, INT32_MIN);
    COrbOrder byNumber;
    byNumber.addTag(tag);
    COrbSelect select(classID, false, nullptr, &byNumber);
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, select, true, 0, false);
    ASSERT_TRUE(it);
    const int32_t size = int32_t(order.size());
    if (size == 0) return;
    const int32_t first = int32_t(pick(uint32_t(size)));
    const int32_t second = int32_t(pick(uint32_t(size)));
    int32_t at = 0;
    for (const int32_t to : {first, second}) {
      ASSERT_EQ(it->leap(to - at), 1) << "leap from " << at << " to " << to << " of " << size;
      at = to;
      TOrbSwizzler<COrbPersistBase> current;
      it->currentObject(current);
      ASSERT_TRUE(current) << "position " << to;
      ASSERT_EQ(current->getID(), order[size_t(to)]) << "position " << to << " of " << size;
    }
  }

  // The class whose objects change and the number its index orders: A's index is
  // shared with its subclasses, so a search adds a class restriction to the key;
  // B's is its own, so a find by number descends it directly.
  int32_t classID = kClassA;
  uint32_t tag = kNumberTag;
  std::map<int32_t, int32_t> model;      // ID -> number, as the database holds them now
  std::map<int32_t, int32_t> committed;  // as the file holds them
  // Adds, changes, removals, commits, reverts and reopens, checked after each step.
  void run();
  int32_t lastID = 0;
  int32_t touched = 0;  // the number last given to an object
  int32_t savedCache = 0;
  int32_t savedReserve = 0;
  int32_t savedBlocks = 0;
};

void TreeSearchRandomTest::run() {
  const bool longRun = LongRun();
  const uint32_t seed = EnvNumber("CFX_TREE_SEED", longRun ? std::random_device{}() : 0x5EED21u);
  const uint32_t steps = EnvNumber("CFX_TREE_STEPS", longRun ? 20000 : 300);
  bool imagesSeen = false;
  const int64_t lookupsInPlace = COrbNodeImage::GetLookupsInPlace();
  const int64_t storedLeafLookups = OrbStoredLeafLookups();
  std::printf("tree search random test: seed %u, %u steps (CFX_TREE_SEED, CFX_TREE_STEPS)\n", seed, steps);
  srandom(seed);
  COrbLookupCheckScope checking;

  // Unstored objects stay in memory: the small cache holds only so many at once.
  for (int i = 1; i <= 2500; ++i) {
    addOne();
    if (i % 100 == 0) commit();
  }
  committed = model;

  for (uint32_t step = 1; step <= steps; ++step) {
    const uint32_t what = pick(100);
    if (what < 27 || model.size() < 200) {
      addOne();
    } else if (what < 30) {
      appendRun();
    } else if (what < 60) {
      const int32_t id = liveID();
      int32_t number = newNumber();
      TOrbSwizzler<Item> item = byID(id);
      ASSERT_TRUE(item) << "ID " << id;
      ASSERT_TRUE(item->setValue(tag, kOrbLongType, &number));
      model[id] = number;
      touched = number;
    } else if (what < 80) {
      const int32_t id = liveID();
      TOrbSwizzler<Item> item = byID(id);
      ASSERT_TRUE(item) << "ID " << id;
      db->removeObject(item, true);
      model.erase(id);
    } else if (what < 90) {
      commit();
      committed = model;
    } else if (what < 96) {
      db->revert(true);
      model = committed;
    } else {
      reopen();
      committed = model;
    }
    checkLookups(step);
    if (step % 5 == 0) readOnlyBurst(step);
    if (HasFatalFailure()) return;
    imagesSeen = imagesSeen || COrbNodeImage::GetBytesHeld() > 0;
  }
  // Otherwise the run never read a leaf back from an image, or never searched one.
  EXPECT_TRUE(imagesSeen);
  EXPECT_GT(COrbNodeImage::GetLookupsInPlace(), lookupsInPlace);
  EXPECT_GT(OrbStoredLeafLookups(), storedLeafLookups);
  EXPECT_GT(OrbLookupChecks(), 0);
  EXPECT_EQ(OrbLookupCheckFailures(), 0);
}

TEST_F(TreeSearchRandomTest, SearchesAgreeWithAModelAcrossChangesCommitsRevertsAndReopens) { run(); }

TEST_F(TreeSearchRandomTest, SearchesOfAnUnsharedIndexAgreeWithAModel) {
  classID = kClassB;
  tag = kSizeTag;
  run();
}

}  // namespace
}  // namespace orbtest
