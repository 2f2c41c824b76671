// Persistent sets: sorted, random and inverted sets keep their count, refuse
// duplicates as configured, and hold exactly one database use of each member while
// their tree is stored.
#include <gtest/gtest.h>

#include "objectdb/index/OrbSetMember.h"
#include "tests/objectdb/index/OrbSetFixtures.h"

using namespace orbtest;

namespace {

// Puts items into sets and judges each operation by its answer, the walk order, the object count
// and the uses its members hold. A set made with makeSet(true) works on a stored tree from the
// start, while one made with makeSet(false) holds no uses until it is added to the database. Uses
// follow the tree: they appear when it is stored and go when it is removed, so a test can take a
// set through its whole life and expect zero at the end. Tests that loop over cases let their
// local references go before they clear the database's objects, so that no case sees the last
// one's items.
class SetTest : public SetTestBase {};

// Leaf class of an inverted set on the Long value.
constexpr int32_t kInvertedLongLeaf = OrbClassID(0x815A20A0);

// One row of the table below. An index that occurs twice in order stands for a member that the set
// holds twice, so the length of order is also the expected object count.
struct Kind {
  const char* name;
  uint32_t sortTag;
  bool random;
  bool dups;
  // Expected walk, by the order items were made (0 = first).
  std::vector<int32_t> order;
  bool secondAddAccepted;
};

}  // namespace

// Item 0 is offered twice in each row. By value the walk is 10, 20, 30, which are items 1, 2, 0;
// with duplicates the second 30 lands beside the first, giving 1, 2, 0, 0. A random set keeps
// insertion order instead, so the repeat comes last, and it is accepted although dups is false.
TEST_F(SetTest, EachKindKeepsItsOrderCountAndDuplicateRule) {
  // Values 30, 10, 20 in ID order 1, 2, 3.
  const Kind kinds[] = {
      {"by ID", kOrbSystemTag, false, false, {0, 1, 2}, false},
      {"by ID with duplicates", kOrbSystemTag, false, true, {0, 0, 1, 2}, true},
      {"by value", kValueTag, false, false, {1, 2, 0}, false},
      {"by value with duplicates", kValueTag, false, true, {1, 2, 0, 0}, true},
      {"random", kOrbSystemTag, true, false, {0, 1, 2, 0}, true},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    {
      std::vector<TOrbSwizzler<COrbPersistBase>> items(3);
      make(items[0], 30);
      make(items[1], 10);
      make(items[2], 20);
      TOrbSwizzler<COrbSet> set = makeSet(true, kind.sortTag);
      EOrbSet& s = set->set();
      // Both settings are made while the set is still empty, so they govern every insertion that
      // follows.
      s.allowDups(kind.dups);
      s.setRandom(kind.random);
      for (auto& item : items) EXPECT_TRUE(s.addToSet(item));
      EXPECT_EQ(s.addToSet(items[0]), kind.secondAddAccepted);
      std::vector<int32_t> expected;
      // Turns creation indexes into the IDs the items really got, which is what walk returns.
      for (int32_t i : kind.order) expected.push_back(items[i]->getID());
      EXPECT_EQ(walk(s), expected);
      EXPECT_EQ(s.getObjectCount(), int32_t(expected.size()));
      // Every accepted insertion holds one use; a refused one holds none.
      EXPECT_EQ(uses(items[0]), kind.secondAddAccepted ? 2 : 1);
      EXPECT_EQ(uses(items[1]), 1);

      // Item 1 was added once in every row, so one deletion ends its membership and lowers the
      // count by exactly one: 4 to 3 where the repeat was accepted, 3 to 2 where it was refused.
      EXPECT_TRUE(s.deleteFromSet(items[1]));
      EXPECT_FALSE(s.deleteFromSet(items[1])) << "no longer a member";
      EXPECT_EQ(uses(items[1]), 0);
      EXPECT_EQ(s.getObjectCount(), int32_t(expected.size()) - 1);
    }
    db->objects.clear();
  }
}

TEST_F(SetTest, UsesComeOnlyOnceTheTreeIsStoredAndBalanceOnEveryPath) {
  TOrbSwizzler<COrbPersistBase> a, b;
  make(a, 1);
  make(b, 2);
  // Members added before the set enters the database get their use when it does.
  TOrbSwizzler<COrbSet> set = makeSet(false);
  EOrbSet& s = set->set();
  EXPECT_TRUE(s.addToSet(a));
  EXPECT_EQ(uses(a), 0);
  set->add(db.get());
  EXPECT_EQ(uses(a), 1);

  // By ID, without loading: the entry gets its use too, a refused one none.
  EXPECT_EQ(s.getLeafClassID(), kOrbSetDefaultLeafClassID);
  EXPECT_FALSE(s.addToSetByID(0, false)) << "ID 0 names no object";
  EXPECT_TRUE(s.addToSetByID(b->getID(), false));
  EXPECT_FALSE(s.addToSetByID(b->getID(), false));
  // The object route must recognise an entry that was made by ID alone, or b would be held twice.
  EXPECT_FALSE(s.addToSet(b));
  EXPECT_EQ(uses(b), 1);
  EXPECT_EQ(s.getObjectCount(), 2);
  EXPECT_TRUE(s.deleteFromSetByID(b->getID(), false));
  EXPECT_FALSE(s.deleteFromSetByID(b->getID(), false));
  EXPECT_EQ(uses(b), 0);
  // The loading paths balance as well.
  EXPECT_TRUE(s.addToSetByID(b->getID(), true));
  EXPECT_TRUE(s.deleteFromSetByID(b->getID(), true));
  EXPECT_EQ(uses(b), 0);

  // Leaving the database takes the members' uses with the tree.
  set->remove(db.get());
  EXPECT_EQ(uses(a), 0);
  // Mark 0 means that no stored tree is left.
  EXPECT_EQ(s.getMark(), 0u);
}

