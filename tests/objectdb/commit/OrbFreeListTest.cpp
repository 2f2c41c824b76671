#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "objectdb/commit/OrbFreeList.h"
#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/schema/OrbError.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbDataFolder.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {
namespace {

using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

struct Database {
  explicit Database(const std::string& name = "free.cfx") : db(new FileDatabase), path(DataPath(name)) {
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    db->setJournalling(true);
  }
  ~Database() {
    if (db->isOpen()) db->close();
  }
  COrbDatabaseBase* operator->() const { return db.getObject(); }
  TOrbSwizzler<COrbDatabaseBase> db;
  std::string path;
};

// Every free extent, in tree order.
Extents FreeExtents(COrbDatabaseBase* db) {
  Extents out;
  COrbCollection* root = db->getFreeRoot();
  if (root == nullptr) return out;
  TOrbSwizzler<COrbCollection> leaf(root);
  if (!root->isLeaf()) root->getFirstLeaf(leaf);
  while (leaf) {
    auto* node = static_cast<COrbFreeList*>(leaf.getObject());
    for (int32_t i = 0; i < node->getCount(); ++i) out.emplace_back(node->entryAt(i).mark, node->entryAt(i).length);
    TOrbSwizzler<COrbCollection> next;
    node->getNext(next);
    leaf = next;
  }
  return out;
}

// Takes n extents of 16 bytes at the end of an empty database, then one more that
// keeps the freed ones off the end of the file.
std::vector<uint32_t> Grow(COrbDatabaseBase* db, int n) {
  std::vector<uint32_t> marks;
  for (int i = 0; i < n; ++i) marks.push_back(db->getSpace(16));
  db->getSpace(8);
  return marks;
}

TEST(OrbFreeList, AllocationRoundsToEightAndGrowsTheFileWhenNothingIsFree) {
  Database db;
  EXPECT_EQ(db->getSpace(0), 0u);
  EXPECT_EQ(db->getSpace(1), 256u);
  EXPECT_EQ(db->getSpace(8), 264u);
  EXPECT_EQ(db->getSpace(9), 272u);
  EXPECT_EQ(db->getLength(), 288u);
  EXPECT_EQ(db->getFreeListMark(), 0u);
}

TEST(OrbFreeList, FreedSpaceMergesWithItsNeighboursAndLeavesTheFileAtItsEnd) {
  Database db;
  const auto m = Grow(db.db, 4);  // 256, 272, 288, 304; end 328
  db->freeSpace(m[0], 16);
  db->freeSpace(m[2], 16);
  db->freeSpace(m[1], 10);  // rounded to 16: joins both neighbours
  EXPECT_EQ(FreeExtents(db.db), (Extents{{256, 48}}));
  EXPECT_NE(m[3], 0u);

  // Freeing the last extent shortens the file, taking the free extent before it too.
  // (The list's first node lies past the first extents; new space comes from the
  // end only while fast allocation is on.)
  db->setFastAllocation(true);
  const uint32_t y = db->getSpace(16);
  const uint32_t z = db->getSpace(16);
  db->setFastAllocation(false);
  db->freeSpace(y, 16);
  db->freeSpace(z, 16);
  EXPECT_EQ(db->getLength(), y);
  EXPECT_EQ(FreeExtents(db.db), (Extents{{256, 48}}));
}

TEST(OrbFreeList, ExactFitsComeFirstThenTheFrontOfTheFirstLargeEnough) {
  Database db;
  const uint32_t a = db->getSpace(32);
  db->getSpace(8);
  const uint32_t b = db->getSpace(16);
  db->getSpace(8);
  db->freeSpace(a, 32);
  db->freeSpace(b, 16);
  EXPECT_EQ(db->getSpace(16), b);
  EXPECT_EQ(db->getSpace(8), a);
  EXPECT_EQ(FreeExtents(db.db), (Extents{{a + 8, 24}}));
  // A limit below every free extent finds nothing, however large the extent.
  EXPECT_EQ(db->getSpaceBefore(8, a, false), 0u);
  EXPECT_EQ(db->getSpaceBefore(8, a + 8, false), a + 8);
}

TEST(OrbFreeList, FastAllocationStillRecordsFreesButNeverReusesThem) {
  Database db;
  const auto m = Grow(db.db, 1);
  db->setFastAllocation(true);
  db->freeSpace(m[0], 16);
  EXPECT_EQ(FreeExtents(db.db), (Extents{{m[0], 16}}));
  const uint32_t end = db->getLength();
  EXPECT_EQ(db->getSpace(16), end);
  db->setFastAllocation(false);
  EXPECT_EQ(db->getSpace(16), m[0]);
}

// Enough separate extents to split the list's leaves and grow an inner root: the
// new nodes take their space while the list is in use, from the end of the file.
TEST(OrbFreeList, ALargeListSplitsSurvivesCommitAndReopenAndEmptiesAgain) {
  const int n = 200;
  std::vector<uint32_t> marks;
  uint32_t fileEnd = 0;
  std::string path;
  {
    Database db;
    path = db.path;
    marks = Grow(db.db, 2 * n);
    ASSERT_TRUE(db->commit(0, false));
    // Every other extent, last first: each one is a separate entry.
    for (int i = 2 * n - 2; i >= 0; i -= 2) db->freeSpace(marks[size_t(i)], 16);
    const Extents extents = FreeExtents(db.db);
    ASSERT_EQ(extents.size(), size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(extents[size_t(i)], std::make_pair(marks[size_t(2 * i)], 16u));
    EXPECT_FALSE(db->getFreeRoot()->isLeaf());
    EXPECT_EQ(db->getPendingFreeSpace(), 0);
    ASSERT_TRUE(db->commit(0, false));
    fileEnd = db->getLength();
  }
  Database db;
  EXPECT_EQ(db->getLength(), fileEnd);
  ASSERT_EQ(FreeExtents(db.db).size(), size_t(n));
  // Taking every extent back hands them out in address order and empties the tree;
  // the nodes' own space goes back to the list as well.
  for (int i = 0; i < n; ++i) EXPECT_EQ(db->getSpace(16), marks[size_t(2 * i)]);
  ASSERT_TRUE(db->commit(0, false));
  const Extents left = FreeExtents(db.db);
  for (const auto& [mark, length] : left) EXPECT_GE(mark, marks.back());
  EXPECT_EQ(db->getPendingFreeSpace(), 0);
}

// The list's own nodes, as extents of the file.
Extents NodeExtents(COrbDatabaseBase* db) {
  Extents out;
  COrbFreeList::ForEachNode(db->getFreeRoot(), [&](COrbCollection* node) {
    out.emplace_back(node->getMark(), COrbFreeList::Round(uint32_t(node->getFileLength(db->getOutputFormat()))));
  });
  return out;
}

// A compacting commit moves the nodes of a deep list into free space at the front,
// updates the marks its parents and the header hold, and cuts the space left at the
// end off the file. Afterwards the extents in use, the free extents and the list's
// nodes tile the file exactly: nothing lost, nothing overlapping.
TEST(OrbFreeList, ACompactingCommitMovesTheListForwardAndShortensTheFile) {
  const int n = 200;
  const size_t front = 120;  // extents freed together at the front
  std::vector<uint32_t> marks;
  uint32_t lengthBefore = 0;
  uint32_t lowestNodeBefore = 0;
  {
    Database db;
    marks = Grow(db.db, 2 * n);
    ASSERT_TRUE(db->commit(0, false));
    for (int i = 2 * n - 2; i >= 0; i -= 2) db->freeSpace(marks[size_t(i)], 16);
    ASSERT_TRUE(db->commit(0, false));
    for (size_t i = 1; i < front; i += 2) db->freeSpace(marks[i], 16);
    ASSERT_FALSE(db->getFreeRoot()->isLeaf());
    lengthBefore = db->getLength();
    const Extents nodesBefore = NodeExtents(db.db);
    lowestNodeBefore = std::min_element(nodesBefore.begin(), nodesBefore.end())->first;
    ASSERT_GT(lowestNodeBefore, marks[front]);
    ASSERT_TRUE(db->commit(1, false));
    EXPECT_FALSE(db->isDirty());
  }
  Database db;
  EXPECT_LT(db->getLength(), lengthBefore);
  Extents all = FreeExtents(db.db);
  const Extents nodes = NodeExtents(db.db);
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [&](const auto& e) { return e.first < marks[front]; }));
  all.insert(all.end(), nodes.begin(), nodes.end());
  for (size_t i = front + 1; i < marks.size(); i += 2) all.emplace_back(marks[i], 16);
  all.emplace_back(marks.back() + 16, 8);
  std::sort(all.begin(), all.end());
  uint32_t at = 256;
  for (const auto& [mark, length] : all) {
    ASSERT_EQ(mark, at) << "gap or overlap";
    at += length;
  }
  EXPECT_EQ(at, db->getLength());
}

