// Hashed index nodes: slots by hash digit, growth into deeper nodes and slot
// B-trees, folding back into one leaf, entries without a key, random runs checked
// after every step, and hashed trees read back from a database file.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbFileDatabase.h"
#include "tests/objectdb/index/OrbHashedFixtures.h"

using namespace orbtest;

namespace {

using LongTree = HashedTree<POrbLongType>;

// The Long value whose key hashes to h (h neither 0 nor all ones).
int32_t WithHash(uint32_t h) { return int32_t(h ^ kOrbHashSeed); }

COrbHnode* HashedRoot(LongTree& tree) {
  COrbCollection* root = tree.root();
  return root != nullptr && root->getClassID() == kOrbHnodeClassID ? static_cast<COrbHnode*>(root) : nullptr;
}

int32_t UsedSlots(COrbHnode* node) {
  int32_t used = 0;
  for (int32_t s = 0; s < kOrbHnodeSlots; ++s) used += node->isUsed(s) ? 1 : 0;
  return used;
}

}  // namespace

TEST(OrbHashedSlots, EachLevelTakesTheNextBase31DigitOfTheHash) {
  struct Case {
    int32_t level;
    uint32_t hash;
    int32_t slot;
  };
  const uint32_t h = 123456789u;
  for (const Case& c : {Case{1, h, int32_t(h % 31)}, Case{2, h, int32_t(h / 31 % 31)},
                        Case{3, h, int32_t(h / 961 % 31)}, Case{1, 30, 30}, Case{2, 31, 1},
                        Case{7, 0xFFFFFFFFu, int32_t(0xFFFFFFFFu / 887503681u)}}) {
    COrbHnode node;
    node.setLevel(c.level);
    EXPECT_EQ(node.getHashOffset(c.hash), c.slot) << "level " << c.level << " hash " << c.hash;
  }
}

TEST(OrbHashedShape, FullRootLeafBecomesAHashedNodeAndAnEmptySlotAnswersTheNode) {
  LongTree tree;
  // 32 entries over slots 0..7 fill the root leaf; the 33rd spreads them.
  for (int32_t i = 0; i < 32; ++i) tree.insert(WithHash(uint32_t(i % 8 + 31 * (i + 1))), i + 1);
  ASSERT_TRUE(tree.root()->isLeaf());
  tree.insert(WithHash(8 + 31 * 40), 33);
  COrbHnode* root = HashedRoot(tree);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getFruitCount(), 33);
  EXPECT_EQ(UsedSlots(root), 9);
  ASSERT_TRUE(CheckHashedTree(tree));

  TOrbTypeEntry<POrbLongType> probe;
  probe.ID = 99;
  probe.value = WithHash(20 + 31 * 5);
  TOrbSwizzler<COrbKey> key;
  LongTree::KeyOf(key, probe);
  TOrbSwizzler<COrbCollection> found;
  int32_t index = -1, position = -1, match = -1;
  root->findEntry(found, key, index, &position, &match, nullptr);
  EXPECT_EQ(found.getObject(), root);
  EXPECT_EQ(index, 20);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(match, 0);

  tree.insert(probe.value, probe.ID);
  ASSERT_TRUE(root->isUsed(20));
  EXPECT_TRUE(root->child(20)->isLeaf());
  EXPECT_TRUE(tree.contains(probe.value, probe.ID));
  ASSERT_TRUE(CheckHashedTree(tree));
}

TEST(OrbHashedShape, FullSlotLeafIsSpreadByADeeperNodeOverTheNextDigit) {
  LongTree tree;
  tree.insert(WithHash(5), 1000);
  for (int32_t j = 0; j < 40; ++j) tree.insert(WithHash(uint32_t(3 + 31 * j)), j + 1);
  COrbHnode* root = HashedRoot(tree);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->getSlotClassID(3), kOrbHnodeClassID);
  auto* deeper = static_cast<COrbHnode*>(root->child(3));
  EXPECT_EQ(deeper->getLevel(), 2);
  EXPECT_EQ(deeper->getFruitCount(), 40);
  EXPECT_EQ(UsedSlots(deeper), 31);
  EXPECT_TRUE(root->child(5)->isLeaf());
  ASSERT_TRUE(CheckHashedTree(tree));
  for (int32_t j = 0; j < 40; ++j) EXPECT_TRUE(tree.contains(WithHash(uint32_t(3 + 31 * j)), j + 1)) << j;
}

