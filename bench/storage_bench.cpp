// The in-process storage beside the object database it stands on, at default
// settings, measured pair by pair in interleaved rounds of one run:
//   create   100,000 CreateInstance of a core class, committed every 1,000 (the
//            database commit, and the pending list handed over and dropped as its
//            owner does), beside the same records (class, fresh "Identifier") added
//            directly to the engine and committed every 1,000; fresh files on both
//            sides, the same durability (the engine's journalled commit). One commit
//            for all 100,000 is not possible at the default object cache: the
//            pending list keeps every new object, and so its record, in memory.
//   cached   GetObject by GUID with the GUID already in the storage's ID cache (one
//            ID-keyed search and an object wrapper), beside the engine's own ID-keyed
//            search for the same records.
//   uncached GetObject by GUID on a fresh storage that has not seen the GUIDs, beside
//            the engine's search on "Identifier" (which has no index in the file: each
//            search walks the records). The storage's first miss reads every record
//            once into its GUID index; later misses cost one search by ID.
//   first    one such miss on a fresh storage (the walk that builds the index, which
//            an open also runs), beside one engine search on "Identifier".
// Counters: "x" the storage's time over the engine's (above 1: slower), "us" the
// storage's microseconds per object. Objects: 100,000 (CFX_BENCH_OBJECTS overrides).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/OrbBenchSupport.h"
#include "bench/StorageBenchAccess.h"
#include "datadictionary/cfxDataDictionary.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxGuidText.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Seconds;
using cfxbench::TempPath;

constexpr int32_t kDeviceClassID = 42;
constexpr uint32_t kIdentifierTag = 0xE0C10001;
constexpr uint32_t kObjectIDTag = 0x5AC10000;
constexpr int32_t kCachedLookups = 20000;
constexpr int32_t kUncachedLookups = 50;
constexpr int kRounds = 3;
constexpr int32_t kBatch = 1000;

int32_t Objects() { return cfxbench::ObjectCount(100000); }

// One storage over its own file.
class StorageSide {
 public:
  StorageSide() : path_(TempPath("storage_bench_storage.cfx")) {}
  ~StorageSide() {
    close();
    ::unlink(path_.c_str());
  }

  double create(int32_t n) {
    close();
    ::unlink(path_.c_str());
    open();
    guids_.clear();
    const GUID device = cfxbench::CoreClassGuid(kDeviceClassID);
    const double seconds = Seconds([&] {
      for (int32_t i = 0; i < n; ++i) {
        IcfxObject* object = nullptr;
        if (storage_->CreateInstance(device, 1, &object) != S_OK) std::abort();
        GUID guid{};
        object->GetID(&guid);
        guids_.push_back(guid);
        object->Release();
        if ((i + 1) % kBatch == 0 || i + 1 == n) commit();
      }
    });
    return seconds;
  }
  void commit() {
    if (storage_->CommitDatabase() != S_OK) std::abort();
    StorageTestAccess::Pending(*storage_)->Clear();
  }
  // A fresh storage over the same file: its caches know no GUID.
  void reopen() {
    close();
    open();
  }
  double lookups(const std::vector<int32_t>& picks) {
    return Seconds([&] {
      for (int32_t pick : picks) {
        IcfxObject* object = nullptr;
        if (storage_->GetObject(guids_[size_t(pick)], &object) != S_OK) std::abort();
        object->Release();
      }
    });
  }
  const std::vector<GUID>& guids() const { return guids_; }

 private:
  void open() { storage_ = cfxbench::OpenBenchStorage(path_, CFX_DD_LIBRARY, database_); }
  void close() {
    if (storage_ == nullptr) return;
    StorageTestAccess::Pending(*storage_)->Clear();
    storage_->Release();
    storage_ = nullptr;
    database_.clear();
  }

  std::string path_;
  CcfxOrbStorage* storage_ = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database_;
  std::vector<GUID> guids_;
};

