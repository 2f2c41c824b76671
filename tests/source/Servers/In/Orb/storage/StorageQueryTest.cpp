// Enumerations of the storage over a real database, and the GUID sequence enumerator.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "source/Servers/In/Orb/objects/CcfxEnumIDSequence.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Checks what the storage's enumerators yield for objects, classes and dictionaries, and then the
// GUID sequence enumerator by itself, without a database. The storage tests create objects, ask
// for an enumerator, empty it with Drain and compare the GUIDs with what was made or with an
// earlier enumeration. The enumerator test feeds in small numbered GUIDs, so that the position
// reached can be read from the element returned. Enumerators are references the test owns and
// releases after draining.
GUID G(uint8_t n) { return GUID{n, 0, 0, {0, 0, 0, 0, 0, 0, 0, n}}; }

// Fetches one element at a time, so S_FALSE can only mean the end; with a larger count it may come
// together with a last partial batch. The enumerator is left at its end and still belongs to the
// caller.
std::vector<GUID> Drain(IcfxEnumID* enumerator) {
  std::vector<GUID> out;
  GUID id{};
  uint32_t fetched = 0;
  while (enumerator->Next(1, &id, &fetched) == S_OK) out.push_back(id);
  return out;
}

// A query of another implementation.
class ForeignQuery final : public IcfxQuery {
 public:
  // Refuses every interface, so the storage cannot reach a query of its own behind this pointer.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT AddI32Term(cfxAttributeID, int32_t) override { return E_NOTIMPL; }
  HRESULT AddU32Term(cfxAttributeID, uint32_t) override { return E_NOTIMPL; }
  HRESULT AddF64Term(cfxAttributeID, double) override { return E_NOTIMPL; }
  HRESULT AddStringTerm(cfxAttributeID, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT AddGuidTerm(cfxAttributeID, GUID) override { return E_NOTIMPL; }
};

TEST_F(StorageTest, ObjectEnumerationsYieldTheLiveConfiguredObjects) {
  // GUID has no ordering for a set, so the sets hold its 16 bytes instead.
  std::set<std::vector<uint8_t>> made;
  std::vector<IcfxObject*> objects;
  for (int i = 0; i < 3; ++i) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
    GUID guid{};
    object->GetID(&guid);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
    made.insert(std::vector<uint8_t>(bytes, bytes + sizeof guid));
    objects.push_back(object);
  }
  IcfxEnumID* ids = nullptr;
  ASSERT_EQ(storage->EnumObjects(static_cast<IcfxQuery*>(nullptr), &ids), S_OK);
  std::set<std::vector<uint8_t>> seen;
  for (const GUID& guid : Drain(ids)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
    seen.insert(std::vector<uint8_t>(bytes, bytes + sizeof guid));
  }
  ids->Release();
  // Equality fails for a missing object and for an extra one, such as a class object. A GUID
  // yielded twice would not show, because the set folds it.
  EXPECT_EQ(seen, made);

  IcfxEnumObject* all = nullptr;
  // The type of the out pointer selects the overload, here the one that yields objects instead of
  // GUIDs.
  ASSERT_EQ(storage->EnumObjects(static_cast<IcfxQuery*>(nullptr), &all), S_OK);
  all->Release();

  ForeignQuery foreign;
  ids = reinterpret_cast<IcfxEnumID*>(0x1);
  EXPECT_EQ(storage->EnumObjects(&foreign, &ids), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(storage->EnumClasses(&foreign, &ids), CFX_E_INVALIDOBJECT);
  // A bare nullptr would fit both overloads, so the cast names the one meant.
  EXPECT_EQ(storage->EnumObjects(static_cast<IcfxQuery*>(nullptr), static_cast<IcfxEnumID**>(nullptr)), E_POINTER);
  for (IcfxObject* object : objects) object->Release();
}

TEST_F(StorageTest, ClassEnumerationMakesClassObjectsWithoutCommittingPendingChanges) {
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  Commit();
  // The file's bytes are taken before the edit below, which is left uncommitted on purpose: any
  // commit made inside the enumeration would alter the file.
  const std::vector<char> committed = FileBytes(path);
  ASSERT_EQ(object->SetU32(kGroupTag, 5), S_OK);

  IcfxEnumID* classes = nullptr;
  ASSERT_EQ(storage->EnumClasses(nullptr, &classes), S_OK);
  const std::vector<GUID> found = Drain(classes);
  classes->Release();
  bool hasDevice = false;
  for (const GUID& guid : found) hasDevice = hasDevice || SameGuid(guid, CoreClassGuid(kDeviceID));
  EXPECT_TRUE(hasDevice);
  EXPECT_EQ(FileBytes(path), committed) << "another caller's change stays uncommitted";
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_OK);

