// A 10 MiB blob written (rewritten in place and committed: journal, write and every
// sync) and read back from the file, beside SQLite writing and reading the same
// bytes as a BLOB column (journal_mode=DELETE, synchronous=FULL), in the same run
// and the same directory. The database's benchmarks report their ratios to SQLite's.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlobObject.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "tests/objectdb/OrbFileDatabase.h"

namespace {

// 10 << 20 is 10 * 1,048,576 = 10,485,760 bytes, which still fits the int that sqlite3_bind_blob
// takes as a length.
constexpr int32_t kBlobLength = 10 << 20;

// Seconds per iteration of the SQLite runs, kept for the later benchmarks to divide by; 0 means
// there is no baseline yet. The library may call a benchmark several times with growing iteration
// counts, and each call overwrites the value, so the last one stands.
double gSqliteWriteSeconds = 0;
double gSqliteReadSeconds = 0;

std::string Dir() {
  const char* dir = std::getenv("TMPDIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/blob_bench";
  std::filesystem::create_directories(path);
  return path;
}

std::vector<unsigned char> Bytes() {
  std::vector<unsigned char> bytes(static_cast<size_t>(kBlobLength));
  // The shift term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 4096
  // is 0 + 1 = 1, so each 4 KiB block starts one higher than the block before, modulo 256.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  return bytes;
}

// Must be called right after the loop, since it reads the clock itself; zero iterations give 0,
// which the callers' ratios treat as no baseline.
double PerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? d.count() / double(state.iterations()) : 0;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// With fresh false the file of an earlier write run is kept, table and row included. The
// synchronous setting belongs to the connection, so it is made on every open.
sqlite3* OpenSqlite(bool fresh) {
  const std::string path = Dir() + "/peer.sqlite";
  if (fresh) std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  Exec(db, "PRAGMA journal_mode=DELETE");
  Exec(db, "PRAGMA synchronous=FULL");
  return db;
}

void BM_SqliteBlobWrite(benchmark::State& state) {
  sqlite3* db = OpenSqlite(true);
  Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)");
  std::vector<unsigned char> bytes = Bytes();
  sqlite3_stmt* put = nullptr;
  // The id is always 1, so each step replaces the same row, and with no BEGIN around it each step
  // is a transaction of its own, commit included.
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES(1, ?1)", -1, &put, nullptr) != SQLITE_OK) std::abort();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++bytes[0];
    // SQLITE_STATIC makes SQLite use the vector's memory without copying it, so the bytes must
    // stay put and unchanged until the step is done.
    sqlite3_bind_blob(put, 1, bytes.data(), kBlobLength, SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) std::abort();
    sqlite3_reset(put);
  }
  gSqliteWriteSeconds = PerIteration(start, state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlobLength);
  sqlite3_finalize(put);
  sqlite3_close(db);
}

// Needs the table and row that BM_SqliteBlobWrite leaves in the file; without them the prepare or
// the first step aborts.
void BM_SqliteBlobRead(benchmark::State& state) {
  sqlite3* db = OpenSqlite(false);
  sqlite3_stmt* get = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT b FROM t WHERE id = 1", -1, &get, nullptr) != SQLITE_OK) std::abort();
  std::vector<unsigned char> out(static_cast<size_t>(kBlobLength));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (sqlite3_step(get) != SQLITE_ROW || sqlite3_column_bytes(get, 0) != kBlobLength) std::abort();
    // The column pointer is valid only until the statement is stepped or reset, so the copy comes
    // before the reset.
    std::memcpy(out.data(), sqlite3_column_blob(get, 0), out.size());
    benchmark::DoNotOptimize(out.data());
    sqlite3_reset(get);
  }
  gSqliteReadSeconds = PerIteration(start, state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlobLength);
  sqlite3_finalize(get);
  sqlite3_close(db);
}

// A journalling database holding one stand-alone blob of the bench's bytes.
struct OrbSetup {
  OrbSetup() {
    const std::string path = Dir() + "/config3.cfx";
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".jnl");
    db.assign(new orbtest::FileDatabase);
    if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    db->setJournalling(true);
    blob.assign(new COrbBlob);
    blob->setParent(db);
    blob->add(db);
    blob->getBlob().createBlob(bytes.data(), kBlobLength);
    // Committed here, outside the timed loops, so that they start from a blob already stored.
    if (!db->commit(0, false)) std::abort();
  }
  ~OrbSetup() {
    // The blob reference is dropped before its database closes.
    blob.clear();
    db->close();
  }
  // Initialized before the constructor body runs, which already hands these bytes to createBlob.
  std::vector<unsigned char> bytes = Bytes();
  TOrbSwizzler<COrbDatabaseBase> db;
  TOrbSwizzler<COrbBlob> blob;
};

void BM_OrbBlobWrite(benchmark::State& state) {
  OrbSetup setup;
  EOrbBlob& value = setup.blob->getBlob();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++setup.bytes[0];
    value.createBlob(setup.bytes.data(), kBlobLength);
    if (!setup.db->commit(0, false)) std::abort();
  }
  const double seconds = PerIteration(start, state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlobLength);
  // For example 0.06 s against SQLite's 0.04 s gives 1.5, above 1 being slower; the counter is
  // left out when the SQLite write did not run.
  if (gSqliteWriteSeconds > 0) state.counters["x_sqlite"] = seconds / gSqliteWriteSeconds;
}

void BM_OrbBlobRead(benchmark::State& state) {
  OrbSetup setup;
  EOrbBlob& value = setup.blob->getBlob();
  std::vector<unsigned char> out(static_cast<size_t>(kBlobLength));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Lets go of the bytes held from the last round, so that getBlob has to fetch them again.
    value.freeBlob();
    const void* bytes = value.getBlob();
    if (bytes == nullptr) std::abort();
    std::memcpy(out.data(), bytes, out.size());
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = PerIteration(start, state);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlobLength);
  if (gSqliteReadSeconds > 0) state.counters["x_sqlite"] = seconds / gSqliteReadSeconds;
}

// Benchmarks run in the order registered: the SQLite write makes the row its read needs, and both
// set the baselines before the database's own runs use them.
BENCHMARK(BM_SqliteBlobWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteBlobRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrbBlobWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrbBlobRead)->Unit(benchmark::kMillisecond);

}  // namespace
