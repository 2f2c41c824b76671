// The object enumerators over a storage and a real database: which records become
// objects, how they step (forwards, back, clones), the external enumerator's
// wrapping, and failures.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumObject.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Wraps each stored object in a counted stand-in, or refuses with a chosen result.
class FakeConfiguration final : public IcfxOrbObjectTransformer {
 public:
  HRESULT TransformInternalToExternal(CcfxOrbObject* object, IcfxObject** out) override {
    ++calls;
    if (FAILED(answer)) return answer;
    // The stored object itself stands in for its wrapper, with one more reference.
    object->AddRef();
    *out = static_cast<IcfxObjectWithOrbID*>(object);
    return S_OK;
  }
  HRESULT answer = S_OK;
  int calls = 0;
};

class EnumObjectTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    for (int32_t classID : {kConfiguredID, kDeviceID, kDisplayedID}) {
      GUID guid;
      records.push_back(AddRecord(classID, &guid));
      guids.push_back(guid);
    }
    TOrbSwizzler<COrbPersistBase> classRecord = AddRecord(kDeviceID);
    classRecord->setFlags(uint16_t(classRecord->getFlags() | 0x0100));
    TOrbSwizzler<COrbPersistBase> removed = AddRecord(kConfiguredID);
    removed->setTemporary(true);
    TOrbSwizzler<COrbPersistBase> notTakenIn = AddRecord(kDisplayedID);
    notTakenIn->setFlags(uint16_t(notTakenIn->getFlags() | 0x0080));
    records.push_back(classRecord);
    records.push_back(removed);
    records.push_back(notTakenIn);
  }
  void TearDown() override {
    records.clear();
    StorageTest::TearDown();
  }

  CcfxOrbEnumObject* Enumerate(CcfxOrbQuery* query = nullptr) {
    const COrbSelect select(query != nullptr ? query->classID : kConfiguredID,
                            query != nullptr ? query->subclasses != 0 : true, query != nullptr ? query->key() : nullptr,
                            static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbIteratorBase> it;
    database->getIterator(it, select, true, -1, false);
    return new CcfxOrbEnumObject(storage, query, it, storage);
  }

  // The GUIDs of the objects Next(1) yields until it stops; each object released.
  static std::vector<std::string> Drain(IcfxEnumObject* objects) {
    std::vector<std::string> out;
    IcfxObject* object = nullptr;
    uint32_t fetched = 0;
    while (objects->Next(1, &object, &fetched) == S_OK) {
      out.push_back(Name(object));
      object->Release();
    }
    return out;
  }
  static std::string Name(IcfxObject* object) {
    GUID id{};
    EXPECT_EQ(object->GetID(&id), S_OK);
    return std::string(reinterpret_cast<const char*>(&id), sizeof id);
  }
  std::vector<std::string> Expected(size_t from = 0) const {
    std::vector<std::string> out;
    for (size_t i = from; i < guids.size(); ++i)
      out.push_back(std::string(reinterpret_cast<const char*>(&guids[i]), sizeof guids[i]));
    return out;
  }

  std::vector<TOrbSwizzler<COrbPersistBase>> records;
  std::vector<GUID> guids;  // of the three configured objects, in the order added
};

TEST_F(EnumObjectTest, YieldsOnlyConfiguredObjects) {
  CcfxOrbEnumObject* objects = Enumerate();
  std::vector<std::string> got = Drain(objects);
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = Expected();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  objects->Release();

  // Without subclasses only the objects of the class itself.
  auto* query = new CcfxOrbQuery(kDeviceID, 0, 0);
  objects = Enumerate(query);
  query->Release();
  EXPECT_EQ(Drain(objects), std::vector<std::string>{Expected()[1]});
  objects->Release();
}

