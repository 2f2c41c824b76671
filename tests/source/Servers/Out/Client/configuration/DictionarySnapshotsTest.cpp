// A configuration's dictionary snapshots over a counting fake of the service:
// what is asked once, what an unlisted dictionary or class answers, the second
// word, the comparison of two snapshots, an enumerator outliving its snapshot,
// and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/cfxDictionarySnapshots.h"
#include "tests/source/Servers/Out/Client/FakeRemoteStorage.h"

// Set by the program's test-point hook (ClientCacheTest.cpp): every point of
// the named source throws while set.
extern const char* g_throwingPointsOf;

namespace {

// Ids for dictionaries and classes alike. Data1 carries the number and is the key of the fake's
// maps; the fixed Data2 keeps each of them, even DictId(0), different from the all-zero cfxID{}
// that is refused as an argument.
cfxID DictId(uint32_t n) {
  cfxID id{};
  id.Data1 = n;
  id.Data2 = 0xd1c7;
  return id;
}

// Copies a list into a cfxAlloc block, as the receiver of a service reply frees it with cfxFree.
// An empty list gives null, to go with a count of 0. The bytes are copied with memcpy, so T must
// be trivially copyable.
template <class T>
T* Allocated(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  auto* block = static_cast<T*>(cfxAlloc(static_cast<int32_t>(items.size() * sizeof(T))));
  std::memcpy(block, items.data(), items.size() * sizeof(T));
  return block;
}

// Dictionaries and their classes as the test sets them; counts every ask.
class DictionaryService final : public clienttest::FakeStorage {
 public:
  std::vector<cfxDictionaryDependency> records;
  std::map<uint32_t, std::vector<cfxID>> classes;  // by the dictionary's Data1
  std::map<uint32_t, HRESULT> classFailure;
  HRESULT recordFailure = S_OK;
  int recordAsks = 0;
  std::map<uint32_t, int> classAsks;