// A transaction that leaves a busy object unwritten still brings the list's own
// changes (made in another transaction) to the file: the header that the commit
// writes names a root that holds the freed extent.
TEST(OrbFreeList, ACommitThatLeavesBusyObjectsStillWritesTheList) {
  uint32_t freed = 0;
  {
    Database db;
    TOrbSwizzler<COrbPersist> busy(new COrbPersist);
    busy->setParent(db.db);
    busy->add(db.db);
    const auto m = Grow(db.db, 2);
    ASSERT_TRUE(db->commit(0, false));
    freed = m[0];
    db->freeSpace(freed, 16);
    TOrbSwizzler<COrbTransaction> t(new COrbTransaction(db.db, nullptr, nullptr, 0));
    t->objectChanged(busy, 2);
    busy->setBusy(true);
    EXPECT_FALSE(db->commit(0, false, t));
    EXPECT_EQ(db->getFreeRoot()->getDirtyLevel(), 0);
    EXPECT_EQ(t->getDirtyListCount(), 1);
    busy->setBusy(false);
    t->objectChanged(busy, 0);
  }
  Database db;
  EXPECT_EQ(FreeExtents(db.db), (Extents{{freed, 16}}));
}

// Frees queued while the list was busy run at the start of the next commit. When
// nothing else is unwritten they split the full root leaf there, and the commit
// writes the new nodes together with the header that names the new root.
TEST(OrbFreeList, QueuedFreesThatSplitTheRootReachTheFileWhenNothingElseIsUnwritten) {
  const int n = 40;
  Extents expected;
  {
    Database db;
    const std::vector<uint32_t> marks = Grow(db.db, 2 * n);
    ASSERT_TRUE(db->commit(0, false));
    // Every other extent is a separate entry: the first ones fill the root leaf.
    const int inLeaf = kOrbNodeCapacity;
    for (int i = 0; i < inLeaf; ++i) db->freeSpace(marks[size_t(2 * i)], 16);
    ASSERT_TRUE(db->commit(0, false));
    ASSERT_TRUE(db->getFreeRoot()->isLeaf());
    ASSERT_FALSE(db->isDirty());
    for (int i = inLeaf; i < n; ++i) COrbFreeList::DeferFreeSpace(db.db, marks[size_t(2 * i)], 16);
    ASSERT_TRUE(db->commit(0, false));
    EXPECT_EQ(db->getPendingFreeSpace(), 0);
    EXPECT_FALSE(db->getFreeRoot()->isLeaf());
    for (int i = 0; i < n; ++i) expected.emplace_back(marks[size_t(2 * i)], 16u);
    ASSERT_EQ(FreeExtents(db.db), expected);
  }
  Database db;
  EXPECT_EQ(FreeExtents(db.db), expected);
}

