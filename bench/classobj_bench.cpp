// Objects of one class with an indexed attribute beside the same rows in SQLite (a
// table with an integer primary key and an index on the attribute, read through
// prepared statements), at 1,000 to 100,000 objects (and 400,000 and 1,000,000 with
// CFX_BENCH_LARGE=1), each at both engines' default cache settings and again with
// large caches:
//   default  database: 4 MiB object cache, its default block cache; SQLite: its
//            default page cache (2 MB)
//   large    database: 512 MiB object cache, 64 MiB block cache; SQLite: 512 MiB
// Durability is the same on both sides and printed with the results: every
// transaction goes through an undo journal synced before the file changes (SQLite
// journal_mode=DELETE, synchronous=FULL). SQLite keeps its file locked
// (locking_mode=EXCLUSIVE), as the database keeps its own file locked while open.
//
// Phases: load (a fresh file, transactions of 1,000 rows), lookups by ID and by the
// indexed attribute (20,000 in random order, each answer checked; every number is
// held by four objects; SQLite answers it twice: from its index alone, which holds
// the row's ID, and fetching the row as the database makes its object), and a walk of the whole extent; the reads warm (after one
// unmeasured pass) and cold (each round right after closing and reopening both
// files; the operating system's page cache stays warm); and the file size. Every time is measured pair by pair in
// interleaved rounds; counters are medians: "x" counters are the database's time
// over SQLite's (above 1: slower), with "x lo" and "x hi" the rounds' smallest and
// largest ratio, "us" counters the database's microseconds per object.
//
// BM_Load times the load alone at the default caches, 100,000 rows (and 1,000,000
// with CFX_BENCH_LARGE=1) in transactions of 1,000, 10,000 and 100,000, with each
// side's syncs per commit and their time per object.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/SyncCount.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbString.h"

namespace {

using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Row;
using cfxbench::Seconds;
using cfxbench::TempPath;
constexpr int32_t kClassID = cfxbench::kRowClassID;
constexpr uint32_t kNumberTag = cfxbench::kRowNumberTag;
constexpr int32_t kBatch = 1000;
constexpr int32_t kLookups = 20000;
constexpr int kRounds = 5;
constexpr int kLoadRounds = 3;

const char* const kDurability =
    "durability: undo journal synced before every write of the file (SQLite journal_mode=DELETE, "
    "synchronous=FULL, locking_mode=EXCLUSIVE)";

// Every number is held by kRepeats rows.
constexpr int32_t kRepeats = 4;

// Numbers are 0..n/kRepeats-1, each kRepeats times, shuffled (row i has number
// numbers[i]); lookups draw rows and numbers at random, the same sequence for both
// engines, and a lookup by number may answer any row that holds it.
struct Workload {
  std::vector<int32_t> numbers, rows, lookupNumbers;
  int64_t sum = 0;
  explicit Workload(int32_t n) {
    std::mt19937 rng(uint32_t(11 + n));
    numbers.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) numbers[size_t(i)] = i / kRepeats;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    sum = std::accumulate(numbers.begin(), numbers.end(), int64_t(0));
    std::uniform_int_distribution<int32_t> pickRow(0, n - 1);
    std::uniform_int_distribution<int32_t> pickNumber(0, (n - 1) / kRepeats);
    for (int32_t i = 0; i < kLookups; ++i) {
      rows.push_back(pickRow(rng));
      lookupNumbers.push_back(pickNumber(rng));
    }
  }
};

// Syncs that a store's timed loads made, and their nanoseconds.
struct LoadSyncs {
  int64_t count = 0;
  int64_t nanos = 0;
};