// Slot 9 holds one entry; slots 0..8 hold the rest. Removing slot 9's entry folds
// the node into one leaf when 29 or fewer entries remain, and keeps it with 30.
TEST(OrbHashedFold, RemovingASlotsLastEntryFoldsOnlyBelowThirtyEntries) {
  for (const int32_t remaining : {29, 30}) {
    SCOPED_TRACE(remaining);
    LongTree tree;
    std::vector<std::pair<int32_t, int32_t>> entries;  // (value, ID) in slots 0..8
    for (int32_t k = 0; k < 36; ++k) {
      entries.push_back({WithHash(uint32_t(k % 9 + 31 * (k + 1))), k + 1});
      tree.insert(entries.back().first, entries.back().second);
    }
    tree.insert(WithHash(9 + 31 * 100), 500);
    ASSERT_NE(HashedRoot(tree), nullptr);
    // Thin every slot out evenly; none of slots 0..8 empties.
    while (int32_t(entries.size()) > remaining) {
      ASSERT_TRUE(tree.erase(entries.front().first, entries.front().second));
      entries.erase(entries.begin());
      ASSERT_NE(HashedRoot(tree), nullptr);
    }
    ASSERT_TRUE(tree.erase(WithHash(9 + 31 * 100), 500));
    std::vector<TOrbTypeEntry<POrbLongType>> left;
    ASSERT_TRUE(CheckHashedTree(tree, &left));
    EXPECT_EQ(int32_t(left.size()), remaining);
    EXPECT_EQ(tree.root()->isLeaf(), remaining == 29);
    for (const auto& [value, id] : entries) EXPECT_TRUE(tree.contains(value, id));
  }
}

TEST(OrbHashedFold, FoldingIsRefusedWhileASlotHoldsADeeperNode) {
  LongTree tree;
  tree.insert(WithHash(5), 1000);
  for (int32_t j = 0; j < 33; ++j) tree.insert(WithHash(uint32_t(3 + 31 * j)), j + 1);
  COrbHnode* root = HashedRoot(tree);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->getSlotClassID(3), kOrbHnodeClassID);
  TOrbSwizzler<COrbCollection> merged;
  EXPECT_FALSE(root->depopulate(merged, tree.verb));
  EXPECT_FALSE(merged);
  EXPECT_EQ(root->getSlotClassID(3), kOrbHnodeClassID);
  EXPECT_TRUE(root->isUsed(5));
  ASSERT_TRUE(CheckHashedTree(tree));
  // Emptying the deeper node folds it and then the top node back into one leaf.
  for (int32_t j = 0; j < 33; ++j) {
    ASSERT_TRUE(tree.erase(WithHash(uint32_t(3 + 31 * j)), j + 1));
    ASSERT_TRUE(CheckHashedTree(tree)) << j;
  }
  ASSERT_TRUE(tree.root()->isLeaf());
  EXPECT_TRUE(tree.contains(WithHash(5), 1000));
}

