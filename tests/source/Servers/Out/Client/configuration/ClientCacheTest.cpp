// The client object cache and its bounded missing-ID sets: the limit and the
// trim, remembered misses and their eviction, deferred releases, the points
// that may throw, and random runs against a plain model. This program's
// test-point hook serves the dictionary snapshot tests too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/configuration/cfxMissingIdSet.h"

// The points of the named source throw while set, as an exhausted heap would
// (a point that does not throw then acts as a failed allocation).
const char* g_throwingPointsOf = nullptr;

extern "C" int32_t cfxTestHook(const char* name) {
  if (g_throwingPointsOf != nullptr && name != nullptr && std::strstr(name, g_throwingPointsOf) != nullptr)
    throw std::bad_alloc();
  return 0;
}

namespace {

cfxID Id(uint32_t n) {
  cfxID id{};
  id.Data1 = n;
  id.Data4[7] = 0x5a;
  return id;
}

// Counts its references; the test owns it, so a count of 0 is a release too many only when it goes below.
class FakeObject final : public IcfxCachedObject {
 public:
  explicit FakeObject(uint32_t n) : id_(Id(n)) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  // As the configuration does, tells `told` of a release that leaves one reference.
  uint32_t Release() override {
    EXPECT_GT(references, 0) << "released once too often";
    if (--references == 1 && told != nullptr) told->NoteHeldOnlyByCache(this);
    return static_cast<uint32_t>(references);
  }
  uint32_t ReferenceCount() const override {
    ++countsRead;
    return static_cast<uint32_t>(references);
  }
  void SetStateBits(uint32_t bits) override { state |= bits; }
  cfxID CachedID() const override { return id_; }
  uint32_t CacheMarks() const override { return marks; }
  void SetCacheMarks(uint32_t set) override { marks = set; }

  int references = 1;  // the caller's
  uint32_t marks = 0;
  uint32_t state = 0;
  CcfxClientCache* told = nullptr;
  // Every proxy's count reads: what the cache's walks cost.
  static inline uint64_t countsRead = 0;

 private:
  cfxID id_;
};

class FakeClass final : public IcfxCachedClass {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return static_cast<uint32_t>(++references); }
  uint32_t Release() override { return static_cast<uint32_t>(--references); }
  uint32_t ReferenceCount() const override { return static_cast<uint32_t>(references); }
  void SetStateBits(uint32_t bits) override { state |= bits; }
  void SetHeldByCache(bool isHeld) override { held = isHeld; }

  int references = 1;
  uint32_t state = 0;
  bool held = false;
};

HRESULT Get(CcfxClientCache& cache, uint32_t n, IcfxCachedObject** out = nullptr) {
  IcfxCachedObject* got = nullptr;
  const HRESULT result = cache.GetObject(Id(n), &got);
  if (out != nullptr)
    *out = got;
  else if (got != nullptr)
    got->Release();
  return result;
}

