// The walk of a hashed tree: every subtree of every used slot once, deeper hashed
// nodes after their own slots, the root last; and the slot a child stands in.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tests/objectdb/index/OrbHashedFixtures.h"

using namespace orbtest;

namespace {

struct Walked {
  std::vector<const COrbPersistBase*> order;
  int32_t stopAt = -1;
};

uint32_t Record(COrbSwizzler&, COrbPersistBase* object, void* data, int32_t, int32_t) {
  auto* walked = static_cast<Walked*>(data);
  walked->order.push_back(object);
  return int32_t(walked->order.size()) == walked->stopAt ? 5 : 0;
}

TEST(OrbHashedWalk, EveryNodeOnceDeeperNodesAfterTheirSlotsRootLast) {
  HashedTree<POrbLongType> tree;
  const auto withHash = [](uint32_t h) { return int32_t(h ^ kOrbHashSeed); };
  tree.insert(withHash(5), 1000);
  // 40 entries of slot 3 spread over a deeper node's 31 slots.
  for (int32_t j = 0; j < 40; ++j) tree.insert(withHash(uint32_t(3 + 31 * j)), j + 1);
  auto* root = static_cast<COrbHnode*>(tree.root());
  ASSERT_EQ(root->getClassID(), kOrbHnodeClassID);
  ASSERT_EQ(root->getSlotClassID(3), kOrbHnodeClassID);
  auto* deeper = static_cast<COrbHnode*>(root->child(3));
  COrbCollection* leaf5 = root->child(5);

  EXPECT_EQ(root->getChildOffset(deeper), 3);
  EXPECT_EQ(root->getChildOffset(leaf5), 5);
  EXPECT_EQ(root->getChildOffset(deeper->child(0)), -1) << "a grandchild is no child";
  EXPECT_EQ(root->getChildOffset(root), -1);

  Walked walked;
  COrbSwizzler ref;
  EXPECT_EQ(root->doUntil(ref, &Record, &walked, true, 0), 0u);
  std::vector<const COrbPersistBase*> expected;
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) expected.push_back(deeper->child(s));
  expected.push_back(deeper);
  expected.push_back(leaf5);
  expected.push_back(root);
  EXPECT_EQ(walked.order, expected);

  Walked stopped;
  stopped.stopAt = 2;
  EXPECT_EQ(root->doUntil(ref, &Record, &stopped, true, 0), 5u);
  EXPECT_EQ(stopped.order.size(), 2u);
}

}  // namespace