// Equal keys never differ in any digit: instead of nesting hashed nodes without
// end, their slot grows a B-tree, which shrinks back as they go.
TEST(OrbHashedHazards, ManyEqualKeysGrowABTreeInTheirSlot) {
  const int32_t count = UnderEmulator() ? 400 : 1200;
  LongTree tree;
  tree.insert(WithHash(1), 1);
  for (int32_t id = 2; id <= count; ++id) {
    tree.insert(77, id);
    if (id % 97 == 0) {
      ASSERT_TRUE(CheckHashedTree(tree)) << id;
    }
  }
  COrbHnode* root = HashedRoot(tree);
  ASSERT_NE(root, nullptr);
  const int32_t slot = root->getHashOffset(POrbLongType::HashValue(77));
  EXPECT_EQ(root->getSlotClassID(slot), kOrbInodeClassID);
  std::vector<TOrbTypeEntry<POrbLongType>> entries;
  ASSERT_TRUE(CheckHashedTree(tree, &entries));
  EXPECT_EQ(int32_t(entries.size()), count);
  for (int32_t id = 2; id <= count; id += 37) EXPECT_TRUE(tree.contains(77, id));
  for (int32_t id = count; id >= 2; --id) {
    ASSERT_TRUE(tree.erase(77, id)) << id;
    if (id % 89 == 0) {
      ASSERT_TRUE(CheckHashedTree(tree)) << id;
    }
  }
  ASSERT_TRUE(CheckHashedTree(tree, &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(tree.root()->isLeaf());
}

// The entry keys pair the value with the ID; the value alone picks the slot, so
// values spread and a lookup by value alone finds the same slot.
TEST(OrbHashedHazards, CompoundKeysSpreadOverSlotsByTheirFirstTerm) {
  LongTree tree;
  for (int32_t id = 1; id <= 200; ++id) tree.insert(id * 1009, id);
  COrbHnode* root = HashedRoot(tree);
  ASSERT_NE(root, nullptr);
  EXPECT_GE(UsedSlots(root), 25);
  ASSERT_TRUE(CheckHashedTree(tree));
  for (int32_t id = 1; id <= 200; id += 13) {
    TOrbSwizzler<COrbKey> byValue(new TOrbTypeKey<POrbLongType>(kIndexTag, id * 1009));
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    root->getExactEntry(node, byValue, index, nullptr);
    ASSERT_TRUE(node) << id;
    EXPECT_EQ(static_cast<TOrbNode<POrbLongType>*>(node.getObject())->entryAt(index).ID, id);
  }
}

// Iterators walk the slots in order and jump by fruit counts across hashed nodes,
// slot B-trees and empty slots alike.
TEST(OrbHashedIterator, StepsAndFastAdvanceFollowTheWalkOrder) {
  LongTree tree;
  for (int32_t id = 1; id <= 400; ++id)
    tree.insert(id % 4 == 0 ? 9 : id % 4 == 1 ? WithHash(uint32_t(3 + 31 * id)) : id * 613, id);
  std::vector<TOrbTypeEntry<POrbLongType>> entries;
  ASSERT_TRUE(CheckHashedTree(tree, &entries));
  ASSERT_EQ(entries.size(), 400u);
  COrbHnode* root = HashedRoot(tree);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->getSlotClassID(3), kOrbHnodeClassID);
  TOrbTypeEntry<POrbLongType> hot;
  hot.ID = 4;
  hot.value = 9;
  TOrbSwizzler<COrbKey> key;
  LongTree::KeyOf(key, hot);
  TOrbSwizzler<COrbCollection> leaf;
  int32_t index = 0;
  root->getExactEntry(leaf, key, index, nullptr);
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->getParentNode()->getClassID(), kOrbInodeClassID);  // the equal values' slot B-tree
  COrbIterator walk(&tree.head, tree.verb.indexClassID, nullptr, 0, nullptr, true, -1, true);
  walk.hold();
  for (size_t i = 0; i < entries.size(); ++i, walk.advance(1)) {
    ASSERT_TRUE(walk.more()) << i;
    ASSERT_EQ(static_cast<TOrbTypeEntry<POrbLongType>*>(walk.currentEntry())->ID, entries[i].ID) << i;
  }
  EXPECT_FALSE(walk.more());
  for (const int32_t target : {0, 1, 31, 32, 77, 250, 399}) {
    COrbIterator jump(&tree.head, tree.verb.indexClassID, nullptr, 0, nullptr, true, -1, true);
    jump.hold();
    EXPECT_EQ(jump.fastAdvance(target), 0);
    EXPECT_EQ(jump.getEntryPosition(), target);
    EXPECT_EQ(static_cast<TOrbTypeEntry<POrbLongType>*>(jump.currentEntry())->ID, entries[size_t(target)].ID);
    EXPECT_EQ(jump.fastAdvance(-target), 0);
    EXPECT_EQ(jump.getEntryPosition(), 0);
  }
}

