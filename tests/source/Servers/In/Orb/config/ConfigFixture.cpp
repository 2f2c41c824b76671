/*
 * Gives each test a fresh configuration attached to the storage fixture's storage, and destroys it
 * afterwards with its counts checked. Set-up starts the storage fixture first because the
 * configuration needs its storage, and teardown runs in the reverse order. The fakes count and
 * record the calls they receive, while the helpers turn a failed interface call into a test
 * failure.
 */
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"

#include <stdexcept>

#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

namespace cfxtest {

uint32_t References(IUnknown* object) {
  // With two references held, this goes to 3 and the Release returns 2.
  object->AddRef();
  return object->Release();
}

bool IsConfigurationObject(IcfxObject* object) {
  void* out = nullptr;
  if (object == nullptr || object->QueryInterface(IID_CcfxCfgObject, &out) != S_OK) return false;
  // Gives back the reference the query added; after this only the address is compared, never the
  // object behind it.
  static_cast<IUnknown*>(out)->Release();
  return out == static_cast<void*>(object);
}

ConfigRegistrar::ConfigRegistrar() {
  Add(kCfxCoreDictionaryID, CFX_DD_LIBRARY, 1);
}

HRESULT ConfigRegistrar::SetConfigFile(const wchar_t* path) {
  paths.emplace_back(path != nullptr ? path : L"(null)");
  return setConfigFileAnswer;
}

HRESULT FakeObserver::OnStorageChanging(IcfxConfiguration*, IcfxStorage* storage) {
  ++changing;
  offered = storage;
  if (throws_) throw std::runtime_error("observer fails");
  return answer_;
}

HRESULT FakeObserver::OnStorageChanged(IcfxConfiguration*) {
  ++changed;
  if (throws_) throw std::runtime_error("observer fails");
  return S_OK;
}

HRESULT FakeNotifier::NotifyChanges(IcfxChangeList*) {
  const std::lock_guard hold(lock_);
  threads_.push_back(std::this_thread::get_id());
  // Raised after the entry is stored, so a test that sees heard at 3 finds at least three entries
  // in Threads().
  ++heard;
  return S_OK;
}

std::vector<std::thread::id> FakeNotifier::Threads() {
  const std::lock_guard hold(lock_);
  return threads_;
}

HRESULT ForeignObject::QueryInterface(REFIID iid, void** out) {
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxObject)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = static_cast<IcfxObject*>(this);
  AddRef();
  return S_OK;
}

HRESULT ForeignObject::GetID(cfxID* out) {
  *out = kUnknownClass;
  return S_OK;
}

void ConfigTest::SetUp() {
  StorageTest::SetUp();
  CcfxCfgConfiguration::Initialize();
  configuration = MakeConfiguration();
  ASSERT_EQ(configuration->SetStorage(storage), S_OK);
  config = configuration;
  fast = configuration;
}

void ConfigTest::TearDown() {
  if (configuration != nullptr) {
    // Must come before Destroy, which releases down to zero and would hide a leaked reference. A
    // test that destroys the configuration itself has to null the member to skip this block.
    EXPECT_EQ(ConfigurationTestAccess::References(*configuration), 2) << "configuration references do not balance";
    Destroy(configuration);
    configuration = nullptr;
  }
  CcfxCfgConfiguration::Uninitialize();
  EXPECT_EQ(registrar.refs, 1) << "registrar references do not balance";
  StorageTest::TearDown();
}

CcfxCfgConfiguration* ConfigTest::MakeConfiguration(BOOL offline) {
  HRESULT hr = E_FAIL;
  auto* made = new CcfxCfgConfiguration(ServerRegistrar(), nullptr, offline, hr);
  EXPECT_EQ(hr, S_OK);
  // The start-up run of the resource experts has tests of its own.
  made->SetMode(CcfxCfgConfiguration::kModeNoStartupRun);
  return made;
}

void ConfigTest::Destroy(CcfxCfgConfiguration* made) {
  while (static_cast<IcfxConfiguration3*>(made)->Release() > 0) {
  }
}

IcfxObject* ConfigTest::Create(int32_t classID) {
  IcfxObject* object = nullptr;
  EXPECT_EQ(config->CreateInstance(CoreClassGuid(classID), 1, &object), S_OK);
  return object;
}

IcfxObject* ConfigTest::StoredOf(IcfxObject* object) {
  void* stored = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_CcfxOrbObject, &stored), S_OK);
  // The void pointer is cast back to the exact type queried first, so that the step to the base
  // interface can adjust the address. The caller owns the reference.
  return static_cast<IcfxObjectWithOrbID*>(static_cast<CcfxOrbObject*>(stored));
}

cfxID ConfigTest::IdOf(IcfxObject* object) {
  cfxID id{};
  EXPECT_EQ(object->GetID(&id), S_OK);
  return id;
}

}  // namespace cfxtest
