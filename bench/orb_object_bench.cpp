// Stored objects beside the records they stand for, at default settings, measured
// pair by pair in interleaved rounds of one run:
//   read    GetU32 of "Group" through a stored object, beside the engine's typed read
//           of the same member of the same record;
//   write   SetU32 of "Group" through a stored object (the current value read, the
//           record written, the change recorded in the pending list), beside the
//           engine's typed write of the same member;
//   array   SetI32Array of 100,000 elements through a stored object, again and again
//           in one pending list (as a transaction that sets the array many times: the
//           list keeps the first old value, and the new one is written over its copy
//           of the last), beside the engine writing the same 100,000 integers into the
//           member's blob (one copy);
//   first   the same, each set the first change of a fresh pending list (the new
//           array copied into the record and into the list, into the blocks the
//           taken list gave back to the storage's reserve, the old one moved from
//           the record into the list), each side timed one set at a time with the
//           list taken between sets off the clock.
// Neither side commits: both change the record in memory only, the same durability.
// Counters: "x" the stored object's time over the engine's (above 1: slower), "us"
// the stored object's microseconds per operation, "engine us" the engine's.
#include <benchmark/benchmark.h>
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
#include "objectdb/blob/OrbBlob.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

namespace {

using cfxbench::Interleave;
using cfxbench::PairTiming;
using cfxbench::Seconds;
using cfxbench::TempPath;

constexpr int32_t kDataClassID = 64;
constexpr uint32_t kClassIDTag = 0xE0C10003;
constexpr uint32_t kGroupTag = 0x58C00002;
constexpr uint32_t kCurrentValueTag = 0xE2C00011;
constexpr int32_t kScalarOps = 100000;
constexpr uint32_t kArrayElements = 100000;
constexpr int32_t kArrayOps = 20;
constexpr int kRounds = 5;

// One storage over a fresh file, one record of class Data, a stored object over it.
class Fixture {
 public:
  Fixture() : path_(TempPath("orb_object_bench.cfx")) {
    ::unlink(path_.c_str());
    storage_ = cfxbench::OpenBenchStorage(path_, CFX_DD_LIBRARY, database_);
    COrbPersistBase::GetByClassID(record_, kDataClassID, nullptr);
    const GUID classGuid = cfxbench::CoreClassGuid(kDataClassID);
    EOrbGuid value;
    std::memcpy(value.fBytes, &classGuid, sizeof value.fBytes);
    record_->setValue(kClassIDTag, kOrbGuidType, &value);
    database_->addObject(record_, true, nullptr);
    object_ = new CcfxOrbObject(storage_, record_);
    for (uint32_t i = 0; i < kArrayElements; ++i) items_.push_back(int32_t(i * 7));
  }
  ~Fixture() {
    StorageTestAccess::Pending(*storage_)->Clear();
    object_->Release();
    storage_->Release();
    record_.clear();
    database_.clear();
    ::unlink(path_.c_str());
  }

  double objectRead() {
    return Seconds([&] {
      uint32_t sum = 0;
      for (int32_t i = 0; i < kScalarOps; ++i) {
        uint32_t value = 0;
        if (object_->GetU32(kGroupTag, &value) != S_OK) std::abort();
        sum += value;
      }
      benchmark::DoNotOptimize(sum);
    });
  }
  double engineRead() {
    return Seconds([&] {
      uint32_t sum = 0;
      for (int32_t i = 0; i < kScalarOps; ++i) {
        uint32_t value = 0;
        if (!record_->getValue(kGroupTag, kOrbULongType, &value)) std::abort();
        sum += value;
      }
      benchmark::DoNotOptimize(sum);
    });
  }
  double objectWrite() {
    const double seconds = Seconds([&] {
      for (int32_t i = 0; i < kScalarOps; ++i)
        if (object_->SetU32(kGroupTag, uint32_t(i)) != S_OK) std::abort();
    });
    StorageTestAccess::Pending(*storage_)->Clear();
    return seconds;
  }
  double engineWrite() {
    return Seconds([&] {
      for (int32_t i = 0; i < kScalarOps; ++i) {
        const uint32_t value = uint32_t(i);
        if (!record_->setValue(kGroupTag, kOrbULongType, &value)) std::abort();
      }
    });
  }
  // Sets of the array, each timed alone when fresh asks for a new pending list
  // before each (taken off the clock).
  double objectArray(bool fresh) {
    double seconds = 0;
    for (int32_t i = 0; i < kArrayOps; ++i) {
      if (fresh) StorageTestAccess::Pending(*storage_)->Clear();
      items_[0] = i;
      seconds += Seconds([&] {
        if (object_->SetI32Array(kCurrentValueTag, kArrayElements, items_.data()) != S_OK) std::abort();
      });
    }
    return seconds;
  }
  double engineArray() {
    auto* member = static_cast<EOrbBlob*>(record_->getValuePtr(kCurrentValueTag, kOrbBlobType));
    if (member == nullptr) std::abort();
    double seconds = 0;
    for (int32_t i = 0; i < kArrayOps; ++i) {
      items_[0] = i;
      seconds += Seconds([&] { member->createBlob(items_.data(), int32_t(kArrayElements * sizeof(int32_t))); });
    }
    return seconds;
  }

 private:
  std::string path_;
  CcfxOrbStorage* storage_ = nullptr;
  TOrbSwizzler<COrbDatabaseBase> database_;
  TOrbSwizzler<COrbPersistBase> record_;
  CcfxOrbObject* object_ = nullptr;
  std::vector<int32_t> items_;
};

void Report(benchmark::State& state, const char* name, const PairTiming& t, double ops) {
  state.counters[std::string(name) + " x"] = t.ratio;
  state.counters[std::string(name) + " us"] = t.ours * 1e6 / ops;
  state.counters[std::string(name) + " engine us"] = t.theirs * 1e6 / ops;
}

void BM_StoredObject(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    const PairTiming read =
        Interleave(kRounds, [&] { return fixture.objectRead(); }, [&] { return fixture.engineRead(); });
    const PairTiming write =
        Interleave(kRounds, [&] { return fixture.objectWrite(); }, [&] { return fixture.engineWrite(); });
    const PairTiming array =
        Interleave(kRounds, [&] { return fixture.objectArray(false); }, [&] { return fixture.engineArray(); });
    const PairTiming first =
        Interleave(kRounds, [&] { return fixture.objectArray(true); }, [&] { return fixture.engineArray(); });
    Report(state, "read", read, kScalarOps);
    Report(state, "write", write, kScalarOps);
    Report(state, "array", array, kArrayOps);
    Report(state, "first", first, kArrayOps);
  }
}
BENCHMARK(BM_StoredObject)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
