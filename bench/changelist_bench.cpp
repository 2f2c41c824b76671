// The change list in interleaved rounds of one run, each beside a plain peer:
// - recording 100000 modifications (10 attributes of 10000 objects, each with
//   an old and a new i32 value) beside filing the same pairs in a plain
//   std::map of vectors (x_map = list time / map time);
// - saving and loading a list of 100000 modify records beside a plain copy of
//   its bytes into a new block (saving) or into a block already there
//   (loading) (x_copy = list time / copy time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "tests/source/Common/FakeObject.h"

namespace {

constexpr uint32_t kObjects = 10000;
constexpr uint32_t kAttributes = 10;
// Save and Load use this many objects with one attribute each. Record reaches the same 100000 by
// kObjects times kAttributes, so the two totals agree only while all three constants are changed
// together.
constexpr uint32_t kRecords = 100000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The multiplier is odd, so the product modulo 2^32 differs for every i and the IDs are distinct,
// though the 16-bit second field repeats after 65536. For i = 1 the first field is 2654435761, for
// i = 2 it wraps to 1013904226, so neighbouring numbers get scattered IDs.
GUID ObjectID(uint32_t i) { return GUID{i * 2654435761u, static_cast<uint16_t>(i), 0, {1, 2, 3, 4, 5, 6, 7, 8}}; }

const std::vector<cfxtest::FakeObject*>& Objects() {
  // Built on the first call and kept until the process ends; the objects are never deleted, and
  // every run of the benchmark shares them.
  static const std::vector<cfxtest::FakeObject*> objects = [] {
    std::vector<cfxtest::FakeObject*> all;
    for (uint32_t i = 0; i < kObjects; ++i) all.push_back(new cfxtest::FakeObject(ObjectID(i)));
    return all;
  }();
  return objects;
}

CcfxChangeList* NewList() {
  auto* list = new CcfxChangeList(8, ObjectID(0xFFFF), L"cfx");
  // The caller owes one Release for this reference.
  list->AddRef();
  return list;
}

// Both times are sums over all iterations, in seconds. With 0.5 and 0.25 over 10 iterations,
// list_ms is 50, peer_ms is 25 and the ratio is 2.
void Report(benchmark::State& state, const char* ratio, double mine, double peer) {
  state.counters["list_ms"] = 1000 * mine / static_cast<double>(state.iterations());
  state.counters["peer_ms"] = 1000 * peer / static_cast<double>(state.iterations());
  state.counters[ratio] = peer > 0 ? mine / peer : 0;
}

void BM_Record(benchmark::State& state) {
  const auto& objects = Objects();
  double mine = 0, peer = 0;
  for (auto _ : state) {
    {
      const auto start = Clock::now();
      std::map<GUID, std::vector<std::pair<uint32_t, std::pair<int32_t, int32_t>>>,
               CcfxChangeList::IDLess>
          plain;
      // With the attribute as the outer loop, consecutive entries go to different objects, so each
      // one needs a fresh lookup in the map.
      for (uint32_t attribute = 0; attribute < kAttributes; ++attribute)
        for (uint32_t i = 0; i < kObjects; ++i) {
          GUID id{};
          objects[i]->GetID(&id);
          auto& values = plain[id];
          bool held = false;
          // Each pair arrives once, so the scan never finds a match and runs over 0 to 9 held
          // values: 45 comparisons per object, 450000 in all.
          for (auto& value : values)
            if (value.first == attribute) held = true;
          if (!held) values.push_back({attribute, {static_cast<int32_t>(i), static_cast<int32_t>(attribute)}});
        }
      benchmark::DoNotOptimize(plain.size());
      // The clock is read while the map is still alive, so freeing it is not counted; the list's
      // Release below is off the clock too.
      peer += Seconds(start);
    }
    CcfxChangeList* list = NewList();
    const auto start = Clock::now();
    for (uint32_t attribute = 0; attribute < kAttributes; ++attribute)
      for (uint32_t i = 0; i < kObjects; ++i) {
        const CcfxValue old(static_cast<int32_t>(i)), value(static_cast<int32_t>(attribute));
        list->AppendModifyObject(objects[i], attribute, &old, &value, 0);
      }
    const double seconds = Seconds(start);
    mine += seconds;
    state.SetIterationTime(seconds);
    // The ten attributes of one object must share one entry, so 10000 entries are expected, not
    // 100000.
    if (list->Modifies().size() != kObjects) state.SkipWithError("modifications were lost");
    list->Release();
  }
  Report(state, "x_map", mine, peer);
}

// The stream form of a list of kRecords modify records, one i32 attribute each.
const std::vector<unsigned char>& ListBytes() {
  static const std::vector<unsigned char> bytes = [] {
    CcfxOutputStream out;
    out.WriteU32(1);
    out.WriteU32(0);
    out.WriteString(L"");
    // This number, the ID and the name below are the values NewList gives its constructor.
    out.WriteU32(8);
    out.WriteGuid(ObjectID(0xFFFF));
    out.WriteString(L"cfx");
    out.WriteU32(0);
    out.WriteU32(0);
    out.WriteU32(kRecords);
    // Sorts the records by the change list's own ID order while keeping each i for its attribute
    // value. Distinct IDs keep the map at kRecords entries, matching the count written just above.
    std::map<GUID, uint32_t, CcfxChangeList::IDLess> ordered;
    for (uint32_t i = 0; i < kRecords; ++i) ordered[ObjectID(i)] = i;
    for (const auto& [id, i] : ordered) {
      out.WriteU32(3);
      out.WriteGuid(id);
      out.WriteGuid(id);
      out.WriteI32(0);
      out.WriteU32(0xFFFFFFFF);
      out.WriteU32(0);
      out.WriteU32(1);
      out.WriteULong(0x00010001);
      out.WriteByte(1);
      out.WriteI32(static_cast<int32_t>(i));
    }
    out.WriteU32(0);
    out.WriteU32(0);
    return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
  }();
  return bytes;
}

double CopyIntoNewBlock(const std::vector<unsigned char>& bytes) {
  const auto start = Clock::now();
  void* block = std::malloc(bytes.size());
  std::memcpy(block, bytes.data(), bytes.size());
  // Without this and the clobber, the compiler could drop a copy into a block that is freed
  // unread.
  benchmark::DoNotOptimize(block);
  benchmark::ClobberMemory();
  std::free(block);
  // Read after the free, so the peer pays for allocating and releasing its block, as the saving
  // side does for its stream.
  return Seconds(start);
}

void BM_Save(benchmark::State& state) {
  const auto& bytes = ListBytes();
  CcfxChangeList* list = NewList();
  // Loaded once, off the clock; every iteration saves this same list.
  CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
  if (list->Load(&in) != S_OK) state.SkipWithError("the list did not load");
  double mine = 0, peer = 0;
  for (auto _ : state) {
    peer += CopyIntoNewBlock(bytes);
    const auto start = Clock::now();
    {
      // The inner scope destroys the stream before the clock is read.
      CcfxOutputStream out;
      list->Save(&out);
      benchmark::DoNotOptimize(out.Data());
      if (out.Size() != bytes.size()) state.SkipWithError("the list wrote another length");
    }
    const double seconds = Seconds(start);
    mine += seconds;
    state.SetIterationTime(seconds);
  }
  list->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  Report(state, "x_copy", mine, peer);
}

void BM_Load(benchmark::State& state) {
  const auto& bytes = ListBytes();
  // Allocated and zero-filled before the loop, so the timed copy writes to memory already in use.
  std::vector<unsigned char> into(bytes.size());
  double mine = 0, peer = 0;
  for (auto _ : state) {
    {
      const auto start = Clock::now();
      std::memcpy(into.data(), bytes.data(), bytes.size());
      benchmark::DoNotOptimize(into.data());
      benchmark::ClobberMemory();
      peer += Seconds(start);
    }
    // Each iteration loads into a new list, created and released off the clock.
    CcfxChangeList* list = NewList();
    const auto start = Clock::now();
    CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
    const HRESULT loaded = list->Load(&in);
    const double seconds = Seconds(start);
    mine += seconds;
    state.SetIterationTime(seconds);
    if (loaded != S_OK || list->Modifies().size() != kRecords) state.SkipWithError("the list did not load");
    list->Release();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  Report(state, "x_copy", mine, peer);
}

// Manual time makes the benchmark count only what SetIterationTime was given, the list's share;
// the peer's time appears only in the counters.
BENCHMARK(BM_Record)->Name("Record1e5Modifications")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Name("Save1e5Records")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Name("Load1e5Records")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
