// The server configuration object: its interfaces and their one count, what it
// answers by itself, how it is made and destroyed, and whether this process is in
// lockdown.
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace cfxtest {
namespace {

using ConfigurationTest = ConfigTest;

void* Interface(IUnknown* object, const IID& iid, HRESULT expected = S_OK) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->QueryInterface(iid, &out), expected);
  if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  return out;
}

TEST_F(ConfigurationTest, EveryInterfaceIsAnsweredFromTheOneObjectWithOneCount) {
  CcfxCfgConfiguration* c = configuration;
  const void* primary = static_cast<IcfxConfiguration3*>(c);
  const struct {
    IID iid;
    const void* expected;
  } table[] = {
      {IID_IUnknown, primary},
      {IID_IcfxConfiguration, primary},
      {IID_IcfxConfiguration2, primary},
      {IID_IcfxConfiguration3, primary},
      {IID_IcfxStorage, primary},
      {IID_CcfxCfgConfiguration, primary},
      {IID_IcfxFastStorage, static_cast<IcfxFastStorage*>(c)},
      {IID_IcfxAtomicCommit, static_cast<IcfxAtomicCommit*>(c)},
      {IID_IcfxAtomicSynchronize, static_cast<IcfxAtomicSynchronize*>(c)},
      {IID_IcfxChangeListSource, static_cast<IcfxChangeListSource*>(c)},
      {IID_IcfxChangeListNotifier, static_cast<IcfxChangeListNotifier*>(c)},
      {IID_IcfxAtomicImport, static_cast<IcfxAtomicImport*>(c)},
      {IID_IcfxInternalStorage, static_cast<IcfxInternalStorage*>(c)},
      {IID_IcfxDictionaryDependencies, static_cast<IcfxDictionaryDependencies*>(c)},
      {IID_IcfxDictionaryMapping, static_cast<IcfxDictionaryMapping*>(c)},
      {IID_IcfxServerSynchronizedConfiguration, static_cast<IcfxServerSynchronizedConfiguration2*>(c)},
      {IID_IcfxServerSynchronizedConfiguration2, static_cast<IcfxServerSynchronizedConfiguration2*>(c)},
      {IID_IcfxTransactionLockCfg, static_cast<IcfxTransactionLockCfg*>(c)},
      {IID_IcfxServerStatus, static_cast<IcfxServerStatus*>(c)},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message() << std::hex << row.iid.Data1);
    EXPECT_EQ(Interface(config, row.iid), row.expected);
    // Every interface answers for the whole object.
    auto* through = static_cast<IUnknown*>(const_cast<void*>(row.expected));
    EXPECT_EQ(Interface(through, IID_IcfxStorage), primary);
  }
  // The cascade is handed the configuration directly, never found by a query.
  EXPECT_EQ(Interface(config, GUID{0x12345678, 1, 2, {3}}, E_NOINTERFACE), nullptr);
  EXPECT_EQ(config->QueryInterface(IID_IcfxStorage, nullptr), E_POINTER);

  // One count: added through one interface, released through another.
  const uint32_t before = References(config);
  static_cast<IcfxServerStatus*>(c)->AddRef();
  EXPECT_EQ(References(static_cast<IcfxDictionaryMapping*>(c)), before + 1);
  EXPECT_EQ(static_cast<IcfxFastStorage*>(c)->Release(), before);
}

