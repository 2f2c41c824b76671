// The journalled bulk load at the default caches: an import of N objects in one
// transaction into a database already holding N objects of the indexed row class,
// and a rebuild of that class's index over 2N objects, each ended by its commit;
// beside SQLite inserting the same rows in one transaction and building the same
// index, with the same durability (undo journal synced before the file changes,
// file synced before the journal goes: SQLite journal_mode=DELETE,
// synchronous=FULL). What must hold: syncs and bytes written grow with the data,
// not with the number of objects.
//
// Counters: "x" the database's time over SQLite's (above 1: slower), "syncs" the
// fsync and fdatasync calls of each side, "syncs/1k" per thousand objects, "B/obj"
// the bytes each side wrote (all its write calls, journal included) per object
// loaded or indexed, "file B/obj" the growth of the database file per object.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFilter.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbString.h"

namespace {

std::atomic<int64_t> gSyncs{0};

}  // namespace

// Counts the syncs both engines make; the real call goes to the kernel.
extern "C" int fsync(int fd) {
  ++gSyncs;
  return int(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  ++gSyncs;
  return int(::syscall(SYS_fdatasync, fd));
}

namespace {

using cfxbench::Row;
using cfxbench::Seconds;
using cfxbench::TempPath;
constexpr int32_t kClassID = cfxbench::kRowClassID;
constexpr uint32_t kNumberTag = cfxbench::kRowNumberTag;
constexpr int32_t kBatch = 1000;

const char* const kDurability =
    "durability: undo journal synced before the file changes, file synced before the journal goes "
    "(SQLite journal_mode=DELETE, synchronous=FULL)";

// Bytes this process has handed to write calls so far.
int64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

int64_t FileSize(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : 0;
}

// What one measured step cost.
struct Cost {
  double seconds = 0;
  int64_t syncs = 0;
  int64_t bytes = 0;
  int64_t growth = 0;
};

template <class Fn>
Cost Measure(const std::string& path, const Fn& fn) {
  const int64_t syncs = gSyncs.load(), bytes = BytesWritten(), size = FileSize(path);
  Cost cost;
  cost.seconds = Seconds(fn);
  cost.syncs = gSyncs.load() - syncs;
  cost.bytes = BytesWritten() - bytes;
  cost.growth = FileSize(path) - size;
  return cost;
}

// An import stream that makes its rows in memory: numbers from first on.
class RowSource : public COrbFilter {
 public:
  RowSource(const std::string& path, int32_t first, int32_t count)
      : COrbFilter(Spec(path)), fNext(first), fEnd(first + count) {}
  void readNextObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase*, int32_t, uint32_t, uint32_t) override {
    result.clear();
    if (fNext == fEnd) return;
    TOrbSwizzler<Row> row(new Row);
    row->number = fNext++;
    result.assign(row.getObject());
  }

 private:
  // The filter's own stream opens this (empty) file.
  static const COrbString* Spec(const std::string& path) {
    std::ofstream{path};
    static COrbString spec;
    spec = COrbString(path.c_str());
    return &spec;
  }
  int32_t fNext;
  int32_t fEnd;
};

class ObjectStore {
 public:
  explicit ObjectStore(int32_t objects) : fPath(TempPath("bulk_load_bench.cfx")) {
    ::unlink(fPath.c_str());
    fDB.assign(new Database);
    if (fDB->open(COrbString(fPath.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    fDB->setJournalling(true);
    for (int32_t i = 0; i < objects; ++i) {
      TOrbSwizzler<Row> row(new Row);
      row->number = i;
      fDB->addObject(row, true, nullptr);
      if ((i + 1) % kBatch == 0 && !fDB->commit(0, false)) std::abort();
    }
    if (!fDB->commit(0, false)) std::abort();
  }
  ~ObjectStore() {
    fDB->close();
    fDB.clear();
    for (const char* suffix : {"", ".jnl", ".rows"}) ::unlink((fPath + suffix).c_str());
  }
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  Cost import(int32_t first, int32_t count) {
    return Measure(fPath, [&] {
      RowSource source(fPath + ".rows", first, count);
      fDB->importObjects(&source, 0);
      if (!fDB->commit(0, false)) std::abort();
    });
  }
  // The index goes first in a commit of its own; the measured step builds it again.
  Cost rebuildIndex() {
    fDB->removeIndexByTag(kClassID, kNumberTag, false);
    if (!fDB->commit(0, false)) std::abort();
    return Measure(fPath, [&] {
      fDB->addIndex(kClassID, kNumberTag, kClassID, false, 0);
      if (!fDB->commit(0, false)) std::abort();
    });
  }

 private:
  class Database : public COrbDatabaseBase {};
  std::string fPath;
  TOrbSwizzler<COrbDatabaseBase> fDB;
};

class SqliteStore {
 public:
  explicit SqliteStore(int32_t objects) : fPath(TempPath("bulk_load_bench.sqlite")) {
    ::unlink(fPath.c_str());
    if (sqlite3_open(fPath.c_str(), &fDb) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, number INTEGER, version INTEGER)");
    exec("CREATE INDEX rows_number ON rows(number)");
    for (int32_t i = 0; i < objects; i += kBatch) insert(i, kBatch);
  }
  ~SqliteStore() {
    sqlite3_close(fDb);
    ::unlink(fPath.c_str());
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Cost import(int32_t first, int32_t count) {
    return Measure(fPath, [&] { insert(first, count); });
  }
  Cost rebuildIndex() {
    exec("DROP INDEX rows_number");
    return Measure(fPath, [&] { exec("CREATE INDEX rows_number ON rows(number)"); });
  }

 private:
  void insert(int32_t first, int32_t count) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(fDb, "INSERT INTO rows VALUES(?, ?, 0)", -1, &statement, nullptr) != SQLITE_OK)
      std::abort();
    exec("BEGIN");
    for (int32_t i = first; i < first + count; ++i) {
      sqlite3_bind_int(statement, 1, i + 1);
      sqlite3_bind_int(statement, 2, i);
      if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
      sqlite3_reset(statement);
    }
    exec("COMMIT");
    sqlite3_finalize(statement);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  std::string fPath;
  sqlite3* fDb = nullptr;
};

void Report(benchmark::State& state, const char* prefix, const Cost& ours, const Cost& theirs, int32_t objects) {
  const std::string p(prefix);
  const double perThousand = 1000.0 / double(objects);
  state.counters[p + "x"] = theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0;
  state.counters[p + "syncs"] = double(ours.syncs);
  state.counters[p + "syncs/1k"] = double(ours.syncs) * perThousand;
  state.counters[p + "SQLite syncs"] = double(theirs.syncs);
  state.counters[p + "B/obj"] = double(ours.bytes) / double(objects);
  state.counters[p + "SQLite B/obj"] = double(theirs.bytes) / double(objects);
  state.counters[p + "file B/obj"] = double(ours.growth) / double(objects);
}

// N objects stored, N more imported, then the index over all 2N rebuilt, each step
// by the database and then by SQLite.
void BM_JournalledBulkLoad(benchmark::State& state) {
  const auto objects = int32_t(state.range(0));
  cfxbench::IndexRowsByNumber();
  cfxbench::UseDatabaseCaches(false);
  ObjectStore ours(objects);
  SqliteStore theirs(objects);
  for (auto _ : state) {
    const Cost a = ours.import(objects, objects);
    const Cost b = theirs.import(objects, objects);
    Report(state, "import ", a, b, objects);
    try {
      const Cost c = ours.rebuildIndex();
      const Cost d = theirs.rebuildIndex();
      Report(state, "rebuild ", c, d, 2 * objects);
    } catch (int32_t code) {
      state.counters["rebuild error"] = code;
    }
  }
  state.SetLabel(std::string("row class with one index, default caches; ") + kDurability);
}

// With CFX_BENCH_LARGE=1 also 500,000 imported and a rebuild over 1,000,000.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10000, 20000, 40000, 100000}) b->Arg(n);
  if (cfxbench::LargeRuns()) b->Arg(500000);
}

}  // namespace

BENCHMARK(BM_JournalledBulkLoad)->Apply(Sizes)->Unit(benchmark::kSecond)->Iterations(1);