TEST_F(SetTest, RemovingTheSetGivesBackUsesOrRemovesTheMembers) {
  for (bool removeMembers : {false, true}) {
    SCOPED_TRACE(removeMembers ? "members removed" : "uses given back");
    db->calls.clear();
    TOrbSwizzler<COrbPersistBase> a, b;
    make(a, 1);
    make(b, 2);
    TOrbSwizzler<COrbSet> set = makeSet(true);
    EOrbSet& s = set->set();
    s.addToSet(a);
    s.addToSet(b);
    // Saved now because removeSet resets the mark to 0, and the check on db->freed needs the old
    // one.
    const uint32_t rootMark = s.getMark();
    ASSERT_NE(rootMark, 0u);
    // Drops the calls made while filling the set, so the count of "remove" below covers removeSet
    // alone.
    db->calls.clear();
    s.removeSet(nullptr, true, removeMembers);
    EXPECT_EQ(s.getObjectCount(), 0);
    EXPECT_EQ(s.getMark(), 0u);
    EXPECT_EQ(s.getLoadedRoot(), nullptr);
    EXPECT_TRUE(std::any_of(db->freed.begin(), db->freed.end(), [&](auto& f) { return f.first == rootMark; }));
    // Two calls are expected in both modes, so this count does not tell them apart. The uses do: a
    // goes from 1 to 0 when uses are given back, but stays at 1 when the members themselves are
    // removed.
    EXPECT_EQ(std::count(db->calls.begin(), db->calls.end(), "remove"), 2);
    EXPECT_EQ(uses(a), removeMembers ? 1 : 0);
    EXPECT_TRUE(walk(s).empty());
    set.clear();
    db->objects.clear();
  }
}

TEST_F(SetTest, InvertedSetCountsObjectsAndTheirUses) {
  TOrbSwizzler<COrbPersistBase> ref;
  auto* multi = make<MultiItem>(ref, 0);
  // One object with two values: the set must count it once and take one use, not one for each
  // value.
  multi->values = {4, 9};
  TOrbSwizzler<COrbSet> set = makeSet(true, kValueTag, kInvertedLongLeaf);
  EOrbSet& s = set->set();
  ASSERT_TRUE(s.isInverted());
  EXPECT_FALSE(s.addToSet(multi)) << "an inverted insertion answers false";
  EXPECT_EQ(s.getObjectCount(), 1);
  EXPECT_EQ(uses(multi), 1);
  // Deletion answers false as well, so only the count and the uses show that it worked.
  EXPECT_FALSE(s.deleteFromSet(multi));
  EXPECT_EQ(s.getObjectCount(), 0);
  EXPECT_EQ(uses(multi), 0);
}

// A set constructed on the system tag has two orders, system then identity. Choosing the system
// tag later through setSortTag leaves identity alone, so switching away and back does not restore
// the constructed order, though the default leaf class does return.
TEST_F(SetTest, OrdersOfTheSystemTag) {
  EOrbSet s(nullptr, SetItem::kClassID, 0, kOrbSystemTag, false, false, true);
  ASSERT_EQ(s.getOrder().getCount(), 2);
  EXPECT_EQ(s.getOrder().getTag(0), kOrbSystemTag);
  EXPECT_EQ(s.getOrder().getTag(1), kOrbIdentityTag);
  EXPECT_EQ(s.getLeafClassID(), kOrbSetDefaultLeafClassID);
  s.setSortTag(kValueTag);
  EXPECT_EQ(s.getOrder().getTag(0), kValueTag);
  EXPECT_EQ(OrbNodeClassOfIndex(s.getLeafClassID()), OrbTypedLeafClassID(kOrbLongType));
  s.setSortTag(kOrbSystemTag);
  ASSERT_EQ(s.getOrder().getCount(), 1);
  EXPECT_EQ(s.getOrder().getTag(0), kOrbIdentityTag);
  EXPECT_EQ(s.getLeafClassID(), kOrbSetDefaultLeafClassID);
}

