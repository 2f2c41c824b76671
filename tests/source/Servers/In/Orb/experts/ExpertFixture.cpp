/*
 * Sets up and takes down what a test needs to run experts against a storage: SetUp prepares the
 * registrar, Attach places a configuration on it, and Detach releases that configuration. TearDown
 * calls Detach first, because the registrar's count returns to 1 once the configuration has let go
 * of it. The reference checks report a test that forgets a Release.
 */
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {

void ExpertTest::SetUp() {
  StorageTest::SetUp();
  CcfxCfgConfiguration::Initialize();
  IcfxRegistrar* real = CatalogueRegistrar();
  ASSERT_NE(real, nullptr) << "the catalogue's registrar cannot be made";
  registrar = new ExpertRegistrar(real);
}

void ExpertTest::TearDown() {
  Detach();
  if (registrar != nullptr) {
    EXPECT_EQ(registrar->refs, 1) << "registrar references do not balance";
    delete registrar;
  }
  CcfxCfgConfiguration::Uninitialize();
  EXPECT_EQ(script.alive, 0) << "experts left alive";
  StorageTest::TearDown();
}

void ExpertTest::Attach(BOOL offline, uint32_t mode) {
  HRESULT hr = E_FAIL;
  configuration = new CcfxCfgConfiguration(registrar, nullptr, offline, hr);
  ASSERT_EQ(hr, S_OK);
  configuration->SetMode(mode);
  ASSERT_EQ(configuration->SetStorage(storage), S_OK);
  config = configuration;
}

void ExpertTest::Detach() {
  if (configuration == nullptr) return;
  EXPECT_EQ(ConfigurationTestAccess::References(*configuration), 2) << "configuration references do not balance";
  // Releasing down to zero keeps a leaked reference, already reported above, from holding the
  // configuration past this test.
  while (config->Release() > 0) {
  }
  configuration = nullptr;
  config = nullptr;
}

CcfxCfgExpertManager& ExpertTest::Manager() { return ConfigurationTestAccess::Manager(*configuration); }

IcfxObject* ExpertTest::Create(int32_t classID) {
  IcfxObject* object = nullptr;
  EXPECT_EQ(config->CreateInstance(CoreClassGuid(classID), 1, &object), S_OK);
  return object;
}

cfxID ExpertTest::IdOf(IcfxObject* object) {
  cfxID id{};
  EXPECT_EQ(object->GetID(&id), S_OK);
  return id;
}

IcfxObject* ExpertTest::StoredOf(IcfxObject* object) {
  void* stored = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_CcfxOrbObject, &stored), S_OK);
  // The void pointer must return to the queried type before the base conversion can adjust it.
  return static_cast<IcfxObjectWithOrbID*>(static_cast<CcfxOrbObject*>(stored));
}

}  // namespace cfxtest
