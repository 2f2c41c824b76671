// Transactions larger than the object cache, at the default caches of both sides and
// with the same durability (undo journal synced before the file changes, file
// synced before the journal goes: SQLite journal_mode=DELETE, synchronous=FULL):
//   load      N rows into the indexed row class in transactions of T rows each,
//             beside SQLite inserting the same rows into an indexed table in
//             transactions of T;
//   creations one change list of N creations through the storage (each object
//             released at once, the list holding it), committed, beside the
//             engine's own load of N rows in one transaction.
// Counters: "x" our time over the other side's (above 1: slower), "us/obj" our
// microseconds per object, "other us/obj" the other side's. N and T: 100,000 and
// 1,000,000 rows in transactions of 1,000, 10,000 and 100,000; 100,000 creations
// (CFX_BENCH_OBJECTS overrides).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/OrbBenchSupport.h"
#include "bench/StorageBenchAccess.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

using cfxbench::Row;
using cfxbench::Seconds;
using cfxbench::TempPath;

constexpr int32_t kDeviceClassID = 42;

class Database : public COrbDatabaseBase {};

// The engine: rows 0..total-1 added in transactions of batch rows, each committed.
double LoadRows(int32_t total, int32_t batch) {
  const std::string path = TempPath("spill_load_bench.cfx");
  ::unlink(path.c_str());
  TOrbSwizzler<COrbDatabaseBase> db(new Database);
  if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
  db->setJournalling(true);
  const double seconds = Seconds([&] {
    for (int32_t i = 0; i < total; ++i) {
      TOrbSwizzler<Row> row(new Row);
      row->number = i;
      db->addObject(row, true, nullptr);
      if (((i + 1) % batch == 0 || i + 1 == total) && !db->commit(0, false)) std::abort();
    }
  });
  if (db->getObjectCount(cfxbench::kRowClassID, false) != total) std::abort();
  db->close();
  db.clear();
  for (const char* suffix : {"", ".jnl"}) ::unlink((path + suffix).c_str());
  return seconds;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// SQLite: the same rows into an indexed table, in transactions of batch rows.
double SqliteRows(int32_t total, int32_t batch) {
  const std::string path = TempPath("spill_load_bench.sqlite");
  ::unlink(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "CREATE TABLE rows(id INTEGER PRIMARY KEY, number INTEGER, version INTEGER)");
  Exec(db, "CREATE INDEX rows_number ON rows(number)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?, ?, 0)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
  const double seconds = Seconds([&] {
    for (int32_t first = 0; first < total; first += batch) {
      Exec(db, "BEGIN");
      for (int32_t i = first; i < first + batch && i < total; ++i) {
        sqlite3_bind_int(insert, 1, i + 1);
        sqlite3_bind_int(insert, 2, i);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
      }
      Exec(db, "COMMIT");
    }
  });
  sqlite3_finalize(insert);
  sqlite3_close(db);
  ::unlink(path.c_str());
  return seconds;
}

// The storage: count creations in its pending list, then its commit.
double StorageCreations(int32_t count) {
  const std::string path = TempPath("spill_load_bench_storage.cfx");
  ::unlink(path.c_str());
  TOrbSwizzler<COrbDatabaseBase> database;
  CcfxOrbStorage* storage = cfxbench::OpenBenchStorage(path, CFX_DD_LIBRARY, database);
  const GUID device = cfxbench::CoreClassGuid(kDeviceClassID);
  const double seconds = Seconds([&] {
    for (int32_t i = 0; i < count; ++i) {
      IcfxObject* object = nullptr;
      if (storage->CreateInstance(device, 1, &object) != S_OK) std::abort();
      object->Release();
    }
    if (storage->CommitDatabase() != S_OK) std::abort();
  });
  StorageTestAccess::Pending(*storage)->Clear();
  storage->Release();
  database.clear();
  ::unlink(path.c_str());
  return seconds;
}

void Report(benchmark::State& state, double ours, double theirs, int32_t objects) {
  state.counters["x"] = theirs > 0 ? ours / theirs : 0;
  state.counters["us/obj"] = ours * 1e6 / objects;
  state.counters["other us/obj"] = theirs * 1e6 / objects;
}

void BM_LoadInTransactions(benchmark::State& state) {
  const auto total = int32_t(state.range(0));
  const auto batch = int32_t(state.range(1));
  cfxbench::IndexRowsByNumber();
  cfxbench::UseDatabaseCaches(false);
  for (auto _ : state) {
    const double ours = LoadRows(total, batch);
    const double theirs = SqliteRows(total, batch);
    Report(state, ours, theirs, total);
  }
  state.SetLabel("indexed row class, default caches, journalled; other: SQLite");
}

void BM_ChangeListOfCreations(benchmark::State& state) {
  const int32_t count = cfxbench::ObjectCount(100000);
  cfxbench::IndexRowsByNumber();
  cfxbench::UseDatabaseCaches(false);
  for (auto _ : state) {
    const double ours = StorageCreations(count);
    const double theirs = LoadRows(count, count);
    Report(state, ours, theirs, count);
  }
  state.SetLabel("one pending list, default caches; other: the engine loading as many rows in one transaction");
}

void Loads(benchmark::internal::Benchmark* b) {
  for (int64_t total : {100000, 1000000})
    for (int64_t batch : {1000, 10000, 100000}) b->Args({total, batch});
}

}  // namespace

BENCHMARK(BM_LoadInTransactions)->Apply(Loads)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ChangeListOfCreations)->Unit(benchmark::kSecond)->Iterations(1);
