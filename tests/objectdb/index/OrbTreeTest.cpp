// B-trees of typed index nodes held in memory: split and merge shapes, randomised
// insert/delete runs checked after every step, and iterators under changes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbIndexFixtures.h"

using namespace orbtest;

namespace {

using LongTree = MemoryTree<POrbLongType>;

// Lists the entry counts of the leaves from left to right by descending into each child in turn.
// This shows the shape of a tree, so a test can tell a split in halves from a new sibling. A tree
// that is a single leaf gives one number.
std::vector<int32_t> LeafCounts(COrbCollection* root) {
  std::vector<int32_t> counts;
  if (root->isLeaf()) return {root->getCount()};
  auto* inner = static_cast<COrbInode*>(root);
  for (int32_t i = 0; i < inner->getCount(); ++i) {
    auto below = LeafCounts(inner->child(i));
    counts.insert(counts.end(), below.begin(), below.end());
  }
  return counts;
}

}  // namespace

TEST(OrbTreeShape, AppendStartsAnEmptySiblingAndMiddleInsertSplitsInHalves) {
  LongTree appended;
  // 32 entries fill a leaf exactly, so the root is still a leaf after this loop and the next
  // insert has to make a second one.
  for (int32_t k = 1; k <= 32; ++k) appended.insert(k, k);
  EXPECT_TRUE(appended.root()->isLeaf());
  appended.insert(33, 33);
  EXPECT_FALSE(appended.root()->isLeaf());
  // A key beyond the last entry leaves the full leaf alone and starts a new one. Splitting in
  // halves here would leave every leaf of an ascending load half empty.
  EXPECT_EQ(LeafCounts(appended.root()), (std::vector<int32_t>{32, 1}));
  for (int32_t k = 34; k <= 64; ++k) appended.insert(k, k);
  EXPECT_EQ(LeafCounts(appended.root()), (std::vector<int32_t>{32, 32}));  // appends keep leaves full
  EXPECT_TRUE(CheckTree<POrbLongType>(appended, nullptr));

  LongTree middle;
  for (int32_t k = 1; k <= 32; ++k) middle.insert(k * 2, k);
  // The full leaf 2, 4 ... 64 splits into 16 and 16, and 5 then joins the lower half: 17 and 16.
  middle.insert(5, 100);  // lands in the lower half
  EXPECT_EQ(LeafCounts(middle.root()), (std::vector<int32_t>{17, 16}));
  // The fruit count of an inner node is the number of entries in all leaves below it, 17 + 16, not
  // the number of its children.
  EXPECT_EQ(middle.root()->getFruitCount(), 33);
  EXPECT_EQ(middle.root()->getID(), TOrbNode<POrbLongType>::kClassID);
  EXPECT_TRUE(CheckTree<POrbLongType>(middle, nullptr));
}

TEST(OrbTreeShape, UnderfullLeavesMergeOnlyWhenTheyFitAndARootWithOneChildCollapses) {
  LongTree tree;
  for (int32_t k = 1; k <= 32; ++k) tree.insert(k * 2, k);
  tree.insert(5, 100);
  // Both 5 and 7 fall into the lower leaf: 16 + 2 = 18 against an untouched 16.
  tree.insert(7, 101);  // 18 | 16
  ASSERT_EQ(LeafCounts(tree.root()), (std::vector<int32_t>{18, 16}));
  // The right leaf drops below half of 32 and looks for a merge, but 18 + 15 = 33 is one more than
  // a leaf holds, so both stay as they are.
  ASSERT_TRUE(tree.erase(64, 32));  // right leaf 15: 18 + 15 does not fit
  EXPECT_EQ(LeafCounts(tree.root()), (std::vector<int32_t>{18, 15}));
  ASSERT_TRUE(tree.erase(5, 100));
  // The left leaf now has 16, which is not underfull, so nothing is merged although 16 + 15 = 31
  // would fit. Only the leaf that lost an entry starts a merge.
  ASSERT_TRUE(tree.erase(7, 101));  // left 16 asks nothing; right 15 now fits behind 16
  // 15 + 15 = 30 fits into one leaf. The inner root is left with a single child, and that child
  // becomes the root.
  ASSERT_TRUE(tree.erase(2, 1));    // left 15: merges with its next sibling, root collapses
  EXPECT_TRUE(tree.root()->isLeaf());
  EXPECT_EQ(tree.root()->getCount(), 30);
  EXPECT_TRUE(CheckTree<POrbLongType>(tree, nullptr));
  // What is left are the keys 4 to 62; 2 and 64 went above, along with 5 and 7.
  for (int32_t k = 2; k <= 31; ++k) ASSERT_TRUE(tree.erase(k * 2, k));
  EXPECT_EQ(tree.root(), nullptr);  // the last entry empties the head
}

