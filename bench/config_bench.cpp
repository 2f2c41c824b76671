// Reading objects through the server configuration beside reading them from the
// storage it wraps, at default settings, pair by pair in interleaved rounds of one
// run: every one of 100,000 objects (CFX_BENCH_OBJECTS overrides) fetched by GUID
// with IcfxStorage::GetObject and released, once through the configuration (a
// configuration object around each stored object) and once from the storage
// itself. Both sides read the same storage, whose ID cache knows every GUID, so the
// difference is the configuration's layer.
// Counters: "read x" the configuration's time over the storage's (above 1: slower),
// "read us" the configuration's microseconds per object.
//
// In the same run, an in-process client's facade beside the server configuration it
// stands over: the same reads (each one making a client object, which reads its
// class; the facade reads the attribute lists once per class), and walks of every
// object with the fast storage's object enumerator, one object a Next and all in
// one Next (each object wrapped as well). Counters: "client read x", "client walk
// 1 x" and "client walk all x" the facade's time over the configuration's, the
// matching "us" counters per object.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchRegistrar.h"
#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/OrbBenchSupport.h"
#include "bench/StorageBenchAccess.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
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
    configuration_ = cfxbench::AttachConfiguration(&registrar_, storage_);
    static_cast<IcfxConfiguration3*>(configuration_)->AddRef();
    HRESULT hr = E_FAIL;
    facade_ = new CcfxInProcessClientCfg(nullptr, configuration_, hr);
    if (hr != S_OK) std::abort();
  }
  ~Reads() {
    static_cast<IcfxConfiguration3*>(facade_)->Release();
    cfxbench::EndConfiguration(configuration_);
    StorageTestAccess::Pending(*storage_)->Clear();
    storage_->Release();
    database_.clear();
    ::unlink(path_.c_str());
  }

  void Create(int32_t n) {
    cfxbench::CreateCommitted(*storage_, kDeviceClassID, n, kBatch, guids_);
  }
  double ThroughConfiguration() { return ReadAll(static_cast<IcfxConfiguration3*>(configuration_)); }
  double FromStorage() { return ReadAll(storage_); }
  double ThroughFacade() { return ReadAll(static_cast<IcfxConfiguration3*>(facade_)); }
  double WalkConfiguration(uint32_t chunk) { return Walk(configuration_, chunk); }
  double WalkFacade(uint32_t chunk) { return Walk(facade_, chunk); }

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

  // Every object through the fast storage's enumerator, `chunk` objects a Next.
  double Walk(IcfxFastStorage* from, uint32_t chunk) {
    std::vector<IcfxObject*> batch(chunk);
    return Seconds([&] {
      IcfxEnumObject* all = nullptr;
      if (from->EnumObjects(nullptr, &all) != S_OK) std::abort();
      uint32_t fetched = 0, total = 0;
      HRESULT result = S_OK;
      do {
        result = all->Next(chunk, batch.data(), &fetched);
        for (uint32_t i = 0; i < fetched; ++i) batch[i]->Release();
        total += fetched;
      } while (result == S_OK);
      all->Release();
      if (total < guids_.size()) std::abort();
    });
  }

  std::string path_;
  cfxbench::BenchRegistrar registrar_;
  CcfxOrbStorage* storage_ = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database_;
  CcfxCfgConfiguration* configuration_ = nullptr;
  CcfxInProcessClientCfg* facade_ = nullptr;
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
    const PairTiming clientRead =
        Interleave(kRounds, [&] { return reads.ThroughFacade(); }, [&] { return reads.ThroughConfiguration(); });
    state.counters["client read x"] = clientRead.ratio;
    state.counters["client read us"] = clientRead.ours * 1e6 / n;
    // One object a Next, and every object in one Next (one more slot than there
    // are objects, so that the walk ends in that call).
    for (const auto& [name, chunk] : {std::pair{"1", 1u}, std::pair{"all", uint32_t(n) + 1}}) {
      const PairTiming clientWalk = Interleave(
          kRounds, [&] { return reads.WalkFacade(chunk); }, [&] { return reads.WalkConfiguration(chunk); });
      state.counters[std::string("client walk ") + name + " x"] = clientWalk.ratio;
      state.counters[std::string("client walk ") + name + " us"] = clientWalk.ours * 1e6 / n;
    }
  }
  state.counters["objects"] = n;
}
BENCHMARK(BM_ConfigurationReads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