TEST_F(EnumObjectTest, StepsForwardsBackAndInClones) {
  CcfxOrbEnumObject* objects = Enumerate();
  const std::vector<std::string> order = Drain(objects);
  ASSERT_EQ(order.size(), 3u);
  ASSERT_EQ(objects->Reset(), S_OK);

  uint32_t fetched = 99;
  ASSERT_EQ(objects->Next(0, nullptr, &fetched), S_OK);
  const uint32_t count = fetched;
  IcfxObject* got[4] = {};
  ASSERT_EQ(objects->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(Name(got[0]), order[0]);
  got[0]->Release();
  ASSERT_EQ(objects->Next(0, nullptr, &fetched), S_OK);
  EXPECT_EQ(fetched, count);

  // A clone moves on its own: both yield the second object next.
  IcfxEnumObject* clone = nullptr;
  ASSERT_EQ(objects->Clone(&clone), S_OK);
  ASSERT_EQ(clone->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(Name(got[0]), order[1]);
  got[0]->Release();
  ASSERT_EQ(objects->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(Name(got[0]), order[1]) << "the clone moved its original";
  got[0]->Release();
  clone->Release();

  // Back over the one just read, then past the start.
  EXPECT_EQ(objects->SkipBack(1), S_OK);
  ASSERT_EQ(objects->Next(1, got, &fetched), S_OK);
  EXPECT_EQ(Name(got[0]), order[1]);
  got[0]->Release();
  EXPECT_EQ(objects->SkipBack(100), S_OK);
  EXPECT_EQ(Drain(objects), order);

  // Asking for more than is left: what there is, S_FALSE.
  ASSERT_EQ(objects->Reset(), S_OK);
  ASSERT_EQ(objects->Skip(1), S_OK);
  EXPECT_EQ(objects->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  for (uint32_t i = 0; i < fetched; ++i) {
    EXPECT_EQ(Name(got[i]), order[i + 1]);
    got[i]->Release();
  }
  // Skipping past the end (raw entries count, the filtered ones too) is no
  // failure: S_FALSE, and nothing is left.
  for (const uint32_t count : {1000u, 0x80000000u, 0xFFFFFFFFu}) {
    ASSERT_EQ(objects->Reset(), S_OK);
    EXPECT_EQ(objects->Skip(count), S_FALSE) << count;
    EXPECT_EQ(objects->Next(1, got, &fetched), S_FALSE) << count;
    EXPECT_EQ(fetched, 0u);
  }

  EXPECT_EQ(objects->Next(1, got, nullptr), E_POINTER);
  EXPECT_EQ(objects->Next(1, nullptr, &fetched), E_POINTER);
  EXPECT_EQ(objects->Clone(nullptr), E_POINTER);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(objects->QueryInterface(IID_IcfxEnumID, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  for (const IID* iid : {&IID_IUnknown, &IID_IcfxEnumObject, &IID_IcfxEnumObjectBiDirectional, &IID_CcfxOrbEnumObject}) {
    ASSERT_EQ(objects->QueryInterface(*iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<IcfxEnumObjectBiDirectional*>(objects));
    objects->Release();
  }
  objects->Release();
}

TEST_F(EnumObjectTest, ExternalEnumeratorWrapsEachObject) {
  FakeConfiguration configuration;
  CcfxOrbEnumObject* inner = Enumerate();
  auto* objects = new CcfxOrbEnumExternalObject(*inner, &configuration);
  inner->Release();
  const std::vector<std::string> order = Drain(objects);
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(configuration.calls, 3);

  // Its clone is independent too and keeps the configuration.
  ASSERT_EQ(objects->Reset(), S_OK);
  IcfxEnumObject* clone = nullptr;
  ASSERT_EQ(objects->Clone(&clone), S_OK);
  EXPECT_EQ(Drain(clone), order);
  EXPECT_EQ(Drain(objects), order);
  EXPECT_EQ(configuration.calls, 9);
  clone->Release();

  // A refusal of the configuration is the answer; the stored object is released.
  ASSERT_EQ(objects->Reset(), S_OK);
  configuration.answer = CFX_E_NOOBJECT;
  IcfxObject* got = reinterpret_cast<IcfxObject*>(1);
  uint32_t fetched = 9;
  EXPECT_EQ(objects->Next(1, &got, &fetched), CFX_E_NOOBJECT);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(got, nullptr);
  objects->Release();
}

// Each allocation point of the enumerator: E_OUTOFMEMORY with the lockdown event set,
// nothing handed out, and the next step yields what it would have yielded.
TEST_F(EnumObjectTest, OutOfMemoryLeavesThePositionAlone) {
  FakeConfiguration configuration;
  CcfxOrbEnumObject* plain = Enumerate();
  auto* external = new CcfxOrbEnumExternalObject(*plain, &configuration);
  plain->Release();
  plain = Enumerate();
  for (CcfxOrbEnumObject* objects : {plain, static_cast<CcfxOrbEnumObject*>(external)}) {
    const std::vector<std::string> order = Drain(objects);
    ASSERT_EQ(objects->Reset(), S_OK);
    std::vector<std::string> points = orbtestpoints::PointsReached("TestHookNT", [&] {
      IcfxObject* object = nullptr;
      uint32_t fetched = 0;
      if (objects->Next(1, &object, &fetched) == S_OK) object->Release();
      IcfxEnumObject* clone = nullptr;
      if (objects->Clone(&clone) == S_OK) clone->Release();
    });
    std::erase_if(points, [](const std::string& p) { return p.find("CcfxOrbEnumObject.cpp") == std::string::npos; });
    ASSERT_EQ(points.size(), 2u) << "the step and the clone";
    ASSERT_EQ(objects->Reset(), S_OK);
    orbtestpoints::TakeLockdown();
    for (const std::string& point : points) {
      SCOPED_TRACE(point);
      orbtestpoints::ArmPoint(point);
      IcfxObject* got[2] = {};
      uint32_t fetched = 9;
      const HRESULT step = objects->Next(2, got, &fetched);
      IcfxEnumObject* clone = reinterpret_cast<IcfxEnumObject*>(1);
      const HRESULT cloned = objects->Clone(&clone);
      orbtestpoints::ArmPoint("none");
      EXPECT_TRUE(orbtestpoints::TakeLockdown());
      if (step == E_OUTOFMEMORY) {
        EXPECT_EQ(fetched, 0u);
      } else {
        for (uint32_t i = 0; i < fetched; ++i) got[i]->Release();
        ASSERT_EQ(objects->Reset(), S_OK);
      }
      if (cloned == E_OUTOFMEMORY) {
        EXPECT_EQ(clone, nullptr);
      } else {
        clone->Release();
      }
      EXPECT_TRUE(step == E_OUTOFMEMORY || cloned == E_OUTOFMEMORY);
      EXPECT_EQ(Drain(objects), order);
      ASSERT_EQ(objects->Reset(), S_OK);
    }
    objects->Release();
  }
}

}  // namespace
}  // namespace cfxtest
