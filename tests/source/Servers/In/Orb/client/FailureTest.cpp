// Allocation failures in the facade and its wrappers, each in a process of its own
// (a failure puts the process in lockdown for good): the call answers
// E_OUTOFMEMORY, nothing is left held, and from then on the facade refuses its
// work without tracing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxStorageObserver.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientClass.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

constexpr char kPointVariable[] = "CFX_CLIENT_POINT_INDEX";
constexpr char kTransformVariable[] = "CFX_CLIENT_TRANSFORM";
constexpr char kCreationVariable[] = "CFX_CLIENT_CREATION";

class ClientFailureTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    device = NewObject();
    // A device whose bus and dependencies are two others.
    IcfxObject* made[3] = {Create(), Create(), Create()};
    made[0]->SetReference(kBusTag, made[1]);
    made[0]->SetReferenceArray(kDependenciesTag, 2, &made[1]);
    linked = IdOf(made[0]);
    for (IcfxObject* each : made) each->Release();
  }

  // Keeps what a call made until the end of the scenario; `made` is read after the
  // call, whatever the order the arguments were evaluated in.
  template <class T>
  void Keep(HRESULT result, T*& made) {
    results.push_back(result);
    if (made != nullptr) held.push_back(made);
  }
  void Keep(HRESULT result) { results.push_back(result); }

  // Calls that reach every allocation of the facade and its wrappers.
  void Allocating() {
    IcfxObject* object = nullptr;
    Keep(client->GetObject(device, &object), object);
    IcfxClass* klass = nullptr;
    Keep(client->GetClass(CoreClassGuid(kDeviceID), &klass), klass);
    IcfxQuery* query = nullptr;
    if (SUCCEEDED(client->CreateObjectQuery(CoreClassGuid(kDeviceID), 1, 0, &query))) {
      IcfxEnumID* ids = nullptr;
      Keep(client->EnumObjects(query, &ids), ids);
      IcfxEnumID* classes = nullptr;
      Keep(client->EnumClasses(query, &classes), classes);
      if (classes != nullptr) {
        IcfxEnumID* clone = nullptr;
        Keep(classes->Clone(&clone), clone);
      }
      query->Release();
    }
    IcfxEnumObject* objects = nullptr;
    Keep(clientFast->EnumObjects(nullptr, &objects), objects);
    if (objects != nullptr) {
      IcfxObject* batch[2] = {};
      uint32_t fetched = 0;
      Keep(objects->Next(2, batch, &fetched));
      for (uint32_t i = 0; i < fetched; ++i) held.push_back(batch[i]);
      IcfxEnumObject* clone = nullptr;
      Keep(objects->Clone(&clone), clone);
    }
    if (object != nullptr) {
      IcfxClass* ofObject = nullptr;
      Keep(object->GetClass(&ofObject), ofObject);
      IcfxObject* clones[3] = {};
      Keep(object->Clone(0, &clones[0]), clones[0]);
      Keep(static_cast<IcfxObject2*>(object)->Clone2(0, &clones[1]), clones[1]);
      IcfxObject3* third = nullptr;
      if (object->QueryInterface(IID_IcfxObject3, reinterpret_cast<void**>(&third)) == S_OK) {
        Keep(third->Clone3(0, 0, &clones[2]), clones[2]);
        third->Release();
      }
    }
    // Blobs and references, over fakes that have them.
    auto* fake = new FakeObject();
    fake->attributes[5].bytes = {1};
    CcfxInProcessClientObject* wrapper = nullptr;
    results.push_back(facade->TransformInternalToExternal(fake, &wrapper));
    if (wrapper != nullptr) held.push_back(static_cast<IcfxObject2*>(wrapper));
    fake->Release();
    if (wrapper != nullptr) {
      IcfxBlob* blob = nullptr;
      Keep(static_cast<IcfxObject2*>(wrapper)->GetBlob(5, &blob), blob);
    }
    auto* inner = new LayeredObject(2, {1});
    IcfxObject* target = Create();
    inner->references.push_back(StoredOf(target));
    inner->references.push_back(StoredOf(target));
    target->Release();
    auto* layeredClass = new CcfxInProcessClientClass(facade, inner);
    inner->Release();
    IcfxObject* reference = nullptr;
    Keep(layeredClass->GetReference(1, &reference), reference);
    IcfxObject* references[2] = {};
    uint32_t fetched = 0;
    Keep(layeredClass->GetReferenceArray(1, 2, references, &fetched));
    for (IcfxObject* each : references)
      if (each != nullptr) held.push_back(each);
    IcfxBlob* classBlob = nullptr;
    Keep(layeredClass->GetBlob(1, &classBlob), classBlob);
    if (klass != nullptr) {
      IcfxClass* base = nullptr;
      Keep(klass->GetBaseClass(&base), base);
    }
    layeredClass->Release();

    // References through a writable wrapper, in every form.
    IcfxObject* source = nullptr;
    Keep(client->GetObject(linked, &source), source);
    IcfxFastObject2* fastSource = nullptr;
    if (source != nullptr &&
        source->QueryInterface(IID_IcfxFastObject2, reinterpret_cast<void**>(&fastSource)) == S_OK) {
      IcfxObject* bus = nullptr;
      Keep(source->GetReference(kBusTag, &bus), bus);
      IcfxObject* plain[2] = {};
      IcfxObject* filtered[2] = {};
      Keep(source->GetReferenceArray(kDependenciesTag, 2, plain, &fetched));
      Keep(fastSource->GetReferenceArray(kDependenciesTag, 2, kCfxNilID, filtered, &fetched));
      for (IcfxObject* each : {plain[0], plain[1], filtered[0], filtered[1]})
        if (each != nullptr) held.push_back(each);
      IcfxEnumID* enumerated[2] = {};
      Keep(source->GetReferenceArrayAsEnum(nullptr, kDependenciesTag, &enumerated[0]), enumerated[0]);
      Keep(fastSource->GetReferenceArrayAsEnum(nullptr, kDependenciesTag, kCfxNilID, &enumerated[1]), enumerated[1]);
      if (bus != nullptr) Keep(source->SetReferenceArray(kDependenciesTag, 1, &bus));
      fastSource->Release();
    }
    IcfxObject* created[2] = {};
    Keep(client->CreateInstances(CoreClassGuid(kDeviceID), 2, created));
    for (IcfxObject* each : created)
      if (each != nullptr) held.push_back(each);
    // A facade of its own, made here: its notifier and its observer manager are
    // made once, by the first pass.
    static_cast<IcfxConfiguration3*>(configuration)->AddRef();
    HRESULT made = E_FAIL;
    auto* watcher = new CcfxInProcessClientCfg(nullptr, configuration, made);
    results.push_back(made);
    if (FAILED(made)) {
      CcfxInProcessClientCfg::Destroy(watcher);
    } else {
      Keep(static_cast<IcfxStorage*>(watcher)->AddObserver(0x1, kCfxNilID, &observer));
      static_cast<IcfxStorage*>(watcher)->Release();
    }
  }

  void ReleaseHeld() {
    for (IUnknown* each : held) each->Release();
    held.clear();
  }

  // Never called: no list is committed while it is registered, and its facade goes
  // within the scenario.
  struct SilentObserver final : IcfxStorageObserver {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT OnBeginChange(uint32_t) override { return S_OK; }
    HRESULT OnEndChange(uint32_t) override { return S_OK; }
    HRESULT Reserved5() override { return S_OK; }
    HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
    HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
    HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }
    HRESULT Reserved9() override { return S_OK; }
  } observer;
  cfxID device{}, linked{};
  std::vector<HRESULT> results;
  std::vector<IUnknown*> held;
};

