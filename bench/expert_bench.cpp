// Wrapping objects for callers with and without an object expert that claims
// their class, at default settings, pair by pair in interleaved rounds of one run:
// every one of 100,000 devices (CFX_BENCH_OBJECTS overrides) fetched by GUID
// through the server configuration and released, once through a configuration
// whose registrar binds an object expert to the device class (a smart object
// around each, the expert attached and detached) and once through one whose
// registrar knows no expert (the plain configuration object after the lookup
// found none). Both read the same storage, whose ID cache knows every GUID.
// The expert is the test tree's scripted expert library, shared (one instance)
// and, in a second benchmark, cloned per object.
// Counters: "wrap x" the claimed side's time over the unclaimed one's (above 1:
// slower), "wrap us" the claimed side's microseconds per object.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchRegistrar.h"
#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/OrbBenchSupport.h"
#include "bench/StorageBenchAccess.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/experts/TestExpertControl.h"

namespace {

using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Seconds;
using cfxbench::TempPath;

constexpr int32_t kDeviceClassID = 42;
constexpr int kRounds = 5;
constexpr int32_t kBatch = 1000;
constexpr GUID kExpert = {0xbe0c0001, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};

class Wraps {
 public:
  explicit Wraps(bool shared)
      : path_(TempPath("expert_bench.cfx")),
        expertRegistrar_(kCfxObjectExpertComponent, kExpert, cfxbench::CoreClassGuid(kDeviceClassID), CFX_BENCH_EXPERT, shared) {
    // The scripted expert keeps no record of its calls here: it only answers.
    library_ = ::dlopen(zk::qal::ANSIString(CFX_BENCH_EXPERT).c_str(), RTLD_NOW);
    if (library_ == nullptr) std::abort();
    reinterpret_cast<expertscript::ControlFunction>(::dlsym(library_, expertscript::kControlEntry))()->SetRecording(false);
    ::unlink(path_.c_str());
    storage_ = cfxbench::OpenBenchStorage(path_, CFX_DD_LIBRARY, database_);
    claimed_ = cfxbench::AttachConfiguration(&expertRegistrar_, storage_);
    plain_ = cfxbench::AttachConfiguration(&plainRegistrar_, storage_);
  }
  ~Wraps() {
    cfxbench::EndConfiguration(claimed_);
    cfxbench::EndConfiguration(plain_);
    StorageTestAccess::Pending(*storage_)->Clear();
    storage_->Release();
    database_.clear();
    ::unlink(path_.c_str());
    ::dlclose(library_);
  }

  void Create(int32_t n) {
    cfxbench::CreateCommitted(*storage_, kDeviceClassID, n, kBatch, guids_);
  }
  double Claimed() { return ReadAll(claimed_); }
  double Plain() { return ReadAll(plain_); }

 private:
  double ReadAll(CcfxCfgConfiguration* through) {
    IcfxStorage* from = static_cast<IcfxConfiguration3*>(through);
    return Seconds([&] {
      for (const GUID& guid : guids_) {
        IcfxObject* object = nullptr;
        if (from->GetObject(guid, &object) != S_OK) std::abort();
        object->Release();
      }
    });
  }

  std::string path_;
  void* library_ = nullptr;
  cfxbench::BenchRegistrar plainRegistrar_;
  cfxbench::OneExpertRegistrar expertRegistrar_;
  CcfxOrbStorage* storage_ = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database_;
  CcfxCfgConfiguration* claimed_ = nullptr;
  CcfxCfgConfiguration* plain_ = nullptr;
  std::vector<GUID> guids_;
};

void Run(benchmark::State& state, bool shared) {
  const int32_t n = cfxbench::ObjectCount(100000);
  Wraps wraps(shared);
  wraps.Create(n);
  for (auto _ : state) {
    const PairTiming wrap = Interleave(kRounds, [&] { return wraps.Claimed(); }, [&] { return wraps.Plain(); });
    state.counters["wrap x"] = wrap.ratio;
    state.counters["wrap us"] = wrap.ours * 1e6 / n;
  }
  state.counters["objects"] = n;
}

void BM_WrapWithSharedExpert(benchmark::State& state) { Run(state, true); }
void BM_WrapWithClonedExpert(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_WrapWithSharedExpert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapWithClonedExpert)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
