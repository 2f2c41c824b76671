// One commit of 1,000 added objects delivered to in-process clients' observers,
// beside the same commit delivered to one observer of the storage itself, at
// default settings, pair by pair in interleaved rounds of one run.
//
// Ours: ten facades over one server configuration, each with one storage observer;
// the configuration commits 1,000 new devices and the clock stops when every
// observer has heard all 1,000 (each facade plays the list back on its own events
// thread, wrapping every object in a client object for its observer). The peer: a
// storage of its own, without configuration, commits 1,000 new devices to one
// observer registered with the storage. Both sides commit the same kind of objects
// into the same kind of file with the same durability; the objects are made off the
// clock.
// Counters: "fanout x" our time over the peer's (above 1: slower), "fanout us" our
// microseconds per object and facade, "storage us" the peer's per object.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchRegistrar.h"
#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/OrbBenchSupport.h"
#include "bench/StorageBenchAccess.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxStorageObserver.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

using cfxbench::BenchStorage;
using cfxbench::Interleave;
using cfxbench::PairTiming;

constexpr int32_t kDeviceClassID = 42;
constexpr int32_t kChanges = 1000;
constexpr int kFacades = 10;
constexpr int kRounds = 5;

// Counts the additions it hears; the bench waits until all observers are done.
class CountingObserver final : public IcfxStorageObserver {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override {
    if (heard.fetch_add(1, std::memory_order_acq_rel) + 1 == target.load(std::memory_order_acquire)) {
      const std::lock_guard hold(mutex);
      done.notify_all();
    }
    return S_OK;
  }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }

  // Waits until `target` additions in all; a bench that never gets them aborts.
  void Await() {
    std::unique_lock hold(mutex);
    if (!done.wait_for(hold, std::chrono::seconds(120), [&] { return heard.load() >= target.load(); })) std::abort();
  }

  std::atomic<int32_t> heard{0};
  std::atomic<int32_t> target{0};
  std::mutex mutex;
  std::condition_variable done;
};

// Makes `n` new devices through `through`, off the clock; then times `commit` until
// every observer has heard its additions.
double CommitAndDeliver(IcfxStorage* through, const std::vector<CountingObserver*>& observers,
                        const std::function<HRESULT()>& commit) {
  const GUID kind = cfxbench::CoreClassGuid(kDeviceClassID);
  for (int32_t i = 0; i < kChanges; ++i) {
    IcfxObject* object = nullptr;
    if (through->CreateInstance(kind, 1, &object) != S_OK) std::abort();
    object->Release();
  }
  for (CountingObserver* observer : observers) observer->target.fetch_add(kChanges);
  return cfxbench::Seconds([&] {
    if (FAILED(commit())) std::abort();
    for (CountingObserver* observer : observers) observer->Await();
  });
}

void BM_FacadeObserverFanOut(benchmark::State& state) {
  BenchStorage served("facade_observer_bench.cfx", CFX_DD_LIBRARY);
  cfxbench::BenchRegistrar registrar;
  CcfxCfgConfiguration* configuration = cfxbench::AttachConfiguration(&registrar, served.storage);
  HRESULT hr = E_FAIL;
  std::vector<std::unique_ptr<CountingObserver>> owned;
  std::vector<CountingObserver*> facadeObservers;
  std::vector<CcfxInProcessClientCfg*> facades;
  for (int i = 0; i < kFacades; ++i) {
    static_cast<IcfxConfiguration3*>(configuration)->AddRef();
    auto* facade = new CcfxInProcessClientCfg(nullptr, configuration, hr);
    owned.push_back(std::make_unique<CountingObserver>());
    if (hr != S_OK || static_cast<IcfxStorage*>(facade)->AddObserver(0x1, kCfxNilID, owned.back().get()) != S_OK)
      std::abort();
    facades.push_back(facade);
    facadeObservers.push_back(owned.back().get());
  }
  BenchStorage alone("facade_observer_peer.cfx", CFX_DD_LIBRARY);
  CountingObserver storageObserver;
  if (alone.storage->AddObserver(0x1, kCfxNilID, &storageObserver) != S_OK) std::abort();
  IcfxStorage* server = static_cast<IcfxConfiguration3*>(configuration);

  for (auto _ : state) {
    const PairTiming fanout = Interleave(
        kRounds, [&] { return CommitAndDeliver(server, facadeObservers, [&] { return server->Commit(0, nullptr); }); },
        [&] {
          return CommitAndDeliver(alone.storage, {&storageObserver}, [&] { return alone.storage->Commit(0, nullptr); });
        });
    state.counters["fanout x"] = fanout.ratio;
    state.counters["fanout us"] = fanout.ours * 1e6 / (kChanges * kFacades);
    state.counters["storage us"] = fanout.theirs * 1e6 / kChanges;
  }
  alone.storage->RemoveObserver(&storageObserver);
  for (CcfxInProcessClientCfg* facade : facades) static_cast<IcfxConfiguration3*>(facade)->Release();
  cfxbench::EndConfiguration(configuration);
}
BENCHMARK(BM_FacadeObserverFanOut)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
