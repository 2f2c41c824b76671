// The walk of a set: every node of its tree once, children before their parent and
// the set's object last, with the set's target database in force; it stops on the
// first non-zero answer and reads nothing unless asked to.
#include <gtest/gtest.h>

#include <map>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbInode.h"
#include "tests/objectdb/index/OrbSetFixtures.h"

using namespace orbtest;

namespace {

struct Walked {
  std::map<const COrbPersistBase*, int32_t> seen;
  std::vector<const COrbPersistBase*> order;
  COrbDatabaseBase* expectedTarget = nullptr;
  int32_t wrongTarget = 0;
  int32_t stopAt = -1;
};

uint32_t Record(COrbSwizzler&, COrbPersistBase* object, void* data, int32_t, int32_t) {
  auto* walked = static_cast<Walked*>(data);
  ++walked->seen[object];
  walked->order.push_back(object);
  // The set itself comes after its tree, outside the tree's context.
  if (object->getClassID() != kOrbSetClassID && COrbDatabaseBase::FTarget != walked->expectedTarget)
    ++walked->wrongTarget;
  return int32_t(walked->order.size()) == walked->stopAt ? 9 : 0;
}

class SetWalkTest : public SetTestBase {
 protected:
  // The target database a set of the test database puts in force.
  COrbDatabaseBase* target() { return dynamic_cast<COrbDatabaseBase*>(static_cast<COrbDatabase*>(db.get())); }
  // A stored set by value with enough members for an inner node over two leaves.
  TOrbSwizzler<COrbSet> filledSet(std::vector<TOrbSwizzler<COrbPersistBase>>& items) {
    TOrbSwizzler<COrbSet> set = makeSet(true, kValueTag);
    items.resize(kOrbNodeCapacity + 8);
    for (size_t i = 0; i < items.size(); ++i) {
      make(items[i], int32_t(i));
      EXPECT_TRUE(set->set().addToSet(items[i]));
    }
    return set;
  }
};

TEST_F(SetWalkTest, VisitsEveryNodeOnceThenTheSet) {
  {
    std::vector<TOrbSwizzler<COrbPersistBase>> items;
    TOrbSwizzler<COrbSet> set = filledSet(items);
    TOrbSwizzler<COrbCollection> root(set->set().getLoadedRoot());
    ASSERT_TRUE(root);
    ASSERT_FALSE(root->isLeaf()) << "the tree should have an inner node";
    std::map<const COrbPersistBase*, int32_t> leaves;
    TOrbSwizzler<COrbCollection> leaf;
    for (root->getFirstLeaf(leaf); leaf;) {
      leaves[leaf.getObject()] = 0;
      TOrbSwizzler<COrbCollection> next;
      leaf->getNext(next);
      leaf = next;
    }

    Walked walked;
    walked.expectedTarget = target();
    // A sentinel that the walk must put back.
    auto* const sentinel = reinterpret_cast<COrbDatabaseBase*>(&walked);
    COrbTargetScope outside(sentinel);
    COrbSwizzler ref;
    EXPECT_EQ(set->doUntil(ref, &Record, &walked, true, 0), 0u);
    EXPECT_EQ(COrbDatabaseBase::FTarget, sentinel);
    EXPECT_EQ(walked.wrongTarget, 0);
    for (const auto& [object, n] : walked.seen) EXPECT_EQ(n, 1);
    ASSERT_EQ(walked.order.size(), leaves.size() + 2);
    for (size_t i = 0; i < leaves.size(); ++i) EXPECT_TRUE(leaves.count(walked.order[i])) << i;
    EXPECT_EQ(walked.order[leaves.size()], root.getObject());
    EXPECT_EQ(walked.order.back(), set.getObject());

    Walked stopped;
    stopped.expectedTarget = target();
    stopped.stopAt = 1;
    EXPECT_EQ(set->doUntil(ref, &Record, &stopped, true, 0), 9u);
    EXPECT_EQ(stopped.order.size(), 1u);
  }
  db->objects.clear();
}

TEST_F(SetWalkTest, WithoutLoadATreeNotInMemoryIsNotRead) {
  {
    std::vector<TOrbSwizzler<COrbPersistBase>> items;
    TOrbSwizzler<COrbSet> set = filledSet(items);
    // The tree is stored but let go: only its mark remains.
    set->set().head().releaseRoot();
    ASSERT_EQ(set->set().getLoadedRoot(), nullptr);
    Walked walked;
    walked.expectedTarget = target();
    COrbSwizzler ref;
    EXPECT_EQ(set->doUntil(ref, &Record, &walked, false, 0), 0u);
    EXPECT_EQ(walked.order, std::vector<const COrbPersistBase*>{set.getObject()});
    EXPECT_EQ(set->set().getLoadedRoot(), nullptr);
  }
  db->objects.clear();
}

}  // namespace