// A revert takes back the frees queued since the last commit, also when nothing
// else is unwritten: run afterwards, they would free space the file still uses.
TEST(OrbFreeList, ARevertDropsQueuedFreesWhenNothingElseIsUnwritten) {
  Database db;
  const std::vector<uint32_t> m = Grow(db.db, 3);
  db->freeSpace(m[0], 16);
  ASSERT_TRUE(db->commit(0, false));
  COrbFreeList::DeferFreeSpace(db.db, m[1], 16);
  db->revert(true);
  EXPECT_EQ(db->getPendingFreeSpace(), 0);
  ASSERT_TRUE(db->commit(0, false));
  EXPECT_EQ(FreeExtents(db.db), (Extents{{m[0], 16}}));
  EXPECT_EQ(db->getSpace(16), m[0]);
  EXPECT_NE(db->getSpace(16), m[1]);
}

TEST(OrbFreeList, AStoredListThatDoesNotFitTheFileIsBadData) {
  std::string path;
  uint32_t root = 0;
  {
    Database db;
    path = db.path;
    const auto m = Grow(db.db, 2);
    db->freeSpace(m[0], 16);
    ASSERT_TRUE(db->commit(0, false));
    root = db->getFreeListMark();
    ASSERT_NE(root, 0u);
  }
  auto bytes = ReadFile(path);
  struct Case {
    const char* what;
    size_t at;
    unsigned char value;
  };
  // Root record: flags (2), version (4), count (2), then mark and length.
  const Case cases[] = {
      {"root mark beyond the file", 4, 0x7F},
      {"count beyond the node", root + 6, 0x7F},
      {"extent beyond the file", root + 8, 0x7F},
      {"extent of length 0", root + 15, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto broken = bytes;
    broken[c.at] = c.value;
    WriteFile(path, broken);
    Database db;
    try {
      db->getSpace(16);
      ADD_FAILURE() << "no error";
    } catch (int32_t code) {
      EXPECT_EQ(code, kOrbErrBadData);
    }
    db->close();
  }
}

}  // namespace
}  // namespace orbtest