TEST_F(ConfigurationTest, WhatItAnswersByItself) {
  IcfxStorage* seen = nullptr;
  ASSERT_EQ(config->GetStorage(&seen), S_OK);
  EXPECT_EQ(seen, static_cast<IcfxStorage*>(config)) << "callers never receive the inner storage";
  seen->Release();
  EXPECT_EQ(config->GetStorage(nullptr), E_POINTER);

  cfxID first{}, again{};
  ASSERT_EQ(config->GetConfigurationID(&first), S_OK);
  ASSERT_EQ(config->GetConfigurationID(&again), S_OK);
  EXPECT_TRUE(cfxIsEqualGuid(first, again));
  EXPECT_FALSE(cfxIsNilGuid(first));
  EXPECT_EQ(config->GetConfigurationID(nullptr), E_POINTER);
  CcfxCfgConfiguration* other = MakeConfiguration();
  cfxID otherID{};
  ASSERT_EQ(static_cast<IcfxConfiguration3*>(other)->GetConfigurationID(&otherID), S_OK);
  EXPECT_FALSE(cfxIsEqualGuid(first, otherID));
  Destroy(other);

  EXPECT_EQ(config->Logon(L"u", L"d", L"p"), E_NOTIMPL);
  EXPECT_EQ(config->Logoff(), E_NOTIMPL);
  EXPECT_EQ(config->DeployToStorage(nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(config->AddObserver2(0, kCfxNilID, nullptr, nullptr), E_NOTIMPL);
  // Each step of a resource-expert run goes down to the synchronisation: with no
  // expert registered, a run that does nothing.
  EXPECT_EQ(config->RunResourceExperts(0, nullptr), S_OK);
  EXPECT_EQ(config->RunResourceExperts2(0, nullptr, 0, nullptr), S_OK);
  EXPECT_EQ(config->RunResourceExpertsForObjects(0, nullptr, 0, nullptr), S_OK);
  // User data of a size needs bytes behind it, whichever entry is asked.
  EXPECT_EQ(config->RunResourceExperts2(0, nullptr, 16, nullptr), E_POINTER);
  EXPECT_EQ(config->RunResourceExpertsForObjects(0, nullptr, 16, nullptr), E_POINTER);
}

// The destructor asks for the storage's release interface before it lets go of its
// own reference, and closes the file only while someone else still holds the
// storage.
TEST_F(ConfigurationTest, DestroyingTheConfigurationClosesAStorageOthersStillHold) {
  CcfxCfgConfiguration* other = MakeConfiguration();
  ASSERT_EQ(other->SetStorage(storage), S_OK);
  ASSERT_TRUE(database->isOpen());
  Destroy(other);
  EXPECT_FALSE(database->isOpen()) << "the storage another party holds keeps no file open";

  // A storage the configuration alone holds goes with it.
  HRESULT hr = E_FAIL;
  auto* only = new CcfxOrbStorage(hr);
  ASSERT_EQ(hr, S_OK);
  TOrbSwizzler<COrbDatabaseBase> second(new COrbDatabaseBase);
  ASSERT_EQ(second->open(COrbString((TestDir() + "/second.cfx").c_str()), kOrbPermReadWrite, true), 0);
  StorageTestAccess::Attach(*only, second);
  other = MakeConfiguration();
  ASSERT_EQ(other->SetStorage(only), S_OK);
  only->Release();
  Destroy(other);  // under ASan a use of the freed storage would end the test here
}

TEST_F(ConfigurationTest, AConstructionThatCannotAllocateFailsAndIsDeleted) {
  const std::vector<std::string> points = orbtestpoints::PointsReached("TestHookNT", [&] { Destroy(MakeConfiguration()); });
  std::vector<std::string> own;
  for (const std::string& point : points)
    if (point.find("CcfxCfgConfiguration.cpp") != std::string::npos) own.push_back(point);
  ASSERT_EQ(own.size(), 2u) << "the quantum lock and the expert view";
  for (const std::string& point : own) {
    SCOPED_TRACE(point);
    orbtestpoints::ArmPoint(point);
    HRESULT hr = S_OK;
    auto* made = new CcfxCfgConfiguration(&registrar, nullptr, 0, hr);
    orbtestpoints::ArmPoint("none");
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_TRUE(cfxInLockdown());
    CcfxCfgConfiguration::DeleteFailed(made);  // copes with what was not made
  }
}

// ---- The quantum lock: one owner at a time

constexpr char kReporterVariable[] = "CFX_CONFIG_LOCKDOWN_REPORTER";
constexpr char kCheckVariable[] = "CFX_CONFIG_LOCKDOWN_CHECK";

// Run in a process of its own: an allocation failure there.
TEST(ConfigLockdownReporter, Run) {
  if (std::getenv(kReporterVariable) == nullptr) GTEST_SKIP() << "runs only as the lockdown check's helper";
  cfxReportAllocationFailure("helper");
  std::_Exit(kChildDone);
}

// Run in a fresh process by the test below, which this process's answer to the
// lockdown question is for the life of.
TEST_F(ConfigurationTest, LockdownCheck) {
  if (std::getenv(kCheckVariable) == nullptr) GTEST_SKIP() << "runs only as the lockdown test's check";
  using zk::qal::osdep::test::StartSelf;
  using zk::qal::osdep::test::WaitFor;
  CcfxIppConfiguration* view = ConfigurationTestAccess::View(*configuration);
  ASSERT_FALSE(cfxInLockdown());
  EXPECT_EQ(WaitFor(StartSelf("ConfigLockdownReporter.Run", {{kReporterVariable, "1"}})), kChildDone);
  EXPECT_TRUE(zk::qal::osdep::NamedEvent(zk::qal::String(kLockdownEventName), true, false).isSet());
  EXPECT_EQ(view->GetURL(nullptr), configuration->GetURL(nullptr)) << "another process's failure refused this one";

  const std::string wrapping = orbtestpoints::OnePoint("TestHookNT", "CcfxCfgConfigurationStorage.cpp", [&] {
    IcfxObject* object = Create();
    object->Release();
  });
  orbtestpoints::ArmPoint(wrapping);
  IcfxObject* object = nullptr;
  EXPECT_EQ(config->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(view->GetURL(nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(view->SetStorage(nullptr), CFX_E_READONLY) << "the refused operations do not ask";
}

// The lockdown event another process set says nothing about this one; this
// process's own allocation failure puts it in lockdown.
TEST(ConfigLockdown, OnlyThisProcesssOwnAllocationFailuresLockItDown) {
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(
                zk::qal::osdep::test::StartSelf("ConfigurationTest.LockdownCheck", {{kCheckVariable, "1"}})),
            0);
}

}  // namespace
}  // namespace cfxtest
