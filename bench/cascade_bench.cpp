// Commits through the experts beside the storage's own commit of the same changes,
// at default settings, pair by pair in interleaved rounds of one run: 1,000 and
// 10,000 new devices are committed once through a server configuration (the
// cascade, the hand-over, the purge and the delivery) and once by the storage alone
// (its Commit: the database commit and the delivery). The configuration serves the
// devices with no resource expert, with one offering the batch update (one call
// per commit) or with one called once per added object. The expert is the test
// tree's scripted library, answering only.
// Counters: "commit x" the configuration's time over the storage's (above 1: slower),
// "commit us" the configuration's microseconds per added object.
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
constexpr GUID kExpert = {0xbe0c0002, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};

// One resource-expert component bound to the device class.
class ExpertRegistrar final : public cfxtest::RegistrarStubs, public IcfxDynamicRegistrar {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (std::memcmp(&iid, &IID_IcfxDynamicRegistrar, sizeof iid) != 0) return E_NOINTERFACE;
    *out = static_cast<IcfxDynamicRegistrar*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT SetConfigFile(const wchar_t*) override { return S_OK; }
  HRESULT EnumComponents(uint32_t, IcfxEnumComponent**) override { return E_FAIL; }
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override {
    if (std::memcmp(&id, &kExpert, sizeof id) != 0) return E_FAIL;
    *record = cfxComponent2{};
    record->type = kCfxResourceExpertComponent;
    record->id = kExpert;
    record->fileName = cfxCopyString(CFX_BENCH_EXPERT);
    return S_OK;
  }
  HRESULT GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count, GUID** out) override {
    const GUID device = cfxbench::CoreClassGuid(kDeviceClassID);
    if (type != kCfxResourceExpertComponent || std::memcmp(&bindingClass, &device, sizeof device) != 0)
      return E_FAIL;
    *count = 1;
    *out = static_cast<GUID*>(cfxAlloc(sizeof(GUID)));
    **out = kExpert;
    return S_OK;
  }
};

enum class Expert { kNone, kBatch, kPerObject };

class Commits {
 public:
  Commits(Expert expert, int32_t n) : path_(TempPath("cascade_bench.cfx")), n_(n) {
    library_ = ::dlopen(zk::qal::ANSIString(CFX_BENCH_EXPERT).c_str(), RTLD_NOW);
    if (library_ == nullptr) std::abort();
    auto* control = reinterpret_cast<expertscript::ControlFunction>(::dlsym(library_, expertscript::kControlEntry))();
    control->Reset();
    const uint32_t interfaces = expert == Expert::kBatch ? uint32_t(expertscript::kFourth) : 0u;
    control->Script(kExpert, expertscript::Scripted(S_OK, true, interfaces));
    control->SetRecording(false);
    ::unlink(path_.c_str());
    storage_ = cfxbench::OpenBenchStorage(path_, CFX_DD_LIBRARY, database_);
    IcfxRegistrar* registrar = expert == Expert::kNone ? static_cast<IcfxRegistrar*>(&plainRegistrar_)
                                                       : static_cast<IcfxRegistrar*>(&expertRegistrar_);
    HRESULT hr = E_FAIL;
    configuration_ = new CcfxCfgConfiguration(registrar, nullptr, 0, hr);
    configuration_->SetMode(CcfxCfgConfiguration::kModeNoStartupRun);
    if (hr != S_OK || configuration_->SetStorage(storage_) != S_OK) std::abort();
  }
  ~Commits() {
    while (static_cast<IcfxConfiguration3*>(configuration_)->Release() > 0) {
    }
    StorageTestAccess::Pending(*storage_)->Clear();
    storage_->Release();
    database_.clear();
    ::unlink(path_.c_str());
    ::dlclose(library_);
  }

  double ThroughConfiguration() {
    Change();
    return Seconds([&] {
      if (FAILED(static_cast<IcfxConfiguration3*>(configuration_)->Commit(0, nullptr))) std::abort();
    });
  }
  double ByTheStorage() {
    Change();
    return Seconds([&] {
      if (FAILED(storage_->Commit(0, nullptr))) std::abort();
    });
  }

 private:
  void Change() {
    const GUID device = cfxbench::CoreClassGuid(kDeviceClassID);
    for (int32_t i = 0; i < n_; ++i) {
      IcfxObject* object = nullptr;
      if (storage_->CreateInstance(device, 1, &object) != S_OK) std::abort();
      object->Release();
    }
  }

  std::string path_;
  void* library_ = nullptr;
  cfxbench::BenchRegistrar plainRegistrar_;
  ExpertRegistrar expertRegistrar_;
  CcfxOrbStorage* storage_ = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database_;
  CcfxCfgConfiguration* configuration_ = nullptr;
  int32_t n_;
};

void Run(benchmark::State& state, Expert expert) {
  const auto n = static_cast<int32_t>(state.range(0));
  Commits commits(expert, n);
  for (auto _ : state) {
    const PairTiming commit = Interleave(kRounds, [&] { return commits.ThroughConfiguration(); },
                                         [&] { return commits.ByTheStorage(); });
    state.counters["commit x"] = commit.ratio;
    state.counters["commit us"] = commit.ours * 1e6 / n;
  }
  state.counters["objects"] = n;
}

void BM_CommitWithoutExpert(benchmark::State& state) { Run(state, Expert::kNone); }
void BM_CommitWithBatchExpert(benchmark::State& state) { Run(state, Expert::kBatch); }
void BM_CommitWithPerObjectExpert(benchmark::State& state) { Run(state, Expert::kPerObject); }
BENCHMARK(BM_CommitWithoutExpert)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitWithBatchExpert)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitWithPerObjectExpert)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
