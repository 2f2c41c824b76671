// The file-system calls of a commit, seen through the I/O observer: their order
// (journal sealed and synced, then the database; the block cleared only once the
// database is synced), and a full disk at each write of a commit: the commit fails,
// the process goes on, a retry commits or is refused, and the reopened file holds the
// last commit and passes the consistency walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "objectdb/file/OrbFileIO.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/blob/OrbBlobFixtures.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/commit/OrbDurableStore.h"

namespace orbtest {
namespace {

constexpr uint32_t kSeed = 5;
constexpr int32_t kBase = 6;

struct Event {
  OrbFileOp op;
  std::string path;
  uint32_t offset;
};

// Records every call; fails the one numbered failAt (counting writes and length
// changes from 1) with ENOSPC, or with fromThenOn every one from it on.
class Recorder : public COrbFileIOObserver {
 public:
  Recorder() : fFormer(OrbSetFileIOObserver(this)) {}
  ~Recorder() override { OrbSetFileIOObserver(fFormer); }
  int32_t before(OrbFileOp op, const char* path, uint32_t offset, uint32_t) override {
    events.push_back({op, path, offset});
    if (op != OrbFileOp::kWrite && op != OrbFileOp::kSetLength) return 0;
    ++writes;
    return writes == failAt || (fromThenOn && failAt != 0 && writes > failAt) ? ENOSPC : 0;
  }
  std::vector<Event> events;
  int32_t writes = 0;
  int32_t failAt = 0;
  bool fromThenOn = false;