// An empty fixture that only carries the policy. The test body below runs once for each type in
// the list.
template <class P>
class OrbTypedTree : public ::testing::Test {};
using Policies = ::testing::Types<POrbBooleanType, POrbShortType, POrbULongType, POrbLongType,
                                  POrbLongLongType, POrbFloatType, POrbDoubleType,
                                  POrbLongDoubleType, POrbGuidType>;
TYPED_TEST_SUITE(OrbTypedTree, Policies);

// Random inserts and deletes against a model; the whole tree is checked after every
// step, and iterators standing in the tree must keep standing on their entry.
TYPED_TEST(OrbTypedTree, RandomInsertDeleteKeepsEveryInvariant) {
  using P = TypeParam;
  // Each step walks the whole tree, so the cost grows with steps times entries; an emulator gets a
  // quarter of the steps.
  const int32_t steps = UnderEmulator() ? 1500 : 6000;
  MemoryTree<P> tree;
  // Ordered by rank and then by ID, as the index orders entries with equal keys, so that both can
  // be walked side by side.
  std::set<std::pair<int32_t, int32_t>> model;  // (sort rank, ID)
  // A boolean key has just two values, so its rank is the number's lowest bit. That tree consists
  // of two long runs of equal keys in which the ID alone decides the order.
  auto rank = [](int32_t k) { return std::is_same_v<P, POrbBooleanType> ? (k & 1) : k; };
  std::mt19937 random(20240611);
  // The number under which each ID is in the tree, or -1 if it is absent. The IDs drawn below run
  // from 1 to 900 and stay well within the vector.
  std::vector<int32_t> keyOf(4000, -1);
  TOrbSwizzler<COrbIterator> walkers[2];
  for (int32_t step = 0; step < steps; ++step) {
    // Each walker remembers the ID it stands on; it must still stand there unless
    // that entry was removed.
    int32_t before[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
      if (!walkers[w] && tree.root() != nullptr) {
        // The first walker goes forward and the second backward, so that changes are met from both
        // directions.
        walkers[w].assign(new COrbIterator(&tree.head, tree.verb.indexClassID, nullptr, 0, nullptr, w == 0, -1, true));
        // Moves up to 39 entries in, so walkers also stand in later leaves. In a small tree one
        // may run off the end; it then has no current entry and is not checked.
        for (int32_t n = int32_t(random() % 40); n > 0; --n) walkers[w]->nextEntry();
      }
      // Noted before the tree changes, since afterwards the walker may already have been moved.
      if (walkers[w] && walkers[w]->currentEntry() != nullptr)
        before[w] = static_cast<EOrbEntryIndirect*>(walkers[w]->currentEntry())->ID;
    }
    // An absent ID is inserted. One that is present is deleted in 45 of 100 cases and otherwise
    // left alone, so some steps change nothing.
    const int32_t id = 1 + int32_t(random() % 900);
    if (keyOf[id] >= 0 && random() % 100 < 45) {
      ASSERT_TRUE(tree.erase(keyOf[id], id));
      // The model needs the old number to find its pair, so this has to come before keyOf is
      // reset.
      model.erase({rank(keyOf[id]), id});
      keyOf[id] = -1;
    } else if (keyOf[id] < 0) {
      keyOf[id] = int32_t(random() % 2000);
      tree.insert(keyOf[id], id);
      model.insert({rank(keyOf[id]), id});
    }
    std::vector<TOrbTypeEntry<P>> entries;
    ASSERT_TRUE(CheckTree(tree, &entries)) << "after step " << step;
    ASSERT_EQ(entries.size(), model.size());
    auto expected = model.begin();
    for (const auto& entry : entries) {
      // Comparing position by position checks the order as well as the contents.
      ASSERT_EQ(entry.ID, expected->second);
      ASSERT_TRUE(P::Equal(entry.value, MakeValue<P>(keyOf[entry.ID])));
      ++expected;
    }
    // Dropping the walkers now and then lets new ones start elsewhere, and replaces those that ran
    // off the end.
    if (step % 97 == 0) {
      for (auto& walker : walkers) walker.clear();
    }
    for (int w = 0; w < 2; ++w) {
      // A walker whose entry was removed may stand anywhere. A step changes one ID only, so a
      // number still present in keyOf means that the remembered entry survived.
      if (walkers[w] && before[w] != 0 && keyOf[before[w]] >= 0 && walkers[w]->currentEntry() != nullptr) {
        EXPECT_EQ(static_cast<EOrbEntryIndirect*>(walkers[w]->currentEntry())->ID, before[w]);
      }
    }
  }
}

