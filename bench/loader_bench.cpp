// cfxGetConfiguration2 through libcfx's runtime loader beside a direct call of the
// implementation's own entry, pair by pair in interleaved rounds of one run, with
// the library already loaded on both sides. The loader's share is what every
// request pays on top of the implementation: reading the directory file (read at
// each request, so that a moved installation is followed), forming the path and
// finding the library under the map lock.
// Counters: "get x" the loader's time over the direct call's (above 1: slower),
// "loader us" and "direct us" microseconds per call.
//
// The directory file is a fixed path under /etc: the run makes a private mount
// namespace in which an overlay names a temporary directory (root only; otherwise
// the benchmark reports that it was skipped).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/BenchRounds.h"
#include "bench/PrivateEtc.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"

namespace {

using GetConfiguration = HRESULT (*)(cfxStartupOptions*, IcfxConfiguration**);

constexpr int kRounds = 7;
constexpr int kCalls = 20000;

// A private /etc whose directory file names `directory`, holding the test tree's
// default implementation as "libcfxout.so". False when the system refuses.
bool EnterInstallation(const std::string& directory) {
  namespace fs = std::filesystem;
  if (!cfxbench::EnterPrivateEtc(directory)) return false;
  fs::create_symlink(CFX_BENCH_IMPLEMENTATION, directory + "/libcfxout.so");
  return true;
}

double TimeCalls(GetConfiguration get) {
  return cfxbench::Seconds([get] {
    for (int i = 0; i < kCalls; ++i) {
      IcfxConfiguration* configuration = nullptr;
      if (get(nullptr, &configuration) != S_OK || configuration == nullptr) std::abort();
      benchmark::DoNotOptimize(configuration);
    }
  });
}

void BM_GetConfigurationThroughTheLoader(benchmark::State& state) {
  std::string directory = std::filesystem::temp_directory_path().string() + "/loader_bench.XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr || !EnterInstallation(directory)) {
    state.SkipWithError("no private mount namespace for /etc here (needs root)");
    return;
  }
  void* entry = ::dlopen(CFX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  void* implementation = ::dlopen(CFX_BENCH_IMPLEMENTATION, RTLD_NOW | RTLD_LOCAL);
  if (entry == nullptr || implementation == nullptr) std::abort();
  auto loader = reinterpret_cast<GetConfiguration>(::dlsym(entry, "cfxGetConfiguration2"));
  auto direct = reinterpret_cast<GetConfiguration>(::dlsym(implementation, "cfxGetConfiguration2"));
  TimeCalls(loader);  // the first call loads the library; the rounds find it
  cfxbench::PairTiming timing;
  for (auto _ : state) {
    timing = cfxbench::Interleave(
        kRounds, [&] { return TimeCalls(loader); }, [&] { return TimeCalls(direct); });
  }
  state.counters["get x"] = timing.ratio;
  state.counters["loader us"] = timing.ours * 1e6 / kCalls;
  state.counters["direct us"] = timing.theirs * 1e6 / kCalls;
  std::filesystem::remove_all(directory + "/libcfxout.so");
}
BENCHMARK(BM_GetConfigurationThroughTheLoader)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
