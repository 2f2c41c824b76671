// Allocation failures in the expert manager, its wrappers and smart objects:
// each one reaches its caller as a failure and puts the process in lockdown,
// leaking nothing. Lockdown cannot be undone, so each failure runs in a child
// process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "support/Lockdown.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using namespace catalogue;

constexpr char kPointVariable[] = "CFX_EXPERT_POINT_INDEX";

class ExpertAllocationTest : public ExpertTest {
 protected:
  // Every allocating path of the manager and its wrappers on a fresh
  // configuration: its results, tolerating any failure on the way.
  std::vector<HRESULT> Allocating() {
    std::vector<HRESULT> results;
    CcfxCfgExpertManager& manager = Manager();
    cfxID components[] = {kPlain, kLoose, kDeviceA};
    zk::qal::Vector<CcfxCfgResourceExpert*> experts;
    results.push_back(manager.GetResourceExperts(3, components, false, experts));
    experts.clear();
    results.push_back(manager.GetResourceExperts(0, nullptr, true, experts));
    uint32_t count = 0;
    cfxID* found = nullptr;
    results.push_back(manager.FindResourceExpertsForObjects(3, components, count, found));
    delete[] found;

    IcfxObject* bus = nullptr;
    IcfxObject* cloned = nullptr;
    results.push_back(config->CreateInstance(CoreClassGuid(kPCIBusID), 1, &bus));
    results.push_back(config->CreateInstance(CoreClassGuid(kMeasurementID), 1, &cloned));
    // Its object expert is cloned per object; its resource expert is its attribute's.
    if (cloned != nullptr) results.push_back(cloned->SetGuid(kCfxObjectExpertAttribute, kObjectOther));
    if (cloned != nullptr) results.push_back(cloned->SetGuid(kCfxResourceExpertAttribute, kPlain));
    // A smart object lists what was set for its expert's check.
    if (bus != nullptr) results.push_back(bus->SetU32(kGroupTag, 5));
    for (IcfxObject* object : {bus, cloned}) {
      if (object == nullptr) continue;
      IcfxObject* stored = StoredOf(object);
      cfxID id = IdOf(stored);
      found = nullptr;
      results.push_back(manager.FindResourceExpertsForObjects(1, &id, count, found));
      delete[] found;
      zk::qal::Vector<CcfxCfgResourceExpert*> forObject;
      results.push_back(manager.GetResourceExpertsForObject(stored, forObject));
      for (int round = 0; round < 2; ++round) {
        CcfxCfgObjectExpert* expert = nullptr;
        results.push_back(manager.GetObjectExpert(stored, &expert));
        if (expert != nullptr) expert->Release();
      }
      cfxAttributeID changed[] = {kGroupTag};
      results.push_back(manager.RunObjectExpert(stored, 1, changed));
      results.push_back(manager.ImportObject(stored, 1, 2));
      results.push_back(manager.ExportObject(stored));
      stored->Release();
      object->Release();
    }
    results.push_back(manager.RunSynchronizeToConfiguration(1, 0, 0, nullptr));

    cfxComponent2 record{};
    record.type = kCfxResourceExpertComponent;
    record.pnp = cfxCopyString(L"usb,{A1111111-2222-3333-4444-555555555555}");
    const CcfxCfgComponent component(record);
    zk::qal::Vector<GUID> guids;
    zk::qal::StringVector names;
    results.push_back(ParsePnPHandlers(component, guids, names, L','));
    return results;
  }

  void SetUp() override {
    ExpertTest::SetUp();
    registrar->words[kObjectOther].shared = 0;
    script.Script(kPlain, expertscript::Scripted(S_OK, true, expertscript::kEvery));
    script.Script(kDeviceA, expertscript::Scripted(S_OK, true, expertscript::kEvery));
  }
};

// In a process of its own: the point with the index given fails; kChildDone when
// there is no such point.
TEST_F(ExpertAllocationTest, OneAllocationFails) {
  const char* index = std::getenv(kPointVariable);
  if (index == nullptr) GTEST_SKIP() << "runs only as the allocation test's process";
  // Offline, attaching makes no wrapper: the workload makes them all.
  Attach(1);
  std::vector<std::string> points;
  std::vector<HRESULT> unarmed;
  // Both kinds are listed from one configuration each: the caches fill on the way.
  for (const char* kind : {"TestHookNT", "TestHook"}) {
    for (const std::string& point : orbtestpoints::PointsReached(kind, [&] { unarmed = Allocating(); }))
      if (point.find("Orb/experts/") != std::string::npos || point.find("CcfxCfgSmartObject") != std::string::npos)
        points.push_back(point);
    Detach();
    Attach(1);
  }
  const size_t which = std::strtoul(index, nullptr, 10);
  if (which >= points.size()) std::_Exit(kChildDone);
  SCOPED_TRACE(points[which]);
  orbtestpoints::ArmPoint(points[which]);
  const std::vector<HRESULT> results = Allocating();
  orbtestpoints::ArmPoint("none");
  // A wrapper that cannot load its expert answers E_FAIL and an object whose
  // expert cannot be made is not made: the failure shows, not always as
  // E_OUTOFMEMORY.
  // A set whose change cannot be listed still answers with the expert's notice:
  // the lockdown alone reports it.
  if (points[which].find("CcfxCfgSmartObject") == std::string::npos) {
    EXPECT_NE(results, unarmed) << "the failure reached no caller";
  }
  EXPECT_TRUE(orbtestpoints::TakeLockdown());
}

TEST(ExpertAllocation, EveryAllocationFailingReachesItsCallerAndLeaksNothing) {
  int status = 0;
  size_t which = 0;
  for (; which < 40; ++which) {
    status = zk::qal::osdep::test::WaitFor(zk::qal::osdep::test::StartSelf(
        "ExpertAllocationTest.OneAllocationFails", {{kPointVariable, std::to_string(which)}}));
    if (status != 0) break;
  }
  EXPECT_EQ(status, kChildDone) << "point " << which << " failed";
  // The library cache, wrappers of both kinds, a clone, the lookups' lists, the
  // plug-and-play texts and a smart object's list of changes.
  EXPECT_GE(which, 10u);
}

}  // namespace
}  // namespace cfxtest
