// Set iterators: walks in both directions across many leaves, deletions around and
// under the iterator, members gone from the database, counting and positional
// insertion.
#include <gtest/gtest.h>

#include <algorithm>

#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSetMember.h"
#include "objectdb/index/OrbTypeKey.h"
#include "tests/objectdb/index/OrbSetFixtures.h"

using namespace orbtest;

namespace {

class SetIteratorTest : public SetTestBase {
 protected:
  // A stored set ordered by value holding n members with values n-1 .. 0 (IDs rise).
  TOrbSwizzler<COrbSet> filled(int32_t n, std::vector<TOrbSwizzler<COrbPersistBase>>& items,
                               uint32_t sortTag = kValueTag) {
    TOrbSwizzler<COrbSet> set = makeSet(true, sortTag);
    items.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
      make(items[size_t(i)], n - 1 - i);
      EXPECT_TRUE(set->set().addToSet(items[size_t(i)]));
    }
    return set;
  }
  static int32_t valueOf(const TOrbSwizzler<COrbPersistBase>& object) {
    return object ? static_cast<SetItem*>(object.getObject())->value : -1;
  }
  // Forgets a member in the database: its entry stays in the set.
  void vanish(const COrbPersistBase* item) {
    db->objects.erase(item->getID());
    db->directory.erase(item->getID());
  }
};

}  // namespace

TEST_F(SetIteratorTest, WalksForwardAndBackwardAcrossLeaves) {
  std::vector<TOrbSwizzler<COrbPersistBase>> items;
  TOrbSwizzler<COrbSet> set = filled(100, items);
  std::vector<int32_t> values;
  TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&set->set(), nullptr, true, -1, true));
  TOrbSwizzler<COrbPersistBase> object;
  for (it->currentObject(object); object; it->nextObject(object)) values.push_back(valueOf(object));
  std::vector<int32_t> ascending(100);
  for (int32_t i = 0; i < 100; ++i) ascending[size_t(i)] = i;
  EXPECT_EQ(values, ascending);
  // Past the end, previous steps back onto the last member.
  it->previousObject(object);
  EXPECT_EQ(valueOf(object), 99);
  it->previousObject(object);
  EXPECT_EQ(valueOf(object), 98);

  TOrbSwizzler<COrbSetIterator> back(new COrbSetIterator(&set->set(), nullptr, false, -1, true));
  values.clear();
  for (back->currentObject(object); object; back->nextObject(object)) values.push_back(valueOf(object));
  std::reverse(ascending.begin(), ascending.end());
  EXPECT_EQ(values, ascending);
  EXPECT_EQ(it->getCount(), 100);
  EXPECT_EQ(it->getObjClassID(), SetItem::kClassID);

  // Without a set there is nothing to walk.
  TOrbSwizzler<COrbSetIterator> none(new COrbSetIterator(nullptr, nullptr, true, -1, true));
  none->currentObject(object);
  EXPECT_FALSE(object);
  EXPECT_EQ(none->getCount(), 0);
  EXPECT_FALSE(none->removeCurrent());
}

TEST_F(SetIteratorTest, KeepsItsPlaceWhileMembersAroundItGo) {
  std::vector<TOrbSwizzler<COrbPersistBase>> items;
  TOrbSwizzler<COrbSet> set = filled(80, items);
  EOrbSet& s = set->set();
  TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&s, nullptr, true, -1, true));
  TOrbSwizzler<COrbPersistBase> object;
  it->currentObject(object);
  // Walk, deleting the member after the current one at every step: every other
  // value is visited, and the tree shrinks through merges under the iterator.
  std::vector<int32_t> visited;
  while (object) {
    const int32_t value = valueOf(object);
    visited.push_back(value);
    if (value + 1 < 80) {
      EXPECT_TRUE(s.deleteFromSet(items[size_t(80 - 1 - (value + 1))]));
    }
    it->nextObject(object);
  }
  ASSERT_EQ(visited.size(), 40u);
  for (size_t i = 0; i < visited.size(); ++i) EXPECT_EQ(visited[i], int32_t(2 * i));
  EXPECT_EQ(s.getObjectCount(), 40);

  // Removing under the iterator, backward from the end, empties the set; every
  // use goes back.
  TOrbSwizzler<COrbSetIterator> back(new COrbSetIterator(&s, nullptr, false, -1, true));
  int32_t removed = 0;
  while (back->removeCurrent()) ++removed;
  EXPECT_EQ(removed, 40);
  EXPECT_EQ(s.getObjectCount(), 0);
  EXPECT_TRUE(walk(s).empty());
  for (auto& item : items) EXPECT_EQ(uses(item), 0);
  EXPECT_FALSE(back->removeCurrent()) << "no entry to remove";
}

