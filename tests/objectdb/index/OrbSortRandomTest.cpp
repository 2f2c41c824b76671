// Sorting on attributes without an index, compared with std::stable_sort over a
// plain model: random values of several types from small pools (so most values
// repeat), class sizes on both sides of a node's and of two levels' capacity, both
// directions, sometimes a key, under a small object cache and block cache so that
// objects and stored index nodes are dropped and read again while the sort runs. A
// temporary query's list must hold exactly the objects that have the value, ordered
// by value then ID. Also checked: a set read in another order, and a stored query
// with two lists run in limited pieces (the first piece builds the lists in one go,
// the rest insert one by one), and that a sorted list walked back from its end
// hands out the same objects reversed. A double attribute sometimes holds a NaN, which
// makes the sort go back to inserting one by one: then every object must still be
// there. Before the sorts some objects are changed (committed, or left pending) and
// some are held in memory, and the file is now and then opened afresh, so that a
// sort reads values from records, from loaded objects and from changed ones; the lookup check compares every record it reads
// with the object made from it.
//
// The run prints its seed. CFX_SORT_SEED repeats a run, CFX_SORT_ROUNDS sets its
// length, CFX_LONG_TESTS=1 makes it long with a fresh seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbIndexFixtures.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {
namespace {

constexpr int32_t kSortClass = 0x7B21;
constexpr uint32_t kLongTag = OrbMakeTag(kOrbLongDataType, 0x736C);
constexpr uint32_t kShortTag = OrbMakeTag(kOrbShortDataType, 0x7373);
constexpr uint32_t kULongTag = OrbMakeTag(kOrbULongDataType, 0x7375);
constexpr uint32_t kDoubleTag = OrbMakeTag(kOrbDoubleDataType, 0x7364);

class SortItem : public CountedObject {
 public:
  int32_t getClassID() const override { return kSortClass; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new SortItem); }
  static COrbRecordMember* FMembers;
  int32_t along = 0;
  int16_t ashort = 0;
  uint32_t aulong = 0;
  double adouble = 0;
};

COrbRecordMember* SortItemMembers() {
  auto* along = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(SortItem, along), kLongTag, "Long");
  auto* ashort = new TOrbTypeMember<POrbShortType>(OrbOffsetOf(SortItem, ashort), kShortTag, "Short");
  auto* aulong = new TOrbTypeMember<POrbULongType>(OrbOffsetOf(SortItem, aulong), kULongTag, "ULong");
  auto* adouble = new TOrbTypeMember<POrbDoubleType>(OrbOffsetOf(SortItem, adouble), kDoubleTag, "Double");
  along->setNext(ashort);
  ashort->setNext(aulong);
  aulong->setNext(adouble);
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(along, nullptr), kSortClass);
}

COrbRecordMember* SortItem::FMembers = SortItemMembers();
COrbMetaSwizzler gSortItemMeta(new COrbMetaClass(kSortClass, kOrbPersistClassID, "SortItem", &SortItem::FMembers,
                                                 &SortItem::New, nullptr, false));

constexpr uint32_t kTags[] = {kLongTag, kShortTag, kULongTag, kDoubleTag};

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

// What the model keeps of one object.
struct Row {
  int32_t id = 0;
  int32_t along = 0;
  int16_t ashort = 0;
  uint32_t aulong = 0;
  double adouble = 0;
};

// The value under a tag as a double (every pooled value is exact in one), and the
// item's own as read back.
double ValueOf(const Row& row, uint32_t tag) {
  switch (tag) {
    case kLongTag: return row.along;
    case kShortTag: return row.ashort;
    case kULongTag: return row.aulong;
    default: return row.adouble;
  }
}

Row RowOf(const COrbPersistBase* object) {
  const auto* item = static_cast<const SortItem*>(object);
  return Row{item->getID(), item->along, item->ashort, item->aulong, item->adouble};
}

class SortRandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    COrbMetaClassBase::SortMetaClasses();
    savedCache = COrbRecyclable::GetCacheSize();
    savedReserve = COrbRecyclable::GetReserveSize();
    savedBlocks = COrbEnvironment::FEnvironment->getIOBlockCount();
    COrbRecyclable::SetCacheSize(192 * 1024, savedReserve);
    COrbEnvironment::FEnvironment->setIOBlockCount(8);
    path = cfxtest::TestDir() + "/sorts.db";
  }
  void TearDown() override {
    held.clear();
    if (db && db->isOpen()) db->close();
    db.clear();
    COrbRecyclable::SetCacheSize(savedCache, savedReserve);
    COrbEnvironment::FEnvironment->setIOBlockCount(savedBlocks);
    EXPECT_EQ(CountedObject::live, 0) << "items still referenced";
  }

  uint32_t pick(uint32_t n) { return uint32_t(random() % n); }
  bool chance(uint32_t percent) { return pick(100) < percent; }

  // A fresh file with count items whose values come from pools of `spread` values.
  void fill(int32_t count, uint32_t spread, bool withNaN) {
    held.clear();
    if (db && db->isOpen()) db->close();
    std::remove(path.c_str());
    db.assign(new COrbDatabaseBase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
    rows.clear();
    for (int32_t i = 0; i < count; ++i) {
      TOrbSwizzler<SortItem> item(new SortItem);
      item->along = int32_t(pick(spread)) - int32_t(spread / 2);
      item->ashort = int16_t(int32_t(pick(spread)) - 3);
      item->aulong = chance(10) ? 0xFFFFFFF0u + pick(16) : pick(spread);
      item->adouble = withNaN && chance(3) ? std::numeric_limits<double>::quiet_NaN()
                                           : (int32_t(pick(spread)) - 2) / 4.0;
      db->addObject(item, true, nullptr);
      rows.push_back(RowOf(item));
      if (i % 500 == 499) {
        ASSERT_TRUE(db->commit(0, false));
      }
    }
    ASSERT_TRUE(db->commit(0, false));
  }

  // Closes and opens the file again: nothing stays in memory.
  void reopen() {
    held.clear();
    db->close();
    db.assign(new COrbDatabaseBase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
  }

  // Changes some items' values, then commits or (now and then) leaves the changes
  // pending, and holds some other items in memory.
  void touch(uint32_t spread) {
    for (Row& row : rows) {
      if (!chance(6)) continue;
      COrbSwizzler found;
      COrbPersistBase::FindByID(found, db, kSortClass, row.id, false, -1);
      ASSERT_TRUE(found.isSet()) << "item " << row.id;
      TOrbSwizzler<SortItem> item(static_cast<SortItem*>(found.getObject()));
      if (chance(50)) {
        held.push_back(TOrbSwizzler<COrbPersistBase>(item.getObject()));
        continue;
      }
      COrbPersistGate gate(item, kOrbWriteGate);
      item->along = int32_t(pick(spread)) - int32_t(spread / 2);
      item->ashort = int16_t(int32_t(pick(spread)) - 3);
      item->aulong = pick(spread);
      row = RowOf(item);
    }
    if (chance(75)) {
      ASSERT_TRUE(db->commit(0, false));
    }
  }

  // The model's answer: the rows with a value, by value then ID, one way or the other.
  std::vector<int32_t> expectedOrder(const std::vector<Row>& from, uint32_t tag, bool forward) const {
    std::vector<Row> sorted = from;
    std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    std::stable_sort(sorted.begin(), sorted.end(),
                     [tag](const Row& a, const Row& b) { return ValueOf(a, tag) < ValueOf(b, tag); });
    std::vector<int32_t> ids;
    for (const Row& row : sorted) ids.push_back(row.id);
    if (!forward) std::reverse(ids.begin(), ids.end());
    return ids;
  }

  // IDs an iterator yields, checking that each object's values are the model's.
  std::vector<int32_t> walk(COrbIteratorBase* it) {
    std::map<int32_t, const Row*> byID;
    for (const Row& row : rows) byID[row.id] = &row;
    std::vector<int32_t> ids;
    TOrbSwizzler<COrbPersistBase> object;
    for (it->currentObject(object); object; it->nextObject(object)) {
      const Row got = RowOf(object);
      const Row* want = byID.count(got.id) != 0 ? byID[got.id] : nullptr;
      EXPECT_TRUE(want != nullptr && want->along == got.along && want->ashort == got.ashort &&
                  want->aulong == got.aulong &&
                  (want->adouble == got.adouble || (std::isnan(want->adouble) && std::isnan(got.adouble))))
          << "object " << got.id << " read back with other values";
      ids.push_back(got.id);
      if (ids.size() > rows.size() + 1) break;
    }
    return ids;
  }

  // The whole tree of the list an iterator walks (shape, fruit counts, positions,
  // order) and its entries' IDs and values against the model's order.
  template <class P>
  void checkTree(COrbIteratorBase* it, uint32_t tag, const std::vector<int32_t>& ascending) {
    EOrbSet* list = static_cast<COrbSetIterator*>(it)->getSet();
    TOrbSwizzler<COrbCollection> root;
    list->getSetRoot(root, false, nullptr);
    std::vector<TOrbTypeEntry<P>> entries;
    const auto ordered = [](const TOrbTypeEntry<P>& a, const TOrbTypeEntry<P>& b) {
      return P::Less(a.value, b.value) || (P::Equal(a.value, b.value) && a.ID < b.ID);
    };
    ASSERT_TRUE(CheckLeaves<TOrbNode<P>>(root, list->getLeafClassID(), ordered, &entries));
    std::map<int32_t, const Row*> byID;
    for (const Row& row : rows) byID[row.id] = &row;
    std::vector<int32_t> ids;
    for (const auto& entry : entries) {
      ids.push_back(entry.ID);
      ASSERT_EQ(byID.count(entry.ID), 1u);
      EXPECT_EQ(double(entry.value), ValueOf(*byID[entry.ID], tag)) << "entry of " << entry.ID;
    }
    EXPECT_EQ(ids, ascending);
  }
  void checkTree(COrbIteratorBase* it, uint32_t tag, const std::vector<int32_t>& ascending) {
    switch (tag) {
      case kLongTag: return checkTree<POrbLongType>(it, tag, ascending);
      case kShortTag: return checkTree<POrbShortType>(it, tag, ascending);
      case kULongTag: return checkTree<POrbULongType>(it, tag, ascending);
      default: return checkTree<POrbDoubleType>(it, tag, ascending);
    }
  }

  void checkDatabaseSort(uint32_t tag, bool forward, TOrbSwizzler<COrbKey> key, int32_t keyLimit) {
    COrbOrder order;
    order.addTag(tag);
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, COrbSelect(kSortClass, true, key, &order), forward, -1, false);
    ASSERT_TRUE(it);
    ASSERT_EQ(static_cast<COrbSetIterator*>(it.getObject())->getSet()->getContainer()->getClassID(),
              kOrbQueryClassID);
    std::vector<Row> picked;
    for (const Row& row : rows)
      if (!key || row.along >= keyLimit) picked.push_back(row);
    const std::vector<int32_t> got = walk(it);
    EXPECT_EQ(static_cast<COrbSetIterator*>(it.getObject())->getSet()->getObjectCount(), int32_t(picked.size()));
    if (tag == kDoubleTag && hasNaN(picked)) {
      std::vector<int32_t> want;
      for (const Row& row : picked) want.push_back(row.id);
      std::vector<int32_t> sortedGot = got;
      std::sort(sortedGot.begin(), sortedGot.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sortedGot, want) << "every object once, NaN or not";
      return;
    }
    EXPECT_EQ(got, expectedOrder(picked, tag, forward));
    checkTree(it, tag, expectedOrder(picked, tag, true));
    // Stepping back from the end hands out the same objects the other way round.
    std::vector<int32_t> back;
    TOrbSwizzler<COrbPersistBase> object;
    for (it->previousObject(object); object && back.size() <= got.size(); it->previousObject(object))
      back.push_back(object->getID());
    EXPECT_EQ(back, std::vector<int32_t>(got.rbegin(), got.rend())) << "walked back";
  }

  static bool hasNaN(const std::vector<Row>& from) {
    return std::any_of(from.begin(), from.end(), [](const Row& row) { return std::isnan(row.adouble); });
  }

  // A stored set of some items (ID order) read in the order of tag.
  void checkSetSort(uint32_t tag, bool forward) {
    TOrbSwizzler<COrbSet> set(new COrbSet(kSortClass, 0, kOrbIdentityTag));
    set->set().bind(set, kOrbSetTag, kSortClass);
    db->addObject(set, true, nullptr);
    std::vector<Row> members;
    for (const Row& row : rows)
      if (chance(60)) {
        ASSERT_TRUE(set->set().addToSetByID(row.id, true));
        members.push_back(row);
      }
    COrbOrder order;
    order.addTag(tag);
    TOrbSwizzler<COrbIterator> sorted;
    set->getIterator(sorted, kOrbSetTag, nullptr, &order, forward, -1);
    const std::vector<int32_t> got = walk(sorted);
    if (tag != kDoubleTag || !hasNaN(members)) {
      EXPECT_EQ(got, expectedOrder(members, tag, forward));
    }
    sorted.clear();
    db->removeObject(set, true);
    set.clear();
    ASSERT_TRUE(db->commit(0, false));
  }

  // A query with two lists run in pieces of random length from the class iterator.
  void checkPiecewiseQuery(uint32_t first, uint32_t second) {
    TOrbSwizzler<COrbQuery> query(new COrbQuery(kSortClass, true, nullptr, nullptr, false));
    query->setParent(db);
    COrbOrder a;
    a.addTag(first);
    COrbOrder b;
    b.addTag(second);
    ASSERT_EQ(query->addList(&a, db.getObject()), 0);
    ASSERT_EQ(query->addList(&b, db.getObject()), 1);
    TOrbSwizzler<COrbIteratorBase> made;
    db->getIterator(made, COrbSelect(kSortClass, true, nullptr, static_cast<const COrbOrder*>(nullptr)), true, -1,
                    false);
    TOrbSwizzler<COrbIterator> source(static_cast<COrbIterator*>(made.getObject()));
    made.clear();
    query->execute(db, source, 1 + pick(uint32_t(rows.size()) + 1));
    while (source) query->execute(db, source, 1 + pick(200));
    for (int16_t list = 0; list < 2; ++list) {
      const uint32_t tag = list == 0 ? first : second;
      if (tag == kDoubleTag && hasNaN(rows)) continue;
      for (bool forward : {true, false}) {
        TOrbSwizzler<COrbIterator> it;
        query->getIterator(it, list, nullptr, forward, -1);
        EXPECT_EQ(walk(it), expectedOrder(rows, tag, forward)) << "list " << list;
        if (forward) checkTree(it, tag, expectedOrder(rows, tag, true));
      }
    }
  }

  std::mt19937 random;
  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
  std::vector<Row> rows;
  std::vector<TOrbSwizzler<COrbPersistBase>> held;
  int32_t savedCache = 0;
  int32_t savedReserve = 0;
  int32_t savedBlocks = 0;
};