namespace {

// A Long leaf whose key manager gives negative values no key.
constexpr int32_t kKeylessLeafClassID = OrbClassID(0x81770080);
class KeylessLeaf : public TOrbNode<POrbLongType> {
 public:
  int32_t getClassID() const override { return kKeylessLeafClassID; }
  static void New(COrbSwizzler& ref) { ref.assign(new KeylessLeaf()); }
  static void KeyManager(void* result, uint32_t request, const void* a, const void* b, const void* c) {
    if (request == kOrbEntryKeyRequest && static_cast<const TOrbTypeEntry<POrbLongType>*>(a)->value < 0) {
      static_cast<TOrbSwizzler<COrbKey>*>(result)->clear();
      return;
    }
    TOrbKeyManager<POrbLongType>::KeyManager(result, request, a, b, c);
  }
};
COrbMetaSwizzler gKeylessMeta(new COrbMetaClass(kKeylessLeafClassID, kOrbPersistClassID, "KeylessLeaf",
                                                &COrbMetaClassBase::FNoMembers, &KeylessLeaf::New,
                                                &KeylessLeaf::KeyManager, false));

std::multiset<int32_t> AllIDs(COrbCollection* root) {
  std::multiset<int32_t> ids;
  TOrbSwizzler<COrbCollection> leaf;
  root->getFirstLeaf(leaf);
  while (leaf) {
    auto* typed = static_cast<TOrbNode<POrbLongType>*>(leaf.getObject());
    for (int32_t i = 0; i < typed->getCount(); ++i) ids.insert(typed->entryAt(i).ID);
    TOrbSwizzler<COrbCollection> next;
    leaf->getNext(next);
    leaf = next;
  }
  return ids;
}

}  // namespace

TEST(OrbHashedHazards, EntriesWithoutAKeyAreKeptWhenSpreadAndFolded) {
  LongTree tree(kKeylessLeafClassID);
  std::multiset<int32_t> expected;
  for (int32_t id = 1; id <= 40; ++id) {
    tree.insert(id % 3 == 0 ? -id : id * 7919, id);  // every third has no key
    expected.insert(id);
  }
  COrbHnode* root = HashedRoot(tree);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getFruitCount(), 40);
  EXPECT_EQ(AllIDs(root), expected);
  // Keyless entries sit where hash 0 goes; remove everything by position.
  int32_t removed = 0;
  while (tree.root() != nullptr) {
    TOrbSwizzler<COrbCollection> leaf;
    tree.root()->getLastLeaf(leaf);
    ASSERT_TRUE(leaf && leaf->getCount() > 0);
    const int32_t id = static_cast<TOrbNode<POrbLongType>*>(leaf.getObject())->entryAt(0).ID;
    leaf->deleteEntry(tree.verb, 0);
    expected.erase(expected.find(id));
    ++removed;
    if (tree.root() != nullptr) {
      ASSERT_EQ(AllIDs(tree.root()), expected) << "after removing " << id;
    }
  }
  EXPECT_EQ(removed, 40);
}

template <class P>
class OrbHashedRandom : public ::testing::Test {};
using HashedPolicies = ::testing::Types<POrbLongType, POrbDoubleType, POrbGuidType>;
TYPED_TEST_SUITE(OrbHashedRandom, HashedPolicies);