 private:
  COrbFileIOObserver* fFormer;
};

std::string Path() { return cfxtest::TestDir() + "/io.cfx"; }
class OrbCommitIO : public ::testing::Test {
 protected:
  void SetUp() override {
    COrbRecyclable::SetCacheSize(256 * 1024, 16 * 1024);
    auto db = OpenStore(Path(), true);
    ASSERT_TRUE(db);
    StoreWriter::Create(db);
    for (int32_t n = 1; n <= kBase; ++n) writer.run(db, n);
    db->close();
    base = ReadFile(Path());
  }
  // The reopened file holds transaction n (or, with orNext, n + 1) exactly and
  // passes the walk.
  void expectHolds(int32_t n, bool orNext = false) {
    auto db = OpenStore(Path(), false);
    ASSERT_TRUE(db);
    const int32_t found = StoreWriter::Committed(db);
    EXPECT_TRUE(found == n || (orNext && found == n + 1)) << found;
    EXPECT_TRUE(SameStore(ReadStore(db), writer.modelAfter(found)));
    EXPECT_TRUE(CheckConsistency(db, StoreClasses()));
    db->close();
  }
  StoreWriter writer{kSeed};
  std::vector<unsigned char> base;
};

size_t FirstIndex(const std::vector<Event>& events, size_t from, const std::function<bool(const Event&)>& match) {
  for (size_t i = from; i < events.size(); ++i)
    if (match(events[i])) return i;
  return events.size();
}

}  // namespace

TEST_F(OrbCommitIO, TheJournalIsSealedBeforeTheDatabaseIsWrittenAndClearedOnlyAfterItsSync) {
  const std::string journal = Path() + ".jnl";
  // A plain transaction and a bulk one, whose recycling commits seal the journal alike.
  for (const int32_t n : {kBase + 1, kBase + 7}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(n == kBase + 1 || StoreWriter::IsBulk(n));
    auto db = OpenStore(Path(), false);
    ASSERT_TRUE(db);
    for (int32_t k = StoreWriter::Committed(db) + 1; k < n; ++k) writer.run(db, k);
    Recorder recorder;
    writer.run(db, n);
    const auto& e = recorder.events;
    auto onDatabase = [&](const Event& x) {
      return x.path == Path() && (x.op == OrbFileOp::kWrite || x.op == OrbFileOp::kSetLength);
    };
    auto clearing = [&](const Event& x) { return x.path == journal && x.op == OrbFileOp::kWrite && x.offset == 0; };
    // Each commit: its database writes follow the journal's seal and sync.
    size_t commits = 0;
    for (size_t at = 0;;) {
      const size_t write = FirstIndex(e, at, onDatabase);
      if (write == e.size()) break;
      ++commits;
      // Before the first database write: the journal's last write, which names the
      // block in word 0, is synced.
      size_t lastJournalWrite = 0, journalSync = 0, named = e.size();
      for (size_t i = 0; i < write; ++i) {
        if (e[i].path == journal && e[i].op == OrbFileOp::kWrite) lastJournalWrite = i;
        if (e[i].path == journal && e[i].op == OrbFileOp::kSync) journalSync = i;
        if (clearing(e[i])) named = i;
      }
      EXPECT_GT(journalSync, lastJournalWrite) << "journal written after its last sync";
      EXPECT_LT(named, journalSync) << "no block named before the database is written";
      // The next commit starts with the journal's next records (a journalled
      // recycling commit leaves the database unsynced: the block still undoes it).
      at = FirstIndex(e, write, [&](const Event& x) { return x.path == journal && x.op == OrbFileOp::kWrite; });
    }
    // The block is cleared, in place and synced, after the database's last write has
    // been synced, and nothing else is written then. No marker is made or removed.
    size_t lastWrite = 0, lastSync = 0;
    for (size_t i = 0; i < e.size(); ++i) {
      if (onDatabase(e[i])) lastWrite = i;
      if (e[i].path == Path() && e[i].op == OrbFileOp::kSync) lastSync = i;
      EXPECT_NE(e[i].op, OrbFileOp::kRemoveMarker);
    }
    EXPECT_GT(lastSync, lastWrite);
    const size_t cleared = FirstIndex(e, lastSync, clearing);
    ASSERT_LT(cleared, e.size());
    const size_t clearSync =
        FirstIndex(e, cleared, [&](const Event& x) { return x.path == journal && x.op == OrbFileOp::kSync; });
    ASSERT_LT(clearSync, e.size());
    EXPECT_EQ(clearSync, e.size() - 1);
    EXPECT_GE(commits, n == kBase + 1 ? 1u : 2u);
    db->close();
  }
  expectHolds(kBase + 7);
}

TEST_F(OrbCommitIO, AFullDiskAtAnyWriteOfACommitFailsItAndTheFileKeepsTheLastCommit) {
  const int32_t n = kBase + 1;
  int32_t writes = 0;
  {
    auto db = OpenStore(Path(), false);
    ASSERT_TRUE(db);
    Recorder* counting = nullptr;
    writer.beforeCommit = [&counting] { counting = new Recorder; };
    writer.run(db, n);
    writes = counting->writes;
    delete counting;
    db->close();
    writer.beforeCommit = nullptr;
  }
  ASSERT_GT(writes, 4);
  for (const bool fromThenOn : {false, true}) {
    for (int32_t failAt = 1; failAt <= writes; ++failAt) {
      SCOPED_TRACE(testing::Message() << "write " << failAt << " of " << writes << (fromThenOn ? " and on" : ""));
      WriteFile(Path(), base);
      std::remove((Path() + ".jnl").c_str());
      auto db = OpenStore(Path(), false);
      ASSERT_TRUE(db);
      Recorder* failing = nullptr;
      writer.beforeCommit = [&failing, failAt, fromThenOn] {
        failing = new Recorder;
        failing->failAt = failAt;
        failing->fromThenOn = fromThenOn;
      };
      bool failed = false;
      try {
        writer.run(db, n);
      } catch (int32_t code) {
        failed = true;
        EXPECT_EQ(code, ENOSPC);
      }
      writer.beforeCommit = nullptr;
      // The last call clears the block after the file is synced: without it the
      // journal is cut to nothing and synced instead, and the commit stands.
      const bool clearing = failAt == writes && !fromThenOn;
      EXPECT_TRUE(failed != clearing) << (clearing ? "the commit failed for want of the clearing that follows it"
                                                   : "a commit reported success on a full disk");
      // A record held across the reload, which must never reach the file again.
      TOrbSwizzler<Rec> stale;
      if (db->isRefusingCommits()) {
        // The disk still failing: the rollback cannot be written, nothing changes.
        if (fromThenOn) {
          EXPECT_THROW(db->reload(), int32_t);
          EXPECT_TRUE(db->isRefusingCommits());
        }
        // A failed commit that wrote the file refuses changes and commits.
        stale = FindSerial(db, 0);
        ASSERT_TRUE(stale);
        try {
          COrbPersistGate gate(stale.getObject(), kOrbWriteGate);
          stale->rank = -1;
          ADD_FAILURE() << "a change was taken while commits are refused";
        } catch (int32_t code) {
          EXPECT_EQ(code, kOrbErrJournal);
        }
        EXPECT_THROW(db->commit(0, false), int32_t);
      }
      delete failing;
      // Room again, nothing reopened: the database reads its file again where it
      // must, and the next transaction commits.
      db->reload();
      EXPECT_FALSE(db->isRefusingCommits());
      if (stale) {
        // Cut loose: changing it lists and writes nothing (the counter it holds
        // would no longer count the transactions in the file checked below).
        EXPECT_EQ(stale->getMark(), 0u);
        COrbPersistGate gate(stale.getObject(), kOrbWriteGate);
        stale->rank = -1000;
      }
      const int32_t committed = StoreWriter::Committed(db);
      // The write before the clearing is the database's last: the commit is
      // reported failed, and the file may hold it.
      EXPECT_TRUE(committed == kBase || (committed == n && (clearing || failAt >= writes - 1))) << committed;
      writer.run(db, committed + 1);
      db->close();
      expectHolds(committed + 1);
    }
  }
}

}  // namespace orbtest