TEST(ClientCache, AddsPastTheLimitOnlyWhatATrimMakesRoomFor) {
  FakeObject a(1), b(2), c(3), d(4);
  CcfxClientCache cache(2, 20, 100, 100);
  for (FakeObject* proxy : {&a, &b, &c, &d}) proxy->told = &cache;
  // The limit is tested before adding and only a count above it trims: three fit.
  EXPECT_EQ(cache.AddObject(&a), S_OK);
  EXPECT_EQ(cache.AddObject(&b), S_OK);
  EXPECT_EQ(cache.AddObject(&c), S_OK);
  EXPECT_EQ(cache.AddObject(&d), S_FALSE) << "every cached proxy is also the caller's";
  EXPECT_EQ(d.references, 1) << "a refused proxy gains no reference";
  EXPECT_EQ(Get(cache, 4), S_FALSE);
  EXPECT_EQ(cache.objectCount(), 3u);

  b.Release();  // the caller lets one go: only the cache holds it now
  EXPECT_EQ(cache.AddObject(&d), S_OK);
  EXPECT_EQ(b.references, 0) << "the trim released it";
  EXPECT_EQ(cache.objectCount(), 3u);
  EXPECT_EQ(Get(cache, 2), S_FALSE) << "a trimmed proxy is not remembered as missing";
  IcfxCachedObject* got = nullptr;
  EXPECT_EQ(Get(cache, 4, &got), S_OK);
  EXPECT_EQ(got, &d);
  EXPECT_EQ(d.references, 3);
  got->Release();

  // Let go again and again, a proxy is still one candidate; taken again, the
  // trim passes it by, and its next release names it anew.
  FakeObject e(5);
  e.told = &cache;
  a.Release();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Get(cache, 1, &got), S_OK);
    got->Release();
  }
  ASSERT_EQ(Get(cache, 1, &got), S_OK);
  EXPECT_EQ(cache.AddObject(&e), S_FALSE) << "the one candidate is held again";
  got->Release();
  EXPECT_EQ(cache.AddObject(&e), S_OK);
  EXPECT_EQ(a.references, 0) << "named again by its last release, and trimmed";
}

// A caller that keeps every proxy it reads (an enumeration of a large store)
// leaves the full cache nothing to trim: an add past the limit must not walk
// the whole map each time, or reading n objects costs n squared; and once the
// caller lets go, the very next add trims what it let go instead of being
// refused.
TEST(ClientCache, AddsPastAFullyHeldLimitWalkNothingAndTrimWhatIsLetGo) {
  constexpr uint32_t kLimit = 500;
  constexpr uint32_t kPast = 20000;
  std::deque<FakeObject> proxies;  // outlives the cache, which lets go of its own
  CcfxClientCache cache(kLimit, 20, 100, 100);
  auto next = [&](uint32_t n) -> FakeObject* {
    FakeObject* proxy = &proxies.emplace_back(n);
    proxy->told = &cache;
    return proxy;
  };
  for (uint32_t n = 0; n <= kLimit; ++n) ASSERT_EQ(cache.AddObject(next(n)), S_OK);
  FakeObject::countsRead = 0;
  for (uint32_t n = kLimit + 1; n <= kLimit + kPast; ++n)
    ASSERT_EQ(cache.AddObject(next(n)), S_FALSE) << "everything is held: nothing to trim";
  EXPECT_LE(FakeObject::countsRead, uint64_t{kPast}) << "a walk per add reads " << uint64_t{kLimit + 1} * kPast;
  EXPECT_EQ(cache.objectCount(), kLimit + 1);

  // Held again after being let go: no candidate any more.
  proxies[0].Release();
  IcfxCachedObject* again = nullptr;
  ASSERT_EQ(Get(cache, 0, &again), S_OK);
  EXPECT_EQ(cache.AddObject(next(kLimit + kPast + 1)), S_FALSE);
  EXPECT_EQ(proxies[0].references, 2);

  for (uint32_t n = 1; n <= kLimit; ++n) proxies[n].Release();
  EXPECT_EQ(cache.AddObject(next(kLimit + kPast + 2)), S_OK) << "proxies only the cache holds are trimmed first";
  EXPECT_EQ(cache.objectCount(), 2u) << "every proxy only the cache held went; the one held again stayed";
  for (uint32_t n = 1; n <= kLimit; ++n) EXPECT_EQ(proxies[n].references, 0);
}