// Random inserts and deletes with a hot value (a growing and shrinking slot
// B-tree) among spread ones (deeper nodes and folding), checked after every step.
TYPED_TEST(OrbHashedRandom, InsertDeleteKeepsEveryInvariantAfterEveryStep) {
  using P = TypeParam;
  const int32_t steps = UnderEmulator() ? 800 : 2500;
  HashedTree<P> tree;
  std::map<int32_t, int32_t> keyOf;  // ID -> k
  std::mt19937 random(20261212);
  for (int32_t step = 0; step < steps; ++step) {
    const int32_t id = 1 + int32_t(random() % 1400);
    // Grow for the first half, shrink for the second.
    const int32_t eraseChance = step < steps / 2 ? 25 : 80;
    auto found = keyOf.find(id);
    if (found != keyOf.end() && int32_t(random() % 100) < eraseChance) {
      ASSERT_TRUE(tree.erase(MakeValue<P>(found->second), id)) << "step " << step;
      keyOf.erase(found);
    } else if (found == keyOf.end()) {
      const int32_t k = random() % 5 == 0 ? 4242 : int32_t(random() % 4000);
      tree.insert(MakeValue<P>(k), id);
      keyOf[id] = k;
    } else {
      continue;
    }
    std::vector<TOrbTypeEntry<P>> entries;
    ASSERT_TRUE(CheckHashedTree(tree, &entries)) << "step " << step;
    ASSERT_EQ(entries.size(), keyOf.size()) << "step " << step;
  }
  for (const auto& [id, k] : keyOf) EXPECT_TRUE(tree.contains(MakeValue<P>(k), id)) << id;
}

namespace {

// A hashed tree in a database file under a stored owner; its root mark outlives the
// file being closed.
struct StoredHashedTree {
  explicit StoredHashedTree(std::string name) : path(cfxtest::TestDir() + "/" + name) { open(); }
  ~StoredHashedTree() { close(); }
  void open() {
    db.assign(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    owner.assign(new COrbPersist);
    owner->setParent(db.getObject());
    owner->add(db.getObject());
    tree.reset(new LongTree);
    tree->attach(db.getObject(), owner.getObject());
    tree->head.setMark(rootMark);
  }
  void commit() {
    ASSERT_TRUE(db->commit(0, false));
    rootMark = tree->head.getMark();
  }
  void close() {
    tree.reset();
    owner.clear();
    if (db && db->isOpen()) db->close();
    db.clear();
  }
  void reopen() {
    close();
    open();
  }

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
  TOrbSwizzler<COrbPersist> owner;
  std::unique_ptr<LongTree> tree;
  uint32_t rootMark = 0;
};

// Every hashed node's level, fruit count and slots {class ID, mark}, then every
// entry, in walk order.
void Describe(COrbCollection* node, std::string& out) {
  if (node->getClassID() == kOrbHnodeClassID) {
    auto* hashed = static_cast<COrbHnode*>(node);
    out += "H" + std::to_string(hashed->getLevel()) + "/" + std::to_string(hashed->getFruitCount()) + "[";
    for (int32_t s = 0; s < kOrbHnodeSlots; ++s) {
      if (!hashed->isUsed(s)) continue;
      out += std::to_string(s) + ":" + std::to_string(hashed->getSlotClassID(s)) + "@" +
             std::to_string(hashed->getSlotMark(s)) + " ";
      Describe(hashed->child(s), out);
    }
    out += "]";
  } else if (!node->isLeaf()) {
    auto* inner = static_cast<COrbInode*>(node);
    out += "I" + std::to_string(inner->getFruitCount()) + "(";
    for (int32_t i = 0; i < inner->getCount(); ++i) Describe(inner->child(i), out);
    out += ")";
  } else {
    auto* leaf = static_cast<TOrbNode<POrbLongType>*>(node);
    out += "L(";
    for (int32_t i = 0; i < leaf->getCount(); ++i)
      out += std::to_string(leaf->entryAt(i).ID) + "=" + std::to_string(leaf->entryAt(i).value) + ",";
    out += ")";
  }
}

}  // namespace

TEST(OrbHashedStored, HashedNodesReadBackEqualAcrossCommitAndReopen) {
  StoredHashedTree stored("hashed.cfx");
  std::map<int32_t, int32_t> valueOf;
  std::mt19937 random(4711);
  const int32_t rounds = UnderEmulator() ? 2 : 4;
  for (int32_t round = 0; round < rounds; ++round) {
    for (int32_t step = 0; step < 600; ++step) {
      const int32_t id = 1 + int32_t(random() % 1200);
      auto found = valueOf.find(id);
      // Even rounds grow the tree, odd ones shrink it.
      if (found != valueOf.end() && (round % 2 == 1 || random() % 4 == 0)) {
        ASSERT_TRUE(stored.tree->erase(found->second, id));
        valueOf.erase(found);
      } else if (found == valueOf.end() && round % 2 == 0) {
        // Slot 3 of the top node gets a deeper node; value 9 a slot B-tree.
        const uint32_t pick = random() % 4;
        const int32_t value = pick == 0 ? 9 : pick == 1 ? WithHash(3 + 31 * (random() % 900)) : int32_t(random());
        stored.tree->insert(value, id);
        valueOf[id] = value;
      }
    }
    ASSERT_TRUE(CheckHashedTree(*stored.tree)) << "round " << round;
    stored.commit();
    std::string before;
    Describe(stored.tree->root(), before);
    if (round == 0) {
      // Deeper hashed nodes and a slot B-tree went to the file too.
      EXPECT_NE(before.find("H2/"), std::string::npos);
      EXPECT_NE(before.find("I"), std::string::npos);
    }
    stored.reopen();
    ASSERT_EQ(stored.tree->root(), nullptr);
    COrbCollection* root = stored.tree->load();
    ASSERT_NE(root, nullptr);
    if (round == 0) {
      EXPECT_EQ(root->getClassID(), kOrbHnodeClassID);
    }
    std::string after;
    Describe(root, after);
    EXPECT_EQ(after, before) << "round " << round;
    std::vector<TOrbTypeEntry<POrbLongType>> entries;
    ASSERT_TRUE(CheckHashedTree(*stored.tree, &entries)) << "round " << round;
    EXPECT_EQ(entries.size(), valueOf.size());
    for (const auto& [id, value] : valueOf) ASSERT_TRUE(stored.tree->contains(value, id)) << id;
  }
}

// A slot whose mark leads back to the top node would nest hashed nodes without end:
// reading stops at the depth a hash allows.
TEST(OrbHashedStored, SlotMarkLeadingBackUpIsRefused) {
  StoredHashedTree stored("bent.cfx");
  for (int32_t j = 0; j < 40; ++j) stored.tree->insert(WithHash(uint32_t(3 + 31 * j)), j + 1);
  stored.tree->insert(WithHash(4), 100);
  stored.commit();
  stored.reopen();
  auto* root = static_cast<COrbHnode*>(stored.tree->load());
  ASSERT_EQ(root->getClassID(), kOrbHnodeClassID);
  ASSERT_EQ(root->getSlotClassID(3), kOrbHnodeClassID);
  auto* slot = static_cast<EOrbHnodeEntry*>(root->getEntry(3));
  slot->mark = root->getMark();
  root->setDirty(2, stored.db.getObject());
  stored.commit();
  stored.reopen();
  try {
    TOrbSwizzler<COrbCollection> leaf;
    stored.tree->load()->getFirstLeaf(leaf);
    ADD_FAILURE() << "descent ended without an error";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrBadData);
  }
  EXPECT_TRUE(stored.tree->contains(WithHash(4), 100));
}

