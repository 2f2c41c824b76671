// The engine on Windows: a database of indexed classes with blobs, blob texts and a
// stored set, filled, committed, closed and reopened; a file of an older version
// upgraded on open; a writer ended at commit points in a child process. Each reopen
// compares everything against the writer's model and runs the consistency walk.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbOldFiles.h"
#include "tests/objectdb/commit/OrbDurableStore.h"
#include "tests/objectdb/realtime/RealtimeChild.h"
#include "tests/objectdb/realtime/RealtimeTestDir.h"

namespace orbtest {
namespace {

using orbrt::ReadText;
using orbrt::TestDir;
using orbrt::WriteText;

constexpr int kChildDone = 3;
constexpr int kChildFailed = 5;

bool Exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Runs the writer's transactions up to `to` on the file, making it when needed.
void Fill(const std::string& path, int32_t to) {
  int32_t code = 0;
  auto db = OpenStore(path, true, &code);
  ASSERT_TRUE(db) << "open failed with " << code;
  if (StoreWriter::Committed(db) < 0) StoreWriter::Create(db);
  const StoreWriter writer(kStoreSeed);
  for (int32_t n = StoreWriter::Committed(db) + 1; n <= to; ++n) writer.run(db, n);
  db->close();
}

// The file holds exactly transaction `committed` of the writer, its indices agree
// with its objects and its journal is empty.
void ExpectCommitted(const std::string& path, int32_t committed) {
  int32_t code = 0;
  auto db = OpenStore(path, false, &code);
  ASSERT_TRUE(db) << "open failed with " << code;
  EXPECT_EQ(StoreWriter::Committed(db), committed);
  EXPECT_TRUE(SameStore(ReadStore(db), StoreWriter(kStoreSeed).modelAfter(committed)));
  EXPECT_TRUE(CheckConsistency(db, StoreClasses()));
  db->close();
  EXPECT_TRUE(ReadText(path + ".jnl").empty() || ReadText(path + ".jnl").substr(0, 4) == std::string(4, '\0'));
}

TEST(OrbRealtimeEngine, AFilledDatabaseReadsBackWholeAfterItsReopen) {
  TestDir dir;
  const std::string path = dir.path("store.cfx");
  Fill(path, kStoreBase);
  ExpectCommitted(path, kStoreBase);
  // Opened again and changed, it still agrees with the model.
  Fill(path, kStoreBase + 2);
  ExpectCommitted(path, kStoreBase + 2);
}

// A stored set's head knows the set's owner; a change of the set marks the owner
// dirty, so the next commit writes it.
TEST(OrbRealtimeEngine, ASetChangeMarksItsOwnerDirty) {
  TestDir dir;
  const std::string path = dir.path("store.cfx");
  Fill(path, 3);
  auto db = OpenStore(path, false);
  ASSERT_TRUE(db);
  TOrbSwizzler<Rec> counter = FindSerial(db, 0);
  ASSERT_TRUE(counter);
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db, kOrbSetClassID, counter->hash, false, 0);
  TOrbSwizzler<COrbSet> group(static_cast<COrbSet*>(found.getObject()));
  ASSERT_TRUE(group);
  // The set's head knows its owner, and through it the database.
  const EOrbHeadVeryHeavy& head = group->set();
  EXPECT_EQ(head.getContainer(), group.getObject());
  EXPECT_EQ(head.getDatabase(), db.getObject());
  ASSERT_EQ(group->getDirtyLevel(), 0);
  ASSERT_TRUE(group->set().addToSet(counter));
  EXPECT_NE(group->getDirtyLevel(), 0);
  ASSERT_TRUE(db->commit(0, false));
  EXPECT_EQ(group->getDirtyLevel(), 0);
  group->set().setRandom(!group->set().isRandom());
  EXPECT_NE(group->getDirtyLevel(), 0);
  db->close();
}

TEST(OrbRealtimeEngine, AnOlderFileIsUpgradedThroughItsOldAndTemporaryCopies) {
  TestDir dir;
  const std::string path = dir.path("store.cfx");
  constexpr uint32_t kVersion = 0x500;
  constexpr int32_t kCommitted = 3;
  {
    FixedFormats formats(kVersion, true);
    Fill(path, kCommitted);
  }
  std::string before = ReadText(path);
  ASSERT_GE(before.size(), 256u);
  std::vector<unsigned char> bytes(before.begin(), before.end());
  ASSERT_EQ(FileVersion(bytes), kVersion);
  AsWrittenBy(bytes, kVersion);
  before.assign(bytes.begin(), bytes.end());
  WriteText(path, before);

  ExpectCommitted(path, kCommitted);
  EXPECT_EQ(ReadText(path + ".old"), before);
  EXPECT_FALSE(Exists(path + ".tmp6"));
  const std::string after = ReadText(path);
  EXPECT_EQ(FileVersion(std::vector<unsigned char>(after.begin(), after.end())), kOrbCurrentFormatVersion);
  // The upgraded file takes further commits.
  Fill(path, kCommitted + 1);
  ExpectCommitted(path, kCommitted + 1);
}

// The child: runs the writer up to CFX_RT_TO on CFX_RT_STORE with a small object
// cache, the hook point CFX_RT_POINT armed right before the last commit.
TEST(OrbRealtimeEngineChild, DISABLED_Run) {
  const std::string path = Env("CFX_RT_STORE");
  const std::string point = Env("CFX_RT_POINT");
  const int32_t to = std::atoi(Env("CFX_RT_TO").c_str());
  COrbRecyclable::SetCacheSize(256 * 1024, 16 * 1024);  // the file changes before the point
  int32_t code = 0;
  auto db = OpenStore(path, false, &code);
  if (!db) std::_Exit(kChildFailed);
  StoreWriter writer(kStoreSeed);
  writer.beforeCommit = [&] {
    orbrt::ArmHook(".", point);
    cfxRefreshHook();
  };
  try {
    for (int32_t n = StoreWriter::Committed(db) + 1; n <= to; ++n) {
      if (n < to) {
        StoreWriter(kStoreSeed).run(db, n);
      } else {
        writer.run(db, n);
      }
    }
    db->close();
  } catch (int32_t error) {
    std::fprintf(stderr, "child failed with %d (%s)\n", int(error), gLastMessage != nullptr ? gLastMessage : "");
    std::_Exit(kChildFailed);
  }
  std::_Exit(kChildDone);
}

TEST(OrbRealtimeEngine, AWriterEndedInItsCommitLeavesTheLastCommittedState) {
  TestDir dir;
  const std::string path = dir.path("store.cfx");
  Fill(path, kStoreBase);
  const std::string base = ReadText(path);
  const int32_t ended = kStoreBase + 1;
  for (const char* point : {"PostBeginCommit", "PartialDBWrite", "PreJournalCleanse"}) {
    SCOPED_TRACE(point);
    WriteText(path, base);
    const int status = orbrt::RunSelfIn(dir.root(), "OrbRealtimeEngineChild.DISABLED_Run",
                                        {{"CFX_RT_STORE", path},
                                         {"CFX_RT_POINT", point},
                                         {"CFX_RT_TO", std::to_string(ended)},
                                         {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"}});
    ASSERT_EQ(status, 0) << "the child did not end at the point";
    if (std::string(point) == "PreJournalCleanse") {
      EXPECT_NE(ReadText(path), base) << "the file was not written";
    }
    ExpectCommitted(path, kStoreBase);
  }
  // Not ended, the same child commits.
  WriteText(path, base);
  ASSERT_EQ(orbrt::RunSelfIn(dir.root(), "OrbRealtimeEngineChild.DISABLED_Run",
                             {{"CFX_RT_STORE", path},
                              {"CFX_RT_POINT", "NoSuchPoint"},
                              {"CFX_RT_TO", std::to_string(ended)},
                              {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"}}),
            kChildDone);
  ExpectCommitted(path, ended);
}

}  // namespace
}  // namespace orbtest
