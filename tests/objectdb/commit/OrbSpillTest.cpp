// Spills: transactions that outgrow the object cache are written under the journal
// before their end. Random transactions under caches small enough that spills come
// at random points (and spills asked for outright), ended by a commit or an abort,
// must leave exactly what a plain model says, in memory and after a reopen, with a
// clean consistency walk; what memory answers to their lookups is checked against
// a full search throughout. Copies held across a spill and changed again must reach
// the file at the commit; after an abort, nothing the transaction spilled stays.
// A change whose first listing in the transaction runs out of memory and is then
// made again reaches the file.
//
// One transaction of 20,000 new objects (100,000 on the long flag) at the default
// caches, whose spills write most of it before its commit, is ended at each commit
// point of its first spill and of its commit, and killed at random moments: the
// file then holds none of it or all of it.
//
// CFX_SEED repeats a run; CFX_LONG_TESTS=1 runs longer.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/blob/OrbBlobFixtures.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbCrashChild.h"
#include "tests/objectdb/OrbIndexFixtures.h"
#include "tests/objectdb/commit/OrbDurableStore.h"

namespace orbtest {
namespace {

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStoreClasses();
    path = cfxtest::TestDir() + "/spill.cfx";
    db = OpenStore(path, true);
    // Read once the cache holds objects: before the first one the sizes are still
    // unset (0), and restoring those would leave later tests without a cache.
    savedSize = COrbRecyclable::GetCacheSize();
    savedReserve = COrbRecyclable::GetReserveSize();
    ASSERT_TRUE(db);
    StoreWriter::Create(db);
    db->commit(0, false);
    model = ReadStore(db);
  }
  void TearDown() override {
    COrbRecyclable::SetCacheSize(savedSize, savedReserve);
    if (db) db->close();
    db.clear();
  }

  void reopen() {
    db->close();
    db.clear();
    db = OpenStore(path, false);
    ASSERT_TRUE(db);
  }

  // Checks memory, then the file after a reopen, against the model.
  void check(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(SameStore(ReadStore(db), model)) << "in memory";
    reopen();
    EXPECT_TRUE(SameStore(ReadStore(db), model)) << "after a reopen";
    EXPECT_TRUE(CheckConsistency(db, StoreClasses()));
  }

  TOrbSwizzler<Rec> add(int32_t serial, int32_t classID, int32_t value, StoreState& work) {
    TOrbSwizzler<Rec> rec(new Rec(classID));
    rec->serial = serial;
    rec->rank = value;
    rec->hash = value * 7;
    rec->text.setText(StoreText(value).c_str());
    db->addObject(rec, true, nullptr);
    RecState& state = work[serial];
    state.classID = classID;
    state.rank = value;
    state.hash = value * 7;
    state.text = StoreText(value);
    return rec;
  }

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
  StoreState model;
  int32_t savedSize = 0;
  int32_t savedReserve = 0;
};

uint32_t Seed() {
  const char* given = std::getenv("CFX_SEED");
  return given != nullptr ? uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
}

// A random serial of the working state other than the counter's; 0 when none.
int32_t AnySerial(std::mt19937& random, const StoreState& work) {
  if (work.size() < 2) return 0;
  auto it = work.begin();
  std::advance(it, 1 + random() % (work.size() - 1));
  return it->first;
}