// Only a hashed index has hashed nodes, and in it only a root leaf grows into one: a
// B-tree written while the index was not hashed (or by a format without hashed
// nodes) reads back as one whatever flag bits its records carry, and grows as one.
TEST(OrbHashedStored, BTreesStayBTreesWhateverTheirIndexAndFlagBits) {
  StoredHashedTree stored("btree.cfx");
  const int32_t hashedIndex = stored.tree->verb.indexClassID;
  const int32_t plainIndex = hashedIndex & ~kOrbHashedIndexBit;
  stored.tree->verb.indexClassID = plainIndex;
  int32_t id = 0;
  for (; id < 100; ++id) stored.tree->insert(id * 3, id + 1);
  COrbCollection* root = stored.tree->root();
  ASSERT_EQ(root->getClassID(), kOrbInodeClassID);
  // The flag bit that marks a hashed node's record, carried by an inode's.
  root->setFlags(uint16_t(root->getFlags() | kOrbHashedFlag));
  root->setDirty(2, stored.db.getObject());
  stored.commit();
  stored.reopen();
  stored.tree->verb.indexClassID = plainIndex;
  root = stored.tree->load();
  ASSERT_EQ(root->getClassID(), kOrbInodeClassID);
  for (int32_t k = 0; k < id; ++k) ASSERT_TRUE(stored.tree->contains(k * 3, k + 1)) << k;
  root->setFlags(uint16_t(root->getFlags() & ~kOrbHashedFlag));
  root->setDirty(2, stored.db.getObject());
  stored.commit();
  // The same B-tree under an index ID that carries the hashed bit.
  stored.reopen();
  ASSERT_EQ(stored.tree->load()->getClassID(), kOrbInodeClassID);
  for (int32_t k = 0; k < id; ++k) ASSERT_TRUE(stored.tree->contains(k * 3, k + 1)) << k;
  // In the hashed index, enough entries to split the inode root: it grows a level.
  for (; id < 1400; ++id) stored.tree->insert(id * 3, id + 1);
  root = stored.tree->root();
  ASSERT_EQ(root->getClassID(), kOrbInodeClassID);
  TOrbSwizzler<COrbPersistBase> child;
  root->getObject(child, 0);
  EXPECT_EQ(child->getClassID(), kOrbInodeClassID) << "the tree grew by a level of inodes";
  stored.commit();
  stored.reopen();
  for (int32_t k = 0; k < id; ++k) ASSERT_TRUE(stored.tree->contains(k * 3, k + 1)) << k;
  TOrbSwizzler<COrbIterator> walk(
      new COrbIterator(&stored.tree->head, hashedIndex, stored.owner.getObject(), 0, nullptr, true, -1, true));
  int32_t count = 0;
  for (EOrbEntry* entry = walk->currentEntry(); entry != nullptr; entry = walk->nextEntry()) ++count;
  EXPECT_EQ(count, id);
}