// The same records straight through the engine.
class EngineSide {
 public:
  EngineSide() : path_(TempPath("storage_bench_engine.cfx")) {}
  ~EngineSide() {
    database_.clear();
    ::unlink(path_.c_str());
  }

  double create(int32_t n) {
    database_.clear();
    ::unlink(path_.c_str());
    database_ = cfxbench::OpenBenchDatabase(path_);
    ids_.clear();
    guids_.clear();
    return Seconds([&] {
      for (int32_t i = 0; i < n; ++i) {
        TOrbSwizzler<COrbPersistBase> record;
        COrbPersistBase::GetByClassID(record, kDeviceClassID, nullptr);
        const GUID guid = cfxbench::SetFreshGuid(*record, kIdentifierTag);
        database_->addObject(record, true, nullptr);
        ids_.push_back(record->getID());
        guids_.push_back(guid);
        if (((i + 1) % kBatch == 0 || i + 1 == n) && !database_->commit(0, true)) std::abort();
      }
    });
  }
  double byID(const std::vector<int32_t>& picks) {
    return Seconds([&] {
      for (int32_t pick : picks) find(kObjectIDTag, kOrbLongType, &ids_[size_t(pick)]);
    });
  }
  double byGuid(const std::vector<int32_t>& picks) {
    return Seconds([&] {
      for (int32_t pick : picks) {
        EOrbGuid value;
        std::memcpy(value.fBytes, &guids_[size_t(pick)], sizeof value.fBytes);
        find(kIdentifierTag, kOrbGuidType, &value);
      }
    });
  }

 private:
  void find(uint32_t tag, uint8_t type, void* value) {
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(type), tag, value, kOrbOpEqual);
    const COrbSelect select(20, true, key, static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbPersistBase> found;
    database_->findObject(found, select, -1);
    if (!found) std::abort();
  }

  std::string path_;
  TOrbSwizzler<COrbDatabaseBase> database_;
  std::vector<int32_t> ids_;
  std::vector<GUID> guids_;
};

std::vector<int32_t> Picks(int32_t n, int32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> pick(0, n - 1);
  std::vector<int32_t> picks;
  for (int32_t i = 0; i < count; ++i) picks.push_back(pick(rng));
  return picks;
}

void Report(benchmark::State& state, const char* name, const PairTiming& t, double objects) {
  state.counters[std::string(name) + " x"] = t.ratio;
  state.counters[std::string(name) + " us"] = t.ours * 1e6 / objects;
}

void BM_Storage(benchmark::State& state) {
  const int32_t n = Objects();
  StorageSide ours;
  EngineSide theirs;
  const std::vector<int32_t> cached = Picks(n, kCachedLookups, 7);
  const std::vector<int32_t> uncached = Picks(n, kUncachedLookups, 11);
  for (auto _ : state) {
    const PairTiming create = Interleave(kRounds, [&] { return ours.create(n); }, [&] { return theirs.create(n); });
    // The storage that created the objects has every (ID, GUID) pair cached.
    const PairTiming hit = Interleave(kRounds, [&] { return ours.lookups(cached); }, [&] { return theirs.byID(cached); });
    const PairTiming miss = Interleave(
        kRounds,
        [&] {
          ours.reopen();
          return ours.lookups(uncached);
        },
        [&] { return theirs.byGuid(uncached); });
    const std::vector<int32_t> one(uncached.begin(), uncached.begin() + 1);
    const PairTiming first = Interleave(
        kRounds,
        [&] {
          ours.reopen();
          return ours.lookups(one);
        },
        [&] { return theirs.byGuid(one); });
    Report(state, "create", create, n);
    Report(state, "cached", hit, kCachedLookups);
    Report(state, "uncached", miss, kUncachedLookups);
    Report(state, "first", first, 1);
  }
  state.counters["objects"] = n;
}
BENCHMARK(BM_Storage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
