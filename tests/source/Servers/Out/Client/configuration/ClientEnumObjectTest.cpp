// The object enumerator of a client configuration over a stand-in
// configuration and a stand-in service enumeration: the service's objects
// merged with the pending changes as a plain model says, each once; refused
// batches and a lost service as errors; the calls it makes; its references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "source/Servers/Out/Client/configuration/CcfxClientEnumObject.h"
#include "tests/source/Servers/Out/Client/configuration/ClientEnumWorld.h"
#include "tests/source/Servers/Out/Client/FailureTrace.h"

// From the `g_failAfter`-th on, the allocation points of the enumerator's
// source fail while `g_failing` is set.
bool g_failing = false;
int g_failAfter = 0;

extern "C" int32_t cfxTestHook(const char* name) {
  if (!g_failing || name == nullptr || std::strstr(name, "CcfxClientEnumObject") == nullptr) return 0;
  if (g_failAfter-- > 0) return 0;
  throw std::bad_alloc();
}

namespace {

using cfxtest::Host;
using cfxtest::IDOrder;
using cfxtest::Item;
using cfxtest::NumberedID;
using cfxtest::Remote;
using IDs = std::vector<cfxID>;

// The enumerator over `host`, `remote` and `query`, held by the caller as
// IcfxEnumObject.
IcfxEnumObject* Enumerator(Host& host, Remote& remote, CcfxClientQuery* query) {
  CZKComObject<CcfxClientEnumObject>* made = nullptr;
  EXPECT_EQ(CZKComObject<CcfxClientEnumObject>::CreateInstance(&made), S_OK);
  EXPECT_EQ(made->Initialize(&host, &remote, query), S_OK);
  IcfxEnumObject* out = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

IcfxEnumID* AsIDs(IcfxEnumObject* objects) {
  IcfxEnumID* ids = nullptr;
  EXPECT_EQ(objects->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&ids)), S_OK);
  return ids;
}

// One call of either interface: the IDs it handed out (every object
// released), its answer checked against the count.
IDs Take(IcfxEnumObject* objects, uint32_t count, bool asIDs, HRESULT* answer) {
  IDs got;
  uint32_t fetched = 0;
  if (asIDs) {
    IcfxEnumID* ids = AsIDs(objects);
    got.assign(count, kCfxNilID);
    *answer = ids->Next(count, got.data(), &fetched);
    ids->Release();
    got.resize(fetched);
  } else {
    std::vector<IcfxObject*> out(count, nullptr);
    *answer = objects->Next(count, out.data(), &fetched);
    for (uint32_t i = 0; i < fetched; ++i) {
      cfxID id = kCfxNilID;
      EXPECT_EQ(out[i]->GetID(&id), S_OK);
      got.push_back(id);
      out[i]->Release();
    }
  }
  if (SUCCEEDED(*answer)) {
    EXPECT_EQ(*answer, fetched < count ? S_FALSE : S_OK);
  }
  return got;
}

