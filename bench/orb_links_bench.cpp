// The object model's links and walks, each beside the engine doing the same work
// bare, in interleaved rounds of one run:
// - setting a reference array of 10000 IDs through a stored object, with the
//   storage's ID-to-GUID cache warm and cold, beside writing the same IDs as a
//   blob into the record through the engine (x = object model time / engine time);
// - enumerating 100000 configured objects through the object enumerator beside
//   the engine's iterator over the same selection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/OrbBenchSupport.h"
#include "bench/ScratchDirectory.h"
#include "objectdb/blob/OrbBlob.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/cfxGuidText.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumObject.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace {

constexpr int32_t kDeviceClass = 42;
constexpr uint32_t kDependencies = 0xE2C0C005;  // the reference array of class 20
constexpr int kRounds = 9;

// A storage over one database file with the core dictionary's classes.
CcfxOrbStorage* NewStorage(COrbDatabaseBase* database) {
  HRESULT hr = E_FAIL;
  auto* storage = new CcfxOrbStorage(hr);
  CcfxOrbClassMap& map = StorageTestAccess::Map(*storage);
  // The order matters: the class map is filled first, then its tree is built from those classes,
  // and only then is the database attached. The storage works on a database the caller already
  // opened, so no open cost enters the rounds.
  cfxtest::FillLoadedDictionary(map, cfxbench::CoreDictionary(), CFX_DD_LIBRARY);
  if (map.BuildTree() != S_OK) std::abort();
  StorageTestAccess::Attach(*storage, database);
  return storage;
}

// Owns a journalled database in a fresh temporary directory. Objects that hold its records or its
// database should be declared after it, so that they are destroyed before it closes.
struct Database {
  Database() {
    std::string dir = cfxbench::ScratchDirectory() + "/orblinksXXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    path = dir + "/links.cfx";
    // The result is dropped: the call is made here so that the dictionary has been asked for
    // before add() creates records of class 42.
    cfxbench::CoreDictionary();
    db.assign(new COrbDatabaseBase);
    if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, true) != 0) std::abort();
    db->setJournalling(true);
  }
  // Closes the database while the pointer still holds it, then drops the pointer, and removes the
  // file last.
  ~Database() {
    db->close();
    db.clear();
    std::remove(path.c_str());
  }
  // Adds one uncommitted record with its own GUID. The class ID is stored only on request: the
  // holder that gets wrapped in a CcfxOrbObject has it, while records used just as link targets or
  // as rows to enumerate do without.
  TOrbSwizzler<COrbPersistBase> add(bool withClassID) {
    TOrbSwizzler<COrbPersistBase> record;
    COrbPersistBase::GetByClassID(record, kDeviceClass, nullptr);
    cfxbench::SetFreshGuid(*record, CcfxOrbStorage::kIdentifierTag);
    if (withClassID) {
      const GUID classGuid = cfxbench::CoreClassGuid(kDeviceClass);
      EOrbGuid value;
      std::memcpy(value.fBytes, &classGuid, sizeof value.fBytes);
      record->setValue(CcfxOrbStorage::kClassIDTag, kOrbGuidType, &value);
    }
    db->addObject(record, true, nullptr);
    return record;
  }
  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
};

