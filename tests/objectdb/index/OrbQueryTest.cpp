// Queries over a real database file: result lists in several orders, limits and
// continuation, the lists' duplicate rule, choosing and deleting lists, sorting by
// a temporary query (the database's iterator and a set read in another order), and
// queries read back after commit and reopen. Every test ends with no item alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {
namespace {

// Stores items with a number and a size in a database file, lets queries collect them into result
// lists with an order each, and compares what iterators over those lists yield. In the fixture add
// stores the items, twoListQuery makes a query with list 0 by Number and list 1 by Size,
// classIterator supplies a source, and list and values turn iterators into vectors. Number has a
// class index and Size has none, which decides whether a sorted read comes from the index or
// through a temporary query. Tests that reopen the file first drop what they hold from the old
// database and find the query again by ID.
constexpr int32_t kItemClass = 0x7B01;
// Number has an index of the class; Size has none.
constexpr uint32_t kNumberTag = OrbMakeTag(kOrbLongDataType, 0x716E);
constexpr uint32_t kSizeTag = OrbMakeTag(kOrbLongDataType, 0x7173);

class QueryItem : public CountedObject {
 public:
  int32_t getClassID() const override { return kItemClass; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new QueryItem); }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
  int32_t size = 0;
};

COrbRecordMember* ItemMembers() {
  auto* number = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(QueryItem, number), kNumberTag, "Number");
  // Size is chained behind Number before the members are joined, so the one pointer handed on
  // brings both into the class's metadata.
  number->setNext(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(QueryItem, size), kSizeTag, "Size"));
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(number, nullptr), kItemClass);
}

COrbRecordMember* QueryItem::FMembers = ItemMembers();
COrbMetaSwizzler gQueryItemMeta(new COrbMetaClass(kItemClass, kOrbPersistClassID, "QueryItem", &QueryItem::FMembers,
                                             &QueryItem::New, nullptr, false));

COrbOrder OrderOn(uint32_t tag) {
  COrbOrder order;
  order.addTag(tag);
  return order;
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index goes into the global metaclass table, which outlives the fixture; the static flag
    // keeps a later test from adding it a second time.
    static bool registered = false;
    if (!registered) {
      registered = true;
      COrbMetaClassBase::AddIndex(
          kItemClass, new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType)), kItemClass, 1, OrderOn(kNumberTag)),
          false);
    }
    COrbMetaClassBase::SortMetaClasses();
    path = cfxtest::TestDir() + "/queries.db";
    open();
  }
  void TearDown() override {
    // A test that stopped in the middle of reopen may leave the database closed, so it is closed
    // here just when it is open.
    if (db && db->isOpen()) db->close();
    db.clear();
    EXPECT_EQ(CountedObject::live, 0) << "items still referenced";
  }
  void open() {
    db.assign(new COrbDatabaseBase);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
  }
  // Commits first, so that what the test changed is in the file. Objects obtained before the call
  // belong to the closed database; release them beforehand and look them up again by ID.
  void reopen() {
    ASSERT_TRUE(db->commit(0, false));
    ASSERT_EQ(db->close(), 0);
    open();
  }
  // Stored items with these (number, size) pairs, in this order of IDs.
  std::vector<int32_t> add(const std::vector<std::pair<int32_t, int32_t>>& values) {
    std::vector<int32_t> ids;
    for (auto [number, size] : values) {
      // The handle lives for one pass, so the test keeps no item alive and works with the IDs. The
      // ID is read after addObject, once the item has been stored.
      TOrbSwizzler<QueryItem> item(new QueryItem);
      item->number = number;
      item->size = size;
      db->addObject(item, true, nullptr);
      ids.push_back(item->getID());
    }
    return ids;
  }
  // The operator is a set of bits: 2 accepts equal values and 4 greater ones, so 2 | 4 accepts
  // greater or equal.
  static TOrbSwizzler<COrbKey> keyOn(uint32_t tag, int32_t value, int32_t op) {
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), tag, &value, op);
    return key;
  }
  // The sizes (or numbers) of the objects an iterator yields, in order.
  static std::vector<int32_t> values(COrbIteratorBase* it, uint32_t tag) {
    std::vector<int32_t> out;
    TOrbSwizzler<COrbPersistBase> object;
    // The size check stops the loop after 101 values, so an iterator that never ends fails the
    // comparison instead of hanging the test. The largest test stores 40 items.
    for (it->currentObject(object); object && out.size() <= 100; it->nextObject(object)) {
      auto* item = static_cast<QueryItem*>(object.getObject());
      out.push_back(tag == kSizeTag ? item->size : item->number);
    }
    return out;
  }
  // The index is a list's present position, which moves down when a list before it is deleted.
  static std::vector<int32_t> list(COrbQuery* query, int16_t index, uint32_t tag, bool forward = true) {
    TOrbSwizzler<COrbIterator> it;
    query->getIterator(it, index, nullptr, forward, -1);
    return values(it, tag);
  }
  // A query over the items with a list by Number and a list by Size.
  TOrbSwizzler<COrbQuery> twoListQuery(COrbKey* key = nullptr) {
    TOrbSwizzler<COrbQuery> query(new COrbQuery(kItemClass, true, key, nullptr, false));
    // Gives the query a database to work in without storing it there; tests that want it in the
    // file call addObject themselves.
    query->setParent(db);
    const COrbOrder byNumber = OrderOn(kNumberTag);
    const COrbOrder bySize = OrderOn(kSizeTag);
    // addList answers the position of the new list. The tests rely on Number being list 0 and Size
    // list 1.
    EXPECT_EQ(query->addList(&byNumber, db.getObject()), 0);
    EXPECT_EQ(query->addList(&bySize, db.getObject()), 1);
    return query;
  }
  // With neither key nor order the items come in the order they were added, and the limited runs
  // depend on that to know which objects a run takes.
  TOrbSwizzler<COrbIterator> classIterator() {
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, COrbSelect(kItemClass, true, nullptr, static_cast<const COrbOrder*>(nullptr)), true, -1,
                    false);
    return TOrbSwizzler<COrbIterator>(static_cast<COrbIterator*>(it.getObject()));
  }

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
};

