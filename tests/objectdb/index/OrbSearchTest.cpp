// Searches of the object database with values that occur many times, texts that
// differ in case and wildcard patterns, over B-tree and hashed indices: every reader
// (find, the database's iterators both ways, sets, queries, sorting queries) answers
// what a plain filter of the objects answers. Also: a query refuses a list it does
// not use, and objects are removed while walking each exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "objectdb/index/OrbIndexIterator.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/index/OrbSearchFixtures.h"

namespace orbtest {
namespace {

constexpr int32_t kOps[] = {kOrbOpLess, kOrbOpLessEqual, kOrbOpEqual, kOrbOpGreaterEqual, kOrbOpGreater,
                            kOrbOpNotEqual};

class SearchReadersTest : public SearchTest {
 protected:
  // Stores objects of the four classes in turn, one per value.
  void addVals(const std::vector<int32_t>& vals) {
    for (int32_t v : vals) {
      ThingValues values;
      values.classID = kSearchClasses[model.size() % 4];
      values.val = v;
      values.size = int32_t((model.size() * 37) % 101);
      values.name = values.label = "t" + std::to_string(model.size() % 7);
      TOrbSwizzler<Thing> thing = add(values);
      model[thing->getID()] = values;
      members.push_back(thing->getID());
      if (set) set->set().addToSet(thing);
    }
  }
  // Every reader with a key on Val.
  void expectEveryReaderAgrees(const SearchTerm& term) {
    SCOPED_TRACE(term.describe());
    EXPECT_TRUE(checkFind(model, kSearchBase, true, &term));
    EXPECT_TRUE(checkFind(model, kSearchMid, false, &term));
    for (bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forward" : "backward");
      EXPECT_TRUE(checkWalk(model, kSearchBase, true, &term, 0, forward));
      EXPECT_TRUE(checkWalk(model, kSearchMid, false, &term, 0, forward));
      EXPECT_TRUE(checkWalk(model, kSearchBase, true, &term, kValTag, forward)) << "in Val order";
      EXPECT_TRUE(checkWalk(model, kSearchMid, true, &term, kSizeTag, forward)) << "sorted by a query";
      EXPECT_TRUE(checkQuery(model, kSearchBase, true, &term, kValTag, forward));
      EXPECT_TRUE(checkSet(model, set, members, &term, kValTag, forward));
      EXPECT_TRUE(checkSet(model, set, members, &term, kSizeTag, forward)) << "set sorted by a query";
    }
  }

