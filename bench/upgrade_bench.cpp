// The copy step of an upgrade: every object of a database file of 10000 indexed
// objects is copied into a new file through the class directory (clone, with the
// commit and sync of the new file), beside two peers in the same run: copying the
// file's bytes into a new file with a sync (the floor of any copying upgrade), and
// SQLite copying the same rows into a new indexed table of another file in one
// transaction. The last benchmark reports the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "objectdb/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"

namespace {

constexpr int32_t kCount = 10000;
constexpr int32_t kClassID = 0x7C01;
constexpr uint32_t kNumberTag = OrbMakeTag(kOrbLongDataType, 0x6E6D);

class Row : public COrbPersist {
 public:
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static void New(COrbSwizzler& ref) { ref.assign(new Row); }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
};

COrbRecordMember* Row::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Row, number), kNumberTag, "Number"),
                                  nullptr),
    kClassID);
COrbMetaSwizzler gRowMeta(new COrbMetaClass(kClassID, kOrbPersistClassID, "Row", &Row::FMembers, &Row::New, nullptr,
                                            false));

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/" + name + "." +
         std::to_string(::getpid());
}

double gCopySeconds = 0;
double gSqliteSeconds = 0;

double PerIteration(std::chrono::steady_clock::time_point start, const benchmark::State& state) {
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return state.iterations() > 0 ? d.count() / double(state.iterations()) : 0;
}

// The source database file, made once.
const std::string& SourceFile() {
  static const std::string path = [] {
    COrbOrder order;
    order.addTag(kNumberTag);
    COrbMetaClassBase::AddIndex(kClassID, new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType)), kClassID, 1, order),
                                false);
    COrbMetaClassBase::SortMetaClasses();
    const std::string file = TempPath("upgrade_bench.db");
    ::unlink(file.c_str());
    TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
    if (db->open(COrbString(file.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    for (int32_t i = 0; i < kCount; ++i) {
      TOrbSwizzler<Row> row(new Row);
      row->number = (i * 7919) % kCount;
      db->addObject(row, true, nullptr);
    }
    if (!db->commit(0, false)) std::abort();
    db->close();
    return file;
  }();
  return path;
}

void BM_FileCopy(benchmark::State& state) {
  const std::string& from = SourceFile();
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

// Opens the source, copies every object into a new file and commits it, closes both.
void BM_OrbUpgradeCopy(benchmark::State& state) {
  const std::string& from = SourceFile();
  const std::string to = from + ".tmp6";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    TOrbSwizzler<COrbDatabaseBase> source(new COrbDatabaseBase);
    if (source->open(COrbString(from.c_str()), kOrbPermReadWrite, false) != 0) std::abort();
    TOrbSwizzler<COrbDatabaseBase> target(new COrbDatabaseBase);
    target->setFileSpec(COrbString(to.c_str()));
    target->create();
    if (target->open(kOrbPermReadWrite, true) != 0) std::abort();
    TOrbSwizzler<COrbIteratorBase> walk;
    source->clone(target, walk, UINT32_MAX);
    if (walk) std::abort();
    target->close();
    source->close();
  }
  const double seconds = PerIteration(start, state);
  if (gCopySeconds > 0) state.counters["x_filecopy"] = seconds / gCopySeconds;
  if (gSqliteSeconds > 0) state.counters["x_sqlite"] = seconds / gSqliteSeconds;
  ::unlink(to.c_str());
}

}  // namespace

BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrbUpgradeCopy)->Unit(benchmark::kMillisecond);
