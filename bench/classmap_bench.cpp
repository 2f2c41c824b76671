// Opening the class map of 50 dictionaries (250 classes) from a valid cache,
// beside its floor, reading the same cache file and computing its MD5, and
// beside a full recache, which loads every library and writes the cache anew.
// The three are timed in interleaved rounds of one run; "vs_read_md5" and
// "vs_recache" are the cached open's median time over each peer's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/FileDigest.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "tests/source/Servers/In/Orb/classmap/RegistrarStubs.h"

namespace {

constexpr int kDictionaries = 50;

// Lists the copies of the bench dictionary; the core is number 0.
class BenchRegistrar final : public cfxtest::RegistrarStubs {
 public:
  std::vector<std::wstring> paths;

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override {
    if (std::memcmp(&id, &kCfxCoreDictionaryID, sizeof id) != 0) return CFX_E_NOTFOUND;
    Fill(0, *record);
    return S_OK;
  }
  HRESULT EnumComponents(uint32_t, IcfxEnumComponent** out) override {
    *out = new cfxtest::ComponentList(paths.size(), [this](size_t n, cfxComponent2& record) { Fill(n, record); });
    return S_OK;
  }

 private:
  void Fill(size_t n, cfxComponent2& record) const {
    record = cfxComponent2{};
    record.size = 80;
    record.type = kCfxDataDictionaryComponent;
    record.id = n == 0 ? kCfxCoreDictionaryID
                       : GUID{0xbe0c0000u + static_cast<uint32_t>(n), 0xd1c7, 0x4000, {0x80}};
    record.fileName = cfxCopyString(paths[n].c_str());
    record.schemaVersion = 1;
  }
};

class Installation {
 public:
  Installation() {
    root_ = (std::filesystem::temp_directory_path() / "classmap_bench.XXXXXX").string();
    if (::mkdtemp(root_.data()) == nullptr) std::abort();
    ::setenv("ZKPUBAPPDATADIR", (root_ + "/").c_str(), 1);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (root_ + "/shared").c_str(), 1);
    for (int n = 0; n <= kDictionaries; ++n) {
      const std::string path = root_ + "/libbenchdict" + std::to_string(n) + ".so";
      std::filesystem::copy_file(CFX_BENCH_DICTIONARY, path);
      registrar.paths.push_back(std::wstring(path.begin(), path.end()));
    }
    storage = std::wstring(root_.begin(), root_.end()) + L"/config3.cfx";
    cache = root_ + "/config3.cfd";
  }
  ~Installation() { std::filesystem::remove_all(root_); }

  // Seconds of one Initialize; the map's unloading is left off the clock.
  double Open(bool recreate) {
    CcfxOrbClassMap map;
    map.SetRegistrar(&registrar);
    double seconds = 0;
    const HRESULT hr = [&] {
      HRESULT result = E_FAIL;
      seconds = cfxbench::Seconds([&] { result = map.Initialize(storage.c_str(), recreate, false); });
      return result;
    }();
    if (hr != S_OK || map.GetClassCount() != 5u * (kDictionaries + 1)) std::abort();
    return seconds;
  }
  double ReadAndDigest() const {
    return cfxbench::Seconds([&] { cfxbench::ReadAndDigest(cache); });
  }

  BenchRegistrar registrar;
  std::wstring storage;
  std::string cache;

 private:
  std::string root_;
};

void BM_ClassMapOpenFromCache(benchmark::State& state) {
  Installation installation;
  installation.Open(true);
  std::vector<double> cached, floor, recache, toFloor, toRecache;
  for (auto _ : state) {
    // Rotate which side goes first; every recache leaves a valid cache behind.
    double a = 0, b = 0, c = 0;
    switch (cached.size() % 3) {
      case 0: a = installation.Open(false); b = installation.ReadAndDigest(); c = installation.Open(true); break;
      case 1: b = installation.ReadAndDigest(); c = installation.Open(true); a = installation.Open(false); break;
      default: c = installation.Open(true); a = installation.Open(false); b = installation.ReadAndDigest(); break;
    }
    cached.push_back(a);
    floor.push_back(b);
    recache.push_back(c);
    toFloor.push_back(a / b);
    toRecache.push_back(a / c);
  }
  state.counters["cached_us"] = cfxbench::Median(cached) * 1e6;
  state.counters["read_md5_us"] = cfxbench::Median(floor) * 1e6;
  state.counters["recache_us"] = cfxbench::Median(recache) * 1e6;
  state.counters["vs_read_md5"] = cfxbench::Median(toFloor);
  state.counters["vs_recache"] = cfxbench::Median(toRecache);
}
BENCHMARK(BM_ClassMapOpenFromCache)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