  ThingModel model;
  std::vector<int32_t> members;
  TOrbSwizzler<COrbSet> set;
};

TEST_F(SearchReadersTest, RangesOverRepeatedValuesFindEveryMatchInEveryReader) {
  set.assign(new COrbSet(kSearchBase, 0, kValTag));
  set->set().bind(set, kOrbSetTag, kSearchBase);
  db->addObject(set, true, nullptr);
  const int32_t setID = set->getID();
  addVals({5, 10, 20, 20, 20, 20, 30, 40});
  SearchTerm below20;
  below20.op = kOrbOpLess;
  below20.number = 20;
  EXPECT_EQ(Expected(model, kSearchBase, true, &below20).size(), 2u);
  // Few repeats share a leaf; many fill several leaves, so a descent may land on
  // any of them, in any leaf.
  for (int32_t repeats : {4, 74}) {
    SCOPED_TRACE(std::to_string(repeats) + " objects with Val 20");
    if (repeats > 4) addVals(std::vector<int32_t>(size_t(repeats - 4), 20));
    for (int32_t bound : {3, 5, 20, 25, 40, 45})
      for (int32_t op : kOps) {
        SearchTerm term;
        term.op = op;
        term.number = bound;
        expectEveryReaderAgrees(term);
      }
    reopen();
    set.clear();
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, db, kOrbSetClassID, setID, false, 0);
    set.assign(static_cast<COrbSet*>(found.getObject()));
    ASSERT_TRUE(set);
  }
}

// Texts stored both under Name (its index regards case) and Label (its index does
// not): a key finds what its own pattern and case ask for, whatever the index.
TEST_F(SearchTest, WildcardAndCaseKeysFindTheSameOnEitherIndex) {
  const char* texts[] = {"baz", "Baz", "bay", "bz", "b", "\xC9x", "\xE9y", "abc", "b\xE9z", "BZZ"};
  ThingModel model;
  for (const char* text : texts) {
    ThingValues values;
    values.classID = kSearchClasses[model.size() % 4];
    values.name = values.label = text;
    model[add(values)->getID()] = values;
  }
  struct Case {
    SearchTerm::Kind kind;
    const char* text;
    bool caseSensitive;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {SearchTerm::kWild, "b*z", false, {"BZZ", "Baz", "b\xE9z", "baz", "bz"}},
      {SearchTerm::kWild, "b*z", true, {"b\xE9z", "baz", "bz"}},
      {SearchTerm::kWild, "B?z", false, {"BZZ", "Baz", "b\xE9z", "baz"}},
      {SearchTerm::kWild, "B?z", true, {"Baz"}},
      {SearchTerm::kWild, "ba%", true, {"bay", "baz"}},
      {SearchTerm::kWild, "b", false, {"BZZ", "Baz", "b", "b\xE9z", "bay", "baz", "bz"}},
      {SearchTerm::kWild, "*z", true, {"Baz", "b\xE9z", "baz", "bz"}},
      // The wildcard maps compare 0xC9 as 0xE9, with and without case; an index
      // orders them apart.
      {SearchTerm::kWild, "\xE9*", false, {"\xC9x", "\xE9y"}},
      {SearchTerm::kWild, "\xE9*", true, {"\xC9x", "\xE9y"}},
      {SearchTerm::kWild, "b\xC9*", true, {"b\xE9z"}},
      {SearchTerm::kText, "BAZ", false, {"Baz", "baz"}},
      {SearchTerm::kText, "Baz", true, {"Baz"}},
      {SearchTerm::kCaseKey, "bZz", true, {"BZZ"}},
  };
  for (uint32_t tag : {kNameTag, kLabelTag}) {
    for (const Case& c : cases) {
      SearchTerm term;
      term.tag = tag;
      term.kind = c.kind;
      term.text = c.text;
      term.caseSensitive = c.caseSensitive;
      SCOPED_TRACE(term.describe());
      std::vector<std::string> expected;
      for (int32_t id : Expected(model, kSearchBase, true, &term)) expected.push_back(model[id].name);
      std::vector<std::string> found = c.found;
      std::sort(expected.begin(), expected.end());
      std::sort(found.begin(), found.end());
      ASSERT_EQ(expected, found) << "the model";
      EXPECT_TRUE(checkFind(model, kSearchBase, true, &term));
      for (bool forward : {true, false}) {
        EXPECT_TRUE(checkWalk(model, kSearchBase, true, &term, 0, forward));
        EXPECT_TRUE(checkWalk(model, kSearchBase, true, &term, tag, forward)) << "in the index's order";
        EXPECT_TRUE(checkWalk(model, kSearchSide, false, &term, tag, forward)) << "one class of the index";
      }
    }
  }
}

// A hashed tree keeps each value's entries in the slot its hash names: it finds
// values, but neither ranges nor an order.
TEST_F(SearchTest, HashedIndicesServeEqualityOnly) {
  ThingModel model;
  for (int32_t i = 0; i < 400; ++i) {
    ThingValues values;
    values.classID = kSearchClasses[i % 4];
    values.hash = (i * 7) % 400;
    values.guid = uint8_t(i % 50);
    model[add(values)->getID()] = values;
  }
  commit();
  struct Case {
    uint32_t tag;
    int32_t op;
    int32_t value;
    size_t count;
  };
  const Case cases[] = {
      {kHashTag, kOrbOpLess, 100, 100},    {kHashTag, kOrbOpEqual, 7, 1},      {kHashTag, kOrbOpGreater, 390, 9},
      {kHashTag, kOrbOpLessEqual, 0, 1},   {kGuidTag, kOrbOpEqual, 7, 8},      {kGuidTag, kOrbOpGreaterEqual, 45, 40},
      {kGuidTag, kOrbOpLess, 3, 24},
  };
  for (const Case& c : cases) {
    SearchTerm term;
    term.tag = c.tag;
    term.op = c.op;
    term.number = c.value;
    SCOPED_TRACE(term.describe());
    ASSERT_EQ(Expected(model, kSearchBase, true, &term).size(), c.count);
    EXPECT_TRUE(checkFind(model, kSearchBase, true, &term));
    for (bool forward : {true, false}) {
      EXPECT_TRUE(checkWalk(model, kSearchBase, true, &term, 0, forward));
      EXPECT_TRUE(checkWalk(model, kSearchSide, false, &term, c.tag, forward));
    }
    // Only equality picks the hashed tree, and positions in it.
    TOrbSwizzler<COrbKey> key = MakeKey(term);
    int16_t slot = 0;
    bool scan = false;
    const int32_t owner = COrbClass::GetOptimizerInfo(db, kSearchLeaf, key, nullptr, slot, scan);
    EXPECT_EQ(owner, c.op == kOrbOpEqual ? kSearchBase : 0);
    EXPECT_EQ(scan, c.op != kOrbOpEqual);
  }
  for (uint32_t tag : {kHashTag, kGuidTag}) {
    COrbOrder order;
    order.addTag(tag);
    int16_t slot = 0;
    bool scan = false;
    EXPECT_EQ(COrbClass::GetOptimizerInfo(db, kSearchBase, nullptr, &order, slot, scan), 0) << "no order from a hash";
    for (bool forward : {true, false}) EXPECT_TRUE(checkWalk(model, kSearchBase, true, nullptr, tag, forward));
  }
}

// A walk ordered by one attribute and filtered by a key on another cannot position
// by the key in the ordering index: it reads the index whole.
TEST_F(SearchTest, OrderedWalksFilterByKeysOnOtherAttributes) {
  ThingModel model;
  for (int32_t i = 0; i < 90; ++i) {
    ThingValues values;
    values.classID = kSearchClasses[i % 4];
    values.val = (i * 13) % 30;
    values.real = double(i % 9) / 4;
    values.label = std::string(1, char('a' + i % 5));
    model[add(values)->getID()] = values;
  }
  SearchTerm onVal;
  onVal.op = kOrbOpGreaterEqual;
  onVal.number = 12;
  SearchTerm onLabel;
  onLabel.tag = kLabelTag;
  onLabel.kind = SearchTerm::kText;
  onLabel.caseSensitive = false;
  onLabel.text = "C";
  for (bool forward : {true, false}) {
    EXPECT_TRUE(checkWalk(model, kSearchMid, true, &onVal, kRealTag, forward));
    EXPECT_TRUE(checkWalk(model, kSearchBase, true, &onLabel, kValTag, forward));
    EXPECT_TRUE(checkWalk(model, kSearchBase, true, &onVal, kLabelTag, forward));
  }
}

TEST_F(SearchTest, AQueryRefusesAListNotInUse) {
  ThingValues values;
  values.val = 4;
  ThingModel model;
  model[add(values)->getID()] = values;
  TOrbSwizzler<COrbQuery> query(new COrbQuery(kSearchBase, true, nullptr, nullptr, false));
  query->setParent(db);
  TOrbSwizzler<COrbIterator> it;
  EXPECT_EQ(ThrownCode([&] { query->getIterator(it, 0, nullptr, true, -1); }), kOrbErrLimit) << "no lists";
  query->getIterator(it, nullptr, true, -1);
  ASSERT_TRUE(it);
  EXPECT_TRUE(walk(it).empty()) << "without lists the query yields nothing";
  COrbOrder byVal;
  byVal.addTag(kValTag);
  query->addList(&byVal, db.getObject());
  TOrbSwizzler<COrbIterator> none;
  query->execute(db, none, COrbQuery::kNoLimit);
  for (int16_t index : {int16_t(-1), int16_t(1), int16_t(3), int16_t(4)})
    EXPECT_EQ(ThrownCode([&] { query->getIterator(it, index, nullptr, true, -1); }), kOrbErrLimit) << index;
  query->getIterator(it, 0, nullptr, true, -1);
  EXPECT_EQ(walk(it).size(), 1u);
}

class RemoveWhileWalkingTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    set.assign(new COrbSet(kSearchBase, 0, kValTag));
    set->set().bind(set, kOrbSetTag, kSearchBase);
    db->addObject(set, true, nullptr);
    for (int32_t i = 0; i < 150; ++i) {
      ThingValues values;
      values.classID = kSearchClasses[i % 4];
      values.val = i % 10;
      values.size = i;
      TOrbSwizzler<Thing> thing = add(values);
      model[thing->getID()] = values;
      set->set().addToSet(thing);
    }
    commit();
  }
  void TearDown() override {
    set.clear();
    SearchTest::TearDown();
  }
  // Walks the iterator as its header says a caller removes while walking: step
  // first, then remove the object left behind. Answers the IDs removed.
  std::vector<int32_t> removeAll(COrbIteratorBase* it) {
    std::vector<int32_t> removed;
    TOrbSwizzler<COrbPersistBase> object;
    it->currentObject(object);
    while (object) {
      TOrbSwizzler<COrbPersistBase> next;
      it->nextObject(next);
      removed.push_back(object->getID());
      set->set().deleteFromSet(object);
      db->removeObject(object, true);
      object = next;
    }
    return removed;
  }

  ThingModel model;
  TOrbSwizzler<COrbSet> set;
};

