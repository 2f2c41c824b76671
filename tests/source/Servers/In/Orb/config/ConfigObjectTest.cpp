// Configuration objects: the layer over one stored object that wraps the objects
// coming out and unwraps those going in.
#include <vector>

#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

// Exercises the configuration layer over a stored object: interface identity, single references,
// reference arrays and clones, on a device made afresh for each case. Cases write through the
// layer, then read back either through it, where results must be configuration objects, or through
// the stored object, where the GUIDs must match. References are counted by hand, so a case
// releases what Create(), StoredOf() and the getters give it; a leak would show up in the
// fixture's check for live wrappers. Out parameters start as kUntouched where a case must tell
// "not written" from "set to null".
class ConfigObjectTest : public ConfigTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because Create() needs the configuration it sets up.
    ConfigTest::SetUp();
    device = Create();
  }
  void TearDown() override {
    // The device has to go before the base fixture does, or it would count as a wrapper left
    // alive. The null test covers a set-up that stopped before Create().
    if (device != nullptr) device->Release();
    ConfigTest::TearDown();
  }
  // The GUIDs the stored object's reference array holds, through the stored layer.
  std::vector<cfxID> StoredArray() {
    IcfxObject* stored = StoredOf(device);
    // Eight slots are plenty for the arrays stored here, which hold at most three objects; a case
    // that stores more must raise both eights.
    IcfxObject* targets[8] = {};
    uint32_t count = 0;
    EXPECT_TRUE(SUCCEEDED(stored->GetReferenceArray(kDependenciesTag, 8, targets, &count)));
    std::vector<cfxID> ids;
    for (uint32_t i = 0; i < count; ++i) {
      ids.push_back(IdOf(targets[i]));
      targets[i]->Release();
    }
    stored->Release();
    return ids;
  }
  // A device whose "Dependencies" hold `count` new devices, in order.
  std::vector<cfxID> FillArray(uint32_t count) {
    std::vector<IcfxObject*> targets;
    std::vector<cfxID> ids;
    for (uint32_t i = 0; i < count; ++i) {
      targets.push_back(Create());
      ids.push_back(IdOf(targets.back()));
    }
    EXPECT_EQ(device->SetReferenceArray(kDependenciesTag, count, targets.data()), S_OK);
    // Only the GUIDs are kept. The wrappers can go once the array is set, since later reads hand
    // the objects out again under the same GUIDs, and that is what the callers compare.
    for (IcfxObject* target : targets) target->Release();
    return ids;
  }

  IcfxObject* device = nullptr;
};