  HRESULT GetDictionaries(uint32_t, cfxDictionaryDependency** array, uint32_t* count) override {
    ++recordAsks;
    // A set failure returns before the outputs are touched, so a caller must not read them then.
    if (FAILED(recordFailure)) return recordFailure;
    *array = Allocated(records);
    *count = static_cast<uint32_t>(records.size());
    return S_OK;
  }
  HRESULT GetDictionaryClasses(uint32_t, const cfxID* dictionary, cfxID** array, uint32_t* count) override {
    // The ask is counted before the failure is looked up, so a refused fetch still shows in
    // classAsks.
    ++classAsks[dictionary->Data1];
    const auto failed = classFailure.find(dictionary->Data1);
    if (failed != classFailure.end()) return failed->second;
    // A dictionary without an entry gets an empty list and S_OK, not an error. The tests that add
    // dictionaries 3, 5 and 6 to the records rely on this: their full snapshots succeed with no
    // classes set.
    const std::vector<cfxID>& list = classes[dictionary->Data1];
    *array = Allocated(list);
    *count = static_cast<uint32_t>(list.size());
    return S_OK;
  }
};

// Two dictionaries: 1 with classes 11 and 12, 2 with class 21.
struct Fixture {
  DictionaryService service;
  CcfxDictionarySnapshots snapshots;
  cfxDictionarySource source;
  Fixture() {
    // Each record is the dictionary, its first word and its second word: dictionary 1 has 7 and
    // 100. Only the second word is handed out as the dependency value and compared between
    // snapshots.
    service.records = {{DictId(1), 7, 100}, {DictId(2), 8, 200}};
    service.classes[1] = {DictId(11), DictId(12)};
    service.classes[2] = {DictId(21)};
    // The source points into this same object, so a copied Fixture would still ask the service of
    // the one it was copied from.
    source.storage = &service;
  }
};

// Reads one id at a time up to the first answer other than S_OK, so an error ends the list just as
// its end does. The enumerator is left used up, and the caller still has to release it.
std::vector<cfxID> Walk(IcfxEnumID* walk) {
  std::vector<cfxID> all;
  cfxID id{};
  uint32_t fetched = 0;
  while (walk->Next(1, &id, &fetched) == S_OK) all.push_back(id);
  return all;
}

bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(DictionarySnapshots, GetClassesAsksOnceAndHandsOutAnEnumeratorEvenAfterAFailedFetch) {
  Fixture f;
  IcfxEnumID* walk = nullptr;
  ASSERT_EQ(f.snapshots.GetClasses(f.source, DictId(1), nullptr, &walk), S_OK);
  EXPECT_EQ(f.service.recordAsks, 1) << "no snapshot yet: the records alone";
  EXPECT_EQ(f.service.classAsks[1], 1);
  ASSERT_EQ(Walk(walk).size(), 2u);
  walk->Release();
  ASSERT_EQ(f.snapshots.GetClasses(f.source, DictId(1), nullptr, &walk), S_OK);
  EXPECT_EQ(f.service.classAsks[1], 1) << "the second answer comes from the snapshot";
  EXPECT_EQ(f.service.recordAsks, 1);
  const std::vector<cfxID> got = Walk(walk);
  walk->Release();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(Same(got[0], DictId(11)) && Same(got[1], DictId(12)));

  // A non-null start value, so the null expected afterwards must have been written by the refused
  // call.
  walk = reinterpret_cast<IcfxEnumID*>(1);
  EXPECT_EQ(f.snapshots.GetClasses(f.source, DictId(3), nullptr, &walk), E_FAIL);
  EXPECT_EQ(walk, nullptr) << "an unlisted dictionary gets nothing";

  // Dictionary 2 is used because its list has not been fetched yet; the list of dictionary 1 is
  // already in the snapshot and would be answered without an ask.
  f.service.classFailure[2] = CFX_E_NOSERVER;
  ASSERT_EQ(f.snapshots.GetClasses(f.source, DictId(2), nullptr, &walk), CFX_E_NOSERVER);
  EXPECT_TRUE(f.source.lostService);
  ASSERT_NE(walk, nullptr) << "a failed fetch still hands out an enumerator";
  EXPECT_TRUE(Walk(walk).empty());
  walk->Release();
  // Fetching the list of dictionary 2 would still fail with CFX_E_NOSERVER; the null output
  // pointer takes precedence and answers E_POINTER.
  EXPECT_EQ(f.snapshots.GetClasses(f.source, DictId(2), nullptr, nullptr), E_POINTER);
}

TEST(DictionarySnapshots, FindsAClassDictionaryOnceEveryListIsFetched) {
  Fixture f;
  cfxID dictionary{};
  ASSERT_EQ(f.snapshots.GetDictionary(f.source, DictId(21), &dictionary), S_OK);
  EXPECT_TRUE(Same(dictionary, DictId(2)));
  EXPECT_EQ(f.service.classAsks[1], 1);
  EXPECT_EQ(f.service.classAsks[2], 1);
  const struct {
    uint32_t classID;
    HRESULT result;
    uint32_t dictionary;
  } cases[] = {{11, S_OK, 1}, {12, S_OK, 1}, {21, S_OK, 2}, {13, E_FAIL, 0}, {1, E_FAIL, 0}};
  // Class 13 is in no list. Id 1 is a dictionary, not a class, so it is not found either: only the
  // class lists are searched.
  for (const auto& c : cases) {
    dictionary = cfxID{};
    EXPECT_EQ(f.snapshots.GetDictionary(f.source, DictId(c.classID), &dictionary), c.result) << c.classID;
    if (c.result == S_OK) {
      EXPECT_TRUE(Same(dictionary, DictId(c.dictionary))) << c.classID;
    }
  }
  EXPECT_EQ(f.service.classAsks[1], 1) << "filled lists are not asked again";

  // A failed fetch does not stop the others; a class found answers the last fetch's result.
  Fixture g;
  // Class 12 belongs to the dictionary whose fetch fails, so it cannot be found and the answer is
  // E_FAIL, not the fetch's E_ACCESSDENIED. The list of dictionary 2 is asked for all the same.
  g.service.classFailure[1] = E_ACCESSDENIED;
  EXPECT_EQ(g.snapshots.GetDictionary(g.source, DictId(12), &dictionary), E_FAIL);
  EXPECT_EQ(g.service.classAsks[2], 1);
  // List 2 is filled by now, so only list 1 is asked again, and it fails again. Class 21 is found
  // and written out, yet the call returns that failure: a failing result here does not mean that
  // the output is empty.
  EXPECT_EQ(g.snapshots.GetDictionary(g.source, DictId(21), &dictionary), E_ACCESSDENIED);
  EXPECT_TRUE(Same(dictionary, DictId(2)));
  EXPECT_EQ(g.snapshots.GetDictionary(g.source, DictId(21), nullptr), E_POINTER);
}

TEST(DictionarySnapshots, DependencyValueIsTheSecondWord) {
  Fixture f;
  uint32_t value = 99;
  const struct {
    cfxID dictionary;
    uint32_t* out;
    HRESULT result;
    uint32_t value;
  } cases[] = {
      {DictId(1), &value, S_OK, 100}, {DictId(2), &value, S_OK, 200}, {DictId(3), &value, E_FAIL, 0},
      {cfxID{}, &value, E_INVALIDARG, 0}, {DictId(1), nullptr, E_INVALIDARG, 0},
  };
  for (const auto& c : cases) {
    value = 99;
    EXPECT_EQ(f.snapshots.GetDictionaryDependencyValue(f.source, c.dictionary, c.out), c.result);
    // A dictionary that is not listed must turn the 99 into 0. For E_INVALIDARG the output is not
    // checked: one row has no output at all, and the other leaves its content open.
    if (c.out != nullptr && c.result != E_INVALIDARG) {
      EXPECT_EQ(value, c.value);
    }
  }
  // One ask serves the whole table: dictionary 3, which is missing from the snapshot, does not
  // cause the records to be fetched again.
  EXPECT_EQ(f.service.recordAsks, 1);
  EXPECT_EQ(f.service.classAsks.size(), 0u) << "no class list is needed";

  Fixture down;
  down.service.recordFailure = CFX_E_NOSERVER;
  // The same lost service answers differently by call: the value call turns it into
  // CFX_E_UNEXPECTED, while EnumDependencies passes CFX_E_NOSERVER on. After the value call,
  // lostService is what tells a caller the cause.
  EXPECT_EQ(down.snapshots.GetDictionaryDependencyValue(down.source, DictId(1), &value), CFX_E_UNEXPECTED);
  EXPECT_TRUE(down.source.lostService);
  IcfxEnumDictionaryDependency* records = nullptr;
  EXPECT_EQ(down.snapshots.EnumDependencies(down.source, nullptr, &records), CFX_E_NOSERVER);
  EXPECT_EQ(records, nullptr);
}

// Records of a reconnection's service against the first ones: a dictionary
// added or dropped, or another second word, is a change; the first word is not.
TEST(DictionarySnapshots, TwoSnapshotsCompareByDictionaryAndSecondWord) {
  // Must repeat the records of Fixture, since the first snapshot of each case is taken from there
  // and not from this list.
  const std::vector<cfxDictionaryDependency> before = {{DictId(1), 7, 100}, {DictId(2), 8, 200}};
  const struct {
    const char* what;
    std::vector<cfxDictionaryDependency> after;
    BOOL changed;
  } cases[] = {
      {"the same", before, 0},
      {"another first word", {{DictId(1), 70, 100}, {DictId(2), 80, 200}}, 0},
      {"another second word", {{DictId(1), 7, 100}, {DictId(2), 8, 201}}, 1},
      {"a dictionary added", {{DictId(1), 7, 100}, {DictId(2), 8, 200}, {DictId(3), 1, 1}}, 1},
      {"a dictionary dropped", {{DictId(1), 7, 100}}, 1},
      {"one replaced", {{DictId(1), 7, 100}, {DictId(4), 8, 200}}, 1},
  };
  // The "one replaced" row keeps both the number of records and the second word 200, so only a
  // comparison by dictionary id finds the change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // 5 is neither answer, so a comparison that writes nothing fails the test.
    BOOL changed = 5;
    ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
    ASSERT_EQ(f.snapshots.CompareDictionarySnapshots(&changed), S_OK);
    EXPECT_EQ(changed, 0) << "one snapshot compares as unchanged";
    // Changing the fake's records between two snapshots plays the part of the service found after
    // a reconnection.
    f.service.records = c.after;
    ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
    ASSERT_EQ(f.snapshots.CompareDictionarySnapshots(&changed), S_OK);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(f.snapshots.CompareDictionarySnapshots(nullptr), E_POINTER);
  }