  IcfxQuery* query = nullptr;
  ASSERT_EQ(storage->CreateClassQuery(CoreClassGuid(kDeviceID), 0, static_cast<cfxQueryOperator>(0), &query), S_OK);
  ASSERT_EQ(storage->EnumClasses(query, &classes), S_OK);
  // A query for one class yields that class alone.
  EXPECT_EQ(Drain(classes).size(), 1u);
  classes->Release();
  query->Release();

  ASSERT_EQ(storage->Revert(), S_OK);
  ASSERT_EQ(storage->EnumClasses(nullptr, &classes), S_OK) << "a revert forgets what it took away";
  // The revert also takes away class objects made since the commit, so the enumeration has to make
  // them again to reach the same number.
  EXPECT_EQ(Drain(classes).size(), found.size());
  classes->Release();
  object->Release();
}

TEST_F(StorageTest, DictionaryEnumerations) {
  IcfxEnumID* classes = reinterpret_cast<IcfxEnumID*>(0x1);
  EXPECT_EQ(storage->GetClasses(kUnknownClass, &classes), E_FAIL);
  EXPECT_EQ(classes, nullptr);
  GUID dictionary{};
  // The dictionary's GUID is learnt from a class known to be in it, and the enumeration below has
  // to lead back to that class.
  ASSERT_EQ(storage->GetDictionary(CoreClassGuid(kDeviceID), &dictionary), S_OK);
  ASSERT_EQ(storage->GetClasses(dictionary, &classes), S_OK);
  bool hasDevice = false;
  for (const GUID& guid : Drain(classes)) hasDevice = hasDevice || SameGuid(guid, CoreClassGuid(kDeviceID));
  EXPECT_TRUE(hasDevice);
  classes->Release();

  IcfxEnumDictionaryDependency* dependencies = nullptr;
  ASSERT_EQ(storage->EnumDependencies(&dependencies), S_OK) << "no registrar: no elements";
  cfxDictionaryDependency record{};
  uint32_t fetched = 0;
  EXPECT_NE(dependencies->Next(1, &record, &fetched), S_OK);
  dependencies->Release();
}

TEST(EnumIDSequenceTest, NextSkipResetAndCloneWalkACopyOfTheElements) {
  using Sequence = CcfxEnumIDSequence<zk::qal::Vector<GUID>>;
  zk::qal::Vector<GUID> elements;
  for (uint8_t n = 1; n <= 3; ++n) elements.push_back(G(n));
  IcfxEnumID* e = nullptr;
  // The one reference held is the one QueryInterface hands out, and the Release at the end of the
  // test gives it back.
  ASSERT_EQ((new Sequence(elements))->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&e)), S_OK);
  // Emptying the source shows that the enumerator walks elements of its own.
  elements.clear();

  GUID buffer[3]{};
  uint32_t fetched = 77;
  // A count of 0 asks for the number of elements, 3 here. The answer goes into fetched, which is
  // why the same call without it is refused next.
  EXPECT_EQ(e->Next(0, buffer, &fetched), S_OK);
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(e->Next(0, buffer, nullptr), E_INVALIDARG);
  EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
  struct Step {
    uint32_t count;
    HRESULT expected;
    uint32_t fetched;
  } steps[] = {{2, S_OK, 2}, {2, S_FALSE, 1}, {1, S_FALSE, 1}};
  // Of three elements, the first step takes two. The second asks for two and gets the last one
  // with S_FALSE, and the third finds nothing left.
  for (const Step& step : steps) {
    fetched = 77;
    EXPECT_EQ(e->Next(step.count, buffer, &fetched), step.expected);
    if (&step != &steps[2]) EXPECT_EQ(fetched, step.fetched);
    else EXPECT_EQ(fetched, 77u) << "at the end fetched is not written";
  }
  EXPECT_EQ(e->Reset(), S_OK);
  // Skipping 5 of 3 elements stops at the end, as the empty Next below confirms.
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Next(1, buffer, nullptr), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  ASSERT_EQ(e->Next(1, buffer, nullptr), S_OK);
  // One element was skipped after the reset, so the second one comes next.
  EXPECT_TRUE(SameGuid(buffer[0], G(2)));

  IcfxEnumID* clone = nullptr;
  // The original stands behind its second element at this point, and the clone does not take over
  // that position.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  ASSERT_EQ(clone->Next(1, buffer, nullptr), S_OK);
  EXPECT_TRUE(SameGuid(buffer[0], G(1))) << "a clone starts at the first element";
  EXPECT_EQ(e->Clone(nullptr), E_POINTER);
  clone->Release();
  e->Release();

  IcfxEnumID* empty = nullptr;
  ASSERT_EQ((new Sequence(zk::qal::Vector<GUID>()))->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&empty)),
            S_OK);
  EXPECT_EQ(empty->Next(1, buffer, nullptr), S_FALSE);
  // An empty sequence can still be cloned, and its clone is just as empty.
  ASSERT_EQ(empty->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(1, buffer, nullptr), S_FALSE);
  clone->Release();
  empty->Release();
}

}  // namespace
}  // namespace cfxtest
