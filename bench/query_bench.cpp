// Sorting on an attribute that has no index: 100000 objects in a database file,
// each value held by four of them, read in the order of their "Number" through the
// database's iterator (which sorts
// through a temporary query), beside the same rows in an SQLite file read with
// ORDER BY on a column without an index. Both stores are committed before the
// clock starts; each read checks that the numbers come out ascending and that every
// object is there. Times are measured pair by pair in interleaved rounds, warm (after
// one unmeasured sort) and cold (right after reopening both files), at both
// engines' default cache settings and with large caches (database: 512 MiB object
// cache, 64 MiB block cache; SQLite: 512 MiB page cache). Both sides keep their
// files locked while open (SQLite locking_mode=EXCLUSIVE). Counters: medians; "x"
// is the database's time over SQLite's (above 1: slower), "us" the database's
// microseconds per object; "run us" and "out us" are the parts of the database's
// warm time spent in the query run (walking the class, building the sorted list)
// and in handing out the objects in order (the rest lets the query go).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"

namespace {

constexpr int32_t kCount = 100000;
constexpr int kRounds = 5;
using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Row;
using cfxbench::Seconds;
using cfxbench::TempPath;
constexpr int32_t kClassID = cfxbench::kRowClassID;
constexpr uint32_t kSizeTag = cfxbench::kRowNumberTag;

// Every size occurs kRepeats times.
constexpr int32_t kRepeats = 4;

// Sizes are 0..kCount/kRepeats-1, each kRepeats times, shuffled, so the sorted
// order is known.
const std::vector<int32_t>& Sizes() {
  static const std::vector<int32_t> sizes = [] {
    std::vector<int32_t> v(kCount);
    for (int32_t i = 0; i < kCount; ++i) v[i] = i / kRepeats;
    std::shuffle(v.begin(), v.end(), std::mt19937(13));
    return v;
  }();
  return sizes;
}

// Aborts unless the sizes came out as 0, 0, 0, 0, 1, 1, ...
class Checker {
 public:
  void take(int32_t size) {
    if (size != fNext / kRepeats) std::abort();
    ++fNext;
  }
  ~Checker() {
    if (fNext != kCount) std::abort();
  }

 private:
  int32_t fNext = 0;
};

class ObjectStore {
 public:
  ObjectStore() : fPath(TempPath("query_bench.db")) {
    static const bool sorted = [] {
      COrbMetaClassBase::SortMetaClasses();
      return true;
    }();
    (void)sorted;
    ::unlink(fPath.c_str());
    open();
    // Committed in batches: the cache holds only so many changed objects.
    int32_t added = 0;
    for (int32_t size : Sizes()) {
      TOrbSwizzler<Row> row(new Row);
      row->number = size;
      fDB->addObject(row, true, nullptr);
      if (++added % 5000 == 0 && !fDB->commit(0, false)) std::abort();
    }
    if (!fDB->commit(0, false)) std::abort();
  }
  ~ObjectStore() {
    fDB->close();
    fDB.clear();
    ::unlink(fPath.c_str());
  }
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  void reopen() {
    fDB->close();
    open();
  }
  void sort() {
    COrbOrder bySize;
    bySize.addTag(kSizeTag);
    TOrbSwizzler<COrbIteratorBase> it;
    fRun.push_back(Seconds(
        [&] { fDB->getIterator(it, COrbSelect(kClassID, false, nullptr, &bySize), true, -1, false); }));
    fOut.push_back(Seconds([&] {
      Checker check;
      TOrbSwizzler<COrbPersistBase> object;
      for (it->currentObject(object); object; it->nextObject(object))
        check.take(static_cast<Row*>(object.getObject())->number);
    }));
  }
  // The medians of the run's and the hand-out's seconds since the last call.
  std::pair<double, double> takeSplit() {
    const std::pair<double, double> split(cfxbench::Median(fRun), cfxbench::Median(fOut));
    fRun.clear();
    fOut.clear();
    return split;
  }

 private:
  class Database : public COrbDatabaseBase {};
  void open() {
    fDB.assign(new Database);
    if (fDB->open(COrbString(fPath.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    fDB->setJournalling(true);
  }

  std::string fPath;
  TOrbSwizzler<COrbDatabaseBase> fDB;
  std::vector<double> fRun;
  std::vector<double> fOut;
};

class SqliteStore {
 public:
  explicit SqliteStore(bool large) : fPath(TempPath("query_bench.sqlite")), fLarge(large) {
    ::unlink(fPath.c_str());
    open();
    exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, size INTEGER)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    prepare(&insert, "INSERT INTO rows(size) VALUES(?)");
    for (int32_t size : Sizes()) {
      sqlite3_bind_int(insert, 1, size);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    prepare(&fSort, "SELECT size FROM rows ORDER BY size");
  }
  ~SqliteStore() {
    close();
    ::unlink(fPath.c_str());
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  void reopen() {
    close();
    open();
    prepare(&fSort, "SELECT size FROM rows ORDER BY size");
  }
  void sort() {
    Checker check;
    while (sqlite3_step(fSort) == SQLITE_ROW) check.take(sqlite3_column_int(fSort, 0));
    sqlite3_reset(fSort);
  }

 private:
  void open() {
    if (sqlite3_open(fPath.c_str(), &fDb) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA locking_mode=EXCLUSIVE");
    if (fLarge) exec(cfxbench::kSqliteLargeCache);
  }
  void close() {
    sqlite3_finalize(fSort);
    fSort = nullptr;
    sqlite3_close(fDb);
    fDb = nullptr;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void prepare(sqlite3_stmt** statement, const char* sql) {
    if (sqlite3_prepare_v2(fDb, sql, -1, statement, nullptr) != SQLITE_OK) std::abort();
  }

  std::string fPath;
  bool fLarge;
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fSort = nullptr;
};

void BM_SortUnindexed(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  cfxbench::UseDatabaseCaches(large);
  ObjectStore ours;
  SqliteStore theirs(large);
  for (auto _ : state) {
    const PairTiming cold = Interleave(kRounds, [&] { ours.reopen(); return Seconds([&] { ours.sort(); }); },
                                       [&] { theirs.reopen(); return Seconds([&] { theirs.sort(); }); });
    ours.sort();
    theirs.sort();
    ours.takeSplit();
    const PairTiming warm = Interleave(kRounds, [&] { return Seconds([&] { ours.sort(); }); },
                                       [&] { return Seconds([&] { theirs.sort(); }); });
    state.counters["cold x"] = cold.ratio;
    state.counters["cold us"] = cold.ours * 1e6 / kCount;
    state.counters["cold x lo"] = cold.lo;
    state.counters["cold x hi"] = cold.hi;
    state.counters["warm x"] = warm.ratio;
    state.counters["warm x lo"] = warm.lo;
    state.counters["warm x hi"] = warm.hi;
    state.counters["warm us"] = warm.ours * 1e6 / kCount;
    const auto [run, out] = ours.takeSplit();
    state.counters["warm run us"] = run * 1e6 / kCount;
    state.counters["warm out us"] = out * 1e6 / kCount;
  }
  state.SetLabel(large ? "large caches" : "default caches");
}

}  // namespace

BENCHMARK(BM_SortUnindexed)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kSecond)->Iterations(1);