// Every ID to the end, in batches of `batch`.
IDs Drain(IcfxEnumObject* objects, uint32_t batch, bool asIDs = false) {
  IDs all;
  HRESULT answer = S_OK;
  while (answer == S_OK) {
    const IDs got = Take(objects, batch, asIDs, &answer);
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(answer, S_FALSE);
  return all;
}

std::set<uint32_t> Numbers(const IDs& ids) {
  std::set<uint32_t> numbers;
  for (const cfxID& id : ids) EXPECT_TRUE(numbers.insert(id.Data1).second) << "handed out twice: " << id.Data1;
  return numbers;
}

// The service holds 1..4 with the value 1, except 4 (value 2); pending: 1
// changed and still 1 (so both the service and the pending list bring it), 2
// removed, 3 changed to 2, 4 changed to 1, 5 added with 1, 6 added with 2.
struct Merge : ::testing::Test {
  void SetUp() override {
    for (uint32_t n = 1; n <= 4; ++n) items.push_back(host.Make(n, n == 4 ? 2 : 1));
    remote.ids = {NumberedID(1), NumberedID(2), NumberedID(3)};
    host.Modify(items[0], 1);
    ASSERT_EQ(host.list->AppendRemoveObject(items[1]), S_OK);
    host.Modify(items[2], 2);
    host.Modify(items[3], 1);
    ASSERT_TRUE(SUCCEEDED(host.list->AppendAddObject(host.Make(5, 1), 0)));
    ASSERT_TRUE(SUCCEEDED(host.list->AppendAddObject(host.Make(6, 2), 0)));
    query = cfxtest::ValueQuery(host, 1);
  }
  void TearDown() override {
    query->Release();
    host.ExpectOnlyTheListHolds();
    EXPECT_EQ(remote.count.load(), 1);
    EXPECT_EQ(host.count.load(), 1);
  }
  Host host;
  Remote remote;
  std::vector<Item*> items;
  CcfxClientQuery* query = nullptr;
};

TEST_F(Merge, ObjectsAreJudgedByTheirLocalValuesAndHandedOutOnce) {
  for (const uint32_t batch : {1u, 2u, 1000u}) {
    for (const bool asIDs : {false, true}) {
      SCOPED_TRACE("batch " + std::to_string(batch) + (asIDs ? ", IDs" : ", objects"));
      IcfxEnumObject* objects = Enumerator(host, remote, query);
      remote.position = 0;
      const IDs first = Drain(objects, batch, asIDs);
      EXPECT_EQ(Numbers(first), (std::set<uint32_t>{1, 4, 5}));
      // The service's objects come first.
      ASSERT_FALSE(first.empty());
      EXPECT_EQ(first[0].Data1, 1u);
      EXPECT_EQ(objects->Reset(), S_OK);
      EXPECT_EQ(Numbers(Drain(objects, batch, asIDs)), (std::set<uint32_t>{1, 4, 5}));
      objects->Release();
    }
  }
}

TEST_F(Merge, TheServiceIsAskedOncePerCallUnlessFilteringDropped) {
  IcfxEnumObject* objects = Enumerator(host, remote, query);
  HRESULT answer = S_OK;
  // One batch of 1000: three objects, one kept; then the pending ones.
  EXPECT_EQ(Numbers(Take(objects, 1000, false, &answer)), (std::set<uint32_t>{1, 4, 5}));
  EXPECT_EQ(answer, S_FALSE);
  EXPECT_EQ(remote.batches, 1);
  EXPECT_TRUE(Take(objects, 1000, false, &answer).empty());
  EXPECT_EQ(answer, S_FALSE);
  EXPECT_EQ(remote.batches, 1) << "the pending objects are a fixed list; the service is not asked again";
  objects->Release();

  // Batches of one: 2 and 3 are dropped, each replaced by another batch.
  remote.position = 0;
  remote.batches = 0;
  objects = Enumerator(host, remote, query);
  EXPECT_EQ(Numbers(Take(objects, 1, false, &answer)), (std::set<uint32_t>{1}));
  EXPECT_EQ(remote.batches, 1);
  // 2 and 3 dropped, each replaced by another batch; then the end, and the
  // first pending object (the added ones come first).
  EXPECT_EQ(Numbers(Take(objects, 1, false, &answer)), (std::set<uint32_t>{5}));
  EXPECT_EQ(remote.batches, 4);
  objects->Release();
}

// Each allocation of a walk failing in turn: the call answers E_OUTOFMEMORY
// (reported), hands out nothing and keeps no reference; after a Reset the walk
// is whole.
TEST_F(Merge, AllocationFailuresHandOutNothingAndKeepNoReference) {
  bool failedSomewhere = true;
  for (int at = 0; failedSomewhere; ++at) {
    SCOPED_TRACE("failing from point " + std::to_string(at));
    IcfxEnumObject* objects = Enumerator(host, remote, query);
    IcfxEnumID* ids = AsIDs(objects);
    failedSomewhere = false;
    g_failing = true;
    g_failAfter = at;
    std::string trace = clienttest::TraceOf([&] {
      cfxID got[2];
      uint32_t fetched = 9;
      for (HRESULT answer = S_OK; answer == S_OK;) {
        answer = ids->Skip(1);
        if (answer == S_OK) {
          fetched = 9;
          answer = ids->Next(2, got, &fetched);
          if (answer == E_OUTOFMEMORY) {
            EXPECT_EQ(fetched, 0u);
          }
        }
        if (answer == E_OUTOFMEMORY) {
          failedSomewhere = true;
          break;
        }
        EXPECT_TRUE(SUCCEEDED(answer));
      }
    });
    g_failing = false;
    if (failedSomewhere) {
      EXPECT_NE(trace.find("Memory allocation failure in "), std::string::npos) << trace;
    }
    for (const auto& item : host.items)
      if (host.list->IsObjectChanged(item.get()) != S_OK && host.list->IsObjectRemoved(item.get()) != S_OK) {
        EXPECT_EQ(item->count.load(), 0) << "a reference left on " << item->id.Data1;
      }
    EXPECT_EQ(objects->Reset(), S_OK);
    EXPECT_EQ(Numbers(Drain(objects, 2)), (std::set<uint32_t>{1, 4, 5}));
    ids->Release();
    objects->Release();
  }
}

TEST(ClientEnumObject, AnEmptyServiceGoesStraightToThePendingObjects) {
  Host host;
  Remote remote;
  ASSERT_TRUE(SUCCEEDED(host.list->AppendAddObject(host.Make(1, 3), 0)));
  CcfxClientQuery* query = cfxtest::ValueQuery(host, 3);
  IcfxEnumObject* objects = Enumerator(host, remote, query);
  HRESULT answer = S_OK;
  EXPECT_EQ(Numbers(Take(objects, 10, false, &answer)), (std::set<uint32_t>{1}));
  EXPECT_EQ(answer, S_FALSE);
  objects->Release();
  query->Release();
  host.ExpectOnlyTheListHolds();
}

// Random service contents and pending changes against a model that applies the
// changes to plain values; random batch sizes, both interfaces, skips and
// resets. CFX_ENUM_OBJECT_SEED repeats a run; CFX_LONG_TESTS runs longer.
TEST(ClientEnumObject, MatchesAPlainModelUnderRandomPendingChanges) {
  const char* given = std::getenv("CFX_ENUM_OBJECT_SEED");
  const uint32_t seed = given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::printf("CFX_ENUM_OBJECT_SEED=%u\n", seed);
  std::mt19937 rng(seed);
  const int runs = std::getenv("CFX_LONG_TESTS") != nullptr ? 5000 : 200;
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed));
    Host host;
    Remote remote;
    const uint32_t stored = below(40);
    std::vector<int32_t> serverValue(stored);
    for (uint32_t n = 0; n < stored; ++n) host.Make(n, serverValue[n] = static_cast<int32_t>(below(3)));
    const bool everyObject = below(4) == 0;
    const int32_t wanted = 1;
    for (uint32_t n = 0; n < stored; ++n)
      if (everyObject || serverValue[n] == wanted) remote.ids.push_back(NumberedID(n));
    std::shuffle(remote.ids.begin(), remote.ids.end(), rng);
    CcfxClientQuery* query = everyObject ? nullptr : cfxtest::ValueQuery(host, wanted);
    IcfxEnumObject* objects = Enumerator(host, remote, query);

    // Existence and local value as the pending changes leave them.
    std::vector<bool> removed(stored, false);
    for (int round = 0; round < 3; ++round) {
      for (uint32_t change = below(12); change > 0; --change) {
        const uint32_t kind = below(3);
        if (kind == 0 || host.items.empty()) {
          Item* added = host.Make(static_cast<uint32_t>(host.items.size()), static_cast<int32_t>(below(3)));
          removed.push_back(false);
          ASSERT_TRUE(SUCCEEDED(host.list->AppendAddObject(added, 0)));
          continue;
        }
        // A removed object is not changed again: the client does not let it.
        const uint32_t n = below(static_cast<uint32_t>(host.items.size()));
        if (removed[n]) continue;
        if (kind == 1) {
          host.Modify(host.items[n].get(), static_cast<int32_t>(below(3)));
        } else {
          ASSERT_TRUE(SUCCEEDED(host.list->AppendRemoveObject(host.items[n].get())));
          removed[n] = true;
        }
      }
      std::set<uint32_t> expected;
      for (uint32_t n = 0; n < host.items.size(); ++n)
        if (!removed[n] && (everyObject || host.items[n]->value == wanted)) expected.insert(n);

      ASSERT_EQ(objects->Reset(), S_OK);
      IDs handed;
      uint32_t skippedExactly = 0, skippedAtMost = 0;
      HRESULT answer = S_OK;
      while (answer == S_OK) {
        const uint32_t pick = below(8);
        if (pick == 0) {
          const uint32_t n = 1 + below(3);
          IcfxEnumID* ids = AsIDs(objects);
          answer = ids->Skip(n);
          ids->Release();
          (answer == S_OK ? skippedExactly : skippedAtMost) += n;
          continue;
        }
        const uint32_t batch = pick == 1 ? 1000 : pick == 2 ? 1 : 1 + below(5);
        const IDs got = Take(objects, batch, below(2) == 0, &answer);
        handed.insert(handed.end(), got.begin(), got.end());
      }
      ASSERT_EQ(answer, S_FALSE);
      const std::set<uint32_t> numbers = Numbers(handed);
      for (const uint32_t n : numbers) EXPECT_EQ(expected.count(n), 1u) << "handed out, not expected: " << n;
      const size_t passed = expected.size() - std::min(expected.size(), numbers.size());
      EXPECT_GE(passed, skippedExactly);
      EXPECT_LE(passed, skippedExactly + skippedAtMost);
      EXPECT_LE(numbers.size(), expected.size());
      if (skippedExactly + skippedAtMost == 0) {
        EXPECT_EQ(numbers, expected);
      }
      for (const auto& item : host.items)
        if (host.list->IsObjectChanged(item.get()) != S_OK && host.list->IsObjectRemoved(item.get()) != S_OK) {
          EXPECT_EQ(item->count.load(), 0) << "a reference left on " << item->id.Data1;
        }
    }
    objects->Release();
    if (query != nullptr) query->Release();
    host.ExpectOnlyTheListHolds();
    EXPECT_EQ(remote.count.load(), 1);
    EXPECT_EQ(host.count.load(), 1);
  }
}

