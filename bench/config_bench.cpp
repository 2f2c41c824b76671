// Reading objects through the server configuration beside reading them from the
// storage it wraps, at default settings, pair by pair in interleaved rounds of one
// run: every one of 100,000 objects (CFX_BENCH_OBJECTS overrides) fetched by GUID
// with IcfxStorage::GetObject and released, once through the configuration (a
// configuration object around each stored object) and once from the storage
// itself. Both sides read the same storage, whose ID cache knows every GUID, so the
// difference is the configuration's layer.
// Counters: "read x" the configuration's time over the storage's (above 1: slower),
// "read us" the configuration's microseconds per object.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchRegistrar.h"
#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/OrbBenchSupport.h"
#include "bench/StorageBenchAccess.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Seconds;
using cfxbench::TempPath;

constexpr int32_t kDeviceClassID = 42;
constexpr int kRounds = 5;
constexpr int32_t kBatch = 1000;

class Reads {
 public:
  Reads() : path_(TempPath("config_bench.cfx")) {
    ::unlink(path_.c_str());
    storage_ = cfxbench::OpenBenchStorage(path_, CFX_DD_LIBRARY, database_);
    HRESULT hr = E_FAIL;
    configuration_ = new CcfxCfgConfiguration(&registrar_, nullptr, 0, hr);
    if (hr != S_OK || configuration_->SetStorage(storage_) != S_OK) std::abort();
  }
  ~Reads() {
    while (static_cast<IcfxConfiguration3*>(configuration_)->Release() > 0) {
    }
    StorageTestAccess::Pending(*storage_)->Clear();
    storage_->Release();
    database_.clear();
    ::unlink(path_.c_str());
  }

  void Create(int32_t n) {
    const GUID device = cfxbench::CoreClassGuid(kDeviceClassID);
    for (int32_t i = 0; i < n; ++i) {
      IcfxObject* object = nullptr;
      if (storage_->CreateInstance(device, 1, &object) != S_OK) std::abort();
      GUID guid{};
      object->GetID(&guid);
      guids_.push_back(guid);
      object->Release();
      if ((i + 1) % kBatch == 0 || i + 1 == n) {
        if (storage_->CommitDatabase() != S_OK) std::abort();
        StorageTestAccess::Pending(*storage_)->Clear();
      }
    }
  }
  double ThroughConfiguration() { return ReadAll(static_cast<IcfxConfiguration3*>(configuration_)); }
  double FromStorage() { return ReadAll(storage_); }

 private:
  double ReadAll(IcfxStorage* from) {
    return Seconds([&] {
      for (const GUID& guid : guids_) {
        IcfxObject* object = nullptr;
        if (from->GetObject(guid, &object) != S_OK) std::abort();
        object->Release();
      }
    });
  }

  std::string path_;
  cfxbench::BenchRegistrar registrar_;
  CcfxOrbStorage* storage_ = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database_;
  CcfxCfgConfiguration* configuration_ = nullptr;
  std::vector<GUID> guids_;
};

void BM_ConfigurationReads(benchmark::State& state) {
  const int32_t n = cfxbench::ObjectCount(100000);
  Reads reads;
  reads.Create(n);
  for (auto _ : state) {
    const PairTiming read =
        Interleave(kRounds, [&] { return reads.ThroughConfiguration(); }, [&] { return reads.FromStorage(); });
    state.counters["read x"] = read.ratio;
    state.counters["read us"] = read.ours * 1e6 / n;
  }
  state.counters["objects"] = n;
}
BENCHMARK(BM_ConfigurationReads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