TEST(ClientCache, RemembersMissesUntilAddedRemovedOrForgotten) {
  CcfxClientCache cache(10, 20, 100, 100);
  FakeObject a(1);
  FakeClass k;
  struct Step {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  };
  const Step steps[] = {
      {"first miss asks the service", [&] { return Get(cache, 1); }, S_FALSE},
      {"a miss nobody confirmed asks again", [&] { return Get(cache, 1); }, S_FALSE},
      {"the service said none", [&] { return cache.RememberMissingObject(Id(1)); }, S_OK},
      {"a remembered miss fails at once", [&] { return Get(cache, 1); }, CFX_E_NOOBJECT},
      {"an add", [&] { return cache.AddObject(&a); }, S_OK},
      {"found once added", [&] { return Get(cache, 1); }, S_OK},
      {"a removal", [&] { return cache.RemoveObject(Id(1)); }, S_OK},
      {"a removed object is missing", [&] { return Get(cache, 1); }, CFX_E_NOOBJECT},
      {"forgotten", [&] { return cache.ForgetMissingObject(Id(1)); }, S_OK},
      {"asked again", [&] { return Get(cache, 1); }, S_FALSE},
      {"a class miss", [&] { IcfxCachedClass* c; return cache.GetClass(Id(7), &c); }, S_FALSE},
      {"the service has no such class", [&] { return cache.RememberMissingClass(Id(7)); }, S_OK},
      {"a remembered class miss", [&] { IcfxCachedClass* c; return cache.GetClass(Id(7), &c); }, CFX_E_NOTFOUND},
      {"object and class misses are apart", [&] { return Get(cache, 7); }, S_FALSE},
      {"a class add", [&] { return cache.AddClass(Id(7), &k); }, S_OK},
      {"a class found", [&] { IcfxCachedClass* c; return cache.GetClass(Id(7), &c); }, S_OK},
      {"forgetting a class miss", [&] { return cache.ForgetMissingClass(Id(8)); }, S_OK},
  };
  for (const Step& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;
  EXPECT_EQ(a.references, 1);
  EXPECT_EQ(k.references, 2) << "a class get adds no reference";
  EXPECT_TRUE(k.held);
}

TEST(ClientCache, MissingRingsEvictTheOldestMiss) {
  CcfxClientCache cache(10, 20, 100, 1000);
  IcfxCachedClass* out = nullptr;
  for (uint32_t n = 1; n <= 1000; ++n) ASSERT_EQ(cache.RememberMissingClass(Id(n)), S_OK);
  EXPECT_EQ(cache.GetClass(Id(1), &out), CFX_E_NOTFOUND);
  ASSERT_EQ(cache.RememberMissingClass(Id(1001)), S_OK);
  EXPECT_EQ(cache.GetClass(Id(1), &out), S_FALSE) << "the 1001st miss evicted the first";
  EXPECT_EQ(cache.GetClass(Id(3), &out), CFX_E_NOTFOUND);

  // Reads of what the service has, each found and added, leave a remembered miss alone.
  std::deque<FakeObject> found;  // outlives the cache that holds them
  CcfxClientCache objects(10000, 20, 100, 100);
  ASSERT_EQ(objects.RememberMissingObject(Id(0)), S_OK);
  for (uint32_t n = 1; n <= 1000; ++n) {
    ASSERT_EQ(Get(objects, n), S_FALSE);
    ASSERT_EQ(objects.AddObject(&found.emplace_back(n)), S_OK);
  }
  EXPECT_EQ(Get(objects, 0), CFX_E_NOOBJECT) << "ten times the ring's size of reads later";

  // A forgotten slot is refilled only when the cursor comes round to it.
  CcfxMissingIdSet set(1000);
  set.Insert(Id(0));
  set.Forget(Id(0));
  for (uint32_t n = 1; n <= 999; ++n) set.Insert(Id(n));
  EXPECT_EQ(set.size(), 999u);
  set.Insert(Id(1000));
  EXPECT_EQ(set.size(), 1000u) << "the forgotten slot took it";
  EXPECT_TRUE(set.Contains(Id(1)));
  set.Insert(Id(1001));
  EXPECT_FALSE(set.Contains(Id(1)));
  EXPECT_TRUE(set.Contains(Id(2)));
  set.Insert(Id(2));
  EXPECT_TRUE(set.Contains(Id(3))) << "a member inserted again moves nothing";

  for (const int32_t none : {0, -1}) {
    CcfxMissingIdSet empty(none);
    empty.Insert(Id(1));
    EXPECT_FALSE(empty.Contains(Id(1))) << "capacity " << none << " remembers nothing";
  }
}

// Removed while deferred, a proxy lives until the first call after the deferral ends.
TEST(ClientCache, DeferredReleasesWaitForTheNextCall) {
  FakeObject other(9);
  const struct {
    const char* call;
    std::function<void(CcfxClientCache&)> flush;
  } cases[] = {
      {"GetObject", [](CcfxClientCache& c) { Get(c, 5); }},
      {"AddObject", [&](CcfxClientCache& c) { c.AddObject(&other); }},
      {"RemoveObject", [](CcfxClientCache& c) { c.RemoveObject(Id(5)); }},
      {"RemoveObject of the deferred ID", [](CcfxClientCache& c) { c.RemoveObject(Id(1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FakeObject a(1), b(1);
    {
      CcfxClientCache cache(10, 20, 100, 100);
      ASSERT_EQ(cache.AddObject(&a), S_OK);
      a.Release();
      ASSERT_EQ(cache.SetDeferRelease(true), S_OK);
      ASSERT_EQ(cache.RemoveObject(Id(1)), S_OK);
      ASSERT_EQ(cache.AddObject(&b), S_OK);
      b.Release();
      ASSERT_EQ(cache.RemoveObject(Id(1)), S_OK) << "the same ID twice in one deferral";
      ASSERT_EQ(cache.ReleaseDeferred(), S_OK);
      Get(cache, 6);
      EXPECT_EQ(a.references, 1);
      EXPECT_EQ(b.references, 1);
      EXPECT_EQ(cache.deferredCount(), 2u);
      ASSERT_EQ(cache.SetDeferRelease(false), S_OK);
      EXPECT_EQ(a.references, 1) << "ending the deferral releases nothing by itself";
      c.flush(cache);
      EXPECT_EQ(a.references, 0);
      EXPECT_EQ(b.references, 0);
      EXPECT_EQ(cache.deferredCount(), 0u);
    }
    EXPECT_EQ(other.references, 1) << "the cache's end released what it held";
  }
}

TEST(ClientCache, ReplacesKeepsOneReferenceMarksStaleAndReleasesAllAtItsEnd) {
  FakeObject a(1), a2(1), b(2);
  FakeClass k, k2;
  {
    CcfxClientCache cache(10, 20, 100, 100);
    ASSERT_EQ(cache.AddObject(&a), S_OK);
    ASSERT_EQ(cache.AddObject(&a), S_OK);
    EXPECT_EQ(a.references, 2) << "the same proxy twice: one reference";
    ASSERT_EQ(cache.AddObject(&a2), S_OK);
    EXPECT_EQ(a.references, 1) << "a replaced proxy is let go";
    ASSERT_EQ(cache.AddObject(&b), S_OK);
    ASSERT_EQ(cache.AddClass(Id(7), &k), S_OK);
    ASSERT_EQ(cache.AddClass(Id(7), &k2), S_OK);
    EXPECT_FALSE(k.held);
    EXPECT_EQ(k.references, 1);
    EXPECT_EQ(cache.RemoveObject(Id(3)), S_OK) << "an ID not cached";
    EXPECT_EQ(cache.objectCount(), 2u);
    EXPECT_EQ(Get(cache, 3), S_FALSE) << "removing an uncached ID remembers nothing";

    ASSERT_EQ(cache.MarkStale(true, false), S_OK);
    EXPECT_EQ(a2.state, kcfxProxyStale);
    EXPECT_EQ(k2.state, 0u);
    ASSERT_EQ(cache.MarkStale(false, true), S_OK);
    EXPECT_EQ(k2.state, kcfxProxyStale);
    EXPECT_EQ(a.state, 0u) << "no longer cached";
    EXPECT_TRUE(cache.Trim()) << "the caller holds both";
    a2.Release();
    b.Release();
    EXPECT_FALSE(cache.Trim());
    EXPECT_EQ(cache.objectCount(), 0u);
    EXPECT_EQ(a2.references, 0);
    ASSERT_EQ(cache.AddObject(&b), S_OK);
    EXPECT_TRUE(k2.held);
  }
  EXPECT_EQ(a.references, 1);
  EXPECT_EQ(b.references, 0) << "trimmed, then cached again and released at the end";
  EXPECT_EQ(k2.references, 1);
  EXPECT_FALSE(k2.held);
}

// A point that throws leaves every reference where it was and the cache usable.
TEST(ClientCache, AThrowingPointChangesNothing) {
  FakeObject a(1), b(2);
  {
    CcfxClientCache cache(10, 20, 100, 100);
    ASSERT_EQ(cache.AddObject(&a), S_OK);
    IcfxCachedClass* k = nullptr;
    g_throwingPointsOf = "cfxClientCache.cpp";
    EXPECT_THROW(cache.AddObject(&b), std::bad_alloc);
    EXPECT_THROW(cache.RemoveObject(Id(1)), std::bad_alloc);
    EXPECT_THROW(cache.RememberMissingObject(Id(3)), std::bad_alloc);
    EXPECT_THROW(cache.RememberMissingClass(Id(3)), std::bad_alloc);
    g_throwingPointsOf = nullptr;
    EXPECT_EQ(b.references, 1);
    EXPECT_EQ(a.references, 2);
    EXPECT_EQ(Get(cache, 3), S_FALSE) << "a failed remember remembered nothing";
    EXPECT_EQ(cache.GetClass(Id(3), &k), S_FALSE);
    EXPECT_EQ(Get(cache, 2), S_FALSE);
    EXPECT_EQ(cache.RemoveObject(Id(1)), S_OK);
  }
  EXPECT_EQ(a.references, 1);
}

// The plain model: maps and a ring of optional IDs searched from end to end.
struct Model {
  struct Ring {
    explicit Ring(size_t n) : slots(n) {}
    std::vector<std::optional<uint32_t>> slots;
    size_t cursor = 0;
    bool Has(uint32_t id) const {
      for (const auto& s : slots)
        if (s == id) return true;
      return false;
    }
    void Insert(uint32_t id) {
      if (Has(id)) return;
      slots[cursor] = id;
      cursor = (cursor + 1) % slots.size();
    }
    void Forget(uint32_t id) {
      for (auto& s : slots)
        if (s == id) s.reset();
    }
  };
  size_t limit;
  std::map<uint32_t, int> objects;  // ID -> proxy index
  std::vector<int> deferred;
  bool defer = false;
  Ring missing;
  std::vector<int> references;  // expected, per proxy

  void Flush() {
    if (defer) return;
    for (int p : deferred) --references[p];
    deferred.clear();
  }
  void LetGo(int p) {
    if (defer)
      deferred.push_back(p);
    else
      --references[p];
  }
  bool Trim() {
    bool none = true;
    for (auto it = objects.begin(); it != objects.end();) {
      if (references[it->second] == 1) {
        --references[it->second];
        it = objects.erase(it);
        none = false;
      } else {
        ++it;
      }
    }
    return none;
  }
};

// Random gets, adds, removals, remembered and forgotten misses, trims, deferrals and the caller's own
// references, each answered as the plain model answers it. CFX_CLIENT_CACHE_SEED
// repeats a run; CFX_LONG_TESTS runs longer.
TEST(ClientCache, RandomRunsMatchAPlainModel) {
  const char* fixed = std::getenv("CFX_CLIENT_CACHE_SEED");
  const uint32_t seed =
      fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("client cache seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const int steps = std::getenv("CFX_LONG_TESTS") != nullptr ? 300000 : 5000;
  constexpr uint32_t kIds = 12;
  constexpr int kProxies = 24;  // two per ID, so that adds replace
  std::deque<FakeObject> proxies;
  for (int p = 0; p < kProxies; ++p) proxies.emplace_back(static_cast<uint32_t>(p % kIds));
  Model model{4, {}, {}, false, Model::Ring(5), std::vector<int>(kProxies, 1)};
  std::vector<int> callerHolds(kProxies, 1);
  {
    CcfxClientCache cache(4, 20, 5, 5);
    for (FakeObject& proxy : proxies) proxy.told = &cache;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const uint32_t what = random() % 100;
      const int p = static_cast<int>(random() % kProxies);
      const uint32_t id = static_cast<uint32_t>(random() % kIds);
      if (what < 30) {
        IcfxCachedObject* got = nullptr;
        model.Flush();
        HRESULT expected = S_FALSE;
        const auto found = model.objects.find(id);
        if (found != model.objects.end())
          expected = S_OK;
        else if (model.missing.Has(id))
          expected = CFX_E_NOOBJECT;
        ASSERT_EQ(cache.GetObject(Id(id), &got), expected);
        if (expected == S_OK) {
          ASSERT_EQ(got, &proxies[static_cast<size_t>(found->second)]);
          got->Release();
        }
      } else if (what < 55) {
        const uint32_t pid = static_cast<uint32_t>(p) % kIds;
        HRESULT expected = S_OK;
        if (model.objects.size() > model.limit && model.Trim()) {
          expected = S_FALSE;
        } else {
          const auto [slot, added] = model.objects.try_emplace(pid, p);
          if (added) {
            ++model.references[p];
          } else if (slot->second != p) {
            ++model.references[p];
            model.LetGo(slot->second);
            slot->second = p;
          }
          model.missing.Forget(pid);
          model.Flush();
        }
        ASSERT_EQ(cache.AddObject(&proxies[static_cast<size_t>(p)]), expected);
      } else if (what < 70) {
        if (model.objects.size() > model.limit) model.Trim();
        const auto found = model.objects.find(id);
        if (found != model.objects.end()) {
          model.missing.Insert(id);
          model.LetGo(found->second);
          model.objects.erase(found);
        }
        model.Flush();
        ASSERT_EQ(cache.RemoveObject(Id(id)), S_OK);
      } else if (what < 73) {
        model.missing.Insert(id);
        ASSERT_EQ(cache.RememberMissingObject(Id(id)), S_OK);
      } else if (what < 75) {
        model.missing.Forget(id);
        ASSERT_EQ(cache.ForgetMissingObject(Id(id)), S_OK);
      } else if (what < 80) {
        ASSERT_EQ(cache.Trim(), model.Trim());
      } else if (what < 86) {
        model.defer = random() % 2 == 0;
        ASSERT_EQ(cache.SetDeferRelease(model.defer), S_OK);
      } else if (what < 89) {
        model.Flush();
        ASSERT_EQ(cache.ReleaseDeferred(), S_OK);
      } else if (callerHolds[static_cast<size_t>(p)] > 0 && random() % 2 == 0) {
        --callerHolds[static_cast<size_t>(p)];
        --model.references[p];
        proxies[static_cast<size_t>(p)].Release();
      } else {
        ++callerHolds[static_cast<size_t>(p)];
        ++model.references[p];
        proxies[static_cast<size_t>(p)].AddRef();
      }
      ASSERT_EQ(cache.objectCount(), model.objects.size());
      ASSERT_EQ(cache.deferredCount(), model.deferred.size());
      for (int q = 0; q < kProxies; ++q)
        ASSERT_EQ(proxies[static_cast<size_t>(q)].references, model.references[q]) << "proxy " << q;
    }
  }
  for (int q = 0; q < kProxies; ++q)
    EXPECT_EQ(proxies[static_cast<size_t>(q)].references, callerHolds[static_cast<size_t>(q)]) << "proxy " << q;
}

}  // namespace