// A long run of batches each dropped whole (removed objects) is replaced in a
// loop: the stack the filter runs on stays where it was.
TEST(ClientEnumObject, BatchesDroppedWholeDoNotGrowTheStack) {
  Host host;
  Remote remote;
  constexpr uint32_t kRemoved = 20000;
  for (uint32_t n = 0; n <= kRemoved; ++n) {
    Item* item = host.Make(n, 0);
    remote.ids.push_back(item->id);
    if (n < kRemoved) {
      ASSERT_EQ(host.list->AppendRemoveObject(item), S_OK);
    }
  }
  IcfxEnumObject* objects = Enumerator(host, remote, nullptr);
  HRESULT answer = S_OK;
  EXPECT_EQ(Numbers(Take(objects, 1, false, &answer)), (std::set<uint32_t>{kRemoved}));
  EXPECT_EQ(remote.batches, int(kRemoved) + 1);
  EXPECT_LT(host.shallowest - host.deepest, 4096u);
  objects->Release();
  host.ExpectOnlyTheListHolds();
}

// A service lost in mid-walk, a batch whose length runs past its end and a
// count beside the batch larger than asked: the call fails, hands out nothing
// and keeps nothing of its batches.
TEST(ClientEnumObject, AFailedBatchIsAnErrorAndLeavesNothingHeld) {
  const struct {
    const char* name;
    int failOnBatch;
    bool breakLength, overclaim;
    HRESULT expected;
  } cases[] = {
      {"service lost", 2, false, false, CFX_E_NOSERVER},
      {"length past the batch", 0, true, false, CFX_E_INVALIDOBJECT},
      {"more fetched than asked", 0, false, true, CFX_E_INVALIDOBJECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    Remote remote;
    for (uint32_t n = 0; n < 6; ++n) remote.ids.push_back(host.Make(n, 0)->id);
    // 1 is removed: the first call needs a second batch.
    ASSERT_EQ(host.list->AppendRemoveObject(host.items[1].get()), S_OK);
    remote.failOnBatch = c.failOnBatch;
    remote.breakLength = c.breakLength;
    remote.overclaim = c.overclaim;
    IcfxEnumObject* objects = Enumerator(host, remote, nullptr);
    std::vector<IcfxObject*> out(2, nullptr);
    uint32_t fetched = 7;
    EXPECT_EQ(objects->Next(2, out.data(), &fetched), c.expected);
    EXPECT_EQ(fetched, 0u);
    objects->Release();
    host.ExpectOnlyTheListHolds();
  }
}

TEST(ClientEnumObject, ArgumentsClonesAndDisconnection) {
  Host host;
  Remote remote;
  host.Make(1, 0);
  remote.ids = {NumberedID(1)};
  IcfxEnumObject* objects = Enumerator(host, remote, nullptr);
  IcfxEnumID* ids = AsIDs(objects);
  IcfxObject* one = nullptr;
  cfxID id = kCfxNilID;
  uint32_t fetched = 0;
  IcfxEnumObject* objectClone = objects;
  IcfxEnumID* idClone = ids;

  const auto answers = [&](HRESULT nulls, HRESULT zero, HRESULT clone) {
    EXPECT_EQ(objects->Next(1, nullptr, &fetched), nulls);
    EXPECT_EQ(objects->Next(1, &one, nullptr), nulls);
    EXPECT_EQ(ids->Next(1, nullptr, &fetched), nulls);
    EXPECT_EQ(ids->Next(1, &id, nullptr), nulls);
    EXPECT_EQ(objects->Next(0, &one, &fetched), zero);
    EXPECT_EQ(ids->Next(0, &id, &fetched), zero);
    EXPECT_EQ(objects->Skip(0), zero);
    EXPECT_EQ(objects->Clone(nullptr), nulls);
    EXPECT_EQ(ids->Clone(nullptr), nulls);
    EXPECT_EQ(objects->Clone(&objectClone), clone);
    EXPECT_EQ(objectClone, nullptr);
    EXPECT_EQ(ids->Clone(&idClone), clone);
    EXPECT_EQ(idClone, nullptr);
  };
  answers(E_POINTER, E_INVALIDARG, E_NOTIMPL);

  host.connected = false;
  answers(CFX_E_DISCONNECTED, CFX_E_DISCONNECTED, CFX_E_DISCONNECTED);
  EXPECT_EQ(objects->Next(1, &one, &fetched), CFX_E_DISCONNECTED);
  EXPECT_EQ(objects->Skip(1), CFX_E_DISCONNECTED);
  EXPECT_EQ(objects->Reset(), CFX_E_DISCONNECTED);
  EXPECT_EQ(remote.batches + remote.resets, 0) << "nothing reaches the service";

  host.connected = true;
  EXPECT_EQ(ids->Next(1, &id, &fetched), S_OK);
  EXPECT_EQ(id.Data1, 1u);
  ids->Release();
  // The enumerator holds the configuration and the remote enumerator until its last release.
  EXPECT_EQ(host.count.load(), 2);
  EXPECT_EQ(remote.count.load(), 2);
  objects->Release();
  EXPECT_EQ(host.count.load(), 1);
  EXPECT_EQ(remote.count.load(), 1);
  host.ExpectOnlyTheListHolds();
}

TEST(ClientEnumObject, SkipPassesObjectsAsHandedOutAndFindsTheEnd) {
  Host host;
  Remote remote;
  for (uint32_t n = 0; n < 3000; ++n) remote.ids.push_back(host.Make(n, 0)->id);
  ASSERT_TRUE(SUCCEEDED(host.list->AppendAddObject(host.Make(3000, 0), 0)));
  IcfxEnumObject* objects = Enumerator(host, remote, nullptr);
  EXPECT_EQ(objects->Skip(2999), S_OK);
  HRESULT answer = S_OK;
  EXPECT_EQ(Numbers(Take(objects, 1, false, &answer)), (std::set<uint32_t>{2999}));
  // A skip far past the end: the pending object is passed too.
  EXPECT_EQ(objects->Skip(0xFFFFFFFFu), S_FALSE);
  EXPECT_TRUE(Take(objects, 5, true, &answer).empty());
  EXPECT_EQ(answer, S_FALSE);
  EXPECT_EQ(objects->Reset(), S_OK);
  EXPECT_EQ(Drain(objects, 1000).size(), 3001u);
  objects->Release();
  host.ExpectOnlyTheListHolds();
}

}  // namespace
