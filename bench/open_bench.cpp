// Opening a 100,000-object default storage end to end (recovery checks, the backup
// with its syncs, the init marker, the class map, schema versions, the structural
// check; its initialisation ended, the storage released) beside the least its backup
// costs: one copy of the file and one fdatasync. Pairs are timed in the same run,
// alternating which goes first.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/BenchRounds.h"
#include "bench/CopyAndSync.h"
#include "bench/OrbBenchSupport.h"
#include "objectdb/schema/OrbGuid.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/classmap/RegistrarStubs.h"

namespace fs = std::filesystem;

namespace {

constexpr int kObjects = 100000;
// What the default object cache takes in one commit.
constexpr int kObjectsPerCommit = 1000;
constexpr int32_t kDeviceClassID = 42;

// Widens char by char with no decoding, which is right for ASCII paths only.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Registers the core dictionary; names the configuration file.
class BenchRegistrar final : public cfxtest::RegistrarStubs {
 public:
  std::string configFile;

  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constant because the one registrar is held by a static pointer for the whole
  // run; a storage releasing it must not destroy it.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetConfigFile(wchar_t** path) override {
    *path = cfxCopyString(Wide(configFile).c_str());
    return S_OK;
  }
  // Answers for the core dictionary alone; any other ID fails, leaving the record untouched.
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override {
    if (std::memcmp(&id, &kCfxCoreDictionaryID, sizeof id) != 0) return E_FAIL;
    Fill(*record);
    return S_OK;
  }
  // Yields a list of one entry for data dictionaries and an empty list for other component types,
  // so asking for an absent type still succeeds.
  HRESULT EnumComponents(uint32_t type, IcfxEnumComponent** out) override {
    *out = new cfxtest::ComponentList(type == kCfxDataDictionaryComponent ? 1 : 0,
                                       [](size_t, cfxComponent2& record) { Fill(record); });
    return S_OK;
  }

 private:
  static void Fill(cfxComponent2& record) {
    record = cfxComponent2{};
    record.size = 80;
    record.type = kCfxDataDictionaryComponent;
    record.id = kCfxCoreDictionaryID;
    record.fileName = cfxCopyString(Wide(CFX_DD_LIBRARY).c_str());
    record.schemaVersion = 1;
  }

};

// Builds the database on the first call and returns the same registrar afterwards. That first call
// creates all 100000 objects, so it has to happen outside a timed section.
BenchRegistrar& Registrar() {
  static BenchRegistrar* registrar = [] {
    // mkdtemp fills in the X's in place, giving each run its own directory. The environment
    // variable is set before the first storage is constructed, so that storage already runs with
    // it.
    std::string pattern = (fs::temp_directory_path() / "cfx_open_bench.XXXXXX").string();
    const std::string root = ::mkdtemp(pattern.data());
    ::setenv("ZKPUBAPPDATADIR", (root + "/").c_str(), 1);
    fs::create_directories(root + "/cfx/Data");
    auto* made = new BenchRegistrar;
    made->configFile = root + "/cfx/Data/config3.cfx";

    HRESULT hr = E_FAIL;
    CcfxOrbStorage* storage = new CcfxOrbStorage(hr);
    storage->SetRegistrar(made);
    const std::wstring name = Wide(made->configFile);
    cfxStartupOptions options{};
    options.size = kCfxStartupOptionsSize;
    options.flags = CFX_STARTUP_NAME;
    options.storageName = const_cast<wchar_t*>(name.c_str());
    if (hr != S_OK || storage->Create(&options) != S_OK) std::abort();
    COrbDatabaseBase* db = storage->GetDatabase();
    for (int i = 0; i < kObjects; ++i) {
      TOrbSwizzler<COrbPersistBase> record;
      COrbPersistBase::GetByClassID(record, kDeviceClassID, nullptr);
      cfxbench::SetFreshGuid(*record, CcfxOrbStorage::kIdentifierTag);
      db->addObject(record, true, nullptr);
      // Commits after objects 1000, 2000 and so on, to keep each commit within what the cache
      // takes. With 100000 objects the last batch is committed here; the commit after the loop
      // picks up a remainder if kObjects stops being a multiple of 1000.
      if ((i + 1) % kObjectsPerCommit == 0 && !db->commit(0, true)) std::abort();
    }
    if (!db->commit(0, true)) std::abort();
    // Gives up the creating storage before any timed open, so the rounds open a finished file and
    // not one still held here.
    storage->Release();
    return made;
  }();
  return *registrar;
}

// The registrar is fetched before the clock starts, which keeps building the database out of the
// first round. The timed part runs from constructing the storage to releasing it.
double OpenStorage() {
  BenchRegistrar& registrar = Registrar();
  return cfxbench::Seconds([&] {
    HRESULT hr = E_FAIL;
    CcfxOrbStorage* storage = new CcfxOrbStorage(hr);
    storage->SetRegistrar(&registrar);
    // The steps run in order and stop at the first failure. Aborting keeps a failed, and so
    // shorter, open from being averaged in as a fast one.
    if (hr != S_OK || storage->Open2(nullptr, 0) != S_OK || storage->EndInitialization(nullptr) != S_OK)
      std::abort();
    storage->Release();
  });
}

// The copy goes beside the database, in the same directory, so both sides of the pair work on the
// same file system.
double CopyAndSync() {
  const std::string database = Registrar().configFile;
  return cfxbench::CopyAndSyncSeconds(database, database + ".plain");
}

void BM_OpenDefaultStorageVsCopyAndSync(benchmark::State& state) {
  cfxbench::PairTiming timing;
  // Both functions return seconds they measured themselves, and the five rounds happen inside
  // Interleave. One benchmark iteration is therefore enough; with more, only the last timing would
  // be reported.
  for (auto _ : state) timing = cfxbench::Interleave(5, OpenStorage, CopyAndSync);
  state.counters["open_ms"] = 1000 * timing.ours;
  state.counters["copy_sync_ms"] = 1000 * timing.theirs;
  state.counters["ratio"] = timing.ratio;
}
BENCHMARK(BM_OpenDefaultStorageVsCopyAndSync)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
