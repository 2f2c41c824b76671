/*
 * Drives the enumerators over an ID array and over a dictionary-dependency map through scripted
 * and random sequences of Next, Skip, Reset and Clone. Two helpers create an enumerator,
 * initialise it and return an interface pointer that holds its first reference, which the test
 * gives back with Release. An owner that merely counts its references shows who keeps the data
 * alive while clones outlive their originals. The two kinds differ in one answer, to a Skip that
 * ends exactly at the end, so their expectations are written separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "source/Servers/Out/Client/proxy/ClientEnumerators.h"
#include "support/GuidCompare.h"

namespace {

// The number is in Data1, where the tests read it back, and its low byte is repeated at the end of
// Data4.
cfxID ItemId(uint32_t n) { return {n, 0, 0, {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}}; }

// A plain owner that only counts.
class CountingOwner final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override { return --count; }
  uint32_t count = 0;
};

// The new object starts without a reference, and QueryInterface adds the one the caller receives.
// With flags 0 the enumerator reads the caller's array, which must then outlive it. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
IcfxEnumID* NewIdEnum(std::vector<cfxID>& ids, IUnknown* owner, uint32_t flags) {
  CZKComObject<CcfxEnumIDArray>* made = nullptr;
  EXPECT_EQ(CZKComObject<CcfxEnumIDArray>::CreateInstance(&made), S_OK);
  EXPECT_EQ(made->Init(ids.data(), ids.data() + ids.size(), owner, flags), S_OK);
  IcfxEnumID* out = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

// The second version is the complement of the first, so a reader can tell that both were delivered
// and belong together. last goes into the final byte of Data4, which lets two keys share Data1 and
// still differ.
cfxDictionaryDependency Dependency(uint32_t data1, uint8_t last, uint32_t version) {
  return {{data1, 0, 0, {0, 0, 0, 0, 0, 0, 0, last}}, version, ~version};
}

// The tests keep the map alive until the last enumerator over it has been released.
IcfxEnumDictionaryDependency* NewDependencyEnum(const cfxDictionaryDependencyMap& map, IUnknown* owner) {
  CZKComObject<CcfxEnumDictionaryDependencies>* made = nullptr;
  EXPECT_EQ(CZKComObject<CcfxEnumDictionaryDependencies>::CreateInstance(&made), S_OK);
  made->Init(owner, map);
  IcfxEnumDictionaryDependency* out = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxEnumDictionaryDependency, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

// One step of a walk: 'N' Next(count), 'S' Skip(count), 'R' Reset; then the
// result, the number fetched and the first element fetched (its Data1).
struct Step {
  char op;
  uint32_t count;
  HRESULT hr;
  // fetched and first are checked only for 'N', and first only when something was fetched.
  uint32_t fetched;
  uint32_t first;
};

// Skipping exactly the rest answers S_FALSE over an array and S_OK over a container.
TEST(ComEnum, WalksOverAnArrayAndAContainer) {
  // Three elements. After N1 and S1 one is left, so N5 delivers element 3 alone and answers
  // S_FALSE. From the start, S3 moves to the end but already answers S_FALSE, and the N2 after it
  // finds nothing.
  const Step arraySteps[] = {
      {'N', 1, S_OK, 1, 1},    {'S', 1, S_OK, 0, 0},    {'N', 5, S_FALSE, 1, 3},
      {'N', 1, S_FALSE, 0, 0}, {'R', 0, S_OK, 0, 0},    {'S', 3, S_FALSE, 0, 0},
      {'N', 2, S_FALSE, 0, 0}, {'R', 0, S_OK, 0, 0},    {'S', 0, S_OK, 0, 0},
      {'N', 0, S_OK, 0, 0},    {'S', 9, S_FALSE, 0, 0}, {'R', 0, S_OK, 0, 0},
      {'N', 3, S_OK, 3, 1},
  };
  // Also three elements. After N1 two are left, and S2 answers S_OK although it reaches the end;
  // only S4, one too many, answers S_FALSE. At the end S0 still answers S_OK.
  const Step containerSteps[] = {
      {'N', 1, S_OK, 1, 1},    {'S', 2, S_OK, 0, 0},    {'N', 1, S_FALSE, 0, 0},
      {'R', 0, S_OK, 0, 0},    {'S', 4, S_FALSE, 0, 0}, {'R', 0, S_OK, 0, 0},
      {'S', 0, S_OK, 0, 0},    {'N', 5, S_FALSE, 3, 1}, {'S', 0, S_OK, 0, 0},
      {'S', 1, S_FALSE, 0, 0},
  };
  std::vector<cfxID> ids = {ItemId(1), ItemId(2), ItemId(3)};
  IcfxEnumID* array = NewIdEnum(ids, nullptr, kZKEnumCopy);
  for (const Step& s : arraySteps) {
    // At least one element, so that data() is not null for a Next of 0.
    std::vector<cfxID> out(std::max(s.count, 1u));
    // 99 is no possible answer here, so a fetched count of 0 must have been written by Next.
    uint32_t fetched = 99;
    const HRESULT hr = s.op == 'N' ? array->Next(s.count, out.data(), &fetched)
                       : s.op == 'S' ? array->Skip(s.count)
                                     : array->Reset();
    EXPECT_EQ(hr, s.hr) << s.op << s.count;
    if (s.op != 'N') continue;
    EXPECT_EQ(fetched, s.fetched) << s.op << s.count;
    if (s.fetched > 0) {
      EXPECT_EQ(out[0].Data1, s.first);
    }
  }
  array->Release();

  // Keys out of order, versions that would order them otherwise.
  cfxDictionaryDependencyMap map;
  // Sorted by version the keys would come out as 3, then 1 with last byte 0x80, then 1 with 9. By
  // dictionary ID the order is 1 with 9, 1 with 0x80, 3. The bytes have to compare as unsigned: as
  // a signed value 0x80 is negative and would come before 9.
  map[Dependency(3, 0, 1)] = {ItemId(7)};
  map[Dependency(1, 9, 3)] = {};
  map[Dependency(1, 0x80, 2)] = {ItemId(8), ItemId(9)};
  IcfxEnumDictionaryDependency* container = NewDependencyEnum(map, nullptr);
  const uint32_t order[] = {1, 1, 3};
  for (const Step& s : containerSteps) {
    std::vector<cfxDictionaryDependency> out(std::max(s.count, 1u));
    uint32_t fetched = 99;
    const HRESULT hr = s.op == 'N' ? container->Next(s.count, out.data(), &fetched)
                       : s.op == 'S' ? container->Skip(s.count)
                                     : container->Reset();
    EXPECT_EQ(hr, s.hr) << s.op << s.count;
    if (s.op != 'N') continue;
    EXPECT_EQ(fetched, s.fetched) << s.op << s.count;
    // Only the step that fetches the whole map has all three keys to compare.
    for (uint32_t i = 0; s.fetched == 3 && i < 3; ++i) {
      EXPECT_EQ(out[i].dictionary.Data1, order[i]);
      // The whole key, versions included, and in dictionary-ID order.
      EXPECT_EQ(out[i].secondVersion, ~out[i].version);
    }
    if (s.fetched == 3) {
      EXPECT_EQ(out[0].dictionary.Data4[7], 9);
    }
  }
  container->Release();
}

TEST(ComEnum, RefusesMissingPlacesAndMissingElements) {
  std::vector<cfxID> ids = {ItemId(1), ItemId(2)};
  IcfxEnumID* array = NewIdEnum(ids, nullptr, 0);
  cfxID one{};
  uint32_t fetched = 0;
  EXPECT_EQ(array->Next(1, nullptr, &fetched), E_POINTER);
  // Without a place for the number fetched, a caller could not learn how many of several elements
  // arrived; it may be left out only when asking for one, as the next line does.
  EXPECT_EQ(array->Next(2, &one, nullptr), E_POINTER);
  EXPECT_EQ(array->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(array->Clone(nullptr), E_POINTER);
  array->Release();

  CZKComObject<CcfxEnumIDArray>* bare = nullptr;
  ASSERT_EQ(CZKComObject<CcfxEnumIDArray>::CreateInstance(&bare), S_OK);
  // There is no QueryInterface here to supply the first reference, so the test takes it itself.
  bare->AddRef();
  // Before Init there is nothing to read, and the call fails instead of reporting an end.
  EXPECT_EQ(bare->Next(1, &one, &fetched), E_FAIL);
  ASSERT_EQ(bare->Init(ids.data(), ids.data() + 2, nullptr, kZKEnumCopy), S_OK);
  // A second copy into the same enumerator, or unknown flags: refused, nothing lost.
  EXPECT_EQ(bare->Init(ids.data(), ids.data() + 1, nullptr, kZKEnumCopy), E_FAIL);
  EXPECT_EQ(bare->Init(ids.data(), ids.data() + 1, nullptr, kZKEnumOwnCopy), E_FAIL);
  // Proves that both elements are still there: an array answers S_OK only when something remains
  // after the skip. With the one-element range of the refused calls this would be S_FALSE.
  EXPECT_EQ(bare->Skip(1), S_OK);
  bare->Release();

  CZKComObject<CcfxEnumDictionaryDependencies>* empty = nullptr;
  ASSERT_EQ(CZKComObject<CcfxEnumDictionaryDependencies>::CreateInstance(&empty), S_OK);
  empty->AddRef();
  cfxDictionaryDependency record{};
  EXPECT_EQ(empty->Next(1, &record, &fetched), E_FAIL);
  // The places are checked before the missing container, so this is E_POINTER and not the E_FAIL
  // of the line above.
  EXPECT_EQ(empty->Next(1, nullptr, &fetched), E_POINTER);
  EXPECT_EQ(empty->Next(2, &record, nullptr), E_POINTER);
  EXPECT_EQ(empty->Reset(), E_FAIL);
  // Skipping nothing needs no container, unlike Reset.
  EXPECT_EQ(empty->Skip(0), S_OK);
  EXPECT_EQ(empty->Clone(nullptr), E_POINTER);
  empty->Release();
}

TEST(ComEnum, ClonesKeepWhatTheyReadAlive) {
  CountingOwner owner;
  {
    // An own copy: the clone holds the enumerator it came from, not its owner.
    std::vector<cfxID> ids = {ItemId(1), ItemId(2), ItemId(3)};
    IcfxEnumID* original = NewIdEnum(ids, &owner, kZKEnumCopy);
    ASSERT_EQ(original->Skip(1), S_OK);
    IcfxEnumID* clone = nullptr;
    ASSERT_EQ(original->Clone(&clone), S_OK);
    // Still 1 after cloning: the only reference to the owner is the original's.
    EXPECT_EQ(owner.count, 1u);
    // The caller's reference is gone, and the one left is the clone's.
    EXPECT_EQ(original->Release(), 1u);
    // Overwrites the source array, so the values read next can only come from the copy.
    ids.assign(3, ItemId(0));
    cfxID out[3];
    uint32_t fetched = 0;
    // The clone starts at the original's position, 1, so two of three elements are left for a
    // request of 3.
    EXPECT_EQ(clone->Next(3, out, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(out[0].Data1, 2u);
    // Destroying the clone releases the original, which in turn releases the owner and brings its
    // count to 0.
    EXPECT_EQ(clone->Release(), 0u);
    EXPECT_EQ(owner.count, 0u);
  }
  {
    // The caller's array: the clone holds the same owner.
    std::vector<cfxID> ids = {ItemId(1), ItemId(2)};
    IcfxEnumID* original = NewIdEnum(ids, &owner, 0);
    IcfxEnumID* clone = nullptr;
    ASSERT_EQ(original->Clone(&clone), S_OK);
    // One reference from each enumerator, so either can be released first.
    EXPECT_EQ(owner.count, 2u);
    original->Release();
    clone->Release();
    EXPECT_EQ(owner.count, 0u);
  }
  {
    cfxDictionaryDependencyMap map;
    map[Dependency(1, 0, 0)] = {};
    map[Dependency(2, 0, 0)] = {};
    IcfxEnumDictionaryDependency* original = NewDependencyEnum(map, &owner);
    ASSERT_EQ(original->Skip(1), S_OK);
    IcfxEnumDictionaryDependency* clone = nullptr;
    ASSERT_EQ(original->Clone(&clone), S_OK);
    EXPECT_EQ(owner.count, 2u);
    // Released before the clone reads, to show that the clone needs the owner and the map but not
    // the original.
    original->Release();
    cfxDictionaryDependency out{};
    EXPECT_EQ(clone->Next(1, &out, nullptr), S_OK);
    EXPECT_EQ(out.dictionary.Data1, 2u);
    clone->Release();
    EXPECT_EQ(owner.count, 0u);
  }
}

// Random walks, clones included, against a plain position in a plain list.
TEST(ComEnum, RandomWalksMatchAPlainModel) {
  const uint32_t seed = std::random_device{}();
  // Puts the seed into each failure message, so a failing walk can be repeated.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 40; ++round) {
    const uint32_t size = random() % 6;
    std::vector<cfxID> ids;
    cfxDictionaryDependencyMap map;
    for (uint32_t i = 0; i < size; ++i) {
      ids.push_back(ItemId(i + 1));
      // Data1 rises with i, so the map's order equals the order of ids and one position describes
      // both enumerators.
      map[Dependency(i + 1, 0, i)] = {};
    }
    // An empty caller array has no elements to point at: only a copy can be empty.
    IcfxEnumID* array = NewIdEnum(ids, nullptr, size > 0 && random() % 2 == 0 ? 0 : kZKEnumCopy);
    IcfxEnumDictionaryDependency* container = NewDependencyEnum(map, nullptr);
    uint32_t position = 0;
    for (int step = 0; step < 30; ++step) {
      const uint32_t count = random() % 5;
      // Cannot wrap below zero: position moves by at most rest, so it never passes size.
      const uint32_t rest = size - position;
      switch (random() % 4) {
        case 0: {
          // One more than needed, so data() is not null when count is 0.
          std::vector<cfxID> a(count + 1);
          std::vector<cfxDictionaryDependency> c(count + 1);
          uint32_t fa = 99, fc = 99;
          const HRESULT expected = count <= rest ? S_OK : S_FALSE;
          ASSERT_EQ(array->Next(count, a.data(), &fa), expected);
          ASSERT_EQ(container->Next(count, c.data(), &fc), expected);
          const uint32_t n = std::min(count, rest);
          ASSERT_EQ(fa, n);
          ASSERT_EQ(fc, n);
          for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(a[i].Data1, position + i + 1);
            ASSERT_EQ(c[i].dictionary.Data1, position + i + 1);
          }
          position += n;
          break;
        }
        case 1:
          // With two elements left, skipping 2 is S_FALSE for the array and S_OK for the
          // container. At the end even a skip of 0 is S_FALSE for the array. Both still move to
          // the same position.
          ASSERT_EQ(array->Skip(count), count < rest ? S_OK : S_FALSE);
          ASSERT_EQ(container->Skip(count), count <= rest ? S_OK : S_FALSE);
          position += std::min(count, rest);
          break;
        case 2:
          ASSERT_EQ(array->Reset(), S_OK);
          ASSERT_EQ(container->Reset(), S_OK);
          position = 0;
          break;
        // The clones replace their originals and the position is left as it is, so later steps
        // fail if a clone did not take it over or depended on something the released original gave
        // up.
        default: {
          IcfxEnumID* arrayClone = nullptr;
          IcfxEnumDictionaryDependency* containerClone = nullptr;
          ASSERT_EQ(array->Clone(&arrayClone), S_OK);
          ASSERT_EQ(container->Clone(&containerClone), S_OK);
          array->Release();
          container->Release();
          array = arrayClone;
          container = containerClone;
        }
      }
    }
    array->Release();
    container->Release();
  }
}

}  // namespace