  // A third snapshot drops the first: the pair is always the last two.
  Fixture f;
  // The three snapshots hold 2, 3 and 3 dictionaries. Comparing the first with the last would
  // report a change, so the 0 below shows that the second and third are the pair.
  ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
  f.service.records.push_back({DictId(3), 1, 1});
  ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
  ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
  EXPECT_EQ(f.snapshots.count(), 2u);
  BOOL changed = 1;
  ASSERT_EQ(f.snapshots.CompareDictionarySnapshots(&changed), S_OK);
  EXPECT_EQ(changed, 0);
  // The records alone, kept at open, are enough to compare a reconnection's full snapshot with.
  Fixture baseline;
  // This snapshot has two records and no class lists; the full one that follows has three records,
  // which is the change reported.
  ASSERT_EQ(baseline.snapshots.CacheDictionaries(baseline.source), S_OK);
  EXPECT_TRUE(baseline.service.classAsks.empty());
  baseline.service.records.push_back({DictId(3), 1, 1});
  ASSERT_EQ(baseline.snapshots.SnapshotDictionaryInfo(baseline.source), S_OK);
  ASSERT_EQ(baseline.snapshots.CompareDictionarySnapshots(&changed), S_OK);
  EXPECT_EQ(changed, 1);
  // A failed class fetch appends nothing.
  f.service.classFailure[3] = E_ACCESSDENIED;
  EXPECT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), E_ACCESSDENIED);
  // There were two snapshots before the failed call and one after it: the older one is given up
  // even though no new one arrives, so the earlier pair can no longer be compared.
  EXPECT_EQ(f.snapshots.count(), 1u);
}

