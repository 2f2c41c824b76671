// Commit latency of one changed object among 100,000 stored objects of a class with
// an index, beside SQLite updating one row of the same table (an integer primary key
// and an index on the number), both at their default cache settings, in the same
// directory and with the same durability: an undo journal synced before the file
// changes and the file synced before the journal stops counting (SQLite
// journal_mode=DELETE, synchronous=FULL). SQLite runs in both its locking modes: its
// default (NORMAL), which deletes its journal at every commit, and EXCLUSIVE, which
// keeps it as the database keeps its own file locked and its journal while open. Two
// kinds of change: one that leaves the index alone (the object's version; SQLite: a
// column without an index) and one that moves the object in the index (its number).
// Each commit finds its object by ID first, as the UPDATE does.
//
// Every time is measured pair by pair in interleaved rounds; counters are medians:
// "x" the database's time over SQLite's in its exclusive mode, "x normal" over SQLite
// in its default mode (above 1: slower), "us" the database's microseconds per commit,
// "syncs" the fsync and fdatasync calls per commit of each side, "sync us" the
// microseconds per commit spent in them (median round), "bare us" a bare 4096-byte
// write and fdatasync (the cost of one sync on this disk), "x syncs" the database's
// commit over its syncs per commit times a bare write and fdatasync (1: a commit costs
// no more than its syncs), and "floor x" those syncs over SQLite's exclusive commit:
// the ratio no commit with that many syncs can beat on this disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/SyncCount.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbString.h"