TEST_F(SetIteratorTest, MembersGoneFromTheDatabaseAreSkipped) {
  std::vector<TOrbSwizzler<COrbPersistBase>> items;
  TOrbSwizzler<COrbSet> set = filled(4, items, kOrbSystemTag);  // by ID: items[0] first
  vanish(items[0]);
  vanish(items[2]);
  EXPECT_EQ(walk(set->set()), (std::vector<int32_t>{items[1]->getID(), items[3]->getID()}));
  TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&set->set(), nullptr, true, -1, true));
  EXPECT_EQ(it->getCount(), 4) << "the count is the set's, gone members included";
  // Stepping back over a gone member goes on backward.
  TOrbSwizzler<COrbPersistBase> object;
  it->currentObject(object);
  it->nextObject(object);
  EXPECT_EQ(object.getObject(), items[3].getObject());
  it->previousObject(object);
  EXPECT_EQ(object.getObject(), items[1].getObject());
  // A keyed count counts the entries the key accepts.
  TOrbSwizzler<COrbKey> key(new COrbIDKey(items[3]->getID()));
  TOrbSwizzler<COrbSetIterator> keyed(new COrbSetIterator(&set->set(), key, true, -1, true));
  EXPECT_EQ(keyed->getCount(), 1);
  EXPECT_EQ(keyed->leap(0), 1);
  // The removal of a gone member's entry takes no use.
  TOrbSwizzler<COrbKey> goneKey(new COrbIDKey(items[2]->getID()));
  TOrbSwizzler<COrbSetIterator> onGone(new COrbSetIterator(&set->set(), goneKey, true, -1, true));
  EXPECT_TRUE(onGone->removeCurrent());
  EXPECT_EQ(uses(items[2]), 1);
  EXPECT_EQ(set->set().getObjectCount(), 3);
}

TEST_F(SetIteratorTest, PositionalInsertionOnlyInRandomSets) {
  std::vector<TOrbSwizzler<COrbPersistBase>> items;
  TOrbSwizzler<COrbSet> sorted = filled(3, items);
  TOrbSwizzler<COrbPersistBase> extra;
  make(extra, 50);
  TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&sorted->set(), nullptr, true, -1, true));
  it->addHere(extra, true);
  EXPECT_EQ(sorted->set().getObjectCount(), 3);
  EXPECT_EQ(walk(sorted->set()).size(), 3u);
  EXPECT_EQ(uses(extra), 0);

  TOrbSwizzler<COrbSet> random = makeSet(true);
  random->set().setRandom(true);
  TOrbSwizzler<COrbSetIterator> at(new COrbSetIterator(&random->set(), nullptr, true, -1, true));
  at->addHere(items[0], true);  // an empty set: the first entry
  at->addObject(items[1]);      // appended
  at->reset();
  TOrbSwizzler<COrbPersistBase> object;
  at->nextObject(object);       // stands on items[1]
  at->addHere(extra, true);     // before it
  at->addHere(items[2], false); // after it
  EXPECT_EQ(walk(random->set()),
            (std::vector<int32_t>{items[0]->getID(), extra->getID(), items[1]->getID(), items[2]->getID()}));
  EXPECT_EQ(random->set().getObjectCount(), 4);
  EXPECT_EQ(uses(extra), 1);
}

TEST_F(SetIteratorTest, SetMemberHandsOutItsIteratorForOrdersItServes) {
  std::vector<TOrbSwizzler<COrbPersistBase>> items;
  TOrbSwizzler<COrbSet> set = filled(5, items);
  TOrbSwizzler<COrbIterator> it;
  set->getIterator(it, kOrbSetTag, true, -1);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->getClassID(), kOrbSetIteratorClassID);
  COrbOrder byValue;
  byValue.addTag(kValueTag);
  set->getIterator(it, kOrbSetTag, nullptr, &byValue, false, -1);
  ASSERT_TRUE(it);
  TOrbSwizzler<COrbPersistBase> object;
  it->currentObject(object);
  EXPECT_EQ(valueOf(object), 4) << "backward in the set's own order";
  // Another order: the members sorted again (values were given in falling ID order).
  COrbOrder byID;
  byID.addTag(kOrbIdentityTag);
  set->getIterator(it, kOrbSetTag, nullptr, &byID, true, -1);
  ASSERT_TRUE(it);
  std::vector<int32_t> values;
  for (it->currentObject(object); object; it->nextObject(object)) values.push_back(valueOf(object));
  EXPECT_EQ(values, (std::vector<int32_t>{4, 3, 2, 1, 0}));
}