// The points of the client's own files that the scenario reaches, in order.
std::vector<std::string> ClientPoints(const std::function<void()>& calls) {
  std::vector<std::string> points;
  for (const std::string& point : orbtestpoints::PointsReached("TestHookNT", calls))
    if (point.find("/client/") != std::string::npos) points.push_back(point);
  return points;
}

TEST_F(ClientFailureTest, OneAllocationFails) {
  const char* index = std::getenv(kPointVariable);
  if (index == nullptr) GTEST_SKIP() << "runs only as the allocation test's process";
  const std::vector<std::string> points = ClientPoints([&] {
    Allocating();
    ReleaseHeld();
  });
  results.clear();
  const size_t which = std::strtoul(index, nullptr, 10);
  if (which >= points.size()) std::_Exit(kChildDone);
  SCOPED_TRACE(points[which]);
  orbtestpoints::ArmPoint(points[which]);
  Allocating();
  orbtestpoints::ArmPoint("none");
  EXPECT_NE(std::find(results.begin(), results.end(), E_OUTOFMEMORY), results.end());
  ASSERT_TRUE(cfxInLockdown());
  ReleaseHeld();

  // From now on the facade refuses its work and traces nothing; the exceptions
  // still answer.
  IcfxObject* object = nullptr;
  wchar_t* url = nullptr;
  cfxID id{};
  IcfxStorage* storage = nullptr;
  BOOL can = 0;
  const std::vector<std::string> records = ApiRecords([&] {
    const HRESULT refused[] = {client->GetURL(&url),
                               client->GetObject(device, &object),
                               client->GetObjects(1, &device, &object),
                               clientFast->GetObject(device, device, &object),
                               client->GetConfigurationID(&id),
                               client->GetStorage(&storage),
                               client->Logon(L"u", L"d", L"p"),
                               client->UpdateIndices(),
                               clientFast->RemoveObject(object),
                               facade->GetTransactionLock(kCfxNilID),
                               facade->CanClientTransact(&can),
                               facade->NotifyChanges(nullptr)};
    for (HRESULT result : refused) EXPECT_EQ(result, E_OUTOFMEMORY);
  });
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(object, nullptr);
  EXPECT_NE(facade->ReleaseTransactionLock(kCfxNilID), E_OUTOFMEMORY) << "still forwarded";
  EXPECT_EQ(client->SetStorage(nullptr), CFX_E_READONLY);
}