TEST_F(QueryTest, LimitedRunsContinueFromTheSourceAndFillEveryList) {
  add({{5, 50}, {3, 10}, {4, 40}, {1, 30}, {2, 20}});
  TOrbSwizzler<COrbQuery> query = twoListQuery();
  TOrbSwizzler<COrbIterator> source = classIterator();

  // The limit counts source objects, not list entries. The first two are (5, 50) and (3, 10), and
  // both go into both lists, so the lists read 3, 5 by Number and 10, 50 by Size.
  query->execute(db, source, 2);
  ASSERT_TRUE(source) << "the limit stopped the run";
  EXPECT_EQ(list(query, 0, kNumberTag), (std::vector<int32_t>{3, 5}));
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{10, 50}));
  TOrbSwizzler<COrbPersistBase> next;
  source->currentObject(next);
  EXPECT_EQ(static_cast<QueryItem*>(next.getObject())->number, 4) << "the source stands on the third object";

  // A source that is still set means continue: the lists keep their contents and gain (4, 40) and
  // (1, 30). An empty source has the opposite effect, as the next test shows.
  query->execute(db, source, 2);
  EXPECT_EQ(list(query, 0, kNumberTag), (std::vector<int32_t>{1, 3, 4, 5}));
  // One object, (2, 20), is left for a limit of 2, so this run reaches the end of the source and
  // not the limit.
  query->execute(db, source, 2);
  EXPECT_FALSE(source) << "an exhausted source is cleared";
  EXPECT_EQ(list(query, 0, kNumberTag), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(list(query, 1, kSizeTag, false), (std::vector<int32_t>{50, 40, 30, 20, 10}));

  // A source that delivers every object again leaves each once in every list.
  TOrbSwizzler<COrbIterator> again = classIterator();
  query->execute(db, again, COrbQuery::kNoLimit);
  EXPECT_EQ(query->getList(0).getObjectCount(), 5);
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

TEST_F(QueryTest, RunWithoutSourceEmptiesTheListsAndRunsTheSelection) {
  const std::vector<int32_t> ids = add({{1, 40}, {2, 30}, {3, 20}, {4, 10}});
  // Numbers of at least 2 (operator 6: greater or equal).
  TOrbSwizzler<COrbKey> key = keyOn(kNumberTag, 2, 2 | 4);
  TOrbSwizzler<COrbQuery> query = twoListQuery(key);
  // An object the selection does not pick, put in by hand, goes with the reset.
  COrbSwizzler first;
  // ids[0] is the item (1, 40), whose number is below the key's 2. Adding it by hand bypasses the
  // selection, which is why its size is in the list before the run.
  COrbPersistBase::FindByID(first, db, kItemClass, ids[0], false, 0);
  query->addObject(static_cast<COrbPersistBase*>(first.getObject()));
  first.clear();
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{40}));
  // An empty source asks for a fresh run: the lists are emptied and the query iterates over its
  // own selection. Numbers 2, 3 and 4 bring sizes 30, 20 and 10, and the 40 is gone.
  TOrbSwizzler<COrbIterator> none;
  query->execute(db, none, COrbQuery::kNoLimit);
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{10, 20, 30}));
  EXPECT_EQ(query->getSelection().getOrder().getCount(), 0) << "the lists carry the order";

  query->reset();
  EXPECT_EQ(query->getList(0).getObjectCount(), 0);
  EXPECT_EQ(query->getListCount(), 2) << "reset keeps the lists";
}