double TimedLoad(LoadSyncs& syncs, const std::function<void()>& fn) {
  return cfxbench::CountingSyncs(syncs.count, syncs.nanos, [&] { return Seconds(fn); });
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

class ObjectStore {
 public:
  ObjectStore() : fPath(TempPath("classobj_bench.db")) {
    cfxbench::IndexRowsByNumber();
  }
  ~ObjectStore() {
    close();
    ::unlink(fPath.c_str());
  }
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Seconds to load the rows into a new file in transactions of batch rows.
  double load(const std::vector<int32_t>& numbers, int32_t batch) {
    close();
    ::unlink(fPath.c_str());
    open();
    fIDs.clear();
    return TimedLoad(loadSyncs, [&] {
      for (size_t i = 0; i < numbers.size(); ++i) {
        TOrbSwizzler<Row> row(new Row);
        row->number = numbers[i];
        fDB->addObject(row, true, nullptr);
        fIDs.push_back(row->getID());
        if ((i + 1) % size_t(batch) == 0 && !fDB->commit(0, false)) std::abort();
      }
      if (!fDB->commit(0, false)) std::abort();
    });
  }
  void reopen() {
    close();
    open();
  }
  int64_t fileSize() const { return FileSize(fPath); }

  LoadSyncs loadSyncs;

  int32_t byRow(int32_t row) {
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, fDB, kClassID, fIDs[size_t(row)], false, 0);
    return found.isSet() ? static_cast<Row*>(found.getObject())->number : -1;
  }
  // The row of the object with the number, through the object's ID.
  int32_t byNumber(int32_t number) {
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kNumberTag, &number, kOrbOpEqual);
    COrbSelect select(kClassID, false, key, static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbPersistBase> found;
    fDB->findObject(found, select, 0);
    if (!found) return -1;
    return int32_t(std::lower_bound(fIDs.begin(), fIDs.end(), found->getID()) - fIDs.begin());
  }
  int64_t walk() {
    TOrbSwizzler<COrbIteratorBase> it;
    COrbSelect select(kClassID, false, nullptr, static_cast<const COrbOrder*>(nullptr));
    fDB->getIterator(it, select, true, 0, false);
    int64_t sum = 0;
    TOrbSwizzler<COrbPersistBase> object;
    for (it->currentObject(object); object; it->nextObject(object)) sum += static_cast<Row*>(object.getObject())->number;
    return sum;
  }

 private:
  class Database : public COrbDatabaseBase {};
  void open() {
    fDB.assign(new Database);
    if (fDB->open(COrbString(fPath.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    fDB->setJournalling(true);
  }
  void close() {
    if (!fDB) return;
    fDB->close();
    fDB.clear();
  }

  std::string fPath;
  std::vector<int32_t> fIDs;
  TOrbSwizzler<COrbDatabaseBase> fDB;
};

class SqliteStore {
 public:
  explicit SqliteStore(bool large) : fPath(TempPath("classobj_bench.sqlite")), fLarge(large) {}
  ~SqliteStore() {
    close();
    ::unlink(fPath.c_str());
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  double load(const std::vector<int32_t>& numbers, int32_t batch) {
    close();
    ::unlink(fPath.c_str());
    open();
    exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, number INTEGER)");
    exec("CREATE INDEX rows_number ON rows(number)");
    sqlite3_stmt* insert = nullptr;
    prepare(&insert, "INSERT INTO rows VALUES(?, ?)");
    const double seconds = TimedLoad(loadSyncs, [&] {
      exec("BEGIN");
      for (size_t i = 0; i < numbers.size(); ++i) {
        sqlite3_bind_int(insert, 1, int32_t(i) + 1);
        sqlite3_bind_int(insert, 2, numbers[i]);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
        if ((i + 1) % size_t(batch) == 0) {
          exec("COMMIT");
          exec("BEGIN");
        }
      }
      exec("COMMIT");
    });
    sqlite3_finalize(insert);
    prepareReads();
    return seconds;
  }
  void reopen() {
    close();
    open();
    prepareReads();
  }
  int64_t fileSize() const { return FileSize(fPath); }

  LoadSyncs loadSyncs;

  int32_t byRow(int32_t row) { return one(fByID, row + 1); }
  int32_t byNumber(int32_t number) {
    const int32_t id = one(fByNumber, number);
    return id < 0 ? -1 : id - 1;
  }
  // The same answer through the row itself.
  int32_t byNumberRow(int32_t number) {
    const int32_t id = one(fByNumberRow, number);
    return id < 0 ? -1 : id - 1;
  }
  int64_t walk() {
    int64_t sum = 0;
    while (sqlite3_step(fWalk) == SQLITE_ROW) sum += sqlite3_column_int(fWalk, 0);
    sqlite3_reset(fWalk);
    return sum;
  }

 private:
  void open() {
    if (sqlite3_open(fPath.c_str(), &fDb) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA locking_mode=EXCLUSIVE");
    if (fLarge) exec(cfxbench::kSqliteLargeCache);
  }
  void prepareReads() {
    prepare(&fByID, "SELECT number FROM rows WHERE id = ?");
    prepare(&fByNumber, "SELECT id FROM rows WHERE number = ?");
    prepare(&fByNumberRow, "SELECT id, number FROM rows WHERE id = (SELECT id FROM rows WHERE number = ? LIMIT 1)");
    prepare(&fWalk, "SELECT number FROM rows");
  }
  void close() {
    for (sqlite3_stmt** s : {&fByID, &fByNumber, &fByNumberRow, &fWalk}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (fDb != nullptr) sqlite3_close(fDb);
    fDb = nullptr;
  }
  int32_t one(sqlite3_stmt* statement, int32_t value) {
    sqlite3_bind_int(statement, 1, value);
    const int32_t result = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_reset(statement);
    return result;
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
  sqlite3_stmt* fByID = nullptr;
  sqlite3_stmt* fByNumber = nullptr;
  sqlite3_stmt* fByNumberRow = nullptr;
  sqlite3_stmt* fWalk = nullptr;
};

// One pass of each read phase; a wrong answer aborts.
template <class Store>
struct Reads {
  Store& store;
  const Workload& w;
  void byID() {
    for (int32_t row : w.rows)
      if (store.byRow(row) != w.numbers[size_t(row)]) std::abort();
  }
  void byNumber() {
    for (int32_t number : w.lookupNumbers)
      if (w.numbers[size_t(store.byNumber(number))] != number) std::abort();
  }
  void byNumberRow() {
    for (int32_t number : w.lookupNumbers)
      if (w.numbers[size_t(store.byNumberRow(number))] != number) std::abort();
  }
  // Whole walks until at least kLookups objects were read.
  void walk() {
    for (size_t read = 0; read < size_t(kLookups); read += w.numbers.size())
      if (store.walk() != w.sum) std::abort();
  }
};

void Report(benchmark::State& state, const char* name, const PairTiming& t, double objects) {
  state.counters[std::string(name) + " x"] = t.ratio;
  state.counters[std::string(name) + " x lo"] = t.lo;
  state.counters[std::string(name) + " x hi"] = t.hi;
  state.counters[std::string(name) + " us"] = t.ours * 1e6 / objects;
}

void BM_Objects(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const bool large = state.range(1) != 0;
  cfxbench::UseDatabaseCaches(large);
  const Workload w(n);
  ObjectStore ours;
  SqliteStore theirs(large);
  Reads<ObjectStore> a{ours, w};
  Reads<SqliteStore> b{theirs, w};
  const double walked = double((kLookups + n - 1) / n) * n;
  for (auto _ : state) {
    const PairTiming load =
        Interleave(kLoadRounds, [&] { return ours.load(w.numbers, kBatch); },
                   [&] { return theirs.load(w.numbers, kBatch); });
    Report(state, "load", load, n);
    ours.reopen();
    theirs.reopen();
    state.counters["size x"] = double(ours.fileSize()) / double(theirs.fileSize());
    state.counters["size B/obj"] = double(ours.fileSize()) / n;

    // Cold: each round starts from freshly opened files.
    Report(state, "cold byID", Interleave(kRounds, [&] { ours.reopen(); return Seconds([&] { a.byID(); }); },
                                          [&] { theirs.reopen(); return Seconds([&] { b.byID(); }); }),
           kLookups);
    Report(state, "cold byNumber",
           Interleave(kRounds, [&] { ours.reopen(); return Seconds([&] { a.byNumber(); }); },
                      [&] { theirs.reopen(); return Seconds([&] { b.byNumber(); }); }),
           kLookups);
    Report(state, "cold byNumber row",
           Interleave(kRounds, [&] { ours.reopen(); return Seconds([&] { a.byNumber(); }); },
                      [&] { theirs.reopen(); return Seconds([&] { b.byNumberRow(); }); }),
           kLookups);
    Report(state, "cold walk", Interleave(kRounds, [&] { ours.reopen(); return Seconds([&] { a.walk(); }); },
                                          [&] { theirs.reopen(); return Seconds([&] { b.walk(); }); }),
           walked);

    // Warm: after one pass of each phase on each side.
    a.byID(), a.byNumber(), a.walk(), b.byID(), b.byNumber(), b.walk();
    Report(state, "byID", Interleave(kRounds, [&] { return Seconds([&] { a.byID(); }); },
                                     [&] { return Seconds([&] { b.byID(); }); }),
           kLookups);
    Report(state, "byNumber", Interleave(kRounds, [&] { return Seconds([&] { a.byNumber(); }); },
                                         [&] { return Seconds([&] { b.byNumber(); }); }),
           kLookups);
    Report(state, "byNumber row", Interleave(kRounds, [&] { return Seconds([&] { a.byNumber(); }); },
                                             [&] { return Seconds([&] { b.byNumberRow(); }); }),
           kLookups);
    Report(state, "walk", Interleave(kRounds, [&] { return Seconds([&] { a.walk(); }); },
                                     [&] { return Seconds([&] { b.walk(); }); }),
           walked);
  }
  state.SetLabel(std::string(large ? "large caches" : "default caches") + "; " + kDurability);
}

// Loads alone, in transactions of 1,000, 10,000 and 100,000 rows, at the default
// caches: more rounds than the load of BM_Objects, each side's syncs counted.
void BM_Load(benchmark::State& state) {
  const auto n = int32_t(state.range(0));
  const auto batch = int32_t(state.range(1));
  cfxbench::UseDatabaseCaches(false);
  const Workload w(n);
  ObjectStore ours;
  SqliteStore theirs(false);
  for (auto _ : state) {
    const PairTiming load = Interleave(kRounds, [&] { return ours.load(w.numbers, batch); },
                                       [&] { return theirs.load(w.numbers, batch); });
    Report(state, "load", load, n);
    state.counters["other us"] = load.theirs * 1e6 / n;
  }
  const double commits = double(kRounds) * ((n + batch - 1) / batch);
  for (const auto& [name, syncs] : {std::pair{"", ours.loadSyncs}, std::pair{"other ", theirs.loadSyncs}}) {
    state.counters[std::string(name) + "syncs"] = double(syncs.count) / commits;
    state.counters[std::string(name) + "sync us"] = double(syncs.nanos) / 1e3 / (double(kRounds) * n);
  }
  state.SetLabel(std::string("default caches; syncs per commit, sync us per object; ") + kDurability);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t large : {0, 1}) {
    for (int64_t n : {1000, 10000, 100000}) b->Args({n, large});
    if (cfxbench::LargeRuns())
      for (int64_t n : {400000, 1000000}) b->Args({n, large});
  }
}

void Batches(benchmark::internal::Benchmark* b) {
  for (int64_t batch : {1000, 10000, 100000}) b->Args({100000, batch});
  if (cfxbench::LargeRuns())
    for (int64_t batch : {1000, 10000, 100000}) b->Args({1000000, batch});
}

}  // namespace

BENCHMARK(BM_Objects)->Apply(Sizes)->ArgNames({"objects", "large"})->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Load)->Apply(Batches)->ArgNames({"objects", "batch"})->Unit(benchmark::kSecond)->Iterations(1);