TEST(OrbTreeLarge, HundredThousandKeysStayConsistent) {
  const int32_t count = UnderEmulator() ? 20000 : 100000;
  LongTree tree;
  std::mt19937 random(77);
  std::vector<int32_t> ids(count);
  for (int32_t i = 0; i < count; ++i) ids[i] = i + 1;
  std::shuffle(ids.begin(), ids.end(), random);
  // The remainder gives many entries the same key: 100000 IDs over 5000 keys make 20 for each. A
  // delete therefore needs the ID to pick the right one.
  for (int32_t id : ids) tree.insert(id % 5000, id);
  std::vector<TOrbTypeEntry<POrbLongType>> entries;
  ASSERT_TRUE(CheckTree(tree, &entries));
  EXPECT_EQ(int32_t(entries.size()), count);
  std::shuffle(ids.begin(), ids.end(), random);
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(tree.erase(ids[i] % 5000, ids[i]));
    // A full check after every delete would take far too long, so the tree is checked once in
    // 10000, the first time right after the first delete.
    if (i % 10000 == 0) {
      ASSERT_TRUE(CheckTree<POrbLongType>(tree, nullptr)) << "after " << i << " deletes";
    }
  }
  EXPECT_EQ(tree.root(), nullptr);
}

TEST(OrbTreeIterator, WalksByKeyInBothDirections) {
  LongTree tree;
  const int32_t values[] = {3, 5, 5, 7};
  // The offset belongs to the fixture's numbering: an entry inserted with 50005 is the one that a
  // key of value 5 finds. The tree thus holds 3, 5, 5, 7 under the IDs 1 to 4.
  for (int32_t i = 0; i < 4; ++i) tree.insert(values[i] + 50000, i + 1);
  for (bool forward : {true, false}) {
    TOrbSwizzler<COrbKey> key(new TOrbTypeKey<POrbLongType>(kIndexTag, 5));
    COrbIterator it(&tree.head, tree.verb.indexClassID, nullptr, 0, key, forward, -1, false);
    it.setLinear(false);
    it.reset();
    ASSERT_NE(it.currentEntry(), nullptr);
    const int32_t first = static_cast<EOrbEntryIndirect*>(it.currentEntry())->ID;
    // Among equal keys a forward walk begins at the lowest ID and a backward walk at the highest.
    EXPECT_EQ(first, forward ? 2 : 3);
    ASSERT_NE(it.nextEntry(), nullptr);
    EXPECT_EQ(static_cast<EOrbEntryIndirect*>(it.currentEntry())->ID, forward ? 3 : 2);
    // The neighbours 7 and 3 do not match the key, so the walk ends there. The state is kPastEnd
    // in both directions, because it follows the direction of the walk and not the order of the
    // keys.
    EXPECT_EQ(it.nextEntry(), nullptr);
    EXPECT_EQ(it.getState(), COrbIteratorBase::kPastEnd);
    it.hold();  // on the stack: keep the count from reaching zero
  }
  COrbIterator plain(&tree.head, tree.verb.indexClassID, nullptr, 0, nullptr, true, -1, true);
  plain.hold();
  // Stepping back from the first entry leaves the iterator before the start and not on the entry.
  EXPECT_EQ(plain.previousEntry(), nullptr);
  EXPECT_EQ(plain.getState(), COrbIteratorBase::kBeforeStart);
  ASSERT_NE(plain.nextEntry(), nullptr);  // the first entry, without moving
  EXPECT_EQ(static_cast<EOrbEntryIndirect*>(plain.currentEntry())->ID, 1);
}

