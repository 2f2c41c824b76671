// Applying a change list to the in-process storage beside making the same changes
// directly on the records, at default settings, pair by pair in interleaved rounds
// of one run, on one file with the same durability (the engine's journalled commit):
//   apply   a list that sets one attribute of each object (one record per object),
//           sent as a client sends it (by GUID only), applied and committed through
//           CommitChanges;
//   direct  the same attribute of the same records set through the engine, then the
//           same database commit;
//   adds    a list of as many new objects, each with the attribute set (what a client's
//           create-set-commit sends), applied and committed through CommitChanges,
//           beside "create": the same objects made and set through the storage, then
//           the same database commit (what the in-process library does).
// Counters: "x" the storage's time over the direct (create) time (above 1: slower), "us" the
// storage's microseconds per record. Records: 1,000 (CFX_BENCH_OBJECTS overrides; the
// objects stay handed out for the whole run, and 10,000 of them fill the default
// object cache).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/BenchRow.h"
#include "bench/OrbBenchSupport.h"
#include "bench/StorageBenchAccess.h"
#include "datadictionary/cfxDataDictionary.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxGuidText.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

using cfxbench::CoreDictionary;
using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::TempPath;

constexpr int32_t kDeviceClassID = 42;
constexpr uint32_t kGroupTag = 0x58C00002;
constexpr int kRounds = 5;

GUID DeviceClass() { return cfxbench::CoreClassGuid(kDeviceClassID); }

int32_t Records() { return cfxbench::ObjectCount(1000); }

CcfxChangeList* Sent(CcfxChangeList* list);

// A list that sets the attribute of every object to value, by GUID only.
CcfxChangeList* ListFor(const std::vector<IcfxObject*>& objects, uint32_t value) {
  auto* list = new CcfxChangeList(8, kCfxNilID, L"bench");
  list->AddRef();
  cfxValue v{};
  v.type = cfxU32Type;
  v.payload.u32 = value;
  for (IcfxObject* object : objects)
    if (list->AppendModifyObject(object, kGroupTag, nullptr, &v, 0) != S_OK) std::abort();
  return Sent(list);
}

// The list as the storage receives it: saved, read back, and the original released.
CcfxChangeList* Sent(CcfxChangeList* list) {
  auto* out = new CcfxOutputStream();
  out->AddRef();
  if (list->Save(out) != S_OK) std::abort();
  auto* in = new CcfxInputStream(out->Size(), out->Data());
  in->AddRef();
  auto* sent = new CcfxChangeList(8, kCfxNilID, L"bench");
  sent->AddRef();
  if (sent->Load(in) != S_OK) std::abort();
  in->Release();
  out->Release();
  list->Release();
  return sent;
}

class Bench {
 public:
  explicit Bench(int32_t n) : path_(TempPath("apply_bench.cfx")) {
    ::unlink(path_.c_str());
    storage_ = cfxbench::OpenBenchStorage(path_, CFX_DD_LIBRARY, database_);
    const GUID device = DeviceClass();
    for (int32_t i = 0; i < n; ++i) {
      IcfxObject* object = nullptr;
      if (storage_->CreateInstance(device, 1, &object) != S_OK) std::abort();
      objects_.push_back(object);
      if ((i + 1) % 1000 == 0 || i + 1 == n) commit();
    }
  }
  ~Bench() {
    for (IcfxObject* object : objects_) object->Release();
    StorageTestAccess::Pending(*storage_)->Clear();
    storage_->Release();
    database_.clear();
    ::unlink(path_.c_str());
  }

  double apply(uint32_t value) {
    CcfxChangeList* list = ListFor(objects_, value);
    const double seconds = cfxbench::Seconds([&] {
      if (storage_->CommitChanges(list, nullptr) != S_OK) std::abort();
    });
    list->Release();
    check(value);
    return seconds;
  }
  double adds(uint32_t value) {
    CcfxChangeList* list = AddsFor(value);
    const double seconds = cfxbench::Seconds([&] {
      if (storage_->CommitChanges(list, nullptr) != S_OK) std::abort();
    });
    list->Release();
    return seconds;
  }
  double create(uint32_t value) {
    const GUID device = DeviceClass();
    std::vector<IcfxObject*> made;
    made.reserve(objects_.size());
    const double seconds = cfxbench::Seconds([&] {
      for (size_t i = 0; i < objects_.size(); ++i) {
        IcfxObject* object = nullptr;
        if (storage_->CreateInstance(device, 1, &object) != S_OK || object->SetU32(kGroupTag, value) != S_OK)
          std::abort();
        made.push_back(object);
      }
      if (storage_->CommitDatabase() != S_OK) std::abort();
    });
    StorageTestAccess::Pending(*storage_)->Clear();
    for (IcfxObject* object : made) object->Release();
    // The storage's own creations do not feed the GUID index; the service makes its
    // objects through lists, so the next list's first lookup would not read them in.
    StorageTestAccess::CatchUpGuidIndex(*storage_);
    return seconds;
  }
  double direct(uint32_t value) {
    const double seconds = cfxbench::Seconds([&] {
      for (IcfxObject* object : objects_) {
        uint32_t v = value;
        if (!static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(object))
                 ->GetRecord()
                 ->setValue(kGroupTag, kOrbULongType, &v))
          std::abort();
      }
      if (storage_->CommitDatabase() != S_OK) std::abort();
    });
    check(value);
    return seconds;
  }

 private:
  void commit() {
    if (storage_->CommitDatabase() != S_OK) std::abort();
    StorageTestAccess::Pending(*storage_)->Clear();
  }
  // A list of new objects with the attribute set, as a client sends it (by GUID
  // only); the first held object only carries the records until they are sent.
  CcfxChangeList* AddsFor(uint32_t value) {
    auto* list = new CcfxChangeList(8, kCfxNilID, L"bench");
    list->AddRef();
    cfxValue v{};
    v.type = cfxU32Type;
    v.payload.u32 = value;
    for (size_t i = 0; i < objects_.size(); ++i) {
      CcfxChangeList::KnownObject known{objects_.front(), {}, DeviceClass()};
      cfxCreateGuid(&known.id);
      if (list->AppendKnownAddObject(known, 1) != S_OK ||
          list->AppendKnownModifyObject(known, kGroupTag, nullptr, &v, 0) != S_OK)
        std::abort();
    }
    return Sent(list);
  }
  void check(uint32_t value) {
    uint32_t v = 0;
    if (objects_.back()->GetU32(kGroupTag, &v) != S_OK || v != value) std::abort();
  }

  std::string path_;
  CcfxOrbStorage* storage_ = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database_;
  std::vector<IcfxObject*> objects_;
};

void BM_ApplyChangeList(benchmark::State& state) {
  const int32_t n = Records();
  Bench bench(n);
  uint32_t value = 100;
  for (auto _ : state) {
    const PairTiming t = Interleave(kRounds, [&] { return bench.apply(++value); }, [&] { return bench.direct(++value); });
    state.counters["apply x"] = t.ratio;
    state.counters["apply us"] = t.ours * 1e6 / n;
  }
  state.counters["records"] = n;
}
BENCHMARK(BM_ApplyChangeList)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ApplyAdds(benchmark::State& state) {
  const int32_t n = Records();
  Bench bench(n);
  uint32_t value = 100;
  for (auto _ : state) {
    const PairTiming t = Interleave(kRounds, [&] { return bench.adds(++value); }, [&] { return bench.create(++value); });
    state.counters["adds x"] = t.ratio;
    state.counters["adds us"] = t.ours * 1e6 / n;
  }
  state.counters["records"] = n;
}
BENCHMARK(BM_ApplyAdds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