TEST_F(SpillTest, RandomTransactionsWithSpillsMatchAPlainModel) {
  const uint32_t seed = Seed();
  std::printf("seed %u (CFX_SEED repeats it)\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 150 : 12;
  // Every answer from memory checked against a full search.
  COrbLookupCheckScope checking;
  int32_t nextSerial = 1;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    // Most rounds under a cache small enough for spills to come by themselves.
    if (random() % 4 != 0) COrbRecyclable::SetCacheSize(int32_t(96 * 1024 + random() % (256 * 1024)), 16 * 1024);
    else COrbRecyclable::SetCacheSize(savedSize, savedReserve);
    StoreState work = model;
    std::vector<TOrbSwizzler<Rec>> held;
    const int ops = 50 + int(random() % 400);
    try {
      for (int i = 0; i < ops; ++i) {
        const uint32_t what = random() % 100;
        if (what < 45) {
          const int32_t classID = random() % 3 == 0 ? kSubRecClass : kRecClass;
          TOrbSwizzler<Rec> rec = add(nextSerial++, classID, int32_t(random() % 100000), work);
          if (random() % 8 == 0) held.push_back(rec);
          continue;
        }
        if (what < 50) {
          StoreWriter::Recycle(db);
          continue;
        }
        if (what < 53) {
          held.clear();
          continue;
        }
        // A change, through a copy held since before a spill when there is one.
        TOrbSwizzler<Rec> rec;
        if (!held.empty() && random() % 2 == 0) rec = held[random() % held.size()];
        if (!rec || work.count(rec->serial) == 0) {
          const int32_t serial = AnySerial(random, work);
          if (serial == 0) continue;
          rec = FindSerial(db, serial);
        }
        ASSERT_TRUE(rec) << "a record of the model is missing";
        const int32_t value = int32_t(random() % 100000);
        RecState& state = work[rec->serial];
        if (what < 75) {
          rec->setValue(kRankTag, kOrbLongType, &value);
          state.rank = value;
        } else if (what < 85) {
          COrbPersistGate gate(rec, kOrbWriteGate);
          rec->text.setText(StoreText(value).c_str());
          state.text = StoreText(value);
        } else {
          work.erase(rec->serial);
          db->removeObject(rec, true);
        }
      }
    } catch (int32_t code) {
      FAIL() << "round " << round << ": engine error " << code;
    }
    held.clear();
    const bool abort = random() % 3 == 0;
    try {
      if (abort) {
        db->revert(true);
      } else {
        db->commit(0, false);
        model = work;
      }
      EXPECT_TRUE(SameStore(ReadStore(db), model)) << "round " << round;
    } catch (int32_t code) {
      FAIL() << "round " << round << (abort ? ", abort" : ", commit") << ": engine error " << code << " "
             << (gLastMessage != nullptr ? gLastMessage : "");
    }
    if (round % 4 == 3) check("round " + std::to_string(round));
  }
  check("the end");
  EXPECT_GT(OrbLookupChecks(), 0);
  EXPECT_EQ(OrbLookupCheckFailures(), 0);
}

// A copy held across an aborted spill is let go of the file: changing it afterwards
// writes nothing, and the record found again is the committed one.
TEST_F(SpillTest, ACopyHeldAcrossAnAbortedSpillNoLongerReachesTheFile) {
  StoreState work = model;
  TOrbSwizzler<Rec> kept = add(1, kRecClass, 5, work);
  db->commit(0, false);
  model = work;
  TOrbSwizzler<Rec> made = add(2, kRecClass, 6, work);
  const int32_t rank = 9;
  kept->setValue(kRankTag, kOrbLongType, &rank);
  StoreWriter::Recycle(db);
  db->revert(true);
  EXPECT_TRUE(SameStore(ReadStore(db), model));
  const int32_t later = 11;
  made->setValue(kRankTag, kOrbLongType, &later);
  kept->setValue(kRankTag, kOrbLongType, &later);
  made.clear();
  kept.clear();
  db->commit(0, false);
  check("after the abort");
}

