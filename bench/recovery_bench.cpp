// The file work of opening the default database (recovery checks, the backup with
// its syncs, the init marker) beside the least a backup costs: one copy of the file
// and one fdatasync. Pairs are timed in the same run, alternating which goes first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/CopyAndSync.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace fs = std::filesystem;

namespace {

// About what 100000 small configured objects take in the file.
constexpr size_t kFileBytes = 12u << 20;

std::string Root() {
  static const std::string root = [] {
    std::string pattern = (fs::temp_directory_path() / "cfx_recovery_bench.XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    ::setenv("ZKPUBAPPDATADIR", (std::string(made) + "/").c_str(), 1);
    fs::create_directories(std::string(made) + "/cfx/Data");
    std::ofstream out(std::string(made) + "/cfx/Data/config3.cfx", std::ios::binary);
    std::vector<char> bytes(kFileBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131u >> 3);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return std::string(made);
  }();
  return root;
}

double OpenFiles() {
  const std::string data = Root() + "/cfx/Data/";
  HRESULT hr = E_FAIL;
  CcfxOrbStorage* storage = new CcfxOrbStorage(hr);
  const zk::qal::String path((data + "config3.cfx").c_str());
  const double seconds = cfxbench::Seconds([&] {
    if (storage->RecoverDefaultDatabase(nullptr, path) != S_OK || storage->EndInitialization(nullptr) != S_OK)
      std::abort();
  });
  storage->Release();
  return seconds;
}

double CopyAndSync() {
  const std::string data = Root() + "/cfx/Data/";
  return cfxbench::CopyAndSyncSeconds(data + "config3.cfx", data + "plain.copy");
}

void BM_OpenDefaultFilesVsCopyAndSync(benchmark::State& state) {
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(7, OpenFiles, CopyAndSync);
  state.counters["open_ms"] = 1000 * timing.ours;
  state.counters["copy_sync_ms"] = 1000 * timing.theirs;
  state.counters["ratio"] = timing.ratio;
}
BENCHMARK(BM_OpenDefaultFilesVsCopyAndSync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