TEST(OrbTreeIterator, FastAdvanceCountsByFruitCounts) {
  LongTree small;
  for (int32_t i = 1; i <= 4; ++i) small.insert(i, i);
  COrbIterator it(&small.head, small.verb.indexClassID, nullptr, 0, nullptr, true, -1, true);
  it.hold();
  EXPECT_EQ(it.fastAdvance(3), 0);
  EXPECT_EQ(it.getState(), COrbIteratorBase::kOnEntry);
  it.reset();
  // The result is the number of steps that could not be made. From the first of four entries, four
  // steps lead past the end, and 10 - 4 = 6 are left over.
  EXPECT_EQ(it.fastAdvance(10), 6);
  EXPECT_EQ(it.getState(), COrbIteratorBase::kPastEnd);

  LongTree big;
  // 3 and 3001 have no common factor, so the remainders are all different and the keys 1 to 3000
  // arrive out of order.
  for (int32_t i = 1; i <= 3000; ++i) big.insert(i * 3 % 3001, i);
  // Covers no move at all, the last position, and steps around 32, the capacity of a leaf.
  for (int32_t target : {0, 1, 31, 32, 500, 1024, 2999}) {
    COrbIterator walk(&big.head, big.verb.indexClassID, nullptr, 0, nullptr, true, -1, true);
    walk.hold();
    EXPECT_EQ(walk.fastAdvance(target), 0);
    EXPECT_EQ(walk.getEntryPosition(), target);
    // Going back by the same distance must end on the first entry, so counting has to agree in
    // both directions.
    EXPECT_EQ(walk.fastAdvance(-target), 0);
    EXPECT_EQ(walk.getEntryPosition(), 0);
  }
}

TEST(OrbTreeIterator, DeletingUnderAnIteratorMovesItOrDetachesIt) {
  LongTree tree;
  for (int32_t i = 1; i <= 100; ++i) tree.insert(i, i);
  COrbIterator it(&tree.head, tree.verb.indexClassID, nullptr, 0, nullptr, true, -1, true);
  it.hold();
  // 40 steps on from entry 1 is entry 41, the one deleted next.
  it.fastAdvance(40);
  ASSERT_TRUE(tree.erase(41, 41));
  // The iterator moves on to the entry that followed the deleted one.
  EXPECT_EQ(static_cast<EOrbEntryIndirect*>(it.currentEntry())->ID, 42);
  // Removes all remaining entries, including those before the iterator's position: 100 - 1 = 99.
  EXPECT_EQ(it.removeAll(), 99);
  EXPECT_EQ(tree.root(), nullptr);
  EXPECT_EQ(it.getState(), COrbIteratorBase::kEmpty);
}

