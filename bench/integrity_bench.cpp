// The storage's structural check over a file of 100000 configured objects beside a
// bare walk of the same objects through the engine, in interleaved rounds of one run
// (x = check time / walk time). The check also sorts the extents and walks the free
// list; the walk only visits each object and reads its position and length.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/BenchRounds.h"
#include "bench/OrbBenchSupport.h"
#include "bench/ScratchDirectory.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/cfxGuidText.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace {

// Class of every record stored; the walk reaches these records through a select on the configured
// class instead.
constexpr int32_t kDeviceClass = 42;
constexpr int kObjects = 100000;
constexpr int kRounds = 7;

using cfxbench::CoreDictionary;

// Builds the file, then a storage object attached to the same open database, so that the check and
// the walk read the same objects through one engine instance. Setup lies outside all timed
// sections; only the two lambdas time anything.
void BM_IntegrityCheck(benchmark::State& state) {
  // mkdtemp replaces the trailing X characters in place, so dir holds the real name from here on.
  std::string dir = cfxbench::ScratchDirectory() + "/orbintegrityXXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  const std::string path = dir + "/integrity.cfx";
  ::setenv("ZKPUBAPPDATADIR", dir.c_str(), 1);
  CoreDictionary();
  TOrbSwizzler<COrbDatabaseBase> db;
  db.assign(new COrbDatabaseBase);
  if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
  db->setJournalling(true);
  for (int i = 0; i < kObjects; ++i) {
    TOrbSwizzler<COrbPersistBase> record;
    COrbPersistBase::GetByClassID(record, kDeviceClass, nullptr);
    // Each record gets its own identifier, so no two objects in the file share one.
    cfxbench::SetFreshGuid(*record, CcfxOrbStorage::kIdentifierTag);
    db->addObject(record, true, nullptr);
    // Commits in batches of 1000, at i = 999, 1999 and so on, to keep a single transaction from
    // holding all the objects. The commit after the loop takes any remainder if kObjects stops
    // being a multiple of 1000.
    if (i % 1000 == 999) db->commit(0, false);
  }
  db->commit(0, false);

  HRESULT hr = E_FAIL;
  auto* storage = new CcfxOrbStorage(hr);
  CcfxOrbClassMap& map = StorageTestAccess::Map(*storage);
  const cfxDataDictionary* core = CoreDictionary();
  auto* dictionary = ClassMapTestAccess::AddDictionary(map, *core->dictionaryID, CFX_DD_LIBRARY);
  // The class list ends with a null pointer. A class without a parent is entered with parent ID 0.
  for (const cfxDictionaryClass* const* c = core->classes; *c != nullptr; ++c) {
    const int32_t parent = (*c)->parent != nullptr ? (*c)->parent->orbClassID : 0;
    ClassMapTestAccess::AddClass(map, dictionary, *(*c)->classID, (*c)->orbClassID, parent);
  }
  // Comes after the loop because the tree is built from the classes added there.
  if (map.BuildTree() != S_OK) std::abort();
  StorageTestAccess::Attach(*storage, db);
  StorageTestAccess::SetValidateStructure(*storage, 1);

  const auto check = [&] {
    // Starts as a failure, so the run aborts unless the check really reports S_OK. The test is
    // made after the timing has ended.
    HRESULT result = E_FAIL;
    const double seconds = cfxbench::Seconds([&] { result = storage->ValidateDBStructuralIntegrity(); });
    if (result != S_OK) std::abort();
    return seconds;
  };
  const auto walk = [&] {
    const COrbSelect select(CcfxOrbStorage::kConfiguredClassID, true, static_cast<COrbKey*>(nullptr),
                            static_cast<const COrbOrder*>(nullptr));
    size_t seen = 0;
    // Adding up positions and lengths gives the reads a visible use, so they cannot be optimized
    // away.
    uint64_t sum = 0;
    const double seconds = cfxbench::Seconds([&] {
      TOrbSwizzler<COrbIteratorBase> it;
      db->getIterator(it, select, true, -1, true);
      TOrbSwizzler<COrbPersistBase> record;
      for (it->currentObject(record); record; it->nextObject(record)) {
        sum += record->getMark() + static_cast<uint32_t>(record->getFileLength(db->getOutputFormat()));
        ++seen;
      }
    });
    // Proves that the walk covered the full set; a select that missed some objects would make the
    // check look slower than it is.
    if (seen != kObjects || sum == 0) std::abort();
    return seconds;
  };
  // The check is passed first, so ours is its time and theirs the walk's. The benchmark runs a
  // single iteration because Interleave repeats the pair for kRounds itself.
  cfxbench::PairTiming t;
  for (auto _ : state) t = cfxbench::Interleave(kRounds, check, walk);
  state.counters["x"] = t.ratio;
  state.counters["check ms"] = t.ours * 1e3;
  state.counters["walk ms"] = t.theirs * 1e3;
  // The storage lets go before the database it was attached to is closed, and the file is removed
  // only after that.
  storage->Release();
  db->close();
  db.clear();
  std::remove(path.c_str());
}
BENCHMARK(BM_IntegrityCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
