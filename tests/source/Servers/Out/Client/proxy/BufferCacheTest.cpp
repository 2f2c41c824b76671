// The reply buffer cache: trims by use, invalidation by each kind of change,
// flush and cached IDs, allocation failures that leave it as it was, random
// runs against a plain model, and many threads with a trimmer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "tests/source/Common/ChangeListSummary.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace {

using clienttest::Bytes;
using clienttest::Id;
using clienttest::Same;

// Only the class ID is set; the rest of the record stays zero. Store and Read each build their own
// Query, so a hit shows that the cache matches a query by its contents and not by the address of
// the record.
struct Query {
  cfxQuery record{};
  explicit Query(uint32_t n) { record.classID = Id(n); }
};

// One cache, released at the end of the test.
struct Cache {
  CcfxRpcBufferCache* cache = nullptr;
  // A constructor cannot use gtest's ASSERT macros, since they return from the function, so a
  // failed Create is reported here and does not stop the test.
  Cache() { EXPECT_EQ(CcfxRpcBufferCache::Create(&cache), S_OK); }
  ~Cache() { Unknown()->Release(); }
  // The cache also converts to IcfxChangeTarget, so the way to IUnknown is named through one base
  // interface. The destructor uses the same path to give back the reference that Create handed
  // out.
  IUnknown* Unknown() const { return static_cast<IcfxBufferCache*>(cache); }
  CcfxRpcBufferCache* operator->() const { return cache; }
  uint32_t Size() const {
    uint32_t size = 0;
    EXPECT_EQ(cache->GetCacheSize(&size), S_OK);
    return size;
  }
};

// The entries of the invalidation and trim fixtures: one of each kind.
enum class Kind { kObject, kClass, kReference, kQuery };
struct Key {
  Kind kind;
  uint32_t n;
  // Counts for kReference alone: Store and Read ignore it for the other kinds, and ModelKey writes
  // it as 0 for them.
  cfxAttributeID attribute = 0;
};

// Puts one entry in through the call that fits its kind. The cache answers S_OK for a new entry
// and S_FALSE when it replaced one. `count` reaches the cache for reference arrays and queries;
// object and class buffers have none, so it is dropped there.
HRESULT Store(CcfxRpcBufferCache* cache, const Key& key, const Bytes& bytes, uint32_t count = 3) {
  const auto size = static_cast<uint32_t>(bytes.size());
  switch (key.kind) {
    case Kind::kObject:
      return cache->CacheObjectBuffer(Id(key.n), size, bytes.data());
    case Kind::kClass:
      return cache->CacheClassBuffer(Id(key.n), size, bytes.data());
    case Kind::kReference:
      return cache->CacheReferenceArrayBuffer(Id(key.n), key.attribute, count, size, bytes.data());
    case Kind::kQuery: {
      const Query query(key.n);
      return cache->CacheQueryBuffer(&query.record, count, size, bytes.data());
    }
  }
  return E_FAIL;
}

// S_OK with the bytes (and count) on a hit, S_FALSE on a miss.
HRESULT Read(CcfxRpcBufferCache* cache, const Key& key, Bytes* got = nullptr, uint32_t* count = nullptr) {
  // `n` keeps its 0 for objects and classes, whose calls report no count, so a caller that asks
  // for the count of such an entry gets 0.
  uint32_t size = 0, n = 0;
  unsigned char* bytes = nullptr;
  HRESULT result = E_FAIL;
  switch (key.kind) {
    case Kind::kObject:
      result = cache->GetCachedObjectBuffer(Id(key.n), &size, &bytes);
      break;
    case Kind::kClass:
      result = cache->GetCachedClassBuffer(Id(key.n), &size, &bytes);
      break;
    case Kind::kReference:
      result = cache->GetCachedReferenceArrayBuffer(Id(key.n), key.attribute, &n, &size, &bytes);
      break;
    case Kind::kQuery: {
      const Query query(key.n);
      result = cache->GetCachedQueryBuffer(&query.record, &n, &size, &bytes);
      break;
    }
  }
  // A hit hands out a copy that the caller owns, so it is freed here even when the caller wanted
  // just the result. On a miss nothing was allocated, and `got` and `count` stay as the caller
  // left them.
  if (result == S_OK) {
    if (got != nullptr) *got = Bytes(bytes, bytes + size);
    if (count != nullptr) *count = n;
    cfxFree(bytes);
  }
  return result;
}

// Gives the names of the entries still cached, in the order of `keys` and not of use, so an
// expected string must follow the order of the list passed in.
std::string Present(CcfxRpcBufferCache* cache, const std::vector<std::pair<char, Key>>& keys) {
  std::string present;
  // Reads move entries in the usage list; only whether each is there counts here.
  for (const auto& [name, key] : keys)
    if (Read(cache, key) == S_OK) present += name;
  return present;
}