// A change that fails for want of memory at its start, the first change of its
// object in the transaction (as after a spill wrote it), and is then made again
// must reach the file: listing the object is what failed, and the failure may not
// leave it marked dirty but unlisted. The cache is emptied of what can go and held
// at what stays, with no room to grow.
TEST_F(SpillTest, AChangeMadeAgainAfterItsListingFailedReachesTheFile) {
  StoreState work = model;
  for (int32_t serial = 1; serial <= 40; ++serial) add(serial, serial % 3 == 0 ? kSubRecClass : kRecClass, serial, work);
  db->commit(0, false);
  model = work;
  TOrbSwizzler<Rec> rec = FindSerial(db, 7);
  ASSERT_TRUE(rec);
  const int32_t first = 1000;
  COrbRecyclable::SetHardBound(0);
  try {
    COrbRecyclable::SetCacheSize(1, 0);
  } catch (int32_t) {
    // What stays is what the change starts with.
  }
  try {
    COrbRecyclable::SetCacheSize(COrbRecyclable::GetCacheUsed(), 0);
    rec->setValue(kRankTag, kOrbLongType, &first);
    ADD_FAILURE() << "the change did not run out of memory";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrNoMemory);
  }
  COrbRecyclable::SetHardBound(-1);
  COrbRecyclable::SetCacheSize(savedSize, savedReserve);
  const int32_t again = 2000;
  rec->setValue(kRankTag, kOrbLongType, &again);
  model[7].rank = again;
  rec.clear();
  db->commit(0, false);
  check("after the change made again");
}

// ---- One large transaction, ended and killed

using zk::qal::osdep::test::StartSelf;
using zk::qal::osdep::test::WaitFor;

int32_t LargeCount() { return std::getenv("CFX_LONG_TESTS") != nullptr ? 100000 : 20000; }
std::string LargePath() { return cfxtest::TestDir() + "/large.cfx"; }

// Adds serials 1..count, each in a record of its own, in one transaction.
void AddLarge(COrbDatabaseBase* db, int32_t count) {
  for (int32_t serial = 1; serial <= count; ++serial) {
    TOrbSwizzler<Rec> rec(new Rec(serial % 3 == 0 ? kSubRecClass : kRecClass));
    rec->serial = serial;
    rec->rank = count - serial;
    rec->hash = serial * 7;
    rec->text.setText(StoreText(serial).c_str());
    db->addObject(rec, true, nullptr);
  }
}

// The child: at the default caches, the large transaction over the committed base,
// with CFX_SPILL_POINT armed before it ("start") or before its commit ("commit").
TEST(OrbSpillChild, Run) {
  const char* arm = std::getenv("CFX_SPILL_ARM");
  if (arm == nullptr) GTEST_SKIP() << "runs only as the child of a spill test";
  const std::string point = std::getenv("CFX_SPILL_POINT") != nullptr ? std::getenv("CFX_SPILL_POINT") : "";
  if (!point.empty() && !cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  const auto armPoint = [&point] {
    std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nCrash=true\n";
    cfxRefreshHook();
  };
  RegisterStoreClasses();
  auto db = OpenStore(LargePath(), false);
  if (!db) std::_Exit(kChildFailed);
  try {
    if (std::string(arm) == "start") armPoint();
    AddLarge(db, LargeCount());
    if (std::string(arm) == "commit") armPoint();
    db->commit(0, false);
    db->close();
  } catch (int32_t) {
    std::_Exit(kChildFailed);
  }
  std::_Exit(kChildDone);
}

class LargeTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStoreClasses();
    auto db = OpenStore(LargePath(), true);
    ASSERT_TRUE(db);
    StoreWriter::Create(db);
    db->commit(0, false);
    none = ReadStore(db);
    db->close();
    base = ReadFile(LargePath());
  }

  // The file holds the base alone, or the base and the whole transaction.
  void expectNoneOrAll(bool mayHoldAll) {
    auto db = OpenStore(LargePath(), false);
    ASSERT_TRUE(db);
    const StoreState found = ReadStore(db);
    if (found.size() == none.size()) {
      EXPECT_TRUE(SameStore(found, none));
    } else {
      EXPECT_TRUE(mayHoldAll) << "the transaction stayed although its commit never ran";
      const int32_t count = LargeCount();
      ASSERT_EQ(found.size(), none.size() + size_t(count)) << "part of the transaction stayed";
      for (int32_t serial = 1; serial <= count; serial += 997) {
        const auto entry = found.find(serial);
        ASSERT_NE(entry, found.end()) << serial;
        EXPECT_EQ(entry->second.rank, count - serial);
        EXPECT_EQ(entry->second.text, StoreText(serial));
      }
    }
    EXPECT_TRUE(CheckConsistency(db, StoreClasses()));
    db->close();
  }

  StoreState none;
  std::vector<unsigned char> base;
};

