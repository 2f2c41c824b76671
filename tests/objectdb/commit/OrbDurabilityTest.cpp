// Durability of a real database (class directory, B-tree and hashed indices, a set,
// blob-held texts and blobs): a child process writes numbered transactions and is
// ended at a commit point (through "CFXHooks.ini" in a private mount namespace) or
// killed at a random moment; the parent reopens the file and must find exactly the
// last committed transaction, object by object, and pass the consistency walk.
//
// The object cache is small and the file larger than the block cache, so the file
// is written while a commit runs, not only at its end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/blob/OrbBlobFixtures.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbCrashChild.h"
#include "tests/objectdb/commit/OrbDurableStore.h"
#include "tests/objectdb/OrbIndexFixtures.h"
#include "tests/objectdb/OrbOldFiles.h"

namespace orbtest {
namespace {

using zk::qal::osdep::test::StartSelf;
using zk::qal::osdep::test::WaitFor;

std::string StorePath() { return cfxtest::TestDir() + "/store.cfx"; }

int32_t EnvInt(const char* name, int32_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? int32_t(std::atol(value)) : fallback;
}

// Arms the named point: the process ends when it reaches it.
void Arm(const std::string& point) {
  std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nCrash=true\n";
  cfxRefreshHook();
}

// A class no metaclass describes: adding or removing it fails.
class Stray : public COrbPersist {
 public:
  int32_t getClassID() const override { return 0x7BFF; }
};

// The child: opens the file, runs transactions from CFX_DURABLE_FROM on (up to
// CFX_DURABLE_TO, or without end), with the point CFX_DURABLE_POINT armed as
// CFX_DURABLE_ARM says: "start" before the first transaction, "commit" right before
// its commit, "failed-add"/"failed-remove" after a failed add or remove made in the
// middle of the transaction, "open" before the file is opened (a conversion on open).
void RunChild() {
  const std::string point = std::getenv("CFX_DURABLE_POINT") != nullptr ? std::getenv("CFX_DURABLE_POINT") : "";
  const std::string arm = std::getenv("CFX_DURABLE_ARM") != nullptr ? std::getenv("CFX_DURABLE_ARM") : "";
  if (!point.empty() && !cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  SmallObjectCache();
  if (arm == "open") Arm(point);
  int32_t code = 0;
  auto db = OpenStore(StorePath(), true, &code);
  if (!db) std::_Exit(kChildFailed);
  StoreWriter writer(kStoreSeed);
  try {
    if (StoreWriter::Committed(db) < 0) StoreWriter::Create(db);
    const int32_t to = EnvInt("CFX_DURABLE_TO", INT32_MAX);
    if (arm == "start") Arm(point);
    if (arm == "commit") writer.beforeCommit = [&point] { Arm(point); };
    if (arm == "failed-add" || arm == "failed-remove") {
      writer.beforeCommit = [&] {
        TOrbSwizzler<Stray> stray(new Stray);
        stray->setParent(db);
        try {
          if (arm == "failed-add") {
            db->addObject(stray, true, nullptr);
          } else {
            stray->setMark(256);
            stray->setID(1);
            db->removeObject(stray, true);
          }
        } catch (int32_t) {
        }
        Arm(point);
      };
    }
    for (int32_t n = StoreWriter::Committed(db) + 1; n <= to; ++n) writer.run(db, n);
    db->close();
  } catch (int32_t error) {
    std::fprintf(stderr, "child failed with %d (%s)\n", int(error), gLastMessage != nullptr ? gLastMessage : "");
    std::_Exit(kChildFailed);
  }
  std::_Exit(kChildDone);
}

int Child(const std::string& point, const std::string& arm, int32_t to) {
  return WaitFor(StartSelf("OrbDurableChild.Run", {{"CFX_DURABLE_POINT", point},
                                                   {"CFX_DURABLE_ARM", arm},
                                                   {"CFX_DURABLE_TO", std::to_string(to)}}));
}

// The file must hold exactly transaction `committed` of the writer (or, with
// orLater, any later one) and pass the consistency walk; answers the transaction
// it holds.
int32_t ExpectCommitted(int32_t committed, bool orLater = false) {
  SmallObjectCache();
  int32_t code = 0;
  auto db = OpenStore(StorePath(), false, &code);
  EXPECT_TRUE(db) << "open failed with " << code;
  if (!db) return -1;
  const int32_t found = StoreWriter::Committed(db);
  if (orLater) EXPECT_GE(found, committed);
  else EXPECT_EQ(found, committed);
  EXPECT_TRUE(SameStore(ReadStore(db), StoreWriter(kStoreSeed).modelAfter(found)));
  EXPECT_TRUE(CheckConsistency(db, StoreClasses()));
  db->close();
  EXPECT_FALSE(Exists(StorePath() + ".jnl") && !ReadFile(StorePath() + ".jnl").empty());
  EXPECT_FALSE(Exists(cfxtest::TestDir() + "/store.jnl.init"));
  return found;
}

}  // namespace

TEST(OrbDurableChild, Run) {
  if (std::getenv("CFX_DURABLE_ARM") == nullptr) GTEST_SKIP() << "runs only as the child of a durability test";
  RunChild();
}

// The committed base, then each scenario ended at each commit point: the file must
// hold the base. A regular transaction; a bulk one ended inside its first recycling
// commit and ended in the full commit after its recycling commits; a transaction in
// which an add and a remove failed.
TEST(OrbDurability, EveryCommitPointOfEveryKindOfTransactionLeavesTheLastCommit) {
  ASSERT_EQ(Child("", "none", kStoreBase), kChildDone);
  ASSERT_EQ(ExpectCommitted(kStoreBase), kStoreBase);
  const auto base = ReadFile(StorePath());
  ASSERT_GT(base.size(), 200000u);
  ASSERT_TRUE(StoreWriter::IsBulk(kStoreBase + 8));
  struct Case {
    const char* arm;
    int32_t transaction;  // the one that is ended, run after those before it
  };
  const Case cases[] = {{"start", kStoreBase + 1},       {"start", kStoreBase + 8},       {"commit", kStoreBase + 8},
                        {"failed-add", kStoreBase + 1}, {"failed-remove", kStoreBase + 2}};
  // The points where the file holds part of the transaction.
  const std::vector<std::string> every(std::begin(kCommitPoints), std::end(kCommitPoints));
  const std::vector<std::string> writing = {"PostBeginCommit", "PartialDBWrite", "PreJournalCleanse"};
  for (const Case& c : cases) {
    // The transactions before the one that is ended commit first.
    WriteFile(StorePath(), base);
    ASSERT_EQ(Child("", "none", c.transaction - 1), kChildDone);
    const auto before = ReadFile(StorePath());
    const bool all = std::string(c.arm) == "commit" || (c.transaction == kStoreBase + 1 && std::string(c.arm) == "start");
    for (const std::string& point : all ? every : writing) {
      SCOPED_TRACE(testing::Message() << c.arm << " " << c.transaction << " at " << point);
      WriteFile(StorePath(), before);
      const int status = Child(point, c.arm, c.transaction);
      if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
      ASSERT_EQ(status, 0) << "the child did not end at the point";
      if (c.transaction == kStoreBase + 1 && std::string(c.arm) == "start") {
        // A read-only open rolls a complete journal back first: it never reads a
        // torn file.
        TOrbSwizzler<COrbDatabaseBase> reader(new COrbDatabaseBase);
        ASSERT_EQ(reader->open(COrbString(StorePath().c_str()), kOrbPermRead, false), 0);
        EXPECT_EQ(StoreWriter::Committed(reader), c.transaction - 1);
        EXPECT_TRUE(SameStore(ReadStore(reader), StoreWriter(kStoreSeed).modelAfter(c.transaction - 1)));
        reader->close();
      }
      ExpectCommitted(c.transaction - 1);
    }
  }
}

// Once the file of a commit is synced, the journal's word 0 is cleared in place and
// synced before the commit returns: ended before or after that sync, of a plain
// transaction or of the full commit after a bulk one's recycling commits, the file
// holds the new commit, and the journal its length but no block.
TEST(OrbDurability, EndedAfterItsFileIsSyncedACommitStays) {
  ASSERT_EQ(Child("", "none", kStoreBase), kChildDone);
  const auto base = ReadFile(StorePath());
  for (const int32_t transaction : {kStoreBase + 1, kStoreBase + 8}) {
    WriteFile(StorePath(), base);
    ASSERT_EQ(Child("", "none", transaction - 1), kChildDone);
    const auto before = ReadFile(StorePath());
    for (const char* point : {"PreMarkerRestore", "PostMarkerRestore"}) {
      SCOPED_TRACE(testing::Message() << transaction << " at " << point);
      WriteFile(StorePath(), before);
      const int status = Child(point, "commit", transaction);
      if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
      ASSERT_EQ(status, 0) << "the child did not end at the point";
      EXPECT_NE(ReadFile(StorePath()), before);
      const auto journal = ReadFile(StorePath() + ".jnl");
      ASSERT_GE(journal.size(), 64u * 1024);
      EXPECT_EQ(std::vector<unsigned char>(journal.begin(), journal.begin() + 4), std::vector<unsigned char>(4, 0));
      ExpectCommitted(transaction);
    }
  }
}

// A file of another user format has its class directory rewritten on open, in a
// journalled commit: ended at each commit point of that commit, the file keeps its
// objects (as before or converted), and the next open converts it and passes the walk.
TEST(OrbDurability, AConversionOnOpenEndedAtEveryCommitPointKeepsTheObjects) {
  constexpr int32_t kCommitted = 3;
  ASSERT_EQ(Child("", "none", kCommitted), kChildDone);
  auto before = ReadFile(StorePath());
  ASSERT_EQ(before[3], 0);
  before[3] = 5;  // the stored record's user format
  for (const char* point : kCommitPoints) {
    SCOPED_TRACE(point);
    WriteFile(StorePath(), before);
    const int status = Child(point, "open", kCommitted);
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    ASSERT_EQ(status, 0) << "the child did not end at the point";
    const auto ended = ReadFile(StorePath());
    EXPECT_TRUE(ended[3] == 5 || ended[3] == 0) << int(ended[3]);
    ExpectCommitted(kCommitted);
    EXPECT_EQ(ReadFile(StorePath())[3], 0);
  }
}

// A file of an older version is copied into the current one on open, kept as
// "<name>.old" and swapped in. Ended at each step of that, the next open finds the
// whole store (upgrading again when the swap had not happened) and the old file
// byte for byte.
TEST(OrbDurability, AnUpgradeOnOpenEndedAtEveryStepKeepsTheWholeStore) {
  constexpr int32_t kCommitted = 5;
  constexpr const char* kUpgradePoints[] = {
      "PreUpgradeClone", "PreTransactionCommit", "PartialDBWrite", "PostTransactionCommit", "PreDBFlush",
      "PostUpgradeClone", "PreUpgradeSwap",      "MidUpgradeSwap", "PostUpgradeSwap"};
  const std::string path = StorePath();
  for (const uint32_t version : {0x400u, 0x500u}) {
    SCOPED_TRACE(version);
    ::unlink(path.c_str());
    {
      FixedFormats formats(version, true);
      SmallObjectCache();
      auto db = OpenStore(path, true);
      ASSERT_TRUE(db);
      StoreWriter::Create(db);
      for (int32_t n = 1; n <= kCommitted; ++n) StoreWriter(kStoreSeed).run(db, n);
      db->close();
    }
    auto before = ReadFile(path);
    ASSERT_EQ(FileVersion(before), version);
    AsWrittenBy(before, version);
    for (const char* point : kUpgradePoints) {
      SCOPED_TRACE(point);
      WriteFile(path, before);
      ::unlink((path + ".old").c_str());
      ::unlink((path + ".tmp6").c_str());
      const int status = Child(point, "open", kCommitted);
      if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
      ASSERT_EQ(status, 0) << "the child did not end at the point";
      ExpectCommitted(kCommitted);
      EXPECT_EQ(FileVersion(ReadFile(path)), kOrbCurrentFormatVersion);
      EXPECT_EQ(ReadFile(path + ".old"), before);
      EXPECT_FALSE(Exists(path + ".tmp6"));
    }
  }
}

// A writer runs transactions without end and is killed at a random moment, again
// and again on one file; each time the file must hold the last transaction whose
// commit returned (or the one that was committing) and pass the walk. CI runs a
// short pass; CFX_DURABLE_KILLS sets the number of kills (200 or more for a long
// run), CFX_DURABLE_SEED the seed of the moments.
TEST(OrbDurability, AWriterKilledAtRandomMomentsLeavesACommittedStateEachTime) {
  const int32_t kills = EnvInt("CFX_DURABLE_KILLS", UnderEmulator() ? 6 : 24);
  const uint32_t seed = uint32_t(EnvInt("CFX_DURABLE_SEED", int32_t(std::random_device()() & 0x7FFFFFFF)));
  std::printf("random kills: %d, seed %u\n", int(kills), seed);
  std::mt19937 rng(seed);
  ASSERT_EQ(Child("", "none", 3), kChildDone);
  int32_t committed = ExpectCommitted(3);
  for (int32_t kill = 0; kill < kills && !testing::Test::HasFailure(); ++kill) {
    SCOPED_TRACE(testing::Message() << "kill " << kill << " after transaction " << committed);
    const pid_t pid = StartSelf("OrbDurableChild.Run", {{"CFX_DURABLE_ARM", "none"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % (UnderEmulator() ? 1500 : 400)));
    ::kill(pid, SIGKILL);
    const int status = WaitFor(pid);
    ASSERT_TRUE(status == 128 + SIGKILL || status == kChildDone) << status;
    committed = ExpectCommitted(committed, true);
  }
}

}  // namespace orbtest