TEST_F(SortRandomTest, SortsMatchStableSortOfAPlainModel) {
  const bool longRun = EnvNumber("CFX_LONG_TESTS", 0) != 0;
  const uint32_t seed = EnvNumber("CFX_SORT_SEED", longRun ? std::random_device{}() : 20261213u);
  // Under the emulator the first four sizes only: none, one, past a leaf, past two levels.
  const uint32_t rounds = EnvNumber("CFX_SORT_ROUNDS", longRun ? 60 : UnderEmulator() ? 4 : 9);
  std::printf("sort comparison: seed %u, %u rounds (CFX_SORT_SEED, CFX_SORT_ROUNDS)\n", seed, rounds);
  random.seed(seed);
  COrbLookupCheckScope checking;
  // Sizes around one leaf (32), one inner node's reach (1024) and beyond.
  const int32_t sizes[] = {0, 1, 33, 1025, 31, 32, 200, 1023, 1400};
  for (uint32_t round = 0; round < rounds; ++round) {
    const int32_t count = round < std::size(sizes) && !longRun ? sizes[round] : sizes[pick(std::size(sizes))];
    const uint32_t spread = chance(50) ? 4 + pick(8) : 50 + pick(2000);
    const bool withNaN = chance(25);
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed) + ": " +
                 std::to_string(count) + " items, spread " + std::to_string(spread));
    fill(count, spread, withNaN);
    if (HasFatalFailure()) return;
    if (chance(60)) reopen();
    if (HasFatalFailure()) return;
    touch(spread);
    if (HasFatalFailure()) return;
    for (uint32_t tag : kTags) {
      SCOPED_TRACE("tag " + std::to_string(tag));
      const bool forward = chance(50);
      if (db->getDirtyCount() == 0 && chance(30)) reopen();
      if (HasFatalFailure()) return;
      checkDatabaseSort(tag, forward, TOrbSwizzler<COrbKey>(), 0);
      if (chance(40)) {
        const int32_t limit = int32_t(pick(spread)) - int32_t(spread / 2);
        TOrbSwizzler<COrbKey> key;
        COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kLongTag, &limit, kOrbOpGreaterEqual);
        checkDatabaseSort(tag, !forward, key, limit);
      }
    }
    checkSetSort(kTags[pick(std::size(kTags))], chance(50));
    checkPiecewiseQuery(kTags[pick(std::size(kTags))], kTags[pick(std::size(kTags))]);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(OrbLookupCheckFailures(), 0) << "a record read, or an answer from memory, that a check did not confirm";
}

}  // namespace
}  // namespace orbtest
