// Inverted sets hold one entry per value of each member, in value order, and lose
// exactly the entries of a member that leaves.
#include <gtest/gtest.h>

#include "tests/objectdb/index/OrbSetFixtures.h"

using namespace orbtest;

namespace {

class InvertedSetTest : public SetTestBase {};

constexpr int32_t kInvertedLeaf = OrbClassID(0x815A20A0);

TEST_F(InvertedSetTest, EachValueIsAnEntryAndLeavingTakesAllOfThem) {
  TOrbSwizzler<COrbPersistBase> aRef, bRef;
  auto* a = make<MultiItem>(aRef, 0);
  auto* b = make<MultiItem>(bRef, 0);
  a->values = {9, 4, 4};  // a repeated value is one entry
  b->values = {2, 9};
  TOrbSwizzler<COrbSet> set = makeSet(true, kValueTag, kInvertedLeaf);
  EOrbSet& s = set->set();
  s.addToSet(a);
  s.addToSet(b);
  EXPECT_EQ(s.getObjectCount(), 2);
  // 2 (b), 4 (a), 9 (a), 9 (b): equal values in ID order.
  EXPECT_EQ(walk(s), (std::vector<int32_t>{b->getID(), a->getID(), a->getID(), b->getID()}));
  s.deleteFromSet(a);
  EXPECT_EQ(walk(s), (std::vector<int32_t>{b->getID(), b->getID()}));
  s.deleteFromSet(b);
  EXPECT_TRUE(walk(s).empty());
  EXPECT_EQ(s.getObjectCount(), 0);
  EXPECT_EQ(uses(a), 0);
  EXPECT_EQ(uses(b), 0);
  // Deleting what is not a member (here: from an empty set) changes neither count nor uses.
  s.deleteFromSet(a);
  EXPECT_EQ(s.getObjectCount(), 0);
  EXPECT_EQ(uses(a), 0);
}

}  // namespace