// Each commit point of the first spill and of the full commit on the long flag; in
// CI the points where the file holds part of the transaction (under the emulator,
// the write of the file alone: each child writes the whole transaction).
TEST_F(LargeTransactionTest, EndedAtEachCommitPointOfItsSpillsAndItsCommitLeavesNoneOrAll) {
  std::vector<std::string> points(std::begin(kCommitPoints), std::end(kCommitPoints));
  if (std::getenv("CFX_LONG_TESTS") == nullptr) points = {"PostBeginCommit", "PartialDBWrite", "PreJournalCleanse"};
  if (std::getenv("CFX_LONG_TESTS") == nullptr && UnderEmulator()) {
    std::printf("under the emulator: PartialDBWrite only\n");
    points = {"PartialDBWrite"};
  }
  for (const std::string arm : {"start", "commit"}) {
    for (const std::string& point : points) {
      SCOPED_TRACE(testing::Message() << arm << " " << point);
      WriteFile(LargePath(), base);
      const int status = WaitFor(StartSelf("OrbSpillChild.Run", {{"CFX_SPILL_ARM", arm}, {"CFX_SPILL_POINT", point}}));
      if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
      ASSERT_EQ(status, 0) << "the child did not end at the point";
      expectNoneOrAll(false);
    }
  }
  // Unended, it commits whole.
  WriteFile(LargePath(), base);
  ASSERT_EQ(WaitFor(StartSelf("OrbSpillChild.Run", {{"CFX_SPILL_ARM", "none"}})), kChildDone);
  auto db = OpenStore(LargePath(), false);
  ASSERT_TRUE(db);
  EXPECT_EQ(ReadStore(db).size(), none.size() + size_t(LargeCount()));
  db->close();
}

// At the default caches the transaction does not fit: it spills, and an abort
// still takes all of it back.
TEST_F(LargeTransactionTest, SpillsAtTheDefaultCachesAndAnAbortTakesItAllBack) {
  auto db = OpenStore(LargePath(), false);
  ASSERT_TRUE(db);
  try {
    AddLarge(db, LargeCount());
  } catch (int32_t code) {
    FAIL() << "engine error " << code;
  }
  EXPECT_LT(db->getDirtyCount(), LargeCount()) << "nothing spilled";
  db->revert(true);
  EXPECT_TRUE(SameStore(ReadStore(db), none));
  db->close();
  expectNoneOrAll(false);
}

TEST_F(LargeTransactionTest, KilledAtRandomMomentsLeavesNoneOrAll) {
  const uint32_t seed = Seed();
  std::printf("seed %u (CFX_SEED repeats it)\n", seed);
  std::mt19937 random(seed);
  const int kills = std::getenv("CFX_LONG_TESTS") != nullptr ? 20 : 3;
  for (int kill = 0; kill < kills && !HasFailure(); ++kill) {
    SCOPED_TRACE(testing::Message() << "kill " << kill << ", seed " << seed);
    WriteFile(LargePath(), base);
    const pid_t pid = StartSelf("OrbSpillChild.Run", {{"CFX_SPILL_ARM", "none"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % (UnderEmulator() ? 8000 : 2000)));
    ::kill(pid, SIGKILL);
    const int status = WaitFor(pid);
    ASSERT_TRUE(status == 128 + SIGKILL || status == kChildDone) << status;
    expectNoneOrAll(true);
  }
}

}  // namespace
}  // namespace orbtest