namespace {

uint32_t AddFileSpace(COrbSwizzler&, COrbPersistBase* node, void* data, int32_t, int32_t) {
  const COrbFormat* format = node->getDatabase()->getOutputFormat();
  *static_cast<uint32_t*>(data) += COrbFreeList::Round(uint32_t(node->getFileLength(format)));
  return 0;
}

// Free bytes in the list less the file's length: between two answers, space freed
// into the list and space cut off the file's end count alike.
uint32_t FreeBytes(COrbDatabaseBase* db) {
  uint32_t free = 0;
  if (COrbCollection* root = db->getFreeRoot())
    COrbFreeList::ForEachNode(root, [&free](COrbCollection* node) {
      if (!node->isLeaf()) return;
      auto* list = static_cast<COrbFreeList*>(node);
      for (int32_t i = 0; i < list->getCount(); ++i) free += list->entryAt(i).length;
    });
  return free - db->getLength();
}

}  // namespace

// Dropping a stored hashed tree, deeper nodes and slot B-trees included, frees each
// node's space exactly once, whether the tree is as committed or has grown since.
TEST(OrbHashedStored, DroppingAStoredTreeFreesEachNodeOnce) {
  for (const bool grown : {false, true}) {
    SCOPED_TRACE(grown ? "grown since its commit" : "as committed");
    StoredHashedTree stored(grown ? "dropped-grown.cfx" : "dropped.cfx");
    std::mt19937 random(99);
    for (int32_t id = 1; id <= 1500; ++id) {
      const uint32_t pick = random() % 4;
      const int32_t value = pick == 0 ? 9 : pick == 1 ? WithHash(3 + 31 * (random() % 900)) : int32_t(random());
      stored.tree->insert(value, id);
    }
    stored.commit();
    stored.reopen();
    if (grown)
      for (int32_t id = 2000; id <= 2300; ++id) stored.tree->insert(int32_t(random()), id);
    uint32_t treeBytes = 0;
    COrbSwizzler ref;
    stored.tree->load()->doUntil(ref, &AddFileSpace, &treeBytes, true, 0);
    const uint32_t freeBefore = FreeBytes(stored.db.getObject());
    stored.tree->head.setRoot(nullptr, stored.tree->verb.indexClassID, stored.owner.getObject(), -1);
    EXPECT_EQ(FreeBytes(stored.db.getObject()) - freeBefore, treeBytes);
    stored.commit();
    EXPECT_EQ(stored.db->getDirtyCount(), 0);
  }
}
