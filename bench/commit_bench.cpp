// Commit latency of one small changed object (journal, database write and every
// sync) beside SQLite committing a one-row update (journal_mode=DELETE,
// synchronous=FULL) and beside a bare fdatasync of one 4096-byte block, in the same
// run and the same directory. The last benchmark reports its ratios to the other
// two and the number of syncs one commit makes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "objectdb/OrbDatabaseBase.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/objectdb/OrbFileDatabase.h"

namespace {

std::atomic<int64_t> gSyncs{0};

}  // namespace

// Counts the syncs the engine makes; the real call goes to the kernel.
extern "C" int fsync(int fd) {
  ++gSyncs;
  return int(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  ++gSyncs;
  return int(::syscall(SYS_fdatasync, fd));
}

namespace {

double gFdatasyncSeconds = 0;
double gSqliteSeconds = 0;

std::string Dir() {
  const char* dir = std::getenv("TMPDIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/commit_bench";
  std::filesystem::create_directories(path);
  return path;
}

// Seconds per iteration of a finished loop.
double PerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? d.count() / double(state.iterations()) : 0;
}

void BM_Fdatasync(benchmark::State& state) {
  const std::string path = Dir() + "/block";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::vector<char> block(4096, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    block[0] = char(block[0] + 1);
    if (::pwrite(fd, block.data(), block.size(), 0) != ssize_t(block.size())) std::abort();
    fdatasync(fd);
  }
  gFdatasyncSeconds = PerIteration(start, state);
  ::close(fd);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void BM_SqliteCommit(benchmark::State& state) {
  const std::string path = Dir() + "/peer.sqlite";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
  Exec(db, "INSERT INTO t VALUES(1, 0)");
  sqlite3_stmt* update = nullptr;
  if (sqlite3_prepare_v2(db, "UPDATE t SET v = ?1 WHERE id = 1", -1, &update, nullptr) != SQLITE_OK) std::abort();
  int64_t value = 0;
  gSyncs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_bind_int64(update, 1, ++value);
    if (sqlite3_step(update) != SQLITE_DONE) std::abort();
    sqlite3_reset(update);
  }
  gSqliteSeconds = PerIteration(start, state);
  state.counters["syncs_per_commit"] = double(gSyncs.load()) / double(state.iterations());
  sqlite3_finalize(update);
  sqlite3_close(db);
}

void BM_OrbCommit(benchmark::State& state) {
  const std::string path = Dir() + "/config3.cfx";
  std::filesystem::remove(path);
  TOrbSwizzler<COrbDatabaseBase> db(new orbtest::FileDatabase);
  if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
  db->setJournalling(true);
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->add(db);
  if (!db->commit(0, false)) std::abort();
  uint32_t version = 1;
  gSyncs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    {
      COrbPersistGate gate(object, kOrbWriteGate);
      object->setVersion(++version);
    }
    if (!db->commit(0, false)) std::abort();
  }
  const double seconds = PerIteration(start, state);
  state.counters["syncs_per_commit"] = double(gSyncs.load()) / double(state.iterations());
  if (gSqliteSeconds > 0) state.counters["x_sqlite"] = seconds / gSqliteSeconds;
  if (gFdatasyncSeconds > 0) state.counters["x_fdatasync"] = seconds / gFdatasyncSeconds;
  object.clear();
  db->close();
}

BENCHMARK(BM_Fdatasync)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteCommit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrbCommit)->Unit(benchmark::kMicrosecond);

}  // namespace