namespace {

using cfxbench::CountingSyncs;
using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Row;
using cfxbench::Seconds;
using cfxbench::TempPath;
constexpr int32_t kClassID = cfxbench::kRowClassID;
constexpr uint32_t kNumberTag = cfxbench::kRowNumberTag;
constexpr int32_t kObjects = 100000;
constexpr int32_t kBatch = 1000;
constexpr int32_t kCommits = 20;  // per side and round
constexpr int kRounds = 7;
// The database's runs of kCommits commits per round: two kinds of change beside
// SQLite's two locking modes, and beside the bare sync.
constexpr int kPhases = 5;

const char* const kDurability =
    "durability: undo journal synced before the file changes, file synced before the journal stops counting "
    "(SQLite journal_mode=DELETE, synchronous=FULL; locking_mode=EXCLUSIVE for x, NORMAL for x normal)";

// The rows changed, in order, the same for both engines. A change of number gives
// the row kObjects plus its place in this order: a number no row held before, so
// every such change moves an index entry.
std::vector<int32_t> ChangedRows() {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int32_t> pick(0, kObjects - 1);
  std::vector<int32_t> rows;
  for (int32_t i = 0; i < kPhases * kRounds * kCommits; ++i) rows.push_back(pick(rng));
  return rows;
}

class ObjectStore {
 public:
  ObjectStore() : fPath(TempPath("commit_bench.cfx")) {
    cfxbench::IndexRowsByNumber();
    ::unlink(fPath.c_str());
    fDB.assign(new Database);
    if (fDB->open(COrbString(fPath.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    fDB->setJournalling(true);
    for (int32_t i = 0; i < kObjects; ++i) {
      TOrbSwizzler<Row> row(new Row);
      row->number = i;
      fDB->addObject(row, true, nullptr);
      fIDs.push_back(row->getID());
      if ((i + 1) % kBatch == 0 && !fDB->commit(0, false)) std::abort();
    }
    if (!fDB->commit(0, false)) std::abort();
  }
  ~ObjectStore() {
    fDB->close();
    fDB.clear();
    ::unlink(fPath.c_str());
    ::unlink((fPath + ".jnl").c_str());
  }
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  void changeVersion(int32_t row, uint32_t version) {
    TOrbSwizzler<Row> found = find(row);
    {
      COrbPersistGate gate(found, kOrbWriteGate);
      found->setVersion(version);
    }
    if (!fDB->commit(0, false)) std::abort();
  }
  void changeNumber(int32_t row, int32_t number) {
    TOrbSwizzler<Row> found = find(row);
    found->setValue(kNumberTag, kOrbLongType, &number);
    if (!fDB->commit(0, false)) std::abort();
  }

 private:
  class Database : public COrbDatabaseBase {};
  TOrbSwizzler<Row> find(int32_t row) {
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, fDB, kClassID, fIDs[size_t(row)], false, 0);
    if (!found.isSet()) std::abort();
    return TOrbSwizzler<Row>(static_cast<Row*>(found.getObject()));
  }

  std::string fPath;
  std::vector<int32_t> fIDs;
  TOrbSwizzler<COrbDatabaseBase> fDB;
};

class SqliteStore {
 public:
  explicit SqliteStore(bool exclusive)
      : fPath(TempPath(exclusive ? "commit_bench.exclusive.sqlite" : "commit_bench.normal.sqlite")) {
    ::unlink(fPath.c_str());
    if (sqlite3_open(fPath.c_str(), &fDb) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=FULL");
    exec(exclusive ? "PRAGMA locking_mode=EXCLUSIVE" : "PRAGMA locking_mode=NORMAL");
    exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, number INTEGER, version INTEGER)");
    exec("CREATE INDEX rows_number ON rows(number)");
    sqlite3_stmt* insert = prepare("INSERT INTO rows VALUES(?, ?, 0)");
    exec("BEGIN");
    for (int32_t i = 0; i < kObjects; ++i) {
      sqlite3_bind_int(insert, 1, i + 1);
      sqlite3_bind_int(insert, 2, i);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
      if ((i + 1) % kBatch == 0) {
        exec("COMMIT");
        exec("BEGIN");
      }
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    fVersion = prepare("UPDATE rows SET version = ?2 WHERE id = ?1");
    fNumber = prepare("UPDATE rows SET number = ?2 WHERE id = ?1");
  }
  ~SqliteStore() {
    sqlite3_finalize(fVersion);
    sqlite3_finalize(fNumber);
    sqlite3_close(fDb);
    ::unlink(fPath.c_str());
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  void changeVersion(int32_t row, uint32_t version) { update(fVersion, row, int64_t(version)); }
  void changeNumber(int32_t row, int32_t number) { update(fNumber, row, number); }

 private:
  void update(sqlite3_stmt* statement, int32_t row, int64_t value) {
    sqlite3_bind_int(statement, 1, row + 1);
    sqlite3_bind_int64(statement, 2, value);
    if (sqlite3_step(statement) != SQLITE_DONE || sqlite3_changes(fDb) != 1) std::abort();
    sqlite3_reset(statement);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(fDb, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
    return statement;
  }

  std::string fPath;
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fVersion = nullptr;
  sqlite3_stmt* fNumber = nullptr;
};

// A bare write of one block and its fdatasync, in the same directory.
class BareSync {
 public:
  BareSync() : fPath(TempPath("commit_bench.block")), fBlock(4096, 'x') {
    fFd = ::open(fPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fFd < 0) std::abort();
  }
  ~BareSync() {
    ::close(fFd);
    ::unlink(fPath.c_str());
  }
  BareSync(const BareSync&) = delete;
  BareSync& operator=(const BareSync&) = delete;
  void once() {
    fBlock[0] = char(fBlock[0] + 1);
    if (::pwrite(fFd, fBlock.data(), fBlock.size(), 0) != ssize_t(fBlock.size())) std::abort();
    if (fdatasync(fFd) != 0) std::abort();
  }

 private:
  std::string fPath;
  std::vector<char> fBlock;
  int fFd = -1;
};

// One side's run of the changes from place at on; answers its seconds and counts its
// commits and syncs.
struct Side {
  int32_t at = 0;
  int64_t commits = 0, syncs = 0;
  std::vector<double> roundSyncMicros;  // per commit, one entry per round
  // The median round's time in syncs per commit, as the timings are medians.
  double syncMicros() const { return cfxbench::Median(roundSyncMicros); }
  template <class Change>
  double run(const std::vector<int32_t>& rows, const Change& change) {
    const int32_t from = at;
    at += kCommits;
    commits += kCommits;
    int64_t nanos = 0;
    const double seconds = CountingSyncs(syncs, nanos, [&] {
      return Seconds([&] {
        for (int32_t i = from; i < from + kCommits; ++i) change(i, rows[size_t(i)]);
      });
    });
    roundSyncMicros.push_back(double(nanos) / 1e3 / kCommits);
    return seconds;
  }
};

// The database against one SQLite store on one kind of change, from the sides'
// places on; the places move on.
template <class Ours, class Theirs>
PairTiming Pair(Side& a, Side& b, const std::vector<int32_t>& rows, const Ours& ours, const Theirs& theirs) {
  return Interleave(kRounds, [&] { return a.run(rows, ours); }, [&] { return b.run(rows, theirs); });
}

void BM_CommitOneObject(benchmark::State& state) {
  cfxbench::UseDatabaseCaches(false);
  ObjectStore ours;
  SqliteStore exclusive(true), normal(false);
  BareSync bare;
  const std::vector<int32_t> rows = ChangedRows();
  for (auto _ : state) {
    auto version = [&](int32_t i, int32_t row) { ours.changeVersion(row, uint32_t(i + 1)); };
    auto number = [&](int32_t i, int32_t row) { ours.changeNumber(row, kObjects + i); };
    // Each side keeps its own place in the rows: every change is one no side made
    // before on that row.
    Side a, x, n;
    const PairTiming plain =
        Pair(a, x, rows, version, [&](int32_t i, int32_t row) { exclusive.changeVersion(row, uint32_t(i + 1)); });
    Side a2;
    a2.at = a.at;
    const PairTiming plainNormal =
        Pair(a2, n, rows, version, [&](int32_t i, int32_t row) { normal.changeVersion(row, uint32_t(i + 1)); });
    state.counters["x"] = plain.ratio;
    state.counters["x normal"] = plainNormal.ratio;
    state.counters["us"] = plain.ours * 1e6 / kCommits;
    state.counters["syncs"] = double(a.syncs) / double(a.commits);
    state.counters["SQLite syncs"] = double(x.syncs) / double(x.commits);
    state.counters["SQLite normal syncs"] = double(n.syncs) / double(n.commits);
    state.counters["sync us"] = a.syncMicros();
    state.counters["SQLite sync us"] = x.syncMicros();

    Side c, y, m;
    c.at = a2.at;
    y.at = x.at;
    m.at = n.at;
    const PairTiming indexed =
        Pair(c, y, rows, number, [&](int32_t i, int32_t row) { exclusive.changeNumber(row, kObjects + i); });
    Side c2;
    c2.at = c.at;
    const PairTiming indexedNormal =
        Pair(c2, m, rows, number, [&](int32_t i, int32_t row) { normal.changeNumber(row, kObjects + i); });
    state.counters["index x"] = indexed.ratio;
    state.counters["index x normal"] = indexedNormal.ratio;
    state.counters["index us"] = indexed.ours * 1e6 / kCommits;
    state.counters["index syncs"] = double(c.syncs) / double(c.commits);
    state.counters["index SQLite syncs"] = double(y.syncs) / double(y.commits);
    state.counters["index sync us"] = c.syncMicros();

    Side e;
    e.at = c2.at;
    const PairTiming floor = Interleave(
        kRounds, [&] { return e.run(rows, version); },
        [&] {
          return Seconds([&] {
            for (int32_t i = 0; i < kCommits; ++i) bare.once();
          });
        });
    const double syncs = double(a.syncs) / double(a.commits);
    const double bareMicros = floor.theirs * 1e6 / kCommits;
    state.counters["bare us"] = bareMicros;
    state.counters["x syncs"] = floor.ratio / syncs;
    state.counters["floor x"] = syncs * bareMicros / (plain.theirs * 1e6 / kCommits);
  }
  state.SetLabel(std::string("100,000 objects, one index, default caches; ") + kDurability);
}

}  // namespace

BENCHMARK(BM_CommitOneObject)->Unit(benchmark::kSecond)->Iterations(1);