namespace orbtest {
namespace {

// A full disk at any write of a spill in the middle of a transaction: the spill
// fails, an abort takes the whole transaction back, and the reopened file holds
// the last commit and passes the walk.
TEST_F(OrbCommitIO, AFullDiskAtAnyWriteOfASpillFailsItAndAnAbortKeepsTheLastCommit) {
  struct Abandoned {};
  // The transaction's changes, then a spill with the failAt-th write failing
  // (none for 0), then an abort; answers the spill's writes.
  auto spill = [this](int32_t failAt, bool& failed) {
    WriteFile(Path(), base);
    std::remove((Path() + ".jnl").c_str());
    auto db = OpenStore(Path(), false);
    EXPECT_TRUE(db);
    if (!db) return 0;
    int32_t writes = 0;
    writer.beforeCommit = [&] {
      Recorder recorder;
      recorder.failAt = failAt;
      try {
        StoreWriter::Recycle(db);
      } catch (int32_t code) {
        failed = true;
        EXPECT_EQ(code, ENOSPC);
      }
      writes = recorder.writes;
      throw Abandoned{};
    };
    try {
      writer.run(db, kBase + 1);
    } catch (const Abandoned&) {
    }
    writer.beforeCommit = nullptr;
    try {
      db->revert(true);
    } catch (int32_t code) {
      ADD_FAILURE() << "the abort failed with " << code;
    }
    db->close();
    return writes;
  };
  bool failed = false;
  const int32_t writes = spill(0, failed);
  ASSERT_FALSE(failed);
  ASSERT_GT(writes, 0) << "nothing spilled";
  expectHolds(kBase);
  for (int32_t failAt = 1; failAt <= writes; ++failAt) {
    SCOPED_TRACE(testing::Message() << "write " << failAt << " of " << writes);
    failed = false;
    spill(failAt, failed);
    EXPECT_TRUE(failed) << "a spill reported success on a full disk";
    expectHolds(kBase);
  }
}

}  // namespace
}  // namespace orbtest
