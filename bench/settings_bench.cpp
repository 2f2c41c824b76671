// One cfxGetServerSettings call (named lock, digest check, parse, every value
// but the jar's cookie) beside its physical floor: reading the same settings
// file and computing its MD5. The two are timed pair by pair, alternating in
// every iteration of one run; "vs_read_md5" is the settings call's time divided
// by the floor's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/FileDigest.h"
#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Md5.h"

namespace {

// A data directory of this run with a settings file of typical size and its
// matching digest; the environment points the library at it.
class SettingsDirectory {
 public:
  SettingsDirectory() {
    root_ = (std::filesystem::temp_directory_path() / "settings_bench.XXXXXX").string();
    if (::mkdtemp(root_.data()) == nullptr) std::abort();
    ::setenv("ZKPUBAPPDATADIR", (root_ + "/").c_str(), 1);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (root_ + "/shared").c_str(), 1);
    const std::string data = root_ + "/cfx/Data/";
    std::filesystem::create_directories(data);
    settings_ = data + "tessel.ini";
    std::string text = "[STORAGE]\n";
    for (const char* line :
         {"JournalingOptions = 1", "MaxBackupFrequency = 86400", "ValidateDBStructure = 1", "NumCheckpoints = 20",
          "CreateCheckpoints = 1", "ClientObjectCacheLimit = 150000", "ClientBufferCacheLimit = 33554432",
          "BootstrapEndpoint3 = 62602", "RemoteServerProtocol3 = ncacn_ip_tcp", "RemoteServerEndpoint3 = 51700",
          "RemoteEventPort3 = 57616", "LocalServerProtocol3 = ncalrpc", "LocalServerEndpoint3 = 61900",
          "EventNameAppend3 = ", "RemoteServerEnabled3 = 0"})
      text += std::string(line) + "\n";
    std::ofstream(settings_, std::ios::binary) << text;
    uint8_t digest[zk::qal::kMd5Size];
    zk::qal::ComputeMd5(text.data(), text.size(), digest);
    std::ofstream(data + "tessel.cf5", std::ios::binary).write(reinterpret_cast<char*>(digest), sizeof digest);
  }
  ~SettingsDirectory() { std::filesystem::remove_all(root_); }
  const std::string& settings() const { return settings_; }

 private:
  std::string root_;
  std::string settings_;
};

void GetServerSettings() {
  BOOL remote, journaling, validate, create;
  int32_t backup;
  uint32_t checkpoints;
  wchar_t* texts[7] = {};
  if (cfxGetServerSettings(3, &remote, &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &texts[5], nullptr,
                           &texts[6], &backup, 0, nullptr, &journaling, &validate, &checkpoints, &create) != S_OK)
    std::abort();
  for (wchar_t* text : texts) cfxFree(text);
}

using Clock = std::chrono::steady_clock;

void BM_ServerSettingsBesideReadAndMd5(benchmark::State& state) {
  SettingsDirectory directory;
  std::chrono::duration<double, std::nano> settings{0}, floor{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    GetServerSettings();
    const auto middle = Clock::now();
    cfxbench::ReadAndDigest(directory.settings());
    const auto end = Clock::now();
    settings += middle - start;
    floor += end - middle;
  }
  if (state.iterations() == 0) return;
  state.counters["settings_us"] = settings.count() / 1000 / state.iterations();
  state.counters["read_md5_us"] = floor.count() / 1000 / state.iterations();
  state.counters["vs_read_md5"] = settings.count() / floor.count();
}
BENCHMARK(BM_ServerSettingsBesideReadAndMd5);

}  // namespace