TEST(ClientAllocation, EveryAllocationFailingGivesOutOfMemoryAndLeaksNothing) {
  int status = 0;
  size_t which = 0;
  for (; which < 60; ++which) {
    // Each child makes its database afresh in the directory they share.
    std::filesystem::remove(TestDir() + "/storage.cfx");
    status = zk::qal::osdep::test::WaitFor(zk::qal::osdep::test::StartSelf("ClientFailureTest.OneAllocationFails",
                                                                           {{kPointVariable, std::to_string(which)}}));
    if (status != 0) break;
  }
  EXPECT_EQ(status, kChildDone) << "point " << which << " failed";
  // Object, class, enumerator and blob wrappings, the enumerator's batch, the clones,
  // the class's and an object's reference reads and writes, a batch of creations
  // and the observer manager.
  EXPECT_GE(which, 20u);
}

// A class's reference array whose second transform fails hands out nothing.
TEST_F(ClientFailureTest, AFailedTransformUnwindsTheWholeArray) {
  if (std::getenv(kTransformVariable) == nullptr) GTEST_SKIP() << "runs only as the transform test's process";
  auto* inner = new LayeredObject(2, {1});
  IcfxObject* targets[3] = {Create(), Create(), Create()};
  for (IcfxObject* target : targets) inner->references.push_back(StoredOf(target));
  auto* klass = new CcfxInProcessClientClass(facade, inner);
  inner->Release();
  IcfxObject* out[3] = {};
  uint32_t fetched = 0;
  const std::string transform = orbtestpoints::OnePoint("TestHookNT", "CcfxCfgConfigurationStorage.cpp", [&] {
    IcfxObject* one = nullptr;
    ASSERT_EQ(klass->GetReference(1, &one), S_OK);
    one->Release();
  });
  orbtestpoints::ArmPoint(transform, 1);
  EXPECT_EQ(klass->GetReferenceArray(1, 3, out, &fetched), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  for (IcfxObject* entry : out) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(fetched, 0u);
  klass->Release();
  for (IcfxObject* target : targets) target->Release();
}

TEST(ClientAllocation, AFailedTransformUnwindsTheWholeArray) {
  std::filesystem::remove(TestDir() + "/storage.cfx");
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(zk::qal::osdep::test::StartSelf(
                "ClientFailureTest.AFailedTransformUnwindsTheWholeArray", {{kTransformVariable, "1"}})),
            0);
}

// A creation whose object the server cannot hand out is undone by the server:
// the failure changed nothing, so the lock goes back and no commit finds an orphan.
TEST_F(ClientFailureTest, ACreationThatCannotBeHandedOutIsUndone) {
  if (std::getenv(kCreationVariable) == nullptr) GTEST_SKIP() << "runs only as the creation test's process";
  const std::string transform = orbtestpoints::OnePoint("TestHookNT", "CcfxCfgConfigurationStorage.cpp", [&] {
    IcfxObject* made = nullptr;
    ASSERT_EQ(client->CreateInstance(CoreClassGuid(kDeviceID), 1, &made), S_OK);
    made->Release();
  });
  ASSERT_EQ(client->Commit(0, nullptr), S_OK);
  const int32_t devices = CountOf(kDeviceID);
  orbtestpoints::ArmPoint(transform);
  IcfxObject* made = nullptr;
  EXPECT_EQ(client->CreateInstance(CoreClassGuid(kDeviceID), 1, &made), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(cfxIsNilGuid(Holder())) << "nothing changed: the lock went back";
  EXPECT_TRUE(orbtestpoints::TakeLockdown());
  // The facades refuse their work for good now; the server commits what is pending.
  EXPECT_EQ(config->Commit(0, nullptr), S_OK);
  EXPECT_EQ(CountOf(kDeviceID), devices) << "no orphan was committed";
}

TEST(ClientAllocation, ACreationThatCannotBeHandedOutIsUndone) {
  std::filesystem::remove(TestDir() + "/storage.cfx");
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(zk::qal::osdep::test::StartSelf(
                "ClientFailureTest.ACreationThatCannotBeHandedOutIsUndone", {{kCreationVariable, "1"}})),
            0);
}

}  // namespace
}  // namespace cfxtest