// The snapshot an enumerator walks is dropped from the list two snapshots
// later; the enumerator still reads its records (ASan sees any use after free).
TEST(DictionarySnapshots, AnEnumeratorKeepsItsSnapshotAlive) {
  Fixture f;
  // Any object with a reference count can be the owner. It is a local, so both enumerators have to
  // be released before the test returns.
  clienttest::FakeStorage owner;
  IcfxEnumDictionaryDependency* walk = nullptr;
  ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
  ASSERT_EQ(f.snapshots.EnumDependencies(f.source, &owner, &walk), S_OK);
  EXPECT_EQ(owner.references, 2) << "the enumerator holds its owner";
  IcfxEnumDictionaryDependency* clone = nullptr;
  // Cloned before anything is read, so both enumerators start at the first record, and each is
  // read through to the end below.
  ASSERT_EQ(walk->Clone(&clone), S_OK);
  // Two more snapshots, of dictionary 5 and then 6, push the walked one out of the list. Clear
  // then drops those as well, which leaves the enumerators as the only holders of the first
  // snapshot.
  for (uint32_t n = 5; n < 7; ++n) {
    f.service.records = {{DictId(n), n, n}};
    ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
  }
  f.snapshots.Clear();
  for (IcfxEnumDictionaryDependency* e : {walk, clone}) {
    cfxDictionaryDependency got[3]{};
    uint32_t fetched = 0;
    // Three records are asked for and two exist, so Next answers S_FALSE and still delivers both.
    EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_TRUE(Same(got[0].dictionary, DictId(1)));
    EXPECT_EQ(got[1].secondVersion, 200u);
  }
  walk->Release();
  clone->Release();
  // Back at 1 only if the enumerator and its clone each gave back what they took.
  EXPECT_EQ(owner.references, 1);
  EXPECT_EQ(f.snapshots.EnumDependencies(f.source, &owner, nullptr), E_POINTER);
}

// Every allocation point failing: E_OUTOFMEMORY, nothing half-made kept, and
// the next call, with the points quiet, answers as if nothing had happened.
TEST(DictionarySnapshots, AllocationFailuresLeaveNoHalfSnapshot) {
  Fixture f;
  ASSERT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), S_OK);
  // While this is set, checks are made with EXPECT only: an ASSERT would leave the test early,
  // with the program-wide switch still on for the tests after it.
  g_throwingPointsOf = "cfxDictionarySnapshots.cpp";
  EXPECT_EQ(f.snapshots.SnapshotDictionaryInfo(f.source), E_OUTOFMEMORY);
  // A failed addition leaves the existing complete snapshot in place.
  EXPECT_EQ(f.snapshots.count(), 1u);
  // With nothing cached, the next two calls have to build a snapshot from the start, and so they
  // reach the throwing points.
  f.snapshots.Clear();
  IcfxEnumID* walk = nullptr;
  EXPECT_EQ(f.snapshots.GetClasses(f.source, DictId(1), nullptr, &walk), E_OUTOFMEMORY);
  EXPECT_EQ(f.snapshots.CacheDictionaries(f.source), E_OUTOFMEMORY);
  EXPECT_EQ(f.snapshots.count(), 0u);
  g_throwingPointsOf = nullptr;
  // Keeps the records without class lists, so that the GetDictionary below fails while filling a
  // list and not while making the snapshot.
  ASSERT_EQ(f.snapshots.CacheDictionaries(f.source), S_OK);
  g_throwingPointsOf = "cfxDictionarySnapshots.cpp";
  cfxID dictionary{};
  EXPECT_EQ(f.snapshots.GetDictionary(f.source, DictId(12), &dictionary), E_OUTOFMEMORY);
  EXPECT_EQ(f.snapshots.count(), 0u) << "a list half-filled takes every snapshot with it";
  g_throwingPointsOf = nullptr;
  // No snapshot is left at this point, so the records and the class lists are fetched again before
  // class 12 is found in dictionary 1.
  EXPECT_EQ(f.snapshots.GetDictionary(f.source, DictId(12), &dictionary), S_OK);
  EXPECT_TRUE(Same(dictionary, DictId(1)));
}

}  // namespace