void BM_SetReferenceArray(benchmark::State& state) {
  Database base;
  std::vector<int32_t> ids;
  for (int i = 0; i < 10000; ++i) {
    ids.push_back(base.add(false)->getID());
    // New records stay in the cache until committed.
    if (i % 1000 == 999) base.db->commit(0, false);
  }
  TOrbSwizzler<COrbPersistBase> holder = base.add(true);
  base.db->commit(0, false);

  // Each call makes a new storage, so the ID-to-GUID cache starts out empty. For a warm round an
  // untimed set of the same IDs fills it first; in a cold round the timed set is the first to need
  // the GUIDs.
  const auto throughObject = [&](bool warm) {
    CcfxOrbStorage* storage = NewStorage(base.db);
    auto* object = new CcfxOrbObject(storage, holder);
    if (warm) object->SetIDReferenceArray(kDependencies, uint32_t(ids.size()), ids.data(), nullptr, 0, nullptr);
    // Turning the order round before each timed set means the array always differs from the one
    // set last, by this function or by the engine's, so no round rewrites an unchanged value.
    std::reverse(ids.begin(), ids.end());
    const double seconds = cfxbench::Seconds([&] {
      if (object->SetIDReferenceArray(kDependencies, uint32_t(ids.size()), ids.data(), nullptr, 0, nullptr) != S_OK)
        std::abort();
    });
    object->Release();
    storage->Release();
    return seconds;
  };
  // The engine's side stores the bare IDs, 10000 times 4 bytes or 40000 bytes, with no object
  // layer above it. Creating and destroying the blob both fall within the timed part.
  const auto throughEngine = [&] {
    std::reverse(ids.begin(), ids.end());
    return cfxbench::Seconds([&] {
      EOrbBlob blob;
      blob.createBlob(ids.data(), int32_t(ids.size() * sizeof(int32_t)));
      // For a blob, setValue is given the address of a pointer to it, not the address of the blob
      // itself.
      EOrbBlob* slot = &blob;
      if (!holder->setValue(kDependencies, kOrbBlobType, &slot)) std::abort();
    });
  };
  cfxbench::PairTiming warm, cold;
  for (auto _ : state) {
    warm = cfxbench::Interleave(kRounds, [&] { return throughObject(true); }, throughEngine);
    cold = cfxbench::Interleave(kRounds, [&] { return throughObject(false); }, throughEngine);
  }
  state.counters["warm x"] = warm.ratio;
  state.counters["warm ms"] = warm.ours * 1e3;
  state.counters["cold x"] = cold.ratio;
  state.counters["cold ms"] = cold.ours * 1e3;
  // Taken from the warm pairing only. The cold ratio was computed against its own engine rounds,
  // so dividing cold ms by this figure need not give cold x exactly.
  state.counters["engine ms"] = warm.theirs * 1e3;
}
BENCHMARK(BM_SetReferenceArray)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EnumerateObjects(benchmark::State& state) {
  Database base;
  for (int i = 0; i < 100000; ++i) {
    base.add(false);
    if (i % 1000 == 999) base.db->commit(0, false);
  }
  base.db->commit(0, false);
  CcfxOrbStorage* storage = NewStorage(base.db);
  // The records are of class 42 while the selection names class 20. Both walks abort unless they
  // see all 100000, so the selection has to reach them through class 20.
  const COrbSelect select(20, true, nullptr, static_cast<const COrbOrder*>(nullptr));

  const auto throughEnumerator = [&] {
    TOrbSwizzler<COrbIteratorBase> it;
    // A walk uses its iterator up, so each round gets a new one. It is obtained before the clock
    // starts on both sides, with the same arguments, leaving only the walk to compare.
    base.db->getIterator(it, select, true, -1, false);
    auto* objects = new CcfxOrbEnumObject(storage, nullptr, it, storage);
    size_t seen = 0;
    const double seconds = cfxbench::Seconds([&] {
      IcfxObject* object = nullptr;
      uint32_t fetched = 0;
      // Fetches one object per call to match the iterator's step of one record. Each object is
      // released at once, so the walk doesn't keep 100000 of them alive.
      while (objects->Next(1, &object, &fetched) == S_OK) {
        object->Release();
        ++seen;
      }
    });
    objects->Release();
    // A walk that ended early would look fast, so a wrong count stops the run instead of giving a
    // time.
    if (seen != 100000) std::abort();
    return seconds;
  };
  const auto throughIterator = [&] {
    TOrbSwizzler<COrbIteratorBase> it;
    base.db->getIterator(it, select, true, -1, false);
    size_t seen = 0;
    const double seconds = cfxbench::Seconds([&] {
      TOrbSwizzler<COrbPersistBase> record;
      // The first record comes from currentObject and the later ones from nextObject; an empty
      // record ends the loop, so an empty selection would count zero.
      for (it->currentObject(record); record; it->nextObject(record)) ++seen;
    });
    if (seen != 100000) std::abort();
    return seconds;
  };
  cfxbench::PairTiming t;
  for (auto _ : state) t = cfxbench::Interleave(kRounds, throughEnumerator, throughIterator);
  state.counters["x"] = t.ratio;
  state.counters["enum ms"] = t.ours * 1e3;
  state.counters["iterator ms"] = t.theirs * 1e3;
  // Released before base goes out of scope, since the storage is attached to the database that
  // base closes.
  storage->Release();
}
BENCHMARK(BM_EnumerateObjects)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
