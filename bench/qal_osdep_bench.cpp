// Uncontended lock and unlock of the base library's mutexes beside a plain
// std::mutex measured in the same run. Each result carries "vs_std_mutex":
// its time per lock/unlock pair divided by the std::mutex one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace {

// Nanoseconds per std::mutex lock/unlock pair, measured once.
double StdMutexNanoseconds() {
  static const double ns = [] {
    std::mutex mutex;
    constexpr int64_t kPairs = 20'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kPairs; ++i) {
      mutex.lock();
      benchmark::ClobberMemory();
      mutex.unlock();
    }
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / kPairs;
  }();
  return ns;
}

template <class Lock>
void LockUnlock(benchmark::State& state, Lock& lock) {
  const double baseline = StdMutexNanoseconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0)
    state.counters["vs_std_mutex"] = elapsed.count() / state.iterations() / baseline;
}

void BM_StdMutex(benchmark::State& state) {
  std::mutex mutex;
  LockUnlock(state, mutex);
}
BENCHMARK(BM_StdMutex);

void BM_RecursiveMutex(benchmark::State& state) {
  zk::qal::osdep::RecursiveMutex mutex;
  LockUnlock(state, mutex);
}
BENCHMARK(BM_RecursiveMutex);

// Lock files go to a directory of this run, never the machine's shared one.
void BM_NamedMutex(benchmark::State& state) {
  std::string directory = (std::filesystem::temp_directory_path() / "qal_osdep_bench.XXXXXX");
  if (::mkdtemp(directory.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  ::setenv("ZKQALTMPSHAREDFILEDIR", directory.c_str(), 1);
  {
    zk::qal::osdep::Mutex mutex(L"bench");
    LockUnlock(state, mutex);
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_NamedMutex);

}  // namespace