TEST_F(RemoveWhileWalkingTest, StepFirstThenRemoveVisitsEachObjectOnce) {
  // Val 3 to 6: a range inside the index, by the database's iterator in both
  // directions and through a set and a query list; the objects go for good.
  struct Case {
    const char* reader;
    int32_t low, high;
    bool forward;
  };
  const Case cases[] = {{"database", 0, 1, true}, {"database", 2, 3, false}, {"set", 4, 5, true},
                        {"set", 6, 6, false},     {"query", 7, 8, true},     {"query", 9, 9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + (c.forward ? " forward" : " backward"));
    TOrbSwizzler<COrbKey> low = MakeKey([&] {
      SearchTerm term;
      term.op = kOrbOpGreaterEqual;
      term.number = c.low;
      return term;
    }());
    TOrbSwizzler<COrbKey> high = MakeKey([&] {
      SearchTerm term;
      term.op = kOrbOpLessEqual;
      term.number = c.high;
      return term;
    }());
    TOrbSwizzler<COrbKey> range(new COrbRangeKey(low, high));
    // A single value: a key that positions in the index and in the set.
    if (c.low == c.high) range = MakeKey([&] {
        SearchTerm term;
        term.number = c.low;
        return term;
      }());
    std::vector<int32_t> expected;
    for (const auto& [id, values] : model)
      if (values.val >= c.low && values.val <= c.high) expected.push_back(id);
    TOrbSwizzler<COrbIterator> it;
    if (std::string(c.reader) == "database") {
      TOrbSwizzler<COrbIteratorBase> base = iterator(kSearchBase, true, range, kValTag, c.forward);
      it.assign(static_cast<COrbIterator*>(base.getObject()));
    } else if (std::string(c.reader) == "set") {
      set->set().getIterator(it, range, c.forward, -1);
    } else {
      TOrbSwizzler<COrbQuery> query(new COrbQuery(kSearchBase, true, range, nullptr, false));
      query->setParent(db);
      query->setTemporary(true);
      COrbOrder bySize;
      bySize.addTag(kSizeTag);
      query->addList(&bySize, db.getObject());
      TOrbSwizzler<COrbIterator> none;
      query->execute(db, none, COrbQuery::kNoLimit);
      query->getIterator(it, 0, nullptr, c.forward, -1);
    }
    std::vector<int32_t> removed = removeAll(it);
    it.clear();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, expected);
    for (int32_t id : expected) model.erase(id);
    EXPECT_TRUE(checkWalk(model, kSearchBase, true, nullptr, kValTag, true)) << "the others stay";
  }
  EXPECT_TRUE(model.empty());
}