TEST_F(QueryTest, ListsAreChosenByKeyDeletedInPlaceAndLimitedToFour) {
  add({{3, 10}, {1, 30}, {2, 20}});
  TOrbSwizzler<COrbQuery> query(new COrbQuery(kItemClass, true, nullptr, nullptr, false));
  query->setParent(db);
  const COrbOrder byID = OrderOn(kOrbSystemTag);
  const COrbOrder byNumber = OrderOn(kNumberTag);
  const COrbOrder bySize = OrderOn(kSizeTag);

  // No lists: an iterator that yields nothing.
  TOrbSwizzler<COrbIterator> empty;
  query->getIterator(empty, nullptr, true, -1);
  // The iterator must exist even though there is no list to read, so callers can use it without a
  // special case.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(values(empty, kSizeTag).empty());

  query->addList(&byID, db.getObject());
  query->addList(&byNumber, db.getObject());
  query->addList(&bySize, db.getObject());
  TOrbSwizzler<COrbIterator> none;
  query->execute(db, none, COrbQuery::kNoLimit);

  // A key on Size positions only in the third list.
  TOrbSwizzler<COrbKey> key = keyOn(kSizeTag, 20, 2);
  TOrbSwizzler<COrbIterator> it;
  // No list is named here: the query has to compare the key's tag with the orders of its lists.
  // Those by ID and by Number cannot position on a size, which leaves list 2.
  query->getIterator(it, key, true, -1);
  EXPECT_EQ(static_cast<COrbSetIterator*>(it.getObject())->getSet(), &query->getList(2));
  EXPECT_EQ(values(it, kSizeTag), (std::vector<int32_t>{20}));
  // The iterator refers to list 2 inside the query, and the lists are about to move, so it is
  // released first.
  it.clear();

  const int32_t sizeLeaf = query->getList(2).getLeafClassID();
  // A list is found by its leaf class together with its order, given as a single tag or as a whole
  // order. A tag that no list has gives -1.
  EXPECT_EQ(query->getListOffset(sizeLeaf, kSizeTag), 2);
  EXPECT_EQ(query->getListOffset(sizeLeaf, &bySize), 2);
  EXPECT_EQ(query->getListOffset(kOrbIDListClassID, kOrbSystemTag), 0);
  EXPECT_EQ(query->getListOffset(sizeLeaf, 0x12345678u), -1);

  // Deleting the first list moves the others down with their orders and contents.
  EXPECT_TRUE(query->deleteList(kOrbIDListClassID, kOrbSystemTag));
  // The second call finds no such list any more and answers false, leaving the other two in place.
  EXPECT_FALSE(query->deleteList(kOrbIDListClassID, kOrbSystemTag));
  ASSERT_EQ(query->getListCount(), 2);
  EXPECT_TRUE(query->getList(0).getOrder() == byNumber);
  EXPECT_TRUE(query->getList(1).getOrder() == bySize);
  EXPECT_EQ(list(query, 0, kNumberTag), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{10, 20, 30}));

  // Two lists are left, so these calls bring the count to four, and a second list in the same
  // order by ID is accepted. The fifth is refused with an exception and leaves the count
  // unchanged.
  query->addList(&byID, db.getObject());
  query->addList(kOrbSystemTag, kOrbIDListClassID);
  EXPECT_EQ(ThrownCode([&] { query->addList(&byID, db.getObject()); }), kOrbErrLimit);
  EXPECT_EQ(query->getListCount(), 4);
}

