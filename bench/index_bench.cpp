// 100000 random inserts, exact lookups and deletes of (value, ID) pairs through a
// Long index held in memory, beside std::map and an in-memory SQLite table keyed on
// the same pairs. Counters: operations per second of each phase; the ratio
// benchmark runs all three on the same keys and reports map and SQLite speed as
// multiples of the index's; the hashed ratio puts the same index with hashed nodes
// beside it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbHnode.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/index/OrbTypedNode.h"

namespace {

// RunCycle aborts unless the lookups find exactly this many pairs, so a structure that loses
// entries yields no figures.
constexpr int32_t kCount = 100000;
constexpr uint32_t kValueTag = 0x5AC00001;
using Pair = std::pair<int32_t, int32_t>;  // value, ID

// Distinct random values with IDs 1..kCount, and a separate random order for each
// later phase.
struct Workload {
  std::vector<Pair> inserts, lookups, deletes;
  // The fixed seed makes every structure and every run of one build meet the same keys in the same
  // three orders.
  Workload() {
    std::mt19937 rng(7);
    std::vector<int32_t> values(kCount);
    std::iota(values.begin(), values.end(), 0);
    // Spreads the values 37 apart and across zero: 0 becomes -1800000 and 99999 becomes 1899963.
    // They stay distinct and well within int32_t, so no pair occurs twice and negative values are
    // ordered too.
    for (int32_t& v : values) v = v * 37 - kCount * 18;
    std::shuffle(values.begin(), values.end(), rng);
    for (int32_t i = 0; i < kCount; ++i) inserts.emplace_back(values[i], i + 1);
    lookups = inserts;
    std::shuffle(lookups.begin(), lookups.end(), rng);
    deletes = inserts;
    std::shuffle(deletes.begin(), deletes.end(), rng);
  }
};
// Built once, at the first call. RunCycle calls it before reading the clock, so generating and
// shuffling the keys is not timed.
const Workload& Keys() {
  static const Workload workload;
  return workload;
}

// Drives the index engine directly through a head and a root node, with no database behind them.
// Since fVerb holds the address of fHead, an object must stay where it was constructed; a copy's
// verb would point at the other object's head.
class TypedIndex {
 public:
  using P = POrbLongType;
  // Starts the index as one empty leaf flagged as root, so the first insert already has a node to
  // descend from. The bits in indexBits are merged into the index class ID, which goes to both the
  // verb and the head; the leaf itself is created the same way for either kind.
  explicit TypedIndex(int32_t indexBits = 0) : fArgs(Order(), kOrbPersistClassID) {
    fVerb.head = &fHead;
    fVerb.indexClassID = TOrbNode<P>::kClassID | indexBits;
    TOrbSwizzler<COrbNode> leaf;
    TOrbNode<P>::New(leaf);
    leaf->setRootFlag(true);
    fHead.setRoot(leaf, fVerb.indexClassID, nullptr, 0);
  }
  void insert(const Pair& p) {
    TOrbTypeEntry<P> entry = Entry(p);
    TOrbSwizzler<COrbKey> key = KeyOf(entry);
    // The root is asked of the head at each operation and not kept, so a root replaced by an
    // earlier insert or delete is picked up.
    TOrbSwizzler<COrbCollection> top(fHead.getLoadedRoot()), node;
    int32_t index = 0, position = 0;
    top->findEntry(node, key, index, &position, nullptr, nullptr);
    // When the search hands back no node, the entry goes into the root at the index the search
    // left, which is 0 if it was not touched.
    if (!node) node = top;
    node->insertEntry(fVerb, index, &entry, nullptr);
  }
  bool find(const Pair& p) {
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    locate(p, node, index);
    return node.isSet();
  }
  void erase(const Pair& p) {
    TOrbSwizzler<COrbCollection> node;
    int32_t index = 0;
    locate(p, node, index);
    // Every pair deleted was inserted before, so a miss means a broken index; going on would time
    // deletes that do no work.
    if (!node) std::abort();
    node->deleteEntry(fVerb, index);
  }

