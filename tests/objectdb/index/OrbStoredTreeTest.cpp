// Typed index trees kept in a database file: every invariant holds after random
// inserts and deletes, after each commit and after the file is reopened and the
// tree read back node by node from its root mark.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "objectdb/index/OrbHnode.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDatabaseFixture.h"
#include "tests/objectdb/OrbIndexFixtures.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

// A database file, its owner object of the tree and a tree whose root mark survives
// closing the file.
template <class P>
struct StoredTree {
  explicit StoredTree(std::string name) : path(cfxtest::TestDir() + "/" + name) { open(); }
  ~StoredTree() { close(); }

  void open() {
    db.assign(new FileDatabase);
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    owner.assign(new COrbPersist);
    owner->setParent(db.getObject());
    owner->add(db.getObject());  // a stored owner keeps its tree in the file
    tree.reset(new MemoryTree<P>);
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
  std::unique_ptr<MemoryTree<P>> tree;
  uint32_t rootMark = 0;
};

}  // namespace

template <class P>
class OrbStoredTree : public ::testing::Test {};
using StoredPolicies = ::testing::Types<POrbBooleanType, POrbShortType, POrbULongType, POrbLongType,
                                        POrbLongLongType, POrbFloatType, POrbDoubleType,
                                        POrbLongDoubleType, POrbGuidType>;
TYPED_TEST_SUITE(OrbStoredTree, StoredPolicies);

TYPED_TEST(OrbStoredTree, RandomChangesSurviveCommitAndReopen) {
  using P = TypeParam;
  const int32_t rounds = UnderEmulator() ? 3 : 6;
  const int32_t stepsPerRound = UnderEmulator() ? 250 : 700;
  StoredTree<P> stored("tree.cfx");
  std::set<std::pair<int32_t, int32_t>> model;  // (sort rank, ID)
  auto rank = [](int32_t k) { return std::is_same_v<P, POrbBooleanType> ? (k & 1) : k; };
  std::vector<int32_t> keyOf(2000, -1);
  std::mt19937 random(7331);
  auto check = [&](const char* when, int32_t round) {
    std::vector<TOrbTypeEntry<P>> entries;
    ASSERT_TRUE(CheckTree(*stored.tree, &entries)) << when << " in round " << round;
    ASSERT_EQ(entries.size(), model.size()) << when << " in round " << round;
    auto expected = model.begin();
    for (const auto& entry : entries) {
      ASSERT_EQ(entry.ID, expected->second) << when;
      ASSERT_TRUE(P::Equal(entry.value, MakeValue<P>(keyOf[entry.ID]))) << when;
      ++expected;
    }
  };
  for (int32_t round = 0; round < rounds; ++round) {
    for (int32_t step = 0; step < stepsPerRound; ++step) {
      const int32_t id = 1 + int32_t(random() % 1500);
      // Early rounds grow the tree; later ones shrink it through merges and collapses.
      const int32_t eraseChance = round < rounds / 2 ? 30 : 75;
      if (keyOf[id] >= 0 && int32_t(random() % 100) < eraseChance) {
        ASSERT_TRUE(stored.tree->erase(keyOf[id], id));
        model.erase({rank(keyOf[id]), id});
        keyOf[id] = -1;
      } else if (keyOf[id] < 0) {
        keyOf[id] = int32_t(random() % 3000);
        stored.tree->insert(keyOf[id], id);
        model.insert({rank(keyOf[id]), id});
      }
      if (step % 50 == 0) check("after a step", round);
    }
    check("before commit", round);
    stored.commit();
    check("after commit", round);
    stored.reopen();
    ASSERT_EQ(stored.tree->root(), nullptr);
    ASSERT_EQ(stored.tree->load() != nullptr, !model.empty());
    ASSERT_TRUE(round > 0 || !stored.tree->root()->isLeaf());  // more than one level was read back
    check("after reopen", round);
  }
}