TEST_F(QueryTest, DatabaseSortsAnOrderNoIndexGivesThroughATemporaryQuery) {
  std::vector<std::pair<int32_t, int32_t>> values;
  // 17 and 40 have no common factor, so the sizes are a permutation of 0 to 39: numbers 1, 2 and 3
  // get 17, 34 and 11. Each size occurs once, and the sorted result must be exactly 0 to 39 while
  // the stored order is far from it.
  for (int32_t i = 0; i < 40; ++i) values.push_back({i, (i * 17) % 40});
  add(values);
  std::vector<int32_t> ascending(40);
  for (int32_t i = 0; i < 40; ++i) ascending[i] = i;
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    const COrbOrder bySize = OrderOn(kSizeTag);
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, COrbSelect(kItemClass, true, nullptr, &bySize), forward, -1, false);
    std::vector<int32_t> expected = ascending;
    if (!forward) expected.assign(ascending.rbegin(), ascending.rend());
    // Qualified because the local vector named values hides the fixture's function.
    EXPECT_EQ(QueryTest::values(it, kSizeTag), expected);
    // The container of the iterated set shows where the order came from: a query that the test did
    // not create and holds no reference to itself.
    EXPECT_EQ(static_cast<COrbSetIterator*>(it.getObject())->getSet()->getContainer()->getClassID(),
              kOrbQueryClassID);
  }
  // With a key: only the objects it accepts, in the wanted order.
  TOrbSwizzler<COrbKey> key = keyOn(kNumberTag, 35, 2 | 4);
  const COrbOrder bySize = OrderOn(kSizeTag);
  TOrbSwizzler<COrbIteratorBase> it;
  db->getIterator(it, COrbSelect(kItemClass, true, key, &bySize), true, -1, false);
  std::vector<int32_t> sizes;
  // Works out the sizes of numbers 35 to 39, which are 35, 12, 29, 6 and 23; sorted, the iterator
  // must yield 6, 12, 23, 29, 35.
  for (int32_t n = 35; n < 40; ++n) sizes.push_back((n * 17) % 40);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(QueryTest::values(it, kSizeTag), sizes);
  // An order an index gives needs no query.
  const COrbOrder byNumber = OrderOn(kNumberTag);
  db->getIterator(it, COrbSelect(kItemClass, true, nullptr, &byNumber), true, -1, false);
  // The iterator's class tells the two paths apart: Number has an index that already gives this
  // order, so no temporary query is built.
  EXPECT_EQ(it->getClassID(), kOrbIndexIteratorClassID);
  EXPECT_EQ(QueryTest::values(it, kNumberTag), ascending);
}

TEST_F(QueryTest, SetReadInAnotherOrderIsSortedThroughATemporaryQuery) {
  const std::vector<int32_t> ids = add({{4, 10}, {2, 40}, {3, 20}, {1, 30}});
  // The set keeps its members by Number, so items added as 4, 2, 3, 1 read back as 1 to 4.
  TOrbSwizzler<COrbSet> set(new COrbSet(kItemClass, 0, kNumberTag));
  set->set().bind(set, kOrbSetTag, kItemClass);
  db->addObject(set, true, nullptr);
  for (int32_t id : ids) EXPECT_TRUE(set->set().addToSetByID(id, true));

  // Its own order: the set's plain iterator.
  COrbOrder byNumber = OrderOn(kNumberTag);
  TOrbSwizzler<COrbIterator> own;
  set->getIterator(own, kOrbSetTag, nullptr, &byNumber, true, -1);
  // Comparing addresses proves that the iterator walks the set itself and not a sorted copy.
  EXPECT_EQ(static_cast<COrbSetIterator*>(own.getObject())->getSet(), &set->set());
  EXPECT_EQ(values(own, kNumberTag), (std::vector<int32_t>{1, 2, 3, 4}));
  own.clear();

  // Another order: a temporary query's list, filtered by the selection's key.
  COrbOrder bySize = OrderOn(kSizeTag);
  TOrbSwizzler<COrbIterator> sorted;
  set->getIterator(sorted, kOrbSetTag, nullptr, &bySize, true, -1);
  EXPECT_EQ(static_cast<COrbSetIterator*>(sorted.getObject())->getSet()->getContainer()->getClassID(),
            kOrbQueryClassID);
  EXPECT_EQ(values(sorted, kSizeTag), (std::vector<int32_t>{10, 20, 30, 40}));
  TOrbSwizzler<COrbKey> key = keyOn(kNumberTag, 3, 2 | 4);
  // Key and direction are combined here: numbers of at least 3 belong to (4, 10) and (3, 20), and
  // read backward by Size they give 20, 10.
  set->getIterator(sorted, kOrbSetTag, key, &bySize, false, -1);
  EXPECT_EQ(values(sorted, kSizeTag), (std::vector<int32_t>{20, 10}));
  sorted.clear();
  EXPECT_EQ(set->set().getObjectCount(), 4) << "sorting leaves the set alone";
}

