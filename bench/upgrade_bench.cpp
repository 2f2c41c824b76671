// Upgrading a database file of version 0x500 holding 10000 indexed objects on open
// (every object copied into a new file of the current version, committed and
// synced, the files swapped, the new file opened), beside two peers in the same
// run: copying the file's bytes into a new file with a sync (the floor of any
// copying upgrade), and SQLite copying the same rows into a new indexed table of
// another file in one transaction. The last benchmark reports the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchRow.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"

namespace {

constexpr int32_t kCount = 10000;
using cfxbench::Row;
using cfxbench::TempPath;
constexpr int32_t kClassID = cfxbench::kRowClassID;
constexpr uint32_t kNumberTag = cfxbench::kRowNumberTag;

double gCopySeconds = 0;
double gSqliteSeconds = 0;

double PerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? d.count() / double(state.iterations()) : 0;
}

// Formats of version 0x500 for every request while it is in place: the engine then
// writes a file as that version did.
class OldFormats : public COrbFormatMgr {
 public:
  OldFormats() : COrbFormatMgr(0, 0, Unregistered{}), fSaved(FFormatMgr) { FFormatMgr = this; }
  ~OldFormats() override { FFormatMgr = fSaved; }
  std::unique_ptr<COrbFormat> getFormat(COrbStream*, bool, uint32_t, uint32_t userFormat) override {
    return std::make_unique<COrbFormat>(userFormat, 0x500, true, true, true, true, 16, 8, 4, 4, 4);
  }

 private:
  COrbFormatMgr* fSaved;
};

std::vector<char> ReadAll(const std::string& path) {
  std::vector<char> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
  ::close(fd);
  return bytes;
}

void WriteAll(const std::string& path, const std::vector<char>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
  ::close(fd);
}

// The old file, made once; answers its path and keeps its bytes.
const std::vector<char>& OldFile(std::string* path = nullptr) {
  static const std::string file = TempPath("upgrade_bench.db");
  static const std::vector<char> bytes = [] {
    cfxbench::IndexRowsByNumber();
    ::unlink(file.c_str());
    {
      OldFormats formats;
      TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
      if (db->open(COrbString(file.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
      for (int32_t i = 0; i < kCount; ++i) {
        TOrbSwizzler<Row> row(new Row);
        row->number = (i * 7919) % kCount;
        db->addObject(row, true, nullptr);
      }
      if (!db->commit(0, false)) std::abort();
      db->close();
    }
    // The format record of 0x500 holds two of its set flags as IDs.
    std::vector<char> old = ReadAll(file);
    const char flags[] = {0, 0, 0, 1, char(0xFF), 0, 0, 0, 1};
    std::copy(flags, flags + sizeof flags, old.begin() + 41);
    WriteAll(file, old);
    return old;
  }();
  if (path != nullptr) *path = file;
  return bytes;
}

void BM_FileCopy(benchmark::State& state) {
  std::string from;
  OldFile(&from);
  const std::string to = from + ".copy";
  std::vector<char> buffer(1 << 16);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) std::abort();
    for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;)
      if (::write(out, buffer.data(), size_t(got)) != got) std::abort();
    if (::fsync(out) != 0) std::abort();
    ::close(in);
    ::close(out);
  }
  gCopySeconds = PerIteration(start, state);
  ::unlink(to.c_str());
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void BM_SqliteCopy(benchmark::State& state) {
  const std::string from = TempPath("upgrade_bench.sqlite");
  const std::string to = from + ".new";
  ::unlink(from.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(from.c_str(), &db) != SQLITE_OK) std::abort();
  Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
  Exec(db, "CREATE TABLE rows(id INTEGER PRIMARY KEY, number INTEGER); CREATE INDEX byNumber ON rows(number);");
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO rows(id, number) VALUES(?, ?)", -1, &insert, nullptr);
  for (int32_t i = 0; i < kCount; ++i) {
    sqlite3_bind_int(insert, 1, i + 1);
    sqlite3_bind_int(insert, 2, (i * 7919) % kCount);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  const std::string attach = "ATTACH DATABASE '" + to + "' AS target";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ::unlink(to.c_str());
    Exec(db, attach.c_str());
    Exec(db, "BEGIN");
    Exec(db, "CREATE TABLE target.rows(id INTEGER PRIMARY KEY, number INTEGER);"
             "CREATE INDEX target.byNumber ON rows(number);"
             "INSERT INTO target.rows SELECT id, number FROM main.rows;");
    Exec(db, "COMMIT");
    Exec(db, "DETACH DATABASE target");
  }
  gSqliteSeconds = PerIteration(start, state);
  sqlite3_close(db);
  ::unlink(from.c_str());
  ::unlink(to.c_str());
}

// Opens the old file, which upgrades it, and closes it; the old bytes are put back
// (outside the timing) before each round.
void BM_OrbUpgrade(benchmark::State& state) {
  std::string path;
  const std::vector<char>& old = OldFile(&path);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteAll(path, old);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
    if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, false) != 0 || db->getVersion() != 0x600) std::abort();
    db->close();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  seconds /= double(state.iterations());
  if (gCopySeconds > 0) state.counters["x_filecopy"] = seconds / gCopySeconds;
  if (gSqliteSeconds > 0) state.counters["x_sqlite"] = seconds / gSqliteSeconds;
  ::unlink((path + ".old").c_str());
  ::unlink(path.c_str());
}

}  // namespace

BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrbUpgrade)->Unit(benchmark::kMillisecond);