// A file whose inner node names itself or its parent as a child: every descent ends
// with the data error instead of running on.
TEST(OrbStoredTreeCorrupt, ChildMarkLeadingBackUpIsRefused) {
  struct Case {
    const char* name;
    int32_t keys;      // appended keys: 100 give two levels, 1100 give three
    bool fromChild;    // the first inner child, not the root, is bent back to the root
  };
  for (const Case& c : {Case{"itself", 100, false}, Case{"parent", 1100, true}}) {
    SCOPED_TRACE(c.name);
    StoredTree<POrbLongType> stored(std::string(c.name) + ".cfx");
    for (int32_t k = 0; k < c.keys; ++k) stored.tree->insert(k, k + 1);
    stored.commit();
    stored.reopen();
    auto* root = static_cast<COrbInode*>(stored.tree->load());
    ASSERT_FALSE(root->isLeaf());
    COrbInode* bent = root;
    if (c.fromChild) {
      ASSERT_FALSE(root->child(0)->isLeaf());
      bent = static_cast<COrbInode*>(root->child(0));
    }
    static_cast<EOrbInodeEntry*>(bent->getEntry(0))->mark = root->getMark();
    bent->setDirty(2, stored.db.getObject());
    stored.commit();
    stored.reopen();

    TOrbSwizzler<COrbCollection> leaf;
    try {
      stored.tree->load()->getFirstLeaf(leaf);
      ADD_FAILURE() << "descent ended without an error";
    } catch (int32_t code) {
      EXPECT_EQ(code, kOrbErrBadData);
    }
    // The rest of the tree stays readable.
    stored.tree->load()->getLastLeaf(leaf);
    EXPECT_TRUE(leaf && leaf->isLeaf());
  }
}

// Node records a file may hold but no commit writes: each is refused when it is read
// (the first descent meets it), never followed to a missing child or read as an
// empty node.
TEST(OrbStoredTreeCorrupt, DamagedNodeRecordsAreRefusedWhenRead) {
  struct Case {
    const char* name;
    std::function<void(StoredTree<POrbLongType>&, COrbInode* root)> damage;
  };
  auto mark = [](COrbInode* root, uint32_t value) {
    static_cast<EOrbInodeEntry*>(root->getEntry(0))->mark = value;
    root->setDirty(2, nullptr);
  };
  // Patches the entry count of the first leaf in the file: the engine writes none
  // below 0.
  auto count = [](StoredTree<POrbLongType>& stored, COrbInode* root, uint16_t value) {
    COrbCollection* leaf = root->child(0);
    const int32_t n = leaf->getCount();
    const uint32_t at = leaf->getMark() + 6;  // flags, identity, then the count
    stored.commit();
    stored.close();
    Bytes bytes = ReadFile(stored.path);
    ASSERT_EQ(bytes[at] << 8 | bytes[at + 1], n) << "the count is not where the record keeps it";
    bytes[at] = uint8_t(value >> 8);
    bytes[at + 1] = uint8_t(value);
    WriteFile(stored.path, bytes);
    stored.open();
  };
  const Case cases[] = {
      {"child without a mark", [&](auto&, COrbInode* root) { mark(root, 0); }},
      {"child in the header", [&](auto&, COrbInode* root) { mark(root, 8); }},
      {"child beyond the file", [&](auto&, COrbInode* root) { mark(root, 0x7FFFFF00); }},
      {"negative count", [&](auto& stored, COrbInode* root) { count(stored, root, 0xFFFD); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredTree<POrbLongType> stored("damaged.cfx");
    for (int32_t k = 0; k < 100; ++k) stored.tree->insert(k, k + 1);
    stored.commit();
    stored.reopen();
    auto* root = static_cast<COrbInode*>(stored.tree->load());
    ASSERT_FALSE(root->isLeaf());
    c.damage(stored, root);
    stored.commit();
    stored.reopen();
    int32_t code = 0;
    try {
      TOrbSwizzler<COrbCollection> leaf;
      stored.tree->load()->getFirstLeaf(leaf);
    } catch (int32_t thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, kOrbErrBadData);
    stored.close();
    std::remove(stored.path.c_str());
  }
}

// A committed three-level tree offered again and again to a desperate recycler
// drops every node, inner ones too, and reads back whole afterwards.
TEST(OrbStoredTreePurge, DesperateRecyclerDropsInnerNodes) {
  StoredTree<POrbLongType> stored("purge.cfx");
  for (int32_t k = 0; k < 1100; ++k) stored.tree->insert(k, k + 1);
  stored.commit();
  ASSERT_FALSE(static_cast<COrbInode*>(stored.tree->root())->child(0)->isLeaf());
  const OrbDesperation before = COrbRecyclable::GetDesperation();
  COrbRecyclable::SetDesperation(kOrbDesperationDesperate);
  // Each offer stops once the recycler's need is met, so it takes several.
  bool dropped = false;
  for (int32_t offer = 0; offer < 10000 && !dropped; ++offer) {
    int32_t budget = 1 << 30;
    dropped = stored.tree->head.purge(budget);
  }
  COrbRecyclable::SetDesperation(before);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(stored.tree->root(), nullptr);
  ASSERT_NE(stored.tree->load(), nullptr);
  std::vector<TOrbTypeEntry<POrbLongType>> entries;
  ASSERT_TRUE(CheckTree(*stored.tree, &entries));
  EXPECT_EQ(entries.size(), 1100u);
}
