// The attribute, meta-attribute, object-sequence and dependency enumerators:
// their lists and their Next(0), Skip and Clone rules side by side.
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumDependency.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

// Tags that must turn up neither in a class's attribute list nor in an object's.
constexpr uint32_t kEngineTags[] = {0x5AC10000u, 0x58C07672u, 0x4E507263u};

// Drains the enumerator from where it stands; a failing Next ends the list just as its end does.
std::vector<cfxAttributeID> All(IcfxEnumAttributeID* e) {
  std::vector<cfxAttributeID> ids;
  cfxAttributeID id = 0;
  uint32_t fetched = 0;
  while (e->Next(1, &id, &fetched) == S_OK) ids.push_back(id);
  return ids;
}

bool Has(const std::vector<cfxAttributeID>& ids, uint32_t tag) {
  return std::find(ids.begin(), ids.end(), tag) != ids.end();
}

TEST_F(ObjectModelTest, AttributeListsOfClassesAndObjects) {
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  CcfxOrbObject* object = NewObject(kDisplayedID);
  IcfxEnumAttributeID* ofClass = nullptr;
  IcfxEnumAttributeID* ofObject = nullptr;
  IcfxEnumAttributeID* own = nullptr;
  ASSERT_EQ(displayed->EnumAttributes(&ofClass), S_OK);
  ASSERT_EQ(object->EnumAttributes(&ofObject), S_OK);
  ASSERT_EQ(displayed->EnumMetaAttributes(&own), S_OK);
  const std::vector<cfxAttributeID> classIDs = All(ofClass);
  const std::vector<cfxAttributeID> objectIDs = All(ofObject);
  const std::vector<cfxAttributeID> ownIDs = All(own);
  EXPECT_TRUE(Has(classIDs, kBaseClassTag));
  EXPECT_FALSE(Has(objectIDs, kBaseClassTag));
  // The base-class tag is the one entry a class lists beyond its objects, so any other difference
  // in length is an error.
  EXPECT_EQ(classIDs.size(), objectIDs.size() + 1);
  for (uint32_t tag : kEngineTags) {
    EXPECT_FALSE(Has(classIDs, tag));
    EXPECT_FALSE(Has(objectIDs, tag));
  }
  EXPECT_TRUE(Has(classIDs, 0xEEC00005u)) << "reference arrays in their external form";
  // Displayed introduces nine attributes of its own over its parent.
  EXPECT_EQ(ownIDs.size(), 9u);
  // The class's own count must agree with what its enumerator walks.
  EXPECT_EQ(int32_t(ownIDs.size()), displayed->GetOwnAttributeCount());
  EXPECT_TRUE(Has(ownIDs, kDisplayNameTag));
  EXPECT_FALSE(Has(ownIDs, kGroupTag));
  ofClass->Release();
  ofObject->Release();
  own->Release();
  object->Release();
  displayed->Release();
}

// One enumerator under test: made fresh over exactly `size` elements.
struct Kind {
  const char* name;
  // The caller owns the one reference handed back. The other functions of the row cast the
  // IUnknown straight to the row's interface, so make must return the pointer of that same
  // interface.
  std::function<IUnknown*()> make;
  // Next(count) into scratch; answers the HRESULT and the number fetched.
  std::function<HRESULT(IUnknown*, uint32_t, uint32_t*)> next;
  std::function<HRESULT(IUnknown*, uint32_t)> skip;
  std::function<HRESULT(IUnknown*, IUnknown**)> clone;
  // At least 2, since the steps after the first element need something left to read.
  uint32_t size;
  // What Next(0) reports after one element was fetched.
  uint32_t countAfterOne;
  // The kinds differ when a Skip lands exactly on the end: the object sequence answers S_FALSE,
  // the others S_OK.
  HRESULT skipExactlyToEnd;
  // When false, Clone must answer E_FAIL and set its out pointer to null.
  bool clones;
};

