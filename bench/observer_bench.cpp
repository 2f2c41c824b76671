// The observer manager's delivery latency beside its physical floor, pair by
// pair in one run: the time from QueueChanges until the observer's first call
// (OnBeginChange, on the events thread) returns to the caller through an
// event, against a bare event set on this thread waking a second thread that
// sets an event back. Both paths cross the same two thread wake-ups; the
// ratio x_bare = manager time / bare time is what the manager adds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "source/Common/CcfxObserverManager.h"
#include "tests/source/Common/InterfaceStubs.h"
#include "zk/qal/osdep/Event.h"

namespace {

using Clock = std::chrono::steady_clock;
using zk::qal::osdep::Event;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reference counts are not the point here: the objects outlive the manager.
template <typename Interface>
class Static : public Interface {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

class List final : public Static<cfxtest::ChangeListStub> {
 public:
  HRESULT HasChanges() override { return S_OK; }
  HRESULT SendNotifications(IcfxChangeNotify* sink) override {
    sink->NotifyBeginChange(kCfxNilID);
    sink->NotifyEndChange(kCfxNilID);
    return S_OK;
  }
};

class Sink final : public Static<IcfxChangeNotify> {
 public:
  explicit Sink(CcfxObserverManager& manager) : manager_(manager) {}
  HRESULT NotifyBeginChange(cfxID id) override { return manager_.NotifyBeginChange(id); }
  HRESULT NotifyAddObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) override {
    return S_OK;
  }
  HRESULT NotifyEndChange(cfxID id) override { return manager_.NotifyEndChange(id); }

 private:
  CcfxObserverManager& manager_;
};

class Observer final : public Static<IcfxStorageObserver> {
 public:
  explicit Observer(Event& called) : called_(called) {}
  HRESULT OnBeginChange(uint32_t) override {
    called_.set();
    return S_OK;
  }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }

 private:
  Event& called_;
};

void BM_QueueChangesToFirstObserverCall(benchmark::State& state) {
  Event called(false, false), ping(false, false), pong(false, false);
  List list;
  Observer observer(called);
  double managerTime = 0, bareTime = 0;
  {
    CcfxObserverManager manager;
    Sink sink(manager);
    CcfxObserverManager::XMonitor* monitor = nullptr;
    manager.AddObserver(0, kCfxNilID, &observer, &monitor);
    monitor->Wait(0);
    delete monitor;

    std::atomic<bool> running{true};
    std::thread echo([&] {
      for (;;) {
        ping.wait();
        if (!running) return;
        pong.set();
      }
    });
    for (auto _ : state) {
      auto start = Clock::now();
      ping.set();
      pong.wait();
      bareTime += Seconds(start);

      start = Clock::now();
      manager.QueueChanges(&list, &sink);
      called.wait();
      const double seconds = Seconds(start);
      managerTime += seconds;
      state.SetIterationTime(seconds);
    }
    running = false;
    ping.set();
    echo.join();
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["manager_us"] = 1e6 * managerTime / rounds;
  state.counters["bare_us"] = 1e6 * bareTime / rounds;
  state.counters["x_bare"] = bareTime > 0 ? managerTime / bareTime : 0;
}
BENCHMARK(BM_QueueChangesToFirstObserverCall)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
