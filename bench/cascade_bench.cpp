// Commits through the experts beside the storage's own commit of the same changes,
// at default settings, pair by pair in interleaved rounds of one run: 1,000 and
// 10,000 new devices are committed once through a server configuration (the
// cascade, the hand-over, the purge and the delivery) and once by the storage alone
// (its Commit: the database commit and the delivery). The configuration serves the
// devices with no resource expert, with one offering the batch update (one call
// per commit) or with one called once per added object. The expert is the test
// tree's scripted library, answering only, or, in the changing case, setting the
// group of each object it is called for. The storage's side then makes the same
// changes in the same order: it creates all the devices, then finds each again and
// sets its group, then commits; its clock runs from the first change to the end of
// the commit, as the configuration's covers the expert's changes and its commit.
// Creating the devices is off the clock on both sides.
// Counters: "commit x" the configuration's time over the storage's (above 1: slower),
// "commit us" the configuration's microseconds per added object.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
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

constexpr int32_t kDeviceClassID = 42;
constexpr int kRounds = 5;
constexpr GUID kExpert = {0xbe0c0002, 0x0e0e, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr uint32_t kGroupTag = 0x58C00002;
constexpr uint32_t kGroup = 5;

enum class Expert { kNone, kBatch, kPerObject, kPerObjectChanging };

class Commits {
 public:
  Commits(Expert expert, int32_t n)
      : library_(::dlopen(zk::qal::ANSIString(CFX_BENCH_EXPERT).c_str(), RTLD_NOW), ::dlclose),
        served_("cascade_bench.cfx", CFX_DD_LIBRARY),
        n_(n) {
    if (library_ == nullptr) std::abort();
    auto* control =
        reinterpret_cast<expertscript::ControlFunction>(::dlsym(library_.get(), expertscript::kControlEntry))();
    control->Reset();
    const uint32_t interfaces = expert == Expert::kBatch ? uint32_t(expertscript::kFourth) : 0u;
    control->Script(kExpert, expertscript::Scripted(S_OK, true, interfaces));
    changing_ = expert == Expert::kPerObjectChanging;
    if (changing_) {
      control->SetStep(kExpert, "Add", {expertscript::Action::kChange, S_OK});
      control->SetChange(
          kExpert, [](IUnknown* subject) { return static_cast<IcfxObject*>(subject)->SetU32(kGroupTag, kGroup); });
    } else {
      control->SetRecording(false);
    }
    IcfxRegistrar* registrar = expert == Expert::kNone ? static_cast<IcfxRegistrar*>(&plainRegistrar_)
                                                       : static_cast<IcfxRegistrar*>(&expertRegistrar_);
    configuration_ = cfxbench::AttachConfiguration(registrar, served_.storage, CcfxCfgConfiguration::kModeNoStartupRun);
  }
  ~Commits() { cfxbench::EndConfiguration(configuration_); }

  double ThroughConfiguration() {
    Create();
    return Seconds([&] {
      if (FAILED(static_cast<IcfxConfiguration3*>(configuration_)->Commit(0, nullptr))) std::abort();
    });
  }
  double ByTheStorage() {
    Create();
    return Seconds([&] {
      if (changing_) Group();
      if (FAILED(served_.storage->Commit(0, nullptr))) std::abort();
    });
  }

 private:
  // n new devices, their IDs kept for the storage's own changes.
  void Create() {
    const GUID device = cfxbench::CoreClassGuid(kDeviceClassID);
    created_.clear();
    created_.reserve(static_cast<size_t>(n_));
    for (int32_t i = 0; i < n_; ++i) {
      IcfxObject* object = nullptr;
      if (served_.storage->CreateInstance(device, 1, &object) != S_OK) std::abort();
      cfxID id{};
      if (object->GetID(&id) != S_OK) std::abort();
      created_.push_back(id);
      object->Release();
    }
  }
  // The changing expert's change, made by the storage's user on each new device.
  void Group() {
    for (const cfxID& id : created_) {
      IcfxObject* object = nullptr;
      if (served_.storage->GetObject(id, &object) != S_OK) std::abort();
      if (object->SetU32(kGroupTag, kGroup) != S_OK) std::abort();
      object->Release();
    }
  }

  // The library outlives the storage, which outlives the configuration.
  std::unique_ptr<void, int (*)(void*)> library_;
  cfxbench::BenchStorage served_;
  cfxbench::BenchRegistrar plainRegistrar_;
  cfxbench::OneExpertRegistrar expertRegistrar_{kCfxResourceExpertComponent, kExpert,
                                                cfxbench::CoreClassGuid(kDeviceClassID), CFX_BENCH_EXPERT};
  CcfxCfgConfiguration* configuration_ = nullptr;
  int32_t n_;
  bool changing_ = false;
  std::vector<cfxID> created_;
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
void BM_CommitWithPerObjectChangingExpert(benchmark::State& state) { Run(state, Expert::kPerObjectChanging); }
BENCHMARK(BM_CommitWithoutExpert)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitWithBatchExpert)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitWithPerObjectExpert)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitWithPerObjectChangingExpert)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