// The iterator's own removal moves it to the next object, or back to the one
// before at the end of the walk; the caller learns which only by looking.
TEST_F(RemoveWhileWalkingTest, RemoveCurrentStepsToTheNextOrBackAtTheEnd) {
  SearchTerm is4;
  is4.number = 4;
  TOrbSwizzler<COrbKey> key = MakeKey(is4);
  const std::vector<int32_t> fours = Expected(model, kSearchBase, true, &is4);
  ASSERT_EQ(fours.size(), 15u);
  TOrbSwizzler<COrbIteratorBase> it = iterator(kSearchBase, true, key, kValTag, true);
  std::vector<int32_t> order = ids(walk(iterator(kSearchBase, true, key, kValTag, true)));
  ASSERT_EQ(order.size(), 15u);
  TOrbSwizzler<COrbPersistBase> current;
  ASSERT_TRUE(it->removeCurrent());
  it->currentObject(current);
  EXPECT_EQ(current->getID(), order[1]) << "after the first: the second";
  ASSERT_EQ(it->leap(13), 1);
  it->currentObject(current);
  ASSERT_EQ(current->getID(), order[14]);
  ASSERT_TRUE(it->removeCurrent());
  it->currentObject(current);
  EXPECT_EQ(current->getID(), order[13]) << "after the last: back to the one before";
}

// The engine's own walk that removes temporary objects removes each once and
// leaves the others, also when the last objects of the walk are temporary.
TEST_F(RemoveWhileWalkingTest, TemporaryObjectsGoEachOnce) {
  std::vector<int32_t> order = ids(walk(iterator(kSearchBase, true, nullptr, 0, true)));
  ASSERT_EQ(order.size(), model.size());
  std::vector<int32_t> temporary;
  for (size_t i = 0; i < order.size(); ++i)
    if (i % 3 == 0 || i + 2 >= order.size()) temporary.push_back(order[i]);
  {
    // Held, so that the flag is not lost with an object the cache drops.
    std::vector<TOrbSwizzler<Thing>> held;
    for (int32_t id : temporary) {
      held.push_back(byID(id));
      set->set().deleteFromSet(held.back());
      held.back()->setTemporary(true);
    }
    db->removeTempObjects(true);
  }
  for (int32_t id : temporary) {
    EXPECT_FALSE(byID(id)) << id;
    model.erase(id);
  }
  EXPECT_TRUE(checkWalk(model, kSearchBase, true, nullptr, 0, true));
  EXPECT_TRUE(checkWalk(model, kSearchBase, true, nullptr, 0, false));
}

}  // namespace
}  // namespace orbtest
