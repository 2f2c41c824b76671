// The client's class body reads what the storage's own classes write for the
// service: every core class used here, whole, with each value and
// meta-attribute as the class itself answers it.
#include <cstring>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

TEST_F(ObjectModelTest, TheClientReadsEveryCoreClassAsTheStorageWritesIt) {
  for (int32_t classID : {kConfiguredID, kDisplayedID, 32, kDeviceID, kPCIBusID, kMeasurementID}) {
    SCOPED_TRACE(classID);
    CcfxOrbClass* klass = ClassOf(classID);
    ASSERT_NE(klass, nullptr);
    CcfxOutputStream out;
    ASSERT_EQ(klass->Save(&out), S_OK);
    CcfxInputStream in(out.Size(), out.Data());
    CcfxClientClassBody body;
    ASSERT_EQ(body.Load(in), S_OK);
    EXPECT_EQ(in.Remaining(), 0u);

    cfxID id{};
    klass->GetID(&id);
    EXPECT_EQ(std::memcmp(&id, &body.ID(), sizeof id), 0);
    EXPECT_EQ(body.DatabaseNumber(), klass->GetRecord()->getID());
    wchar_t* name = nullptr;
    ASSERT_EQ(klass->GetName(&name), S_OK);
    EXPECT_STREQ(body.Name(), name);
    cfxFree(name);

    EXPECT_GT(body.Values().Count(), 0u);
    for (const cfxClientEntry& entry : body.Values()) {
      const CcfxValue own(klass, entry.id, entry.value->type);
      EXPECT_TRUE(cfxIsEqualValue(&own, entry.value)) << std::hex << entry.id;
    }
    for (cfxAttributeID metaID : body.MetaAttributeIDs()) {
      IcfxMetaAttribute* meta = nullptr;
      ASSERT_EQ(klass->GetMetaAttribute(metaID, &meta), S_OK) << std::hex << metaID;
      uint32_t type = 0, sent = 0;
      meta->GetType(&type);
      body.FindMetaAttribute(metaID)->GetType(&sent);
      EXPECT_EQ(sent, type) << std::hex << metaID;
      meta->Release();
    }
    // A reference array's ID changes form on the way out; it must still sort last.
    if (classID == kConfiguredID) {
      EXPECT_NE(body.FindValue(cfxAttributeIDInternalToExternal(kDependenciesTag)), nullptr);
    }
    klass->Release();
  }
}

}  // namespace
}  // namespace cfxtest