TEST_F(QueryTest, StoredQuerySurvivesCommitAndReopen) {
  add({{3, 30}, {1, 10}, {2, 20}, {4, 5}});
  int32_t queryID = 0;
  int32_t sizeLeaf = 0;
  {
    // The block ends the references to key and query before the reopen; the ID and the leaf class
    // leave it as plain numbers.
    TOrbSwizzler<COrbKey> key = keyOn(kNumberTag, 2, 2 | 4);
    TOrbSwizzler<COrbQuery> query = twoListQuery(key);
    db->addObject(query, true, nullptr);
    TOrbSwizzler<COrbIterator> none;
    // The query is filled after it was added to the database, so the commit in reopen has to store
    // the later contents of its lists too.
    query->execute(db, none, COrbQuery::kNoLimit);
    queryID = query->getID();
    sizeLeaf = query->getList(1).getLeafClassID();
  }
  reopen();
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db, kOrbQueryClassID, queryID, false, 0);
  ASSERT_TRUE(found.isSet());
  // A plain pointer, to be used just as long as found holds the object; found is cleared before
  // the second reopen, and the query is looked up anew after it.
  auto* query = static_cast<COrbQuery*>(found.getObject());
  ASSERT_EQ(query->getListCount(), 2);
  EXPECT_EQ(query->getList(1).getLeafClassID(), sizeLeaf);
  // Read without another run, so these contents come from the file. The item (1, 10) is missing
  // because the key wants numbers of at least 2.
  EXPECT_EQ(list(query, 0, kNumberTag), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{5, 20, 30}));
  ASSERT_NE(query->getSelection().getKey(), nullptr) << "the whole selection is stored";
  EXPECT_EQ(query->getSelection().getKey()->getTag(), kNumberTag);
  EXPECT_TRUE(query->getSelection().isDeep());

  // Running it again after the reopen gives the same lists, then the changes commit.
  add({{7, 1}});
  TOrbSwizzler<COrbIterator> none;
  // Runs the selection as read from the file. The new item (7, 1) passes the key, so its size
  // comes first in the list by Size.
  query->execute(db, none, COrbQuery::kNoLimit);
  EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{1, 5, 20, 30}));
  found.clear();
  reopen();
  COrbPersistBase::FindByID(found, db, kOrbQueryClassID, queryID, false, 0);
  ASSERT_TRUE(found.isSet());
  EXPECT_EQ(list(static_cast<COrbQuery*>(found.getObject()), 1, kSizeTag), (std::vector<int32_t>{1, 5, 20, 30}));
}

TEST_F(QueryTest, StoredQueryKeepsItsListsAcrossANewID) {
  add({{2, 20}, {1, 10}});
  int32_t newID = 0;
  {
    TOrbSwizzler<COrbQuery> query = twoListQuery();
    db->addObject(query, true, nullptr);
    TOrbSwizzler<COrbIterator> none;
    query->execute(db, none, COrbQuery::kNoLimit);
    // The commit puts the query and its lists in the file under the old ID, so the change of ID
    // below acts on stored lists and not merely on lists in memory.
    db->commit(0, false);
    newID = query->getID() + 100;
    query->setID(newID);
    // The lists must be readable at once under the new ID, before any further commit.
    EXPECT_EQ(list(query, 1, kSizeTag), (std::vector<int32_t>{10, 20}));
  }
  reopen();
  COrbSwizzler found;
  // Looks under the new ID after the reopen, so both the query and the contents of its lists must
  // have followed the change into the file.
  COrbPersistBase::FindByID(found, db, kOrbQueryClassID, newID, false, 0);
  ASSERT_TRUE(found.isSet());
  EXPECT_EQ(list(static_cast<COrbQuery*>(found.getObject()), 1, kSizeTag), (std::vector<int32_t>{10, 20}));
}

}  // namespace
}  // namespace orbtest