 private:
  static COrbOrder Order() {
    COrbOrder order;
    order.addTag(kValueTag);
    return order;
  }
  static TOrbTypeEntry<P> Entry(const Pair& p) {
    TOrbTypeEntry<P> entry;
    entry.value = p.first;
    entry.ID = p.second;
    return entry;
  }
  static TOrbSwizzler<COrbKey> KeyOf(const TOrbTypeEntry<P>& entry) {
    TOrbSwizzler<COrbKey> key;
    TOrbKeyManager<P>::KeyManager(&key, kOrbEntryKeyRequest, &entry, nullptr, nullptr);
    return key;
  }
  // Shared by find and erase: leaves node unset when the pair is absent, which both callers use as
  // their test. Building the key is part of the measured time of each operation.
  void locate(const Pair& p, TOrbSwizzler<COrbCollection>& node, int32_t& index) {
    TOrbSwizzler<COrbKey> key = KeyOf(Entry(p));
    TOrbSwizzler<COrbCollection> top(fHead.getLoadedRoot());
    top->getExactEntry(node, key, index, nullptr);
  }

  // Declared first so that it is constructed before the head and the verb and destroyed after
  // them; the constructor body already creates nodes while it is in force.
  COrbIndexArgsScope fArgs;
  EOrbHead fHead;
  COrbDoDBVerb fVerb;
};

// The same index with hashed nodes above its leaves instead of inodes.
class HashedIndex : public TypedIndex {
 public:
  HashedIndex() : TypedIndex(kOrbHashedIndexBit) {}
};

class MapIndex {
 public:
  // The whole pair is the key, as in the other structures. emplace would silently ignore a
  // duplicate, but the workload has none.
  void insert(const Pair& p) { fMap.emplace(p, p.second); }
  bool find(const Pair& p) { return fMap.find(p) != fMap.end(); }
  void erase(const Pair& p) {
    if (fMap.erase(p) != 1) std::abort();
  }

