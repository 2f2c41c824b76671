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

// One object-expert component, bound to the device class.
class ExpertRegistrar final : public cfxtest::RegistrarStubs, public IcfxDynamicRegistrar {
 public:
  explicit ExpertRegistrar(bool shared) : shared_(shared) {}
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
    record->type = kCfxObjectExpertComponent;
    record->id = kExpert;
    record->fileName = cfxCopyString(CFX_BENCH_EXPERT);
    record->word56 = shared_ ? 1 : 0;
    return S_OK;
  }
  HRESULT GetComponentsForBindingClass(uint32_t type, GUID bindingClass, uint32_t* count, GUID** out) override {
    const GUID device = cfxbench::CoreClassGuid(kDeviceClassID);
    if (type != kCfxObjectExpertComponent || std::memcmp(&bindingClass, &device, sizeof device) != 0)
      return E_FAIL;
    *count = 1;
    *out = static_cast<GUID*>(cfxAlloc(sizeof(GUID)));
    **out = kExpert;
    return S_OK;
  }

 private:
  bool shared_;
};

CcfxCfgConfiguration* Attach(IcfxRegistrar* registrar, CcfxOrbStorage* storage) {
  HRESULT hr = E_FAIL;
  auto* configuration = new CcfxCfgConfiguration(registrar, nullptr, 0, hr);
  if (hr != S_OK || configuration->SetStorage(storage) != S_OK) std::abort();
  return configuration;
}

void Destroy(CcfxCfgConfiguration* configuration) {
  while (static_cast<IcfxConfiguration3*>(configuration)->Release() > 0) {
  }
}

class Wraps {
 public:
  explicit Wraps(bool shared) : path_(TempPath("expert_bench.cfx")), expertRegistrar_(shared) {
    // The scripted expert keeps no record of its calls here: it only answers.
    library_ = ::dlopen(zk::qal::ANSIString(CFX_BENCH_EXPERT).c_str(), RTLD_NOW);
    if (library_ == nullptr) std::abort();
    reinterpret_cast<expertscript::ControlFunction>(::dlsym(library_, expertscript::kControlEntry))()->SetRecording(false);
    ::unlink(path_.c_str());
    storage_ = cfxbench::OpenBenchStorage(path_, CFX_DD_LIBRARY, database_);
    claimed_ = Attach(&expertRegistrar_, storage_);
    plain_ = Attach(&plainRegistrar_, storage_);
  }
  ~Wraps() {
    Destroy(claimed_);
    Destroy(plain_);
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
  ExpertRegistrar expertRegistrar_;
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
