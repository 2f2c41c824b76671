// The client object state reads what the service's object writer saves: a
// stored object with an unsigned, a reference and a reference array, saved by
// the in-process storage and loaded on the client side.
#include <gtest/gtest.h>

#include <cstring>

#include "objectdb/schema/OrbGuid.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectReads.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectState.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Tag under which Make stores the class GUID in the record; the loaded state is expected to answer
// that same GUID from ClassID().
constexpr uint32_t kClassIDTag = 0xE0C10003;

class ClientObjectWriterTest : public StorageTest {
 protected:
  // Gives back the references Make collected before the base fixture's own teardown runs, so no
  // test releases its objects itself.
  void TearDown() override {
    for (CcfxOrbObject* object : objects) static_cast<IcfxObjectWithOrbID*>(object)->Release();
    StorageTest::TearDown();
  }

  // Adds a record of the class, writes the class's GUID into it and asks the storage for the
  // object over that record. The record goes out through the pointer so a test can set more values
  // before saving; the object stays owned by the fixture.
  CcfxOrbObject* Make(int32_t classID, TOrbSwizzler<COrbPersistBase>* record) {
    *record = AddRecord(classID);
    const GUID classGuid = CoreClassGuid(classID);
    EOrbGuid value;
    std::memcpy(value.fBytes, &classGuid, sizeof value.fBytes);
    (*record)->setValue(kClassIDTag, kOrbGuidType, &value);
    CcfxOrbObject* object = nullptr;
    EXPECT_EQ(storage->InternalGetObject((*record)->getID(), &object), S_OK);
    objects.push_back(object);
    return object;
  }

  std::vector<CcfxOrbObject*> objects;
};

TEST_F(ClientObjectWriterTest, LoadsWhatTheServiceSaves) {
  TOrbSwizzler<COrbPersistBase> device;
  TOrbSwizzler<COrbPersistBase> bus;
  CcfxOrbObject* saved = Make(kDeviceID, &device);
  Make(kPCIBusID, &bus);
  const uint32_t group = 7;
  device->setValue(kGroupTag, kOrbULongType, &group);
  // One entry is enough to make the saved reference array non-empty; the bus was created above so
  // that its ID exists.
  SetDependencies(device, {bus->getID()});

  CcfxOutputStream out;
  ASSERT_EQ(saved->Save(&out), S_OK);
  CcfxInputStream in(out.Size(), out.Data());
  CcfxClientObjectState state;
  ASSERT_EQ(state.Load(&in), S_OK);
  // Load has to consume exactly the bytes Save wrote: a remainder would mean the two disagree on
  // the layout.
  EXPECT_EQ(in.Remaining(), 0u);

  GUID id{};
  ASSERT_EQ(saved->GetID(&id), S_OK);
  EXPECT_EQ(std::memcmp(&id, &state.ObjectID(), sizeof id), 0);
  const GUID classGuid = CoreClassGuid(kDeviceID);
  EXPECT_EQ(std::memcmp(&classGuid, &state.ClassID(), sizeof classGuid), 0);
  EXPECT_EQ(state.ObjectNumber(), device->getID());
  // The group and the dependencies account for two, so at least one further attribute must have
  // travelled with them.
  EXPECT_GT(state.Count(), 2u);

  uint32_t read = 0;
  // The state is keyed by external IDs, so the storage tag is converted before the lookup.
  EXPECT_EQ(cfxReadValue(state.Find(cfxAttributeIDInternalToExternal(kGroupTag)), &read), S_OK);
  EXPECT_EQ(read, 7u);
  const CcfxValue* dependencies = state.Find(cfxAttributeIDInternalToExternal(kDependenciesTag));
  ASSERT_NE(dependencies, nullptr);
  EXPECT_EQ(dependencies->type, cfxReferenceArrayType);
  EXPECT_TRUE(dependencies->IsTemporaryReference()) << "sent unresolved, fetched on first use";
  EXPECT_EQ(state.Find(kDependenciesTag), nullptr) << "held under its external ID only";
}

}  // namespace
}  // namespace cfxtest
