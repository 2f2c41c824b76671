// The configuration's quantum lock beside the plain primitives it is built from, at
// its default settings, pair by pair in interleaved rounds of one run:
// - "pair": an uncontended QLock/QUnlock on one ordinary thread beside a
//   std::mutex lock/unlock.
// - "handover": two ordinary threads passing the quantum back and forth, each
//   waiting in QLock while the other owns it, beside two threads passing a turn
//   through a std::mutex and a std::condition_variable. Both alternate strictly; a
//   holder gives the lock up once the other has come for it.
// Counters: "pair x" and "handover x" the quantum lock's time over its peer's (above
// 1: slower), "pair ns" and "handover us" the quantum lock's time per pair and per
// hand-over.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench/BenchRegistrar.h"
#include "bench/BenchRounds.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"

namespace {

using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Seconds;

constexpr int kRounds = 7;
constexpr int kPairs = 1000000;
constexpr int kHandOvers = 20000;

// A configuration with no storage: all the lock asks of it is which threads are
// managed (none here).
class Configuration {
 public:
  Configuration() {
    HRESULT hr = E_FAIL;
    configuration_ = new CcfxCfgConfiguration(&registrar_, nullptr, 0, hr);
    if (hr != S_OK) std::abort();
  }
  ~Configuration() {
    cfxbench::EndConfiguration(configuration_);
  }
  CcfxCfgConfiguration* get() const { return configuration_; }

 private:
  cfxbench::BenchRegistrar registrar_;
  CcfxCfgConfiguration* configuration_ = nullptr;
};

double QuantumPairs(CcfxQuantumLock& lock) {
  return Seconds([&] {
    for (int i = 0; i < kPairs; ++i) {
      if (lock.QLock() != S_OK) std::abort();
      lock.QUnlock();
    }
  });
}

double MutexPairs(std::mutex& mutex) {
  return Seconds([&] {
    for (int i = 0; i < kPairs; ++i) {
      mutex.lock();
      benchmark::DoNotOptimize(&mutex);
      mutex.unlock();
    }
  });
}

// Two threads take the quantum in turn, kHandOvers times in all. A thread announces
// that it comes for the lock, then waits in QLock; the owner keeps the lock until
// the other has announced itself, and comes again only once the other has it, so
// that every release hands over.
double QuantumHandOvers(CcfxQuantumLock& lock) {
  std::atomic<int> announced[2] = {0, 0};
  std::atomic<int> acquired[2] = {0, 0};
  std::atomic<bool> finished[2] = {false, false};
  auto body = [&](int me) {
    const int other = 1 - me;
    for (int i = 1; i <= kHandOvers / 2; ++i) {
      announced[me].store(i);
      if (lock.QLock() != S_OK) std::abort();
      acquired[me].store(i);
      while (announced[other].load() <= acquired[other].load() && !finished[other].load()) std::this_thread::yield();
      lock.QUnlock();
      // The other takes it before this thread comes again.
      while (acquired[other].load() < announced[other].load() && !finished[other].load()) std::this_thread::yield();
    }
    finished[me].store(true);
  };
  return Seconds([&] {
    std::thread second(body, 1);
    body(0);
    second.join();
  });
}

// The same alternation through a turn under a mutex and a condition variable.
double ConditionHandOvers() {
  std::mutex mutex;
  std::condition_variable turned;
  int turn = 0;
  auto body = [&](int me) {
    for (int i = 0; i < kHandOvers / 2; ++i) {
      std::unique_lock hold(mutex);
      turned.wait(hold, [&] { return turn == me; });
      turn = 1 - me;
      hold.unlock();
      turned.notify_one();
    }
  };
  return Seconds([&] {
    std::thread second(body, 1);
    body(0);
    second.join();
  });
}

void BM_QuantumLock(benchmark::State& state) {
  Configuration configuration;
  CcfxQuantumLock lock(configuration.get());
  std::mutex mutex;
  for (auto _ : state) {
    const PairTiming pair = Interleave(kRounds, [&] { return QuantumPairs(lock); }, [&] { return MutexPairs(mutex); });
    const PairTiming handOver =
        Interleave(kRounds, [&] { return QuantumHandOvers(lock); }, [&] { return ConditionHandOvers(); });
    state.counters["pair x"] = pair.ratio;
    state.counters["pair ns"] = pair.ours * 1e9 / kPairs;
    state.counters["handover x"] = handOver.ratio;
    state.counters["handover us"] = handOver.ours * 1e6 / kHandOvers;
  }
}
BENCHMARK(BM_QuantumLock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
