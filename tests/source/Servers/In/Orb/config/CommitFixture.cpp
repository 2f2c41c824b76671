/*
 * Drives commits through scripted experts and reads back the group value they leave. Objects are
 * made and committed straight through the storage, tests then leave a group change pending, and
 * the configuration's commit runs the experts, whose scripted changes set further groups. Objects
 * in made stay owned by the fixture until teardown.
 */
#include "tests/source/Servers/In/Orb/config/CommitFixture.h"

#include <memory>

namespace cfxtest {

void CommitTest::SetUp() {
  ExpertTest::SetUp();
  Attach();
}

void CommitTest::TearDown() {
  // Lets a blocked expert go on first, since its commit could otherwise still be running while the
  // fixture is dismantled.
  script.Open();
  if (watching) {
    EXPECT_TRUE(WaitUntil([&] { return storage->RemoveNotifier(&delivered) == S_OK; }));
  }
  // The lists and objects must be let go before the base teardown ends their storage.
  delivered.Clear();
  for (IcfxObject* object : made) object->Release();
  made.clear();
  ExpertTest::TearDown();
}

IcfxObject* CommitTest::Made(int32_t classID) {
  IcfxObject* object = Create(classID);
  EXPECT_EQ(storage->Commit(8, nullptr), S_OK);
  made.push_back(object);
  return object;
}

uint32_t CommitTest::Group(IcfxObject* object) {
  uint32_t group = 0;
  IcfxObject* stored = StoredOf(object);
  EXPECT_EQ(stored->GetU32(kGroupTag, &group), S_OK);
  stored->Release();
  return group;
}

void CommitTest::SetGroup(IcfxObject* object, uint32_t group) {
  IcfxObject* stored = StoredOf(object);
  EXPECT_EQ(stored->SetU32(kGroupTag, group), S_OK);
  stored->Release();
}

uint32_t CommitTest::DurableGroup(IcfxObject* object) {
  // The revert drops whatever is still pending, so call this only after the commit under test.
  EXPECT_EQ(storage->Revert(), S_OK);
  return Group(object);
}

void CommitTest::Watch() {
  ASSERT_EQ(storage->AddNotifier(&delivered), S_OK);
  watching = true;
}

void CommitTest::OnCall(const GUID& expert, const std::string& operation, std::function<HRESULT(IUnknown*)> change) {
  script.SetStep(expert, operation, {expertscript::Action::kChange, S_OK});
  script.SetChange(expert, std::move(change));
}

void CycleTest::SetUp() {
  CommitTest::SetUp();
  script.Script(catalogue::kPciBus, expertscript::Scripted(S_OK, true, expertscript::kFourth));
  script.Script(catalogue::kDeviceA, expertscript::Scripted(S_OK, true, expertscript::kFourth));
  bus = Made(kPCIBusID);
  device = Made(kDeviceID);
}

void CycleTest::Answering(int times, HRESULT busAnswer, HRESULT deviceAnswer, uint32_t base, bool busToo) {
  // Shared counters outlive this call inside the stored lambdas, and start again at zero with each
  // new Answering.
  auto busCalls = std::make_shared<int>(0), deviceCalls = std::make_shared<int>(0);
  OnCall(catalogue::kPciBus, "Update", [=, this](IUnknown*) {
    const int call = ++*busCalls;
    if (call <= times) {
      SetGroup(device, base + call);
      if (busToo) SetGroup(bus, base + 50 + call);
    }
    return busAnswer;
  });
  OnCall(catalogue::kDeviceA, "Update", [=, this](IUnknown*) {
    // With times 1 and base 100, the bus's call sets the device to 101, this sets the bus to 201,
    // and the bus's second call changes nothing, ending the cascade.
    if (++*deviceCalls <= times) SetGroup(bus, base + 100 + *deviceCalls);
    return deviceAnswer;
  });
}

}  // namespace cfxtest
