// Reading a settings file and a registry of 1,000 to 200,000 sections: the
// time per section must stay flat. Each is timed beside its physical floor in
// the same iteration: reading the same file and computing its MD5. Counters:
// "us_per_section" (the call), "floor_us_per_section" (read and MD5),
// "vs_floor" (the call's time over the floor's).
//   settings: one cfxGetServerSettings call (digest check, parse, values) over
//             a "tessel.ini" whose "STORAGE" section follows N - 1 others;
//   registry: making the registrar over a registry of N - 1 expert components
//             (digest check, parse, first-run entries already there, every
//             component loaded; nothing to save).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/FileDigest.h"
#include "source/Common/cfxMemory.h"
#include "source/Utilities/CcfxLinuxRegistrar.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Md5.h"
#include "zk/qal/String.h"

namespace {

using Clock = std::chrono::steady_clock;
using Nanoseconds = std::chrono::duration<double, std::nano>;

class Directory {
 public:
  Directory() {
    root_ = (std::filesystem::temp_directory_path() / "ini_scale_bench.XXXXXX").string();
    if (::mkdtemp(root_.data()) == nullptr) std::abort();
    ::setenv("ZKPUBAPPDATADIR", (root_ + "/").c_str(), 1);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (root_ + "/shared").c_str(), 1);
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(root_ + "/install/DataDictionaries");
  }
  ~Directory() { std::filesystem::remove_all(root_); }
  std::string data() const { return root_ + "/cfx/Data/"; }
  std::string install() const { return root_ + "/install/"; }

  // Writes the file with its digest side file beside it.
  static void WriteWithDigest(const std::string& path, const std::string& side, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    uint8_t digest[zk::qal::kMd5Size];
    zk::qal::ComputeMd5(text.data(), text.size(), digest);
    std::ofstream(side, std::ios::binary).write(reinterpret_cast<char*>(digest), sizeof digest);
  }

 private:
  std::string root_;
};

void Report(benchmark::State& state, Nanoseconds call, Nanoseconds floor) {
  if (state.iterations() == 0) return;
  const double sections = static_cast<double>(state.range(0)) * static_cast<double>(state.iterations());
  state.counters["us_per_section"] = call.count() / 1000 / sections;
  state.counters["floor_us_per_section"] = floor.count() / 1000 / sections;
  state.counters["vs_floor"] = call.count() / floor.count();
}

void BM_SettingsBesideReadAndMd5(benchmark::State& state) {
  const Directory directory;
  const int64_t sections = state.range(0);
  std::string text;
  for (int64_t s = 1; s < sections; ++s) {
    char section[64];
    std::snprintf(section, sizeof section, "[Other%lld]\nKey = %lld\n", static_cast<long long>(s),
                  static_cast<long long>(s));
    text += section;
  }
  text += "[STORAGE]\nNumCheckpoints = 20\nJournalingOptions = 1\nEventNameAppend3 = x\n";
  const std::string settings = directory.data() + "tessel.ini";
  Directory::WriteWithDigest(settings, directory.data() + "tessel.cf5", text);
  Nanoseconds call{0}, floor{0};
  for (auto _ : state) {
    uint32_t checkpoints = 0;
    BOOL journaling = 0;
    wchar_t* suffix = nullptr;
    const auto start = Clock::now();
    if (cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &suffix,
                             nullptr, 0, nullptr, &journaling, nullptr, &checkpoints, nullptr) != S_OK ||
        checkpoints != 20)
      std::abort();
    const auto middle = Clock::now();
    cfxbench::ReadAndDigest(settings);
    const auto end = Clock::now();
    cfxFree(suffix);
    call += middle - start;
    floor += end - middle;
  }
  Report(state, call, floor);
}
// Long enough for many rounds at every size: a lone round of a large file
// mostly measures the kernel handing the process fresh pages.
BENCHMARK(BM_SettingsBesideReadAndMd5)
    ->Arg(1000)->Arg(10000)->Arg(40000)->Arg(100000)->Arg(200000)->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_RegistryBesideReadAndMd5(benchmark::State& state) {
  const Directory directory;
  const int64_t components = state.range(0) - 1;
  const std::string registry = directory.data() + "cfx.cfr";
  const std::string install = directory.install();
  std::string list = "[TESSELComponents]\ncfxdd = \"cfxdd\"\n";
  std::string sections =
      "[cfxdd]\nIdentifier = \"790F6A90-E0D8-11D3-AA15-005004D131EE\"\nFileName = \"" + install +
      "DataDictionaries/libcfxdd.so\"\nSchemaVersion = 0\nFragmentRegistered = 0\nLastInstalledSchemaVersion = "
      "0\nPrefix = \"cf\"\n";
  for (int64_t c = 0; c < components; ++c) {
    char name[32], id[48];
    std::snprintf(name, sizeof name, "expert%07lld", static_cast<long long>(c));
    std::snprintf(id, sizeof id, "{%08llX-2222-3333-4444-555555555555}", static_cast<long long>(c + 1));
    list += std::string(name) + " = \"" + name + "\"\n";
    sections += "[" + std::string(name) + "]\nIdentifier = \"" + id + "\"\nFileName = \"" + install + "Experts/lib" +
                name + ".cfe\"\n";
  }
  const std::string text = "[TESSEL]\nConfigFile = \"" + directory.data() + "config3.cfx\"\nSchemaVersion = 0\n" +
                           list + sections;
  Directory::WriteWithDigest(registry, directory.data() + "cfx.cf5", text);
  const std::wstring registryPath = zk::qal::String(registry.c_str()).c_str();
  const std::wstring installPath = zk::qal::String(install.c_str()).c_str();
  Nanoseconds call{0}, floor{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    CcfxLinuxRegistrar* registrar = nullptr;
    if (CcfxLinuxRegistrar::Create(registryPath.c_str(), installPath.c_str(), &registrar) != S_OK) std::abort();
    registrar->Release();
    const auto middle = Clock::now();
    cfxbench::ReadAndDigest(registry);
    const auto end = Clock::now();
    call += middle - start;
    floor += end - middle;
  }
  Report(state, call, floor);
}
BENCHMARK(BM_RegistryBesideReadAndMd5)
    ->Arg(1000)->Arg(10000)->Arg(40000)->Arg(100000)->Arg(200000)->MinTime(6)->Unit(benchmark::kMillisecond);

}  // namespace