 private:
  std::map<Pair, int32_t> fMap;
};

// Statements are compiled once in the constructor, outside the timed phases, so the figures cover
// binding, stepping and resetting. No transaction is opened, so each insert and delete commits by
// itself.
class SqliteIndex {
 public:
  SqliteIndex() {
    if (sqlite3_open(":memory:", &fDb) != SQLITE_OK) std::abort();
    // WITHOUT ROWID stores the rows in the primary key's own B-tree, so an operation touches one
    // tree and not a table plus a separate index.
    exec("CREATE TABLE t(v INTEGER, id INTEGER, PRIMARY KEY(v, id)) WITHOUT ROWID");
    prepare(&fInsert, "INSERT INTO t VALUES(?, ?)");
    prepare(&fFind, "SELECT 1 FROM t WHERE v = ? AND id = ?");
    prepare(&fErase, "DELETE FROM t WHERE v = ? AND id = ?");
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // statements.
  ~SqliteIndex() {
    sqlite3_finalize(fInsert);
    sqlite3_finalize(fFind);
    sqlite3_finalize(fErase);
    sqlite3_close(fDb);
  }
  // The handles are owned, so a copy would finalize and close them a second time.
  SqliteIndex(const SqliteIndex&) = delete;
  SqliteIndex& operator=(const SqliteIndex&) = delete;
  void insert(const Pair& p) { step(fInsert, p, SQLITE_DONE); }
  bool find(const Pair& p) { return step(fFind, p, -1) == SQLITE_ROW; }
  void erase(const Pair& p) {
    step(fErase, p, SQLITE_DONE);
    // A DELETE that matches no row also ends in SQLITE_DONE, so only the change count shows that
    // the pair was there.
    if (sqlite3_changes(fDb) != 1) std::abort();
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void prepare(sqlite3_stmt** statement, const char* sql) {
    if (sqlite3_prepare_v2(fDb, sql, -1, statement, nullptr) != SQLITE_OK) std::abort();
  }
  // Runs a prepared statement once for the pair. A negative expected accepts any result, which
  // find needs because a hit gives SQLITE_ROW and a miss SQLITE_DONE.
  int step(sqlite3_stmt* statement, const Pair& p, int expected) {
    sqlite3_bind_int(statement, 1, p.first);
    sqlite3_bind_int(statement, 2, p.second);
    const int rc = sqlite3_step(statement);
    // Must follow each step, before the next bind: SQLite rejects binding to a statement that is
    // still active. The step's own result is kept in rc beforehand.
    sqlite3_reset(statement);
    if (expected >= 0 && rc != expected) std::abort();
    return rc;
  }

  sqlite3* fDb = nullptr;
  sqlite3_stmt* fInsert = nullptr;
  sqlite3_stmt* fFind = nullptr;
  sqlite3_stmt* fErase = nullptr;
};

struct Phases {
  double insert = 0, lookup = 0, erase = 0;  // seconds
  double total() const { return insert + lookup + erase; }
};

// Runs the three phases on a fresh index, which ends up empty. Construction falls before the first
// clock reading and destruction after the last, so neither is counted. Adjacent phases share a
// reading: mid ends the inserts and starts the lookups.
template <class Index>
Phases RunCycle() {
  using Clock = std::chrono::steady_clock;
  const Workload& keys = Keys();
  Index index;
  Phases phases;
  auto start = Clock::now();
  for (const Pair& p : keys.inserts) index.insert(p);
  auto mid = Clock::now();
  phases.insert = std::chrono::duration<double>(mid - start).count();
  int32_t found = 0;
  for (const Pair& p : keys.lookups) found += index.find(p) ? 1 : 0;
  // Checks the lookups and also uses their result, so the compiler cannot drop the loop.
  if (found != kCount) std::abort();
  start = Clock::now();
  phases.lookup = std::chrono::duration<double>(start - mid).count();
  for (const Pair& p : keys.deletes) index.erase(p);
  phases.erase = std::chrono::duration<double>(Clock::now() - start).count();
  return phases;
}

template <class Index>
void BM_Cycle(benchmark::State& state) {
  Phases sum;
  for (auto _ : state) {
    Phases p = RunCycle<Index>();
    sum.insert += p.insert;
    sum.lookup += p.lookup;
    sum.erase += p.erase;
  }
  // Rates divide all operations by the summed phase times: two iterations with 0.1 s of inserts in
  // total give 200000 / 0.1 = 2000000 inserts per second.
  const double ops = double(kCount) * double(state.iterations());
  state.counters["insert/s"] = ops / sum.insert;
  state.counters["lookup/s"] = ops / sum.lookup;
  state.counters["delete/s"] = ops / sum.erase;
  state.SetItemsProcessed(int64_t(3 * ops));
}

// How many times faster than the index each other structure is, phase by phase.
void BM_Ratios(benchmark::State& state) {
  Phases tree, map, sql;
  for (auto _ : state) {
    Phases t = RunCycle<TypedIndex>(), m = RunCycle<MapIndex>(), s = RunCycle<SqliteIndex>();
    tree.insert += t.insert, tree.lookup += t.lookup, tree.erase += t.erase;
    map.insert += m.insert, map.lookup += m.lookup, map.erase += m.erase;
    sql.insert += s.insert, sql.lookup += s.lookup, sql.erase += s.erase;
  }
  // Index time over the other's time, so above 1 the other is faster: 0.06 s against 0.03 s gives
  // 2. The times are summed over the iterations first, so this is a ratio of totals and not a mean
  // of ratios.
  state.counters["map/index insert"] = tree.insert / map.insert;
  state.counters["map/index lookup"] = tree.lookup / map.lookup;
  state.counters["map/index delete"] = tree.erase / map.erase;
  state.counters["sqlite/index insert"] = tree.insert / sql.insert;
  state.counters["sqlite/index lookup"] = tree.lookup / sql.lookup;
  state.counters["sqlite/index delete"] = tree.erase / sql.erase;
  state.counters["map/index all"] = tree.total() / map.total();
  state.counters["sqlite/index all"] = tree.total() / sql.total();
}

// How many times faster than the B-tree index the hashed one is, phase by phase.
void BM_HashedRatios(benchmark::State& state) {
  Phases tree, hashed;
  for (auto _ : state) {
    Phases t = RunCycle<TypedIndex>(), h = RunCycle<HashedIndex>();
    tree.insert += t.insert, tree.lookup += t.lookup, tree.erase += t.erase;
    hashed.insert += h.insert, hashed.lookup += h.lookup, hashed.erase += h.erase;
  }
  state.counters["hashed/btree insert"] = tree.insert / hashed.insert;
  state.counters["hashed/btree lookup"] = tree.lookup / hashed.lookup;
  state.counters["hashed/btree delete"] = tree.erase / hashed.erase;
}

}  // namespace

BENCHMARK(BM_Cycle<TypedIndex>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cycle<HashedIndex>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cycle<MapIndex>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cycle<SqliteIndex>)->Unit(benchmark::kMillisecond);
// Three fixed rounds, since one iteration already runs a full cycle of each structure.
BENCHMARK(BM_Ratios)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HashedRatios)->Unit(benchmark::kMillisecond)->Iterations(3);