class Dependencies final {
 public:
  static IUnknown* Make(uint32_t n) {
    zk::qal::Vector<cfxDictionaryDependency> records;
    for (uint32_t i = 0; i < n; ++i) records.push_back(cfxDictionaryDependency{{i, 0, 0, {}}, i, i});
    auto* e = new CcfxOrbEnumDependency;
    e->Initialize(records);
    IcfxEnumDictionaryDependency* out = nullptr;
    // The reference from this query is the only one: the Release that ends the
    // NullArgumentsAndInterfaces test answers 0. Releasing e here as well would destroy the
    // enumerator before it is returned.
    e->QueryInterface(IID_IcfxEnumDictionaryDependency, reinterpret_cast<void**>(&out));
    return out;
  }
};

TEST_F(ObjectModelTest, EnumeratorRulesSideBySide) {
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  std::vector<CcfxOrbObject*> objects = {NewObject(kDisplayedID), NewObject(kDisplayedID), NewObject(kDisplayedID)};
  IcfxEnumAttributeID* probe = nullptr;
  // The sizes of the two attribute rows are asked from the class itself, so the table holds when
  // the schema gains attributes.
  ASSERT_EQ(displayed->EnumMetaAttributes(&probe), S_OK);
  uint32_t metaCount = 0;
  ASSERT_EQ(probe->Next(0, nullptr, &metaCount), S_OK);
  probe->Release();
  IcfxEnumAttributeID* attributes = nullptr;
  ASSERT_EQ(displayed->EnumAttributes(&attributes), S_OK);
  uint32_t attributeCount = 0;
  ASSERT_EQ(attributes->Next(0, nullptr, &attributeCount), S_OK);
  attributes->Release();

  auto attrNext = [](IUnknown* e, uint32_t n, uint32_t* fetched) {
    // With n of 0 the buffer passed is null, since a pure count query needs none.
    std::vector<cfxAttributeID> ids(n + 1);
    return static_cast<IcfxEnumAttributeID*>(e)->Next(n, n == 0 ? nullptr : ids.data(), fetched);
  };
  auto attrSkip = [](IUnknown* e, uint32_t n) { return static_cast<IcfxEnumAttributeID*>(e)->Skip(n); };
  auto attrClone = [](IUnknown* e, IUnknown** out) {
    return static_cast<IcfxEnumAttributeID*>(e)->Clone(reinterpret_cast<IcfxEnumAttributeID**>(out));
  };
  const std::vector<Kind> kinds = {
      {"attributes",
       [&] {
         IcfxEnumAttributeID* e = nullptr;
         displayed->EnumAttributes(&e);
         return static_cast<IUnknown*>(e);
       },
       attrNext, attrSkip, attrClone, attributeCount, attributeCount - 1, S_OK, true},
      {"meta-attributes",
       [&] {
         IcfxEnumAttributeID* e = nullptr;
         displayed->EnumMetaAttributes(&e);
         return static_cast<IUnknown*>(e);
       },
       attrNext, attrSkip, attrClone, metaCount, metaCount - 1, S_OK, true},
      {"object sequence",
       [&] {
         zk::qal::Vector<IcfxObject*> items;
         // The vector holds plain pointers to the three test objects, which stay referenced until
         // the end of the test.
         for (CcfxOrbObject* o : objects) items.push_back(static_cast<IcfxObjectWithOrbID*>(o));
         auto* e = new CcfxEnumObjectVector(items);
         IcfxEnumObject* out = nullptr;
         e->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&out));
         return static_cast<IUnknown*>(out);
       },
       [](IUnknown* e, uint32_t n, uint32_t* fetched) {
         // Slots start as null, so after a short or failed fetch only those that were filled get
         // released.
         std::vector<IcfxObject*> out(n + 1, nullptr);
         const HRESULT hr = static_cast<IcfxEnumObject*>(e)->Next(n, out.data(), fetched);
         for (IcfxObject* o : out)
           if (o != nullptr) o->Release();
         return hr;
       },
       [](IUnknown* e, uint32_t n) { return static_cast<IcfxEnumObject*>(e)->Skip(n); },
       [](IUnknown* e, IUnknown** out) {
         return static_cast<IcfxEnumObject*>(e)->Clone(reinterpret_cast<IcfxEnumObject**>(out));
       },
       3, 2, S_FALSE, true},
      {"dependencies", [] { return Dependencies::Make(3); },
       [](IUnknown* e, uint32_t n, uint32_t* fetched) {
         // One spare slot keeps the buffer pointer valid even for a request of 0.
         std::vector<cfxDictionaryDependency> out(n + 1);
         return static_cast<IcfxEnumDictionaryDependency*>(e)->Next(n, out.data(), fetched);
       },
       [](IUnknown* e, uint32_t n) { return static_cast<IcfxEnumDictionaryDependency*>(e)->Skip(n); },
       [](IUnknown* e, IUnknown** out) {
         return static_cast<IcfxEnumDictionaryDependency*>(e)->Clone(
             reinterpret_cast<IcfxEnumDictionaryDependency**>(out));
       },
       3, 3, S_OK, false},
  };
  // Each row goes through the same order of calls, and each check relies on the position left by
  // the one before: count, read one, count again, clone, skip to the end, then try to go past it.
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_GT(k.size, 1u);
    IUnknown* e = k.make();
    ASSERT_NE(e, nullptr);
    uint32_t fetched = 99;
    EXPECT_EQ(k.next(e, 0, &fetched), S_OK);
    EXPECT_EQ(fetched, k.size);
    EXPECT_EQ(k.next(e, 1, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(k.next(e, 0, &fetched), S_OK);
    // Three kinds report what is left, 2 of 3 for the sequence, while the dependencies still
    // report all 3.
    EXPECT_EQ(fetched, k.countAfterOne);
    // A clone stands at the same place and moves on its own.
    IUnknown* copy = reinterpret_cast<IUnknown*>(1);
    if (k.clones) {
      ASSERT_EQ(k.clone(e, &copy), S_OK);
      // One element is already consumed, so asking the clone for the full size falls short by one:
      // with size 3, S_FALSE and 2 fetched.
      EXPECT_EQ(k.next(copy, k.size, &fetched), S_FALSE);
      EXPECT_EQ(fetched, k.size - 1);
      copy->Release();
    } else {
      EXPECT_EQ(k.clone(e, &copy), E_FAIL);
      EXPECT_EQ(copy, nullptr);
    }
    // The original still stands after its first element. Had the clone moved it, this skip would
    // run past the end instead of landing on it.
    EXPECT_EQ(k.skip(e, k.size - 1), k.skipExactlyToEnd);
    EXPECT_EQ(k.next(e, 1, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(k.skip(e, 1), S_FALSE);
    e->Release();
  }
  for (CcfxOrbObject* o : objects) o->Release();
  displayed->Release();
}

TEST(DependencyEnumerator, NullArgumentsAndInterfaces) {
  IUnknown* e = Dependencies::Make(2);
  auto* d = static_cast<IcfxEnumDictionaryDependency*>(e);
  // A missing count is E_INVALIDARG even for a count query; a missing buffer with a valid count is
  // E_POINTER.
  EXPECT_EQ(d->Next(0, nullptr, nullptr), E_INVALIDARG);
  uint32_t fetched = 0;
  EXPECT_EQ(d->Next(1, nullptr, &fetched), E_POINTER);
  // Points somewhere valid at first, so that the null check below proves the refusal cleared it.
  void* out = &fetched;
  EXPECT_EQ(d->QueryInterface(IID_IcfxEnumID, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(d->Clone(nullptr), E_FAIL);
  // A count of 0 shows that the refused query and the failed Clone left no extra reference behind.
  EXPECT_EQ(d->Release(), 0u);
}

}  // namespace
}  // namespace cfxtest