TEST_F(SetTest, SetMemberRelatesThroughMembership) {
  TOrbSwizzler<COrbPersistBase> a, b;
  make(a, 1);
  make(b, 2);
  TOrbSwizzler<COrbSet> set = makeSet(true);
  EXPECT_TRUE(set->adopt(kOrbSetTag, a));
  EXPECT_TRUE(set->adopt(kOrbSetTag, b));
  EXPECT_EQ(set->getRelativeCount(kOrbSetTag), 2);
  COrbSwizzler first;
  set->getRelative(first, kOrbSetTag);
  EXPECT_EQ(first.getObject(), a.getObject());
  EXPECT_TRUE(set->orphan(kOrbSetTag, a, false));
  EXPECT_EQ(uses(a), 0);
  // Orphaning without a relative empties the set.
  EXPECT_TRUE(set->orphan(kOrbSetTag, nullptr, false));
  EXPECT_EQ(set->getRelativeCount(kOrbSetTag), 0);
  EXPECT_EQ(uses(b), 0);
  // A pseudo-set holds no value.
  COrbPseudoSetMember pseudo(0x11C00001, "Pseudo", kOrbSystemTag, kOrbSystemTag, SetItem::kClassID, true);
  // A marker value: it must still be 7 after both refused calls, which shows that neither wrote to
  // it.
  int32_t out = 7;
  EXPECT_FALSE(pseudo.getValue(nullptr, kOrbLongType, &out));
  EXPECT_FALSE(pseudo.setValue(nullptr, kOrbLongType, &out));
  EXPECT_EQ(out, 7);
}

TEST_F(SetTest, PseudoSetFindsItsRelativeByTheRelation) {
  TOrbSwizzler<COrbPersistBase> x, y;
  auto* owner = make(x, 0);
  make(y, 0);
  // Sets up the relation: if y has ID 2, the owner's value becomes 2, and looking for identity 2
  // must find y.
  owner->value = y->getID();
  // The relative is the object whose ID is the owner's value.
  COrbPseudoSetMember pseudo(0x11C00002, "Related", kValueTag, kOrbIdentityTag, SetItem::kClassID, true);
  COrbSwizzler found;
  pseudo.getRelative(found, x, x);
  EXPECT_FALSE(found.isSet()) << "outside a database there is no relative";
  x->setParent(db.get());
  pseudo.getRelative(found, x, x);
  EXPECT_EQ(found.getObject(), y.getObject());
}

TEST_F(SetTest, UpdateMovesAnUnstoredTreeAndCopiesAStoredOne) {
  TOrbSwizzler<COrbPersistBase> a, b;
  make(a, 1);
  make(b, 2);
  // From an unstored set the tree moves over.
  TOrbSwizzler<COrbSet> loose = makeSet(false);
  loose->set().addToSet(a);
  loose->set().addToSet(b);
  TOrbSwizzler<COrbSet> target = makeSet(false);
  // Neither set is stored here, so the tree can change hands without any uses to adjust.
  target->set().update(&loose->set());
  EXPECT_EQ(walk(target->set()), (std::vector<int32_t>{a->getID(), b->getID()}));
  EXPECT_EQ(target->set().getObjectCount(), 2);
  EXPECT_EQ(loose->set().getLoadedRoot(), nullptr);
  EXPECT_EQ(loose->set().getObjectCount(), 0) << "the source no longer holds the members";

  // From a stored set the members are copied; a stored copy holds its own uses.
  TOrbSwizzler<COrbSet> stored = makeSet(true);
  stored->set().addToSet(a);
  stored->set().addToSet(b);
  TOrbSwizzler<COrbSet> copy = makeSet(true);
  copy->set().update(&stored->set());
  EXPECT_EQ(walk(copy->set()), walk(stored->set()));
  EXPECT_EQ(copy->set().getObjectCount(), 2);
  // One use from each stored set. Each removeSet below gives back only its own, which takes a from
  // 2 to 0.
  EXPECT_EQ(uses(a), 2);
  copy->set().removeSet(nullptr, true, false);
  stored->set().removeSet(nullptr, true, false);
  EXPECT_EQ(uses(a), 0);
  EXPECT_EQ(uses(b), 0);
}

TEST_F(SetTest, ALockedSetKeepsItsTreeWhenItsObjectLeavesTheDatabase) {
  TOrbSwizzler<COrbPersistBase> a;
  make(a, 1);
  TOrbSwizzler<COrbSet> set = makeSet(true);
  set->set().addToSet(a);
  const uint32_t root = set->set().getMark();
  set->lockAllMembers();
  EXPECT_TRUE(set->set().isLocked());
  // The same call is made twice, locked and then unlocked. Under the lock the mark and the use of
  // a must survive it; after unlocking it removes the tree and both drop to 0.
  set->set().remove(db.get());
  EXPECT_EQ(set->set().getMark(), root);
  EXPECT_EQ(uses(a), 1);
  set->unlockAllMembers();
  EXPECT_FALSE(set->set().isLocked());
  set->set().remove(db.get());
  EXPECT_EQ(set->set().getMark(), 0u);
  EXPECT_EQ(uses(a), 0);
}
