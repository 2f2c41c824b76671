// Objects of a class in a database file beside the same rows in an SQLite file: a
// table with a primary key and one index, read through prepared statements. Both
// hold 100000 objects (ID, number), each number held by four of them; the phases are point lookups by ID, lookups by
// the indexed number and a walk of the whole class extent. Counters: operations per
// second of each; the ratio benchmark runs both on the same keys and reports how
// many times faster SQLite is than the database, phase by phase (below 1: slower).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRow.h"
#include "objectdb/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"

namespace {

constexpr int32_t kCount = 100000;
using cfxbench::Row;
using cfxbench::TempPath;
constexpr int32_t kClassID = cfxbench::kRowClassID;
constexpr uint32_t kNumberTag = cfxbench::kRowNumberTag;

// Every number is held by kRepeats rows.
constexpr int32_t kRepeats = 4;

// Numbers are 0..kCount/kRepeats-1, each kRepeats times, shuffled; lookups go in a
// separate random order (of row numbers, which each store maps to its own IDs), and
// a lookup by number may answer any row that holds it.
struct Workload {
  std::vector<int32_t> numbers, idOrder, numberOrder;
  int64_t sum = 0;
  Workload() {
    std::mt19937 rng(11);
    numbers.resize(kCount);
    for (int32_t i = 0; i < kCount; ++i) numbers[i] = i / kRepeats;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    idOrder.resize(kCount);
    std::iota(idOrder.begin(), idOrder.end(), 0);
    std::shuffle(idOrder.begin(), idOrder.end(), rng);
    numberOrder = numbers;
    std::shuffle(numberOrder.begin(), numberOrder.end(), rng);
    sum = std::accumulate(numbers.begin(), numbers.end(), int64_t(0));
  }
};
const Workload& Keys() {
  static const Workload workload;
  return workload;
}

class ObjectStore {
 public:
  ObjectStore() : fPath(TempPath("classobj_bench.db")) {
    static const bool registered = [] {
      COrbOrder order;
      order.addTag(kNumberTag);
      COrbMetaClassBase::AddIndex(kClassID, new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType)), kClassID, 1, order),
                                  false);
      COrbMetaClassBase::SortMetaClasses();
      // Every object stays loaded, as SQLite's table stays in its page cache. (With
      // the default 4 MB object cache, objects are dropped and read again.)
      COrbRecyclable::SetCacheSize(256 << 20, 16 << 20);
      return true;
    }();
    (void)registered;
    ::unlink(fPath.c_str());
    fDB.assign(new Database);
    if (fDB->open(COrbString(fPath.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    const Workload& keys = Keys();
    for (int32_t i = 0; i < kCount; ++i) {
      TOrbSwizzler<Row> row(new Row);
      row->number = keys.numbers[i];
      fDB->addObject(row, true, nullptr);
      fIDs.push_back(row->getID());
      // New objects stay in memory until written; keep them within the cache.
      if ((i + 1) % 10000 == 0 && !fDB->commit(0, false)) std::abort();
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

  // The object ID of row i (the database numbers its own nodes too).
  int32_t idOf(int32_t row) const { return fIDs[row]; }
  int32_t rowOf(int32_t id) const { return int32_t(std::lower_bound(fIDs.begin(), fIDs.end(), id) - fIDs.begin()); }
  int32_t byID(int32_t id) {
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, fDB, kClassID, id, false, 0);
    return found.isSet() ? static_cast<Row*>(found.getObject())->number : -1;
  }
  int32_t byNumber(int32_t number) {
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kNumberTag, &number, kOrbOpEqual);
    COrbSelect select(kClassID, false, key, static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbPersistBase> found;
    fDB->findObject(found, select, 0);
    return found ? found->getID() : -1;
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
  std::string fPath;
  std::vector<int32_t> fIDs;
  TOrbSwizzler<COrbDatabaseBase> fDB;
};

class SqliteStore {
 public:
  SqliteStore() : fPath(TempPath("classobj_bench.sqlite")) {
    ::unlink(fPath.c_str());
    if (sqlite3_open(fPath.c_str(), &fDb) != SQLITE_OK) std::abort();
    // The whole table stays in SQLite's page cache, as the objects stay loaded, and
    // one process owns the file, as it owns the database: no lock per statement.
    exec("PRAGMA cache_size=-65536");
    exec("PRAGMA locking_mode=EXCLUSIVE");
    exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, number INTEGER)");
    exec("CREATE INDEX rows_number ON rows(number)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    prepare(&insert, "INSERT INTO rows VALUES(?, ?)");
    const Workload& keys = Keys();
    for (int32_t i = 0; i < kCount; ++i) {
      sqlite3_bind_int(insert, 1, i + 1);
      sqlite3_bind_int(insert, 2, keys.numbers[i]);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    prepare(&fByID, "SELECT number FROM rows WHERE id = ?");
    prepare(&fByNumber, "SELECT id FROM rows WHERE number = ?");
    prepare(&fWalk, "SELECT number FROM rows");
  }
  ~SqliteStore() {
    sqlite3_finalize(fByID);
    sqlite3_finalize(fByNumber);
    sqlite3_finalize(fWalk);
    sqlite3_close(fDb);
    ::unlink(fPath.c_str());
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  int32_t idOf(int32_t row) const { return row + 1; }
  int32_t rowOf(int32_t id) const { return id - 1; }
  int32_t byID(int32_t id) { return one(fByID, id); }
  int32_t byNumber(int32_t number) { return one(fByNumber, number); }
  int64_t walk() {
    int64_t sum = 0;
    while (sqlite3_step(fWalk) == SQLITE_ROW) sum += sqlite3_column_int(fWalk, 0);
    sqlite3_reset(fWalk);
    return sum;
  }

 private:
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
  sqlite3* fDb = nullptr;
  sqlite3_stmt* fByID = nullptr;
  sqlite3_stmt* fByNumber = nullptr;
  sqlite3_stmt* fWalk = nullptr;
};

struct Phases {
  double byID = 0, byNumber = 0, walk = 0;  // seconds
};

// Lookups check their answers against the workload, so a wrong result aborts.
template <class Store>
Phases RunPhases(Store& store) {
  using Clock = std::chrono::steady_clock;
  const Workload& keys = Keys();
  Phases phases;
  auto start = Clock::now();
  for (int32_t row : keys.idOrder)
    if (store.byID(store.idOf(row)) != keys.numbers[row]) std::abort();
  auto mid = Clock::now();
  phases.byID = std::chrono::duration<double>(mid - start).count();
  for (int32_t number : keys.numberOrder)
    if (keys.numbers[store.rowOf(store.byNumber(number))] != number) std::abort();
  start = Clock::now();
  phases.byNumber = std::chrono::duration<double>(start - mid).count();
  if (store.walk() != keys.sum) std::abort();
  phases.walk = std::chrono::duration<double>(Clock::now() - start).count();
  return phases;
}

template <class Store>
void BM_Reads(benchmark::State& state) {
  Store store;
  Phases sum;
  for (auto _ : state) {
    Phases p = RunPhases(store);
    sum.byID += p.byID;
    sum.byNumber += p.byNumber;
    sum.walk += p.walk;
  }
  const double ops = double(kCount) * double(state.iterations());
  state.counters["byID/s"] = ops / sum.byID;
  state.counters["byNumber/s"] = ops / sum.byNumber;
  state.counters["walk objects/s"] = ops / sum.walk;
}

void BM_Ratios(benchmark::State& state) {
  ObjectStore objects;
  SqliteStore sql;
  Phases ours, theirs;
  for (auto _ : state) {
    Phases o = RunPhases(objects), s = RunPhases(sql);
    ours.byID += o.byID, ours.byNumber += o.byNumber, ours.walk += o.walk;
    theirs.byID += s.byID, theirs.byNumber += s.byNumber, theirs.walk += s.walk;
  }
  state.counters["sqlite/db byID"] = ours.byID / theirs.byID;
  state.counters["sqlite/db byNumber"] = ours.byNumber / theirs.byNumber;
  state.counters["sqlite/db walk"] = ours.walk / theirs.walk;
}

}  // namespace

BENCHMARK(BM_Reads<ObjectStore>)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Reads<SqliteStore>)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Ratios)->Unit(benchmark::kMillisecond)->Iterations(2);