// A trim has two steps. It first drops the oldest entries until the size is within the limit;
// then, if the size is still above the minimum, it goes on until no more than (1 - fraction) of
// the size at the start is left.
TEST(BufferCache, TrimEvictsLeastRecentlyUsedToTheLimitThenTheFlushFraction) {
  struct Case {
    const char* what;
    uint32_t limit, minimum;
    std::string stored, readFirst, left;
    uint32_t sizeLeft;
  };
  // With entries of 40 bytes, ABC starts at 120 against a limit of 100: A goes and 80 is left,
  // already below 0.8 * 120 = 96. Reading A first makes the order B, C, A, so B goes instead.
  // ABCDE starts at 200: a limit of 1000 leaves the fraction to act, and one entry goes to reach
  // 160. A minimum of 200 stops the second step, as 200 is not above it. A limit of 80 takes three
  // entries, and 80 is below 160.
  const Case cases[] = {
      {"over the limit: the oldest goes, 80 is not above 96", 100, 10, "ABC", "", "BC", 80},
      {"a read makes the first entry recent", 100, 10, "ABC", "A", "AC", 80},
      {"under the limit: the fraction alone, down to 160", 1000, 10, "ABCDE", "", "BCDE", 160},
      {"at the minimum limit nothing goes", 1000, 200, "ABCDE", "", "ABCDE", 200},
      {"far over the limit: to the limit, then 20 % of the start", 80, 10, "ABCDE", "", "DE", 80},
  };
  // Five entries of 40 bytes, one of each kind and a second object.
  const std::map<char, Key> keys = {{'A', {Kind::kObject, 1}},
                                    {'B', {Kind::kClass, 2}},
                                    {'C', {Kind::kReference, 3, 7}},
                                    {'D', {Kind::kQuery, 4}},
                                    {'E', {Kind::kObject, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache;
    ASSERT_EQ(cache->SetCacheLimit(c.limit), S_OK);
    ASSERT_EQ(cache->SetCacheMinimumLimit(c.minimum), S_OK);
    ASSERT_EQ(cache->SetCacheFlushFraction(0.2), S_OK);
    for (const char name : c.stored) ASSERT_EQ(Store(cache.cache, keys.at(name), Bytes(40, name)), S_OK);
    for (const char name : c.readFirst) ASSERT_EQ(Read(cache.cache, keys.at(name)), S_OK);
    EXPECT_EQ(cache.Size(), 40 * c.stored.size()) << "storing never evicts";
    ASSERT_EQ(cache->TrimCache(), S_OK);
    EXPECT_EQ(cache.Size(), c.sizeLeft);
    // The map hands its entries over sorted by letter, so `left` is written alphabetically,
    // whatever the order of use: after A was read the result is "AC", although C is older.
    std::vector<std::pair<char, Key>> all(keys.begin(), keys.end());
    EXPECT_EQ(Present(cache.cache, all), c.left);
  }
}

// Sizes follow the replacement and not the sum of stores: 30 + 40 is 70, and putting 10 bytes in
// the place of the 30 gives 50.
TEST(BufferCache, StoresReplaceInPlaceAndReadsHandOutCopies) {
  Cache cache;
  const Key a{Kind::kObject, 1}, b{Kind::kObject, 2};
  EXPECT_EQ(Store(cache.cache, a, Bytes(30, 1)), S_OK);
  EXPECT_EQ(Store(cache.cache, b, Bytes(40, 2)), S_OK);
  EXPECT_EQ(Store(cache.cache, a, Bytes(10, 3)), S_FALSE) << "a second store replaces";
  EXPECT_EQ(cache.Size(), 50u);
  Bytes got;
  ASSERT_EQ(Read(cache.cache, a, &got), S_OK);
  EXPECT_EQ(got, Bytes(10, 3));
  // The replaced entry became the most recent: a trim to 40 bytes keeps it.
  ASSERT_EQ(Store(cache.cache, a, Bytes(10, 4)), S_FALSE);
  // The limit of 40 tells the two possible orders apart. The cache holds 10 + 40 bytes; were `a`
  // still the oldest, dropping its 10 would reach 40 and `b` would stay. As `b` is the oldest, it
  // goes and `a` is left.
  ASSERT_EQ(cache->SetCacheLimit(40), S_OK);
  ASSERT_EQ(cache->TrimCache(), S_OK);
  EXPECT_EQ(Read(cache.cache, b), S_FALSE);
  EXPECT_EQ(Read(cache.cache, a), S_OK);

  // A single reference and an array of the same attribute share one entry and its count.
  const unsigned char one[16] = {1};
  EXPECT_EQ(cache->CacheReferenceBuffer(Id(9), 5, 16, one), S_OK);
  uint32_t count = 0;
  EXPECT_EQ(Store(cache.cache, {Kind::kReference, 9, 5}, Bytes(48, 7), 3), S_FALSE);
  ASSERT_EQ(Read(cache.cache, {Kind::kReference, 9, 5}, &got, &count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(got, Bytes(48, 7));
  // The single reference now replaces the array of three, so the entry's count must fall from 3 to
  // 1 along with its bytes, 48 to 16. A reader that kept the old count would take 16 bytes for
  // three references.
  EXPECT_EQ(cache->CacheReferenceBuffer(Id(9), 5, 16, one), S_FALSE);
  ASSERT_EQ(Read(cache.cache, {Kind::kReference, 9, 5}, &got, &count), S_OK);
  EXPECT_EQ(count, 1u) << "an array's count never outlives it";
  EXPECT_EQ(cache.Size(), 10u + 16u);

  // A miss leaves the outputs alone; null outputs and null bytes are refused.
  uint32_t size = 77;
  // Neither 77 nor this address is a value the cache would produce, so finding them unchanged
  // proves that a miss writes nothing. The pointer is compared and never followed. Object 1 is
  // cached at this point, but the class with the same ID is a separate entry and misses.
  unsigned char* bytes = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(cache->GetCachedClassBuffer(Id(1), &size, &bytes), S_FALSE);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(bytes, reinterpret_cast<unsigned char*>(1));
  EXPECT_EQ(cache->GetCachedObjectBuffer(Id(1), nullptr, &bytes), E_POINTER);
  EXPECT_EQ(cache->CacheObjectBuffer(Id(3), 4, nullptr), E_POINTER);
  EXPECT_EQ(cache->GetCacheSize(nullptr), E_POINTER);
  EXPECT_EQ(cache->GetCacheLimit(nullptr), E_POINTER);
  uint32_t percentage = 9;
  // The percentage cannot be had, yet the output is still set to 0, unlike the outputs of a miss.
  EXPECT_EQ(cache->GetCacheFlushPercentage(&percentage), E_FAIL);
  EXPECT_EQ(percentage, 0u);

  // Query-interface answers its four interfaces and IUnknown, nothing else.
  for (const IID* iid :
       {&IID_IUnknown, &IID_IcfxChangeTarget, &IID_IcfxBufferCache, &IID_IcfxBufferCache2, &IID_IcfxBufferCache3}) {
    void* out = nullptr;
    EXPECT_EQ(cache.Unknown()->QueryInterface(*iid, &out), S_OK);
    // Each successful query adds a reference, which has to be given back or the cache would
    // outlive the test. Going from void* to IUnknown* works for every interface asked for, because
    // a COM interface begins with IUnknown's methods.
    static_cast<IUnknown*>(out)->Release();
  }
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(cache.Unknown()->QueryInterface(IID_IcfxChangeNotify, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST(BufferCache, EachKindOfChangeDropsWhatItMakesStale) {
  // Object 1 with references at attributes 5 and 6, object 2, a class and a query.
  const std::vector<std::pair<char, Key>> keys = {{'o', {Kind::kObject, 1}},       {'p', {Kind::kObject, 2}},
                                                  {'c', {Kind::kClass, 1}},        {'r', {Kind::kReference, 1, 5}},
                                                  {'s', {Kind::kReference, 1, 6}}, {'q', {Kind::kQuery, 1}}};
  // One attribute gets a reference and the other a number, so a single modification shows both
  // outcomes: the reference entry at 5 is dropped, the one at 6 stays.
  cfxValue reference{};
  reference.type = cfxReferenceType;
  cfxValue number{};
  number.type = cfxU32Type;
  number.payload.u32 = 4;
  const cfxAttributeID attributes[] = {5, 6};
  const cfxValue values[] = {reference, number};
  struct Case {
    const char* what;
    std::function<HRESULT(IcfxChangeTarget*)> change;
    HRESULT result;
    std::string left;
  };
  // An address that is not null and is never followed. It is put back into `out` before each case,
  // so that a null afterwards can only have been written by the change call.
  IcfxObject* const marker = reinterpret_cast<IcfxObject*>(8);
  IcfxObject* out = marker;
  cfxValue old[2];
  // Class 1 shares its ID with object 1 and stays in every case, so entries are told apart by kind
  // as well as by ID. An added object drops the queries, an added child drops nothing, and a
  // removal or modification drops the object's own body and the queries. The undo calls answer
  // E_FAIL and leave the cache whole.
  const Case cases[] = {
      {"add", [&](IcfxChangeTarget* t) { return t->DoAddObjectChange(Id(1), Id(3), 0, &out); }, S_FALSE, "opcrs"},
      {"add child", [&](IcfxChangeTarget* t) { return t->DoAddChildObjectChange(Id(1), Id(3), 0, nullptr, &out); },
       S_FALSE, "opcrsq"},
      {"remove keeps the references", [&](IcfxChangeTarget* t) { return t->DoRemoveObjectChange(Id(1), Id(1), &out); },
       S_FALSE, "pcrs"},
      {"modify of nothing",
       [&](IcfxChangeTarget* t) {
         return t->DoModifyObjectChange(Id(1), Id(1), 0, nullptr, nullptr, nullptr, nullptr, &out);
       },
       S_FALSE, "pcrs"},
      {"modify of a reference and a number",
       [&](IcfxChangeTarget* t) {
         // The cache has no earlier values to give. The old values are set to another type first,
         // so that the unspecified type found afterwards is known to come from the call.
         old[0].type = old[1].type = cfxStringType;
         const HRESULT result = t->DoModifyObjectChange(Id(1), Id(1), 2, attributes, values, old, nullptr, &out);
         EXPECT_EQ(old[0].type, cfxUnspecifiedType);
         EXPECT_EQ(old[1].type, cfxUnspecifiedType);
         return result;
       },
       S_FALSE, "pcs"},
      {"undo add", [&](IcfxChangeTarget* t) { return t->UndoAddObjectChange(nullptr, 0); }, E_FAIL, "opcrsq"},
      {"undo remove", [&](IcfxChangeTarget* t) { return t->UndoRemoveObjectChange(nullptr); }, E_FAIL, "opcrsq"},
      {"undo modify", [&](IcfxChangeTarget* t) { return t->UndoModifyObjectChange(nullptr, 0, nullptr, nullptr); },
       E_FAIL, "opcrsq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache;
    uint32_t total = 0;
    for (const auto& [name, key] : keys) {
      // The sizes double: 10, 20, 40, 80, 160, 320. Each set of entries therefore has its own sum,
      // and the size check below cannot pass with the wrong entries counted. For "pcs" the sum is
      // 20 + 40 + 160 = 220.
      ASSERT_EQ(Store(cache.cache, key, Bytes(10 + total, 1)), S_OK);
      total += 10 + total;
    }
    IcfxChangeTarget* target = cache.cache;
    out = marker;
    ASSERT_EQ(target->BeginApplyChanges(), S_OK);
    EXPECT_EQ(c.change(target), c.result);
    EXPECT_EQ(target->EndApplyChanges(0x12345), 0x12345) << "the batch's own result comes back";
    // The undo calls take no output object, so `out` still holds the marker after them and is
    // checked for the other cases alone.
    if (c.result == S_FALSE) {
      EXPECT_EQ(out, nullptr);
    }
    const std::string left = Present(cache.cache, keys);
    EXPECT_EQ(left, c.left);
    // The size is the sum of what is left.
    uint32_t sum = 0, size = 10;
    for (const auto& [name, key] : keys) {
      if (left.find(name) != std::string::npos) sum += size;
      size += size;
    }
    EXPECT_EQ(cache.Size(), sum);
  }
}

// The same choice as Store, but with the stamp that was taken when the request would have been
// sent. The cache compares it with the invalidations it remembers and does not keep a reply that
// is older than one that concerns it. The count is fixed at 3, since no caller looks at it.
HRESULT StoreSince(CcfxRpcBufferCache* cache, uint64_t stamp, const Key& key, const Bytes& bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  switch (key.kind) {
    case Kind::kObject:
      return cache->CacheObjectBufferSince(stamp, Id(key.n), size, bytes.data());
    case Kind::kClass:
      return cache->CacheClassBufferSince(stamp, Id(key.n), size, bytes.data());
    case Kind::kReference:
      return cache->CacheReferenceArrayBufferSince(stamp, Id(key.n), key.attribute, 3, size, bytes.data());
    case Kind::kQuery: {
      const Query query(key.n);
      return cache->CacheQueryBufferSince(stamp, &query.record, 3, size, bytes.data());
    }
  }
  return E_FAIL;
}

// A reply whose request was sent before a change is not kept when the
// change's invalidation came first: of its object, of every query for any
// change, of everything for a flush. A stamp taken after the change keeps all.
TEST(BufferCache, RepliesSentBeforeAnInvalidationAreNotStored) {
  const std::vector<std::pair<char, Key>> keys = {{'o', {Kind::kObject, 1}},       {'p', {Kind::kObject, 2}},
                                                  {'c', {Kind::kClass, 1}},        {'r', {Kind::kReference, 1, 5}},
                                                  {'s', {Kind::kReference, 1, 6}}, {'q', {Kind::kQuery, 1}}};
  struct Case {
    const char* what;
    std::function<void(CcfxRpcBufferCache*)> change;
    std::string kept;
  };
  // With no attributes given, the modification concerns the object's body and the queries, and
  // needs no value arrays.
  const auto modify = [](CcfxRpcBufferCache* c, uint32_t n) {
    c->DoModifyObjectChange(Id(n), Id(1), 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // Invalidations are remembered by object and not by attribute. A removal of object 1, or a
  // commit that sets its attribute 7, therefore refuses late replies for its body and for its
  // references at 5 and 6 alike, leaving "pc". This is stricter than what happens to entries
  // already cached, where a removal leaves the references in place.
  const Case cases[] = {
      {"nothing", [](CcfxRpcBufferCache*) {}, "opcrsq"},
      {"an add", [](CcfxRpcBufferCache* c) { c->DoAddObjectChange(Id(1), Id(9), 0, nullptr); }, "opcrs"},
      {"a removal", [](CcfxRpcBufferCache* c) { c->DoRemoveObjectChange(Id(1), Id(1), nullptr); }, "pc"},
      {"a modification of another", [&](CcfxRpcBufferCache* c) { modify(c, 2); }, "ocrs"},
      {"a flush", [](CcfxRpcBufferCache* c) { c->FlushCache(); }, ""},
      {"this process's commit",
       [](CcfxRpcBufferCache* c) {
         const std::vector<unsigned char> bytes = svrtest::ChangeBuffer().ModifyU32(Id(1), Id(1), 7, 4).Bytes();
         auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
         list->AddRef();
         CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
         ASSERT_EQ(list->Load(&in), S_OK);
         // The two stamps enclose the invalidation: one from before it and one from after it, so
         // the second must be greater.
         uint64_t before = 0, after = 0;
         EXPECT_EQ(c->ForgetChangedBy(*list, &before, &after), S_OK);
         EXPECT_LT(before, after);
         list->Release();
       },
       "pc"},
      {"this process's commit of more new objects than are remembered",
       [](CcfxRpcBufferCache* c) {
         // Objects new on the service had no body a reply could bring back.
         svrtest::ChangeBuffer made;
         // The loop runs to kKeptInvalidations inclusive, one object more than the cache
         // remembers. Each object is added by the same list that modifies it, so none takes up a
         // remembered place, and the outcome is that of a plain add: only the query is refused.
         for (uint32_t n = 0; n <= CcfxRpcBufferCache::kKeptInvalidations; ++n)
           made.Add(Id(1), Id(100 + n)).ModifyU32(Id(1), Id(100 + n), 7, n);
         const std::vector<unsigned char> bytes = made.Bytes();
         auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
         list->AddRef();
         CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
         ASSERT_EQ(list->Load(&in), S_OK);
         EXPECT_EQ(c->ForgetChangedBy(*list), S_OK);
         list->Release();
       },
       "opcrs"},
      {"more other objects than are remembered",
       [&](CcfxRpcBufferCache* c) {
         // One modification more than can be remembered, each of a different object. The cache can
         // no longer tell which objects were changed since the old stamp, so it refuses each reply
         // that carries it, even those for objects 1 and 2 and the class, which nobody changed.
         for (uint32_t n = 0; n <= CcfxRpcBufferCache::kKeptInvalidations; ++n) modify(c, 100 + n);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool stampAfter : {false, true}) {
      Cache cache;
      // The stamp is taken before the change, as for a request already on its way. In the second
      // round it is taken again after the change; then all six replies must be stored, which shows
      // that an invalidation does not block later replies.
      uint64_t stamp = cache->Stamp();
      c.change(cache.cache);
      if (stampAfter) stamp = cache->Stamp();
      for (const auto& [name, key] : keys) StoreSince(cache.cache, stamp, key, Bytes(4, 1));
      EXPECT_EQ(Present(cache.cache, keys), stampAfter ? "opcrsq" : c.kept);
    }
  }
}

// A reply's bodies go in together, whatever the limit, which stays as it was;
// ID records store nothing.
TEST(BufferCache, AReplysBodiesAreStoredTogetherAndTheLimitStays) {
  // The reply starts with three little-endian 32-bit entries, each the offset of a record behind
  // them: 0 for the first body, 0x18 = 24 for the ID record, whose entry has its top bit set, and
  // 0x28 = 40 for the last body, since 24 + 16 = 40.
  Bytes reply;
  for (const uint32_t entry : {0u, 0x80000018u, 0x28u}) {
    for (int i = 0; i < 4; ++i) reply.push_back(static_cast<unsigned char>(entry >> (8 * i)));
  }
  // Appends a body filled with 0xAB whose bytes 4 to 19 hold the object's ID, with `n` in the
  // lowest byte. The cache takes the key from there, so the size must be at least 20.
  const auto body = [&](uint32_t n, size_t size) {
    const size_t at = reply.size();
    reply.resize(at + size, 0xAB);
    std::memset(&reply[at + 4], 0, 16);
    reply[at + 4] = static_cast<unsigned char>(n);
  };
  body(1, 24);
  reply.resize(reply.size() + 16, 0);
  reply[reply.size() - 16] = 2;
  body(3, 30);
  CcfxMultiObjectReplyReader reader;
  ASSERT_EQ(reader.Open(3, static_cast<uint32_t>(reply.size()), reply.data(), false), S_OK);
  Cache cache;
  ASSERT_EQ(cache->SetCacheLimit(10), S_OK);
  ASSERT_EQ(cache->CacheReplyBodies(reader), S_OK);
  // 24 + 30 bytes of bodies; the 16 bytes of the ID record are not counted. That is far above the
  // limit of 10, as storing never trims.
  EXPECT_EQ(cache.Size(), 54u);
  uint32_t limit = 0;
  ASSERT_EQ(cache->GetCacheLimit(&limit), S_OK);
  EXPECT_EQ(limit, 10u);
  Bytes got;
  ASSERT_EQ(Read(cache.cache, {Kind::kObject, 3}, &got), S_OK);
  EXPECT_EQ(got, Bytes(reply.end() - 30, reply.end()));
  EXPECT_EQ(Read(cache.cache, {Kind::kObject, 2}), S_FALSE);
}

// A change list as the client receives it, applied whole: its batch holds the
// cache lock and each record drops what it makes stale.
TEST(BufferCache, AChangeListAppliedDropsWhatItsRecordsMakeStale) {
  const std::vector<std::pair<char, Key>> keys = {{'x', {Kind::kObject, 1}}, {'y', {Kind::kObject, 2}},
                                                  {'z', {Kind::kObject, 3}}, {'r', {Kind::kReference, 2, 5}},
                                                  {'c', {Kind::kClass, 9}},  {'q', {Kind::kQuery, 9}}};
  Cache cache;
  for (const auto& [name, key] : keys) ASSERT_EQ(Store(cache.cache, key, Bytes(8, 1)), S_OK);
  const std::vector<unsigned char> bytes =
      svrtest::ChangeBuffer().Add(Id(9), Id(4)).ModifyU32(Id(9), Id(2), 5, 7).Remove(Id(9), Id(1)).Bytes();
  auto* list = new CcfxChangeList(0, cfxID{}, nullptr);
  list->AddRef();
  CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
  ASSERT_EQ(list->Load(&in), S_OK);
  EXPECT_EQ(list->ApplyChanges(cache.cache), S_OK);
  list->Release();
  EXPECT_EQ(Present(cache.cache, keys), "zrc") << "a number set at attribute 5 leaves its reference entry";
  // Three entries of 8 bytes are left of six: the removal took object 1, the modification object
  // 2, and the changes took the query.
  EXPECT_EQ(cache.Size(), 24u);
  // The batch let go of the lock: another thread can store.
  std::thread other([&] { EXPECT_EQ(Store(cache.cache, {Kind::kObject, 5}, Bytes(8)), S_OK); });
  // The store is made on another thread because the one that applied the list could pass a lock it
  // already held. If the batch had kept the lock, this join would not return.
  other.join();
}

// A list this client committed drops from its records as they are held what
// the same list read back from its bytes and applied drops, and its records
// stay as they were (its observers are told from them afterwards). A list with
// nested lists is left to the caller. Random lists; CFX_LONG_TESTS runs more.
TEST(BufferCache, ACommittedListDropsWhatItsBytesReadBackWould) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  const int runs = std::getenv("CFX_LONG_TESTS") != nullptr ? 5000 : 300;
  // Each letter is an object, and the letter's code is its number. Its references at attributes 5
  // and 6 are named by a pair of small letters: a and b for A, c and d for B, up to k and l for F.
  const std::string letters = "ABCDEF";
  std::vector<std::pair<char, Key>> keys;
  for (size_t i = 0; i < letters.size(); ++i) {
    const auto n = static_cast<uint32_t>(letters[i]);
    keys.push_back({letters[i], {Kind::kObject, n}});
    keys.push_back({static_cast<char>('a' + 2 * i), {Kind::kReference, n, 5}});
    keys.push_back({static_cast<char>('b' + 2 * i), {Kind::kReference, n, 6}});
  }
  // The class has the same ID as object A, so a change to A that wrongly reached it would show up
  // as a missing '0'.
  keys.push_back({'0', {Kind::kClass, 'A'}});
  keys.push_back({'1', {Kind::kQuery, 'A'}});
  const auto fill = [&](Cache& cache) {
    for (const auto& [name, key] : keys) ASSERT_EQ(Store(cache.cache, key, Bytes(8, 1)), S_OK);
  };
  cfxtest::Objects objects;
  cfxReference target{};
  target.id = Id('B');
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
    list->AddRef();
    const int steps = static_cast<int>(random() % 5);
    for (int step = 0; step < steps; ++step) {
      cfxtest::FakeObject* object = objects[letters[random() % letters.size()]];
      // Picks 5 or 6, the attributes for which `keys` has reference entries, so that setting a
      // reference can hit one of them.
      const cfxAttributeID attribute = 5 + random() % 2;
      switch (random() % 6) {
        case 0:
          list->AppendAddObject(object, 1);
          break;
        case 1: {
          const cfxChildPathEntry path[1] = {{attribute, 0}};
          list->AppendAddChildObject(objects['A'], object, 1, path);
          break;
        }
        case 2:
          list->AppendRemoveObject(object);
          break;
        case 3: {
          const CcfxValue number(static_cast<uint32_t>(step));
          list->AppendModifyObject(object, attribute, nullptr, &number, 0);
          break;
        }
        case 4: {
          const CcfxValue reference(target);
          list->AppendModifyObject(object, attribute, nullptr, &reference, 0);
          break;
        }
        default: {
          // An array with no references is still of a reference type, so it is a change to the
          // references at that attribute, not a number.
          const CcfxValue references(0u, static_cast<cfxReference*>(nullptr));
          list->AppendModifyObject(object, attribute, nullptr, &references, 0);
          break;
        }
      }
    }
    const std::string before = cfxtest::Describe(*list);
    Cache applied;
    fill(applied);
    CcfxOutputStream out;
    // A list without changes is not saved. The cache it would have been applied to then stays
    // full, and ForgetChangedBy must drop nothing from the other one either.
    if (list->HasChanges() == S_OK) {
      ASSERT_EQ(list->Save(&out), S_OK);
      auto* read = new CcfxChangeList(1, cfxID{}, nullptr);
      read->AddRef();
      CcfxInputStream in(out.Size(), out.Data());
      ASSERT_EQ(read->Load(&in), S_OK);
      EXPECT_EQ(read->ApplyChanges(applied.cache), S_OK);
      read->Release();
    }
    Cache forgotten;
    fill(forgotten);
    EXPECT_EQ(forgotten->ForgetChangedBy(*list), S_OK);
    EXPECT_EQ(Present(forgotten.cache, keys), Present(applied.cache, keys)) << before;
    EXPECT_EQ(forgotten.Size(), applied.Size());
    EXPECT_EQ(cfxtest::Describe(*list), before);
    list->Release();
  }

  auto* outer = new CcfxChangeList(1, cfxID{}, nullptr);
  auto* nested = new CcfxChangeList(1, cfxID{}, nullptr);
  outer->AddRef();
  nested->AddRef();
  ASSERT_EQ(nested->AppendRemoveObject(objects['A']), S_OK);
  ASSERT_EQ(outer->AppendChanges(nested), S_OK);
  // The outer list also removes B directly. ForgetChangedBy must leave even that entry alone:
  // dropping part of a list and answering S_FALSE would leave the caller unsure of what was done.
  ASSERT_EQ(outer->AppendRemoveObject(objects['B']), S_OK);
  Cache cache;
  fill(cache);
  const std::string all = Present(cache.cache, keys);
  EXPECT_EQ(cache->ForgetChangedBy(*outer), S_FALSE);
  EXPECT_EQ(Present(cache.cache, keys), all) << "a list with nested lists drops nothing";
  nested->Release();
  outer->Release();
}

TEST(BufferCache, FlushEmptiesAndCachedIdsComeInKeyOrder) {
  Cache cache;
  uint32_t count = 9;
  cfxID* ids = reinterpret_cast<cfxID*>(1);
  EXPECT_EQ(cache->GetCachedObjectIDs(&count, &ids), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids, reinterpret_cast<cfxID*>(1)) << "nothing allocated";
  EXPECT_EQ(cache->GetCachedObjectIDs(&count, nullptr), E_POINTER);

  // Unsigned order, field by field: 0x80000000 after 2, and Data2 before the bytes.
  cfxID high = Id(2);
  high.Data2 = 1;
  // With signed comparison 0x80000000 would be negative and come first. `high` differs from Id(2)
  // in Data2 alone and so falls directly behind it. The objects are stored out of this order,
  // which shows that the order is the cache's own work.
  const cfxID order[] = {Id(1), Id(2), high, Id(0x80000000u)};
  for (const cfxID& id : {order[3], order[1], order[0], order[2]})
    ASSERT_EQ(cache->CacheObjectBuffer(id, 20, Bytes(20).data()), S_OK);
  ASSERT_EQ(Store(cache.cache, {Kind::kClass, 7}, Bytes(5)), S_OK);
  ASSERT_EQ(Store(cache.cache, {Kind::kQuery, 7}, Bytes(5)), S_OK);
  ASSERT_EQ(cache->GetCachedObjectIDs(&count, &ids), S_OK);
  ASSERT_EQ(count, 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(Same(ids[i], order[i])) << i;
  // The array of IDs belongs to the caller and is freed with delete[], unlike the buffers from the
  // reads, which go to cfxFree.
  delete[] ids;

  ASSERT_EQ(cache->FlushCache(), S_OK);
  EXPECT_EQ(cache.Size(), 0u);
  for (const Key& key : {Key{Kind::kObject, 1}, Key{Kind::kClass, 7}, Key{Kind::kQuery, 7}})
    EXPECT_EQ(Read(cache.cache, key), S_FALSE);
  EXPECT_EQ(cache->GetCachedObjectIDs(&count, &ids), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST(BufferCache, AllocationFailuresLeaveTheCacheAsItWas) {
  Cache cache;
  ASSERT_EQ(Store(cache.cache, {Kind::kObject, 1}, Bytes(10, 1)), S_OK);
  ASSERT_EQ(Store(cache.cache, {Kind::kObject, 2}, Bytes(10, 2)), S_OK);
  stubtest::TakeLockdown();
  // From here until the points are disarmed, allocations in the cache's source fail. A store that
  // needs memory must then report it and leave no trace.
  stubtest::ArmPointsOf("Out/Client/proxy/cfxRpcBufferCache.cpp");
  for (const Kind kind : {Kind::kObject, Kind::kClass, Kind::kReference, Kind::kQuery})
    EXPECT_EQ(Store(cache.cache, {kind, 3, 1}, Bytes(10, 3)), E_OUTOFMEMORY);
  EXPECT_EQ(Store(cache.cache, {Kind::kObject, 1}, Bytes(100, 4)), E_OUTOFMEMORY) << "a replacement that grows";
  // Five bytes fit in the ten that object 2 already has, so the store succeeds without an
  // allocation and still answers S_FALSE for a replacement. This is where the final size of 10 + 5
  // = 15 comes from.
  EXPECT_EQ(Store(cache.cache, {Kind::kObject, 2}, Bytes(5, 5)), S_FALSE) << "one that fits needs nothing new";
  uint32_t count = 0;
  cfxID* ids = reinterpret_cast<cfxID*>(1);
  EXPECT_EQ(cache->GetCachedObjectIDs(&count, &ids), E_OUTOFMEMORY);
  // The count is written even though the array could not be made, and the pointer is cleared. A
  // caller must go by the result and not by the count.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids, nullptr);
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());
  EXPECT_EQ(cache.Size(), 15u);
  Bytes got;
  // Besides checking the bytes, this read makes object 1 the most recent entry, since the
  // replacement above had moved object 2 behind it. The trim below depends on that.
  ASSERT_EQ(Read(cache.cache, {Kind::kObject, 1}, &got), S_OK);
  EXPECT_EQ(got, Bytes(10, 1));
  for (const Kind kind : {Kind::kObject, Kind::kClass, Kind::kReference, Kind::kQuery})
    EXPECT_EQ(Read(cache.cache, {kind, 3, 1}), S_FALSE);
  // The usage list holds nothing of the failed stores: a trim to 10 bytes takes
  // object 2, the least recently used, and stops.
  ASSERT_EQ(cache->SetCacheLimit(10), S_OK);
  ASSERT_EQ(cache->TrimCache(), S_OK);
  EXPECT_EQ(cache.Size(), 10u);
  EXPECT_EQ(Read(cache.cache, {Kind::kObject, 1}), S_OK);
}

// The plain model: entries in use order, least recent first.
struct Model {
  struct Entry {
    std::string key;
    Bytes bytes;
    uint32_t count;
  };
  std::vector<Entry> use;
  // These stand for the cache's own settings until a run first sets the bounds. A run holds at
  // most 30 keys of up to 59 bytes, 1770 in all, far below this minimum, so a trim before then
  // drops nothing.
  uint32_t limit = 0x2000000, minimum = 0x200000;
  double fraction = 0.2;

  std::vector<Entry>::iterator Find(const std::string& key) {
    return std::find_if(use.begin(), use.end(), [&](const Entry& e) { return e.key == key; });
  }
  uint32_t Size() const {
    uint32_t size = 0;
    for (const Entry& e : use) size += static_cast<uint32_t>(e.bytes.size());
    return size;
  }
  HRESULT Store(const std::string& key, const Bytes& bytes, uint32_t count) {
    auto found = Find(key);
    const bool replaced = found != use.end();
    if (replaced) use.erase(found);
    use.push_back({key, bytes, count});
    return replaced ? S_FALSE : S_OK;
  }
  HRESULT Read(const std::string& key, Bytes* bytes, uint32_t* count) {
    auto found = Find(key);
    if (found == use.end()) return S_FALSE;
    // The entry is copied out before the erase, which would leave the iterator invalid, and goes
    // to the back as the most recent.
    Entry entry = *found;
    use.erase(found);
    use.push_back(entry);
    *bytes = entry.bytes;
    *count = entry.count;
    return S_OK;
  }
  void Trim() {
    // Taken before the first loop, so the fraction counts what the limit already removed. With 200
    // bytes in entries of 40, a limit of 190 and a fraction of 0.2, one entry goes for the limit;
    // 160 is left, which is not above 0.8 * 200, so the second loop takes nothing.
    const uint32_t start = Size();
    while (Size() > limit) use.erase(use.begin());
    // At or below the minimum the fraction is not applied. Empty buffers add nothing to the size,
    // so they go only when they are older than an entry that has to go.
    if (Size() <= minimum) return;
    while (!use.empty() && Size() > (1.0 - fraction) * start) use.erase(use.begin());
  }
  void DropIf(const std::function<bool(const std::string&)>& stale) {
    use.erase(std::remove_if(use.begin(), use.end(), [&](const Entry& e) { return stale(e.key); }), use.end());
  }
};

std::string ModelKey(const Key& key) {
  // Indexed by the value of Kind, so the letters must keep the order of the enumerators. Reference
  // 3 at attribute 1 becomes "r3.1"; object 3 becomes "o3.0" whatever its attribute, because the
  // cache ignores it too.
  const char kinds[] = "ocrq";
  return std::string(1, kinds[static_cast<int>(key.kind)]) + std::to_string(key.n) + "." +
         std::to_string(key.kind == Kind::kReference ? key.attribute : 0);
}

// Random stores, reads, trims, changes, bounds and flushes, each answered as a
// plain list in use order answers it. CFX_CACHE_SEED repeats a run;
// CFX_LONG_TESTS runs longer.
TEST(BufferCache, RandomRunsMatchAPlainModel) {
  const char* fixed = std::getenv("CFX_CACHE_SEED");
  const uint32_t seed =
      fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("buffer cache seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const int steps = std::getenv("CFX_LONG_TESTS") != nullptr ? 200000 : 4000;
  Cache cache;
  Model model;
  const auto randomKey = [&] {
    // Few keys on purpose: six IDs and two attributes make replacements, hits and changes to
    // cached objects frequent.
    return Key{static_cast<Kind>(random() % 4), static_cast<uint32_t>(random() % 6),
               static_cast<cfxAttributeID>(random() % 2)};
  };
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    // Out of 100 steps, about 40 store, 30 read, 8 trim, 10 apply a change, 10 set new bounds and
    // 2 flush.
    const uint32_t what = random() % 100;
    if (what < 40) {
      const Key key = randomKey();
      const Bytes bytes(random() % 60, static_cast<unsigned char>(step));
      const uint32_t count = random() % 5;
      ASSERT_EQ(Store(cache.cache, key, bytes, count), model.Store(ModelKey(key), bytes, count));
    } else if (what < 70) {
      const Key key = randomKey();
      Bytes got, want;
      uint32_t gotCount = 0, wantCount = 0;
      ASSERT_EQ(Read(cache.cache, key, &got, &gotCount), model.Read(ModelKey(key), &want, &wantCount));
      ASSERT_EQ(got, want);
      // The model remembers the count given for any kind, while the cache keeps none for objects
      // and classes, so the two are compared for references and queries alone.
      if (key.kind == Kind::kReference || key.kind == Kind::kQuery) {
        ASSERT_EQ(gotCount, wantCount);
      }
    } else if (what < 78) {
      ASSERT_EQ(cache->TrimCache(), S_OK);
      model.Trim();
    } else if (what < 88) {
      const uint32_t n = random() % 6;
      const std::string object = "o" + std::to_string(n) + ".0";
      const auto query = [](const std::string& key) { return key[0] == 'q'; };
      IcfxObject* out = nullptr;
      switch (random() % 3) {
        case 0:
          // The object is the second ID for an add but the first for a removal or a modification.
          // The other one, 9, lies outside the random IDs 0 to 5, so a mix-up of the two would
          // drop the wrong entries and differ from the model.
          cache->DoAddObjectChange(Id(9), Id(n), 0, &out);
          model.DropIf(query);
          break;
        case 1:
          cache->DoRemoveObjectChange(Id(n), Id(9), &out);
          model.DropIf([&](const std::string& key) { return query(key) || key == object; });
          break;
        default: {
          const cfxAttributeID attribute = random() % 2;
          cfxValue value{};
          value.type = random() % 2 == 0 ? cfxReferenceArrayType : cfxI32Type;
          cache->DoModifyObjectChange(Id(n), Id(9), 1, &attribute, &value, nullptr, nullptr, &out);
          const std::string reference = "r" + std::to_string(n) + "." + std::to_string(attribute);
          const bool referenceToo = value.type == cfxReferenceArrayType;
          model.DropIf([&](const std::string& key) {
            return query(key) || key == object || (referenceToo && key == reference);
          });
        }
      }
    } else if (what < 98) {
      // The limit may fall below the minimum, and either may be 0, so a run also meets trims where
      // just one of the two steps acts.
      model.limit = random() % 400;
      model.minimum = random() % 200;
      model.fraction = (random() % 50) / 100.0;
      ASSERT_EQ(cache->SetCacheLimit(model.limit), S_OK);
      ASSERT_EQ(cache->SetCacheMinimumLimit(model.minimum), S_OK);
      ASSERT_EQ(cache->SetCacheFlushFraction(model.fraction), S_OK);
    } else {
      ASSERT_EQ(cache->FlushCache(), S_OK);
      model.use.clear();
    }
    // Checked after each step, so a difference shows at the step that caused it and not at some
    // later read.
    ASSERT_EQ(cache.Size(), model.Size());
  }
}

// Readers and writers on eight threads, change batches and whole replies
// among them, while another thread trims: the size always ends as the sum of
// what is left, and every hit is a whole buffer of one store.
TEST(BufferCacheThreads, EightThreadsStoreReadAndApplyWhileATrimmerRuns) {
  Cache cache;
  ASSERT_EQ(cache->SetCacheLimit(4000), S_OK);
  ASSERT_EQ(cache->SetCacheMinimumLimit(1000), S_OK);
  std::atomic<bool> stop{false};
  std::thread trimmer([&] {
    while (!stop.load()) {
      cache->TrimCache();
      uint32_t size = 0;
      cache->GetCacheSize(&size);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The thread's number as seed makes its choices the same in each run; what varies is how the
      // threads interleave.
      std::mt19937 random(static_cast<uint32_t>(t));
      for (int i = 0; i < 1500; ++i) {
        // The attribute is fixed at 1, so the keys left at the end can be listed without trying
        // others.
        const Key key{static_cast<Kind>(random() % 4), static_cast<uint32_t>(random() % 20), 1};
        const uint32_t what = random() % 10;
        if (what < 4) {
          Store(cache.cache, key, Bytes(20 + random() % 100, static_cast<unsigned char>(random())));
        } else if (what < 8) {
          Bytes got;
          // Replies' bodies carry their IDs; every other buffer is one byte repeated.
          if (Read(cache.cache, key, &got) == S_OK && key.kind != Kind::kObject && !got.empty() &&
              std::count(got.begin(), got.end(), got[0]) != static_cast<long>(got.size()))
            ++torn;
        } else if (what < 9) {
          // The removal and the add are made inside one batch, between Begin and End, while the
          // other threads store, read and trim.
          IcfxChangeTarget* target = cache.cache;
          IcfxObject* out = nullptr;
          target->BeginApplyChanges();
          target->DoRemoveObjectChange(Id(key.n), Id(0), &out);
          target->DoAddObjectChange(Id(0), Id(key.n), 0, &out);
          target->EndApplyChanges(S_OK);
        } else {
          // A reply of two bodies stored whole.
          std::vector<unsigned char> reply = {0, 0, 0, 0, 24, 0, 0, 0};
          // The two bodies have the IDs key.n and key.n + 1, with the ID in bytes 4 to 19. As
          // key.n goes up to 19, object 20 can be stored, which is why the sum at the end runs to
          // 20 inclusive.
          for (uint32_t body = 0; body < 2; ++body) {
            const size_t at = reply.size();
            reply.resize(at + 24, static_cast<unsigned char>(t));
            reply[at + 4] = static_cast<unsigned char>(key.n + body);
            for (size_t b = at + 5; b < at + 20; ++b) reply[b] = 0;
          }
          CcfxMultiObjectReplyReader reader;
          if (reader.Open(2, static_cast<uint32_t>(reply.size()), reply.data(), false) == S_OK)
            cache->CacheReplyBodies(reader);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The trimmer is stopped after the workers have ended, so it runs beside them throughout. It is
  // joined before the sum is taken, as a late trim could otherwise drop entries between the reads
  // and the size check.
  stop = true;
  trimmer.join();
  EXPECT_EQ(torn.load(), 0);
  uint32_t sum = 0;
  for (const Kind kind : {Kind::kObject, Kind::kClass, Kind::kReference, Kind::kQuery}) {
    for (uint32_t n = 0; n <= 20; ++n) {
      Bytes got;
      if (Read(cache.cache, {kind, n, 1}, &got) == S_OK) sum += static_cast<uint32_t>(got.size());
    }
  }
  EXPECT_EQ(cache.Size(), sum);
  ASSERT_EQ(cache->FlushCache(), S_OK);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