TEST(OrbTreeHead, NewRootIsMadeByTheNodeClassOfTheIndex) {
  // The flag bit has to be ignored when the node class is chosen, yet kept in the root's ID, as
  // the checks below show.
  const int32_t indexClassID = TOrbNode<POrbDoubleType>::kClassID | 0x0020;  // with a flag bit
  EOrbHead head;
  TOrbSwizzler<COrbCollection> root;
  head.getRoot(root, indexClassID, nullptr, false, 0, nullptr);
  EXPECT_FALSE(root) << "nothing is made without create";
  head.getRoot(root, indexClassID, nullptr, true, 0, nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->getClassID(), TOrbNode<POrbDoubleType>::kClassID);
  EXPECT_TRUE(root->isLeaf() && root->isRoot());
  EXPECT_EQ(root->getID(), indexClassID);
  EXPECT_EQ(head.getLoadedRoot(), root.getObject());

  // A registered class that is not a node (here a key class) cannot become a root.
  EOrbHead other;
  TOrbSwizzler<COrbCollection> none;
  try {
    // A key class is registered and can be created, so being known is not enough: the head must
    // also refuse a class that isn't a node.
    other.getRoot(none, OrbTypedKeyClassID(kOrbBooleanType), nullptr, true, 0, nullptr);
    ADD_FAILURE() << "no error";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrNoMetaClass);
  }
  EXPECT_FALSE(none);
}

TEST(OrbTreeHead, UpdateTakesTheTreeOverWhileFillSharesIt) {
  // The owners are declared ahead of the tree and the heads, so they are destroyed after them. The
  // roots refer to their owner by plain pointer.
  TOrbSwizzler<COrbPersist> first(new COrbPersist);
  TOrbSwizzler<COrbPersist> second(new COrbPersist);
  LongTree tree;
  tree.attach(nullptr, first.getObject());
  // More than the 32 entries of one leaf, so the root is an inner node and a whole tree changes
  // hands below.
  for (int32_t k = 1; k <= 40; ++k) tree.insert(k, k);
  COrbCollection* root = tree.root();
  ASSERT_FALSE(root->isLeaf());
  tree.head.setMark(0x1230);

  EOrbHead shared;
  shared.fill(tree.head);
  EXPECT_EQ(shared.getLoadedRoot(), root);
  EXPECT_EQ(tree.head.getLoadedRoot(), root) << "the source keeps its tree";
  EXPECT_EQ(shared.getMark(), 0x1230u);
  EXPECT_EQ(root->getParent(), first.getObject()) << "the owner is left alone";

  // A head that already holds another tree lets its root go before taking over.
  EOrbHead taken;
  // This reference keeps the old root alive after the head lets it go, so that its parent can
  // still be examined.
  TOrbSwizzler<COrbCollection> previous;
  taken.getRoot(previous, tree.verb.indexClassID, second.getObject(), true, 0, nullptr);
  ASSERT_EQ(previous->getParent(), second.getObject());
  taken.update(second.getObject(), tree.head);
  EXPECT_EQ(taken.getLoadedRoot(), root);
  EXPECT_EQ(tree.head.getLoadedRoot(), nullptr) << "the source gives its reference up";
  EXPECT_EQ(taken.getMark(), 0x1230u);
  EXPECT_EQ(root->getParent(), second.getObject());
  EXPECT_EQ(previous->getParent(), nullptr);
  EXPECT_EQ(root->getFruitCount(), 40) << "the tree itself is untouched";

  // Updating from itself keeps the tree and only moves it to the owner.
  taken.update(first.getObject(), taken);
  // Source and target are the same head here. Releasing the target's root before taking the
  // source's would lose the tree.
  EXPECT_EQ(taken.getLoadedRoot(), root);
  EXPECT_EQ(root->getParent(), first.getObject());
}