TEST_F(ConfigObjectTest, ItAnswersItsInterfacesAndTheStoredObjectsIdentity) {
  // The downcast goes by way of IcfxObject2, the base that the table also expects for IcfxObject
  // and IUnknown. The table compares addresses, and with several bases one object has several, so
  // every cast has to name the base that must answer.
  auto* layer = static_cast<CcfxCfgObject*>(static_cast<IcfxObject2*>(device));
  IcfxObject* stored = StoredOf(device);
  const struct {
    IID iid;
    const void* expected;
  } table[] = {
      {IID_IUnknown, static_cast<IcfxObject2*>(layer)},
      {IID_IcfxObject, static_cast<IcfxObject2*>(layer)},
      {IID_IcfxObject2, static_cast<IcfxObject2*>(layer)},
      {IID_CcfxCfgObject, static_cast<IcfxObject2*>(layer)},
      {IID_IcfxRootObject, static_cast<IcfxRootObject*>(layer)},
      {IID_IcfxFastObject, static_cast<IcfxFastObject2*>(layer)},
      {IID_IcfxFastObject2, static_cast<IcfxFastObject2*>(layer)},
      {IID_IcfxPersistStream, static_cast<IcfxPersistStream*>(layer)},
      {IID_IcfxObject3, static_cast<IcfxObject3*>(layer)},
      // Its stored object, which answers that identity with itself.
      {IID_CcfxOrbObject, static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(stored))},
  };
  for (const auto& row : table) {
    void* out = nullptr;
    ASSERT_EQ(device->QueryInterface(row.iid, &out), S_OK);
    EXPECT_EQ(out, row.expected) << std::hex << row.iid.Data1;
    static_cast<IUnknown*>(out)->Release();
  }
  // Starting from a non-null value proves that a refused query sets the pointer to null instead of
  // leaving it alone.
  void* out = kUntouched;
  EXPECT_EQ(device->QueryInterface(IID_IcfxClass, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(device->QueryInterface(IID_IcfxObject, nullptr), E_POINTER);
  stored->Release();

  // The storage a caller sees is the configuration; the class is the configuration's.
  IcfxStorage* seen = nullptr;
  ASSERT_EQ(device->GetStorage(&seen), S_OK);
  EXPECT_EQ(seen, static_cast<IcfxStorage*>(config));
  seen->Release();
  IcfxClass* cls = nullptr;
  ASSERT_EQ(device->GetClass(&cls), S_OK);
  EXPECT_TRUE(cfxIsEqualGuid(IdOf(cls), CoreClassGuid(kDeviceID)));
  cls->Release();
  EXPECT_EQ(device->GetClass(nullptr), E_POINTER);

  // Values pass straight through.
  EXPECT_EQ(device->SetU32(kGroupTag, 9), S_OK);
  uint32_t group = 0;
  EXPECT_EQ(device->GetU32(kGroupTag, &group), S_OK);
  EXPECT_EQ(group, 9u);
  IcfxObject* unused = kUntouched;
  // The fast interface refuses to read a single reference by class, although it does read
  // reference arrays by class.
  EXPECT_EQ(static_cast<IcfxFastObject*>(static_cast<IcfxFastObject2*>(layer))->GetReference(kBusTag, kCfxNilID, &unused),
            E_NOTIMPL);
}

// Objects going in may be configuration objects or stored objects; the stored object
// always receives stored objects. Anything else changes nothing.
TEST_F(ConfigObjectTest, ReferencesTakeConfigurationAndStoredObjectsAndNothingElse) {
  IcfxObject* bus = Create(kPCIBusID);
  IcfxObject* storedBus = StoredOf(bus);
  ForeignObject foreign;
  const struct {
    IcfxObject* given;
    HRESULT expected;
    bool referenced;
  } table[] = {
      {bus, S_OK, true},
      {nullptr, S_OK, false},  // clears the reference
      {storedBus, S_OK, true},
      {&foreign, E_FAIL, true},  // unchanged
  };
  // The rows build on each other: the first sets the bus, the second clears it, the third sets it
  // again from the stored object. The foreign row must then fail and still find that bus, so
  // reordering the rows changes what they prove.
  for (const auto& row : table) {
    EXPECT_EQ(device->SetReference(kBusTag, row.given), row.expected);
    IcfxObject* read = kUntouched;
    const HRESULT got = device->GetReference(kBusTag, &read);
    if (!row.referenced) {
      // A cleared reference reads as S_FALSE with a null object. That is a success code, so a
      // caller testing only SUCCEEDED would go on to use a null pointer.
      EXPECT_EQ(got, S_FALSE);
      EXPECT_EQ(read, nullptr);
      continue;
    }
    ASSERT_EQ(got, S_OK);
    EXPECT_TRUE(IsConfigurationObject(read));
    EXPECT_TRUE(cfxIsEqualGuid(IdOf(read), IdOf(bus)));
    read->Release();
  }
  EXPECT_EQ(device->GetReference(kBusTag, nullptr), E_POINTER);
  // The count is back at one, so the refused call kept no reference to the foreign object.
  EXPECT_EQ(foreign.refs, 1u);
  storedBus->Release();
  bus->Release();
}

TEST_F(ConfigObjectTest, ReferenceArraysTakeConfigurationAndStoredObjectsAndNothingElse) {
  const std::vector<cfxID> before = FillArray(2);
  IcfxObject* a = Create();
  IcfxObject* b = Create();
  IcfxObject* storedB = StoredOf(b);
  ForeignObject foreign;
  IcfxObject* withNull[] = {a, nullptr};
  IcfxObject* withForeign[] = {a, &foreign};
  const struct {
    uint32_t count;
    IcfxObject** items;
    HRESULT expected;
  } refused[] = {{2, withNull, E_INVALIDARG}, {2, withForeign, E_FAIL}};
  // Both refused arrays open with a valid object, so the bad element is met only in second place.
  // A null element gives E_INVALIDARG, a foreign object E_FAIL.
  for (const auto& row : refused) {
    EXPECT_EQ(device->SetReferenceArray(kDependenciesTag, row.count, row.items), row.expected);
    EXPECT_EQ(StoredArray().size(), before.size()) << "a refused array changed the stored one";
  }
  // One call may mix both kinds of object. The stored array must hold them in the order given, a
  // and then b, whichever form they came in.
  IcfxObject* mixed[] = {a, storedB};
  EXPECT_EQ(device->SetReferenceArray(kDependenciesTag, 2, mixed), S_OK);
  std::vector<cfxID> now = StoredArray();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(cfxIsEqualGuid(now[0], IdOf(a)));
  EXPECT_TRUE(cfxIsEqualGuid(now[1], IdOf(b)));

  // The array was filled with the stored form of b, and b goes back in as a configuration object:
  // {a, b} becomes {a}, then {a, b} again. Both forms stand for the same entry.
  EXPECT_EQ(device->RemoveFromReferenceArray(kDependenciesTag, storedB), S_OK);
  EXPECT_EQ(device->AddToReferenceArray(kDependenciesTag, b), S_OK);
  EXPECT_EQ(StoredArray().size(), 2u);
  EXPECT_EQ(device->AddToReferenceArray(kDependenciesTag, nullptr), E_POINTER);
  EXPECT_EQ(device->RemoveFromReferenceArray(kDependenciesTag, nullptr), E_POINTER);
  EXPECT_EQ(device->AddToReferenceArray(kDependenciesTag, &foreign), E_FAIL);

  // A null array goes to the stored object as it is, whatever the count says.
  IcfxObject* stored = StoredOf(device);
  // The expected value is whatever the stored object itself answers, so this checks the
  // pass-through and not a particular code.
  EXPECT_EQ(device->SetReferenceArray(kDependenciesTag, 5, nullptr),
            stored->SetReferenceArray(kDependenciesTag, 5, nullptr));
  stored->Release();
  IcfxObject* none[1] = {};
  // A count of zero with a real array empties the attribute.
  EXPECT_EQ(device->SetReferenceArray(kDependenciesTag, 0, none), S_OK);
  EXPECT_TRUE(StoredArray().empty());
  EXPECT_EQ(foreign.refs, 1u);
  storedB->Release();
  a->Release();
  b->Release();
}

// The work arrays are sized by what the attribute holds, never by a caller's larger
// capacity; the caller's array is written only on full success.
TEST_F(ConfigObjectTest, ReferenceArrayReadsWrapEveryObjectOrHandOutNothing) {
  const std::vector<cfxID> ids = FillArray(3);
  uint32_t count = 0;
  // Capacity zero with a null array is a size query: it succeeds and reports how many objects
  // there are.
  ASSERT_EQ(device->GetReferenceArray(kDependenciesTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 3u);
  auto* fastDevice = static_cast<IcfxFastObject*>(static_cast<IcfxFastObject2*>(
      static_cast<CcfxCfgObject*>(static_cast<IcfxObject2*>(device))));
  count = 0;
  ASSERT_EQ(fastDevice->GetReferenceArray(kDependenciesTag, 0, kUnknownClass, nullptr, &count), S_OK);
  EXPECT_EQ(count, 3u) << "a size query ignores the class";

  // With three objects held, the capacities give min(0xFFFFFFFF, 3) = 3, min(3, 3) = 3 and min(1,
  // 3) = 1 objects. A capacity that is too small is no error; the caller gets the first objects in
  // order.
  const uint32_t capacities[] = {0xFFFFFFFF, 3, 1};
  for (uint32_t capacity : capacities) {
    SCOPED_TRACE(capacity);
    IcfxObject* out[3] = {kUntouched, kUntouched, kUntouched};
    uint32_t fetched = 0;
    ASSERT_EQ(device->GetReferenceArray(kDependenciesTag, capacity, out, &fetched), S_OK);
    ASSERT_EQ(fetched, std::min(capacity, 3u));
    for (uint32_t i = 0; i < fetched; ++i) {
      EXPECT_TRUE(IsConfigurationObject(out[i]));
      EXPECT_TRUE(cfxIsEqualGuid(IdOf(out[i]), ids[i]));
      out[i]->Release();
    }
    if (fetched < 3) {
      // Only capacity 1 gets here: out[0] was filled and out[1] must still hold its old value.
      EXPECT_EQ(out[fetched], kUntouched);
    }
  }
  IcfxObject* filtered[3] = {};
  uint32_t fetched = 0;
  // The targets are devices, so filtering by the device class lets the three of them through,
  // wrapped as in the plain read.
  ASSERT_EQ(fastDevice->GetReferenceArray(kDependenciesTag, 3, CoreClassGuid(kDeviceID), filtered, &fetched), S_OK);
  ASSERT_EQ(fetched, 3u);
  for (IcfxObject* object : filtered) {
    EXPECT_TRUE(IsConfigurationObject(object));
    object->Release();
  }
  // A null array is accepted only for the size query; with a capacity above zero it is refused.
  EXPECT_EQ(device->GetReferenceArray(kDependenciesTag, 3, nullptr, &fetched), E_POINTER);
  EXPECT_EQ(device->GetReferenceArray(kDependenciesTag, 3, filtered, nullptr), E_POINTER);
}

TEST_F(ConfigObjectTest, AReferenceArrayReadThatRunsOutOfMemoryLeavesNothingBehind) {
  FillArray(3);
  IcfxObject* probe[3] = {};
  uint32_t fetched = 0;
  // A successful read is recorded first to learn which allocation points it reaches. The points
  // are then told apart by the source file in their names, so moving an allocation to another file
  // means changing the filters below.
  const std::vector<std::string> points = orbtestpoints::PointsReached("TestHookNT", [&] {
    ASSERT_EQ(device->GetReferenceArray(kDependenciesTag, 3, probe, &fetched), S_OK);
    for (IcfxObject* object : probe) object->Release();
  });
  std::vector<std::string> own, wrapping;
  for (const std::string& point : points) {
    if (point.find("CcfxCfgObject.cpp") != std::string::npos) own.push_back(point);
    if (point.find("CcfxCfgConfigurationStorage.cpp") != std::string::npos) wrapping.push_back(point);
  }
  ASSERT_EQ(own.size(), 2u) << "the caller's result array and the stored objects' array";
  ASSERT_EQ(wrapping.size(), 1u);
  // The second number is how many calls the point lets through before it fails. The wrapping point
  // is listed once but passed once per object: with 2, two objects are already wrapped when the
  // third fails, and those two have to be released again.
  const struct {
    std::string point;
    uint32_t passes;
  } table[] = {{own[0], 0}, {own[1], 0}, {wrapping[0], 0}, {wrapping[0], 1}, {wrapping[0], 2}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.point + " after " + std::to_string(row.passes));
    IcfxObject* out[3] = {kUntouched, kUntouched, kUntouched};
    orbtestpoints::ArmPoint(row.point, row.passes);
    EXPECT_EQ(device->GetReferenceArray(kDependenciesTag, 3, out, &fetched), E_OUTOFMEMORY);
    // Disarmed before the checks, so that nothing after the read runs into the armed failure.
    orbtestpoints::ArmPoint("none");
    for (IcfxObject* object : out) EXPECT_EQ(object, kUntouched);
  }
  // The fixture checks that no wrapper of either layer is still alive.
}

TEST_F(ConfigObjectTest, ClonesComeOutWrapped) {
  auto* layer = static_cast<CcfxCfgObject*>(static_cast<IcfxObject2*>(device));
  IcfxObject* clones[3] = {};
  ASSERT_EQ(device->Clone(0, &clones[0]), S_OK);
  ASSERT_EQ(layer->Clone2(0, &clones[1]), S_OK);
  ASSERT_EQ(static_cast<IcfxObject3*>(layer)->Clone3(0, 0, &clones[2]), S_OK);
  // Whichever of the three entry points made it, a clone is a configuration object with a GUID of
  // its own, not the device's.
  for (IcfxObject* clone : clones) {
    EXPECT_TRUE(IsConfigurationObject(clone));
    EXPECT_FALSE(cfxIsEqualGuid(IdOf(clone), IdOf(device)));
    clone->Release();
  }
  EXPECT_EQ(device->Clone(0, nullptr), E_POINTER);
  EXPECT_EQ(layer->Clone2(0, nullptr), E_POINTER);
  EXPECT_EQ(static_cast<IcfxObject3*>(layer)->Clone3(0, 0, nullptr), E_POINTER);
}

}  // namespace
}  // namespace cfxtest
