// Which experts serve what: resource experts for IDs, objects and the whole
// configuration; object experts through bindings and the object's attribute;
// and the import and export loops over them.
#include <gtest/gtest.h>

#include <algorithm>

#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {
namespace {

using namespace catalogue;


// Compares IDs as text so that a failed expectation prints readable GUIDs; order and duplicates
// are kept.
std::vector<std::string> Names(const std::vector<GUID>& ids) {
  std::vector<std::string> names;
  for (const GUID& id : ids) names.push_back(GuidString(id));
  return names;
}

// Order and duplicates are kept here too, because the tests check both. The wrappers are read
// without taking or releasing references.
std::vector<GUID> Components(const zk::qal::Vector<CcfxCfgResourceExpert*>& experts) {
  std::vector<GUID> ids;
  for (CcfxCfgResourceExpert* expert : experts) ids.push_back(expert->GetComponentID());
  return ids;
}

// Attaches in the default mode, which skips the start-up run, so a test can still script its
// experts before they are loaded.
class LookupTest : public ExpertTest {
 protected:
  void SetUp() override {
    ExpertTest::SetUp();
    Attach();
  }
  void SetGuid(IcfxObject* object, cfxAttributeID attribute, const GUID& value) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its own
    // checks.
    ASSERT_EQ(object->SetGuid(attribute, value), S_OK);
  }
};

// The catalogue addresses classes by number, the constants by GUID. The other tests rely on both
// meaning the same class.
TEST_F(LookupTest, TheManagedClassIsTheOneTheCoreDictionaryNames) {
  EXPECT_TRUE(cfxIsEqualGuid(CoreClassGuid(22), kCfxManagedClassID));
  EXPECT_TRUE(cfxIsEqualGuid(CoreClassGuid(kConfiguredID), kCfxConfiguredClassID));
  EXPECT_TRUE(cfxIsEqualGuid(CoreClassGuid(kDisplayedID), kCfxDisplayedClassID));
}

TEST_F(LookupTest, ResourceExpertsForIDs) {
  IcfxObject* bus = Create(kPCIBusID);
  IcfxObject* device = Create(kDeviceID);
  IcfxObject* measurement = Create(kMeasurementID);
  struct Case {
    const char* what;
    std::vector<GUID> ids;
    HRESULT result;
    std::vector<GUID> found;
  };
  // Only the class-chain lookup drops duplicates. In the last row the bus adds kPciBus and kBus,
  // the component ID kPciBus is then appended although it is already listed, and the second bus
  // finds both present and adds nothing, which leaves three entries. In the rows with an object ID
  // the result is CFX_S_NOEXPERT even where experts were found.
  const Case cases[] = {
      {"a resource-expert component is itself", {kPlain}, S_OK, {kPlain}},
      {"directly bound", {kLoose}, S_OK, {kDirectA, kDirectB}},
      {"bound twice lists twice", {kLoose, kLoose}, S_OK, {kDirectA, kDirectB, kDirectA, kDirectB}},
      {"the class chain, own class first, never Displayed", {IdOf(bus)}, CFX_S_NOEXPERT, {kPciBus, kBus}},
      {"two experts of one class", {IdOf(device)}, CFX_S_NOEXPERT, {kDeviceA, kDeviceB}},
      {"a chain without bindings", {IdOf(measurement)}, CFX_S_NOEXPERT, {}},
      {"a component of another kind", {kObjectNamed}, S_OK, {}},
      {"the chain adds only what is new", {IdOf(bus), kPciBus, IdOf(bus)}, CFX_S_NOEXPERT, {kPciBus, kBus, kPciBus}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The odd starting value shows up if the call leaves the count unwritten, notably in the rows
    // that expect no experts.
    uint32_t count = 99;
    cfxID* found = nullptr;
    std::vector<cfxID> ids = c.ids;
    EXPECT_EQ(Manager().FindResourceExpertsForObjects(uint32_t(ids.size()), ids.data(), count, found), c.result);
    EXPECT_EQ(Names(std::vector<GUID>(found, found + count)), Names(c.found));
    // The array belongs to the caller and is freed with delete[], which also accepts the null of
    // an empty result.
    delete[] found;
  }
  // Without the dynamic interface the bindings cannot be read: the call fails even for an ID that
  // is itself a component, and it resets both outputs to zero and null.
  registrar->dynamic = false;
  uint32_t count = 99;
  cfxID* found = nullptr;
  cfxID plain = kPlain;
  EXPECT_EQ(Manager().FindResourceExpertsForObjects(1, &plain, count, found), E_NOINTERFACE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(found, nullptr);
  for (IcfxObject* object : {bus, device, measurement}) object->Release();
}

TEST_F(LookupTest, ResourceExpertsForOneObjectFallBackToItsAttribute) {
  IcfxObject* bus = Create(kPCIBusID);
  IcfxObject* named = Create(kMeasurementID);
  SetGuid(named, kCfxResourceExpertAttribute, kPlain);
  IcfxObject* none = Create(kMeasurementID);
  struct Case {
    const char* what;
    IcfxObject* object;
    bool dynamic;
    HRESULT result;
    std::vector<GUID> found;
  };
  // Bindings come first and the attribute is the fallback. The bus appears twice to show this:
  // with the dynamic interface its bindings give kPciBus and kBus, without it there is no
  // attribute to fall back on and the answer is S_FALSE. An unavailable interface is not an error
  // here, unlike in FindResourceExpertsForObjects.
  const Case cases[] = {
      {"bindings", bus, true, S_OK, {kPciBus, kBus}},
      {"no binding: the attribute", named, true, S_OK, {kPlain}},
      {"neither", none, true, S_FALSE, {}},
      {"no dynamic interface: the attribute", named, false, S_OK, {kPlain}},
      {"no dynamic interface and no attribute", bus, false, S_FALSE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registrar->dynamic = c.dynamic;
    zk::qal::Vector<CcfxCfgResourceExpert*> experts;
    EXPECT_EQ(Manager().GetResourceExpertsForObject(c.object, experts), c.result);
    EXPECT_EQ(Names(Components(experts)), Names(c.found));
  }
  for (IcfxObject* object : {bus, named, none}) object->Release();
}

TEST_F(LookupTest, EveryExpertOrThoseOfTheIDsWithSkipWordsAndMissingComponents) {
  registrar->words[kPlain].skip = 1;
  zk::qal::Vector<CcfxCfgResourceExpert*> all;
  // A count of zero with null IDs asks for the whole registry. The flag decides whether components
  // with a skip word are included, so the second call returns one expert fewer: 9 instead of 10.
  ASSERT_EQ(Manager().GetResourceExperts(0, nullptr, true, all), S_OK);
  zk::qal::Vector<CcfxCfgResourceExpert*> unskipped;
  ASSERT_EQ(Manager().GetResourceExperts(0, nullptr, false, unskipped), S_OK);
  const std::vector<GUID> every = Components(all);
  const std::vector<GUID> some = Components(unskipped);
  EXPECT_EQ(every.size(), 10u) << "every resource expert of the registry";
  EXPECT_EQ(some.size(), 9u);
  EXPECT_EQ(std::count_if(some.begin(), some.end(), [](const GUID& g) { return cfxIsEqualGuid(g, kPlain); }), 0);

  // kLoose is bound to two experts and is listed twice, which gives 2 + 0 + 2 = 4 entries. The
  // unregistered ID adds none and does not stop the search, but it turns the result into
  // CFX_S_NOEXPERT.
  cfxID ids[] = {kLoose, kUnregistered, kLoose};
  zk::qal::Vector<CcfxCfgResourceExpert*> found;
  EXPECT_EQ(Manager().GetResourceExperts(3, ids, false, found), CFX_S_NOEXPERT);
  // An ASSERT, because the next check reads elements 0 and 2.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], found[2]) << "one wrapper per component";
  EXPECT_EQ(Names(Components(found)), Names({kDirectA, kDirectB, kDirectA, kDirectB}));
}

TEST_F(LookupTest, ObjectExpertsThroughBindingsOrTheAttribute) {
  script.Script(kObjectOther, expertscript::Scripted(S_FALSE));
  IcfxObject* bus = Create(kPCIBusID);
  IcfxObject* device = Create(kDeviceID);
  IcfxObject* named = Create(kDeviceID);
  SetGuid(named, kCfxObjectExpertAttribute, kObjectNamed);
  IcfxObject* unregistered = Create(kMeasurementID);
  SetGuid(unregistered, kCfxObjectExpertAttribute, kUnregistered);
  IcfxObject* refused = Create(kMeasurementID);
  SetGuid(refused, kCfxObjectExpertAttribute, kObjectOther);
  struct Case {
    const char* what;
    IcfxObject* object;
    HRESULT result;
    const GUID* component;
    int32_t source;
  };
  // A binding is used when exactly one applies. The device class has two, so bindings give no
  // answer there and the attribute, if set, decides; GetSource tells which of the two ways was
  // taken.
  const Case cases[] = {
      {"one binding on the chain", bus, S_OK, &kObjectPciBus, CcfxCfgObjectExpert::kThroughBinding},
      {"two bindings count as none", device, S_FALSE, nullptr, 0},
      {"two bindings: the attribute decides", named, S_OK, &kObjectNamed, CcfxCfgObjectExpert::kThroughAttribute},
      {"a component the registry lacks", unregistered, S_FALSE, nullptr, 0},
      {"an entry point answering S_FALSE", refused, S_FALSE, nullptr, 0},
  };
  // The first round fills the manager's cache, and the second must give the same answers without
  // another registry lookup. That includes the failures, which are remembered as well.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (round == 0 ? "" : ", asked again"));
      IcfxObject* stored = StoredOf(c.object);
      const int lookups = registrar->lookups;
      CcfxCfgObjectExpert* expert = nullptr;
      EXPECT_EQ(Manager().GetObjectExpert(stored, &expert), c.result);
      ASSERT_EQ(expert != nullptr, c.component != nullptr);
      if (expert != nullptr) {
        EXPECT_TRUE(cfxIsEqualGuid(expert->GetComponentID(), *c.component));
        EXPECT_EQ(expert->GetSource(), c.source);
        expert->Release();
      }
      if (round == 1) {
        EXPECT_EQ(registrar->lookups, lookups) << "the registry is read once per component";
      }
      stored->Release();
    }
  }
  EXPECT_EQ(script.Count(kObjectOther, "Create"), 1) << "an unavailable component is not tried again";
  Manager().EnableExperts(false);
  // The made-up pointer is compared and not dereferenced. It shows that a manager with experts
  // disabled answers S_FALSE without writing the output, so callers must initialise it themselves.
  CcfxCfgObjectExpert* untouched = reinterpret_cast<CcfxCfgObjectExpert*>(0x1234);
  EXPECT_EQ(Manager().GetObjectExpert(bus, &untouched), S_FALSE);
  EXPECT_EQ(untouched, reinterpret_cast<CcfxCfgObjectExpert*>(0x1234));
  Manager().EnableExperts(true);
  for (IcfxObject* object : {bus, device, named, unregistered, refused}) object->Release();
}

TEST_F(LookupTest, SharedExpertsAreOneWrapperAndOthersACloneEach) {
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "cloned");
    const GUID& component = shared ? kObjectNamed : kObjectOther;
    registrar->words[component].shared = shared ? 1 : 0;
    IcfxObject* object = Create(kMeasurementID);
    SetGuid(object, kCfxObjectExpertAttribute, component);
    IcfxObject* stored = StoredOf(object);
    CcfxCfgObjectExpert* first = nullptr;
    CcfxCfgObjectExpert* second = nullptr;
    ASSERT_EQ(Manager().GetObjectExpert(stored, &first), S_OK);
    ASSERT_EQ(Manager().GetObjectExpert(stored, &second), S_OK);
    EXPECT_EQ(first == second, shared);
    // Two requests for a cloned expert cost three creations, the prototype and two clones; a
    // shared one is created once for both requests.
    EXPECT_EQ(script.Count(component, "Create"), shared ? 1 : 3) << "the prototype, then one per clone";
    // Both releases of the shared wrapper answer 1, so the returned value does not count down with
    // the callers' references. A clone answers 0 because its caller held the last one.
    EXPECT_EQ(first->Release(), shared ? 1 : 0);
    EXPECT_EQ(second->Release(), shared ? 1 : 0);
    stored->Release();
    object->Release();
  }
}

TEST_F(LookupTest, AnObjectExpertRunFollowsItsRoute) {
  IcfxObject* bus = Create(kPCIBusID);
  IcfxObject* named = Create(kMeasurementID);
  SetGuid(named, kCfxObjectExpertAttribute, kObjectNamed);
  struct Case {
    const char* what;
    IcfxObject* object;
    const GUID* component;
    const char* failing;
    HRESULT result;
    std::vector<std::string> calls;
  };
  // Check runs on the attribute route and is left out on the binding route. A failed Attach or
  // Check ends the run without a Detach, while a failed Commit is still followed by one and its
  // error remains the result.
  const Case cases[] = {
      {"binding", bus, &kObjectPciBus, nullptr, S_OK, {"Attach", "Commit", "Detach"}},
      {"attribute", named, &kObjectNamed, nullptr, S_OK, {"Attach", "Check", "Commit", "Detach"}},
      {"failing attach", named, &kObjectNamed, "Attach", E_ACCESSDENIED, {"Attach"}},
      {"failing check", named, &kObjectNamed, "Check", E_ACCESSDENIED, {"Attach", "Check"}},
      {"failing commit still detaches", bus, &kObjectPciBus, "Commit", E_ACCESSDENIED, {"Attach", "Commit", "Detach"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripting afresh removes the failing step and the recorded calls of an earlier row, since
    // several rows share a component.
    script.Script(*c.component, {});
    if (c.failing != nullptr) script.SetStep(*c.component, c.failing, {expertscript::Action::kAnswer, E_ACCESSDENIED});
    IcfxObject* stored = StoredOf(c.object);
    cfxAttributeID changed[] = {kGroupTag};
    EXPECT_EQ(Manager().RunObjectExpert(stored, 1, changed), c.result);
    std::vector<std::string> calls = script.Seen(*c.component).calls;
    // Creation depends on whether an earlier row already loaded the expert, so it is left out of
    // the comparison.
    calls.erase(std::remove(calls.begin(), calls.end(), "Create"), calls.end());
    EXPECT_EQ(calls, c.calls);
    stored->Release();
  }
  for (IcfxObject* object : {bus, named}) object->Release();
}

TEST_F(LookupTest, ImportAndExportAnswerTheFirstRefusal) {
  IcfxObject* device = Create(kDeviceID);
  IcfxObject* stored = StoredOf(device);
  struct Case {
    const char* what;
    HRESULT first, second;
    HRESULT result;
  };
  // A refusal does not end the loop: the later expert is still asked, but its answer cannot
  // replace the first refusal. In the last row E_INVALIDARG from the second expert is therefore
  // dropped in favour of E_ACCESSDENIED.
  const Case cases[] = {
      {"both agree", S_OK, S_OK, S_OK},
      {"the first refuses", E_ACCESSDENIED, S_OK, E_ACCESSDENIED},
      {"the second refuses", S_OK, E_ACCESSDENIED, E_ACCESSDENIED},
      {"both refuse: the first", E_ACCESSDENIED, E_INVALIDARG, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [component, answer] : {std::pair{kDeviceA, c.first}, std::pair{kDeviceB, c.second}}) {
      // Both filter interfaces are offered, so that the old-version import has one to reach as
      // well. Scripting again also restarts the counts, which are expected to be 1 in each row.
      script.Script(component, expertscript::Scripted(S_OK, true, expertscript::kFilter | expertscript::kFilter2));
      for (const char* operation : {"Import", "ImportOld", "Export"})
        script.SetStep(component, operation, {expertscript::Action::kAnswer, answer});
    }
    // The two import calls differ in their last number and take different routes, one ending in
    // Import and the other in ImportOld, as the counts below show.
    EXPECT_EQ(Manager().ImportObject(stored, 1, 1), c.result);
    EXPECT_EQ(Manager().ImportObject(stored, 1, 2), c.result);
    EXPECT_EQ(Manager().ExportObject(stored), c.result);
    for (const GUID& component : {kDeviceA, kDeviceB}) {
      EXPECT_EQ(script.Count(component, "Import"), 1) << "every expert is asked";
      EXPECT_EQ(script.Count(component, "ImportOld"), 1);
      EXPECT_EQ(script.Count(component, "Export"), 1);
    }
  }
  // With no experts the two directions differ: an export counts as done and answers S_OK, while an
  // import answers S_FALSE.
  IcfxObject* measurement = Create(kMeasurementID);
  IcfxObject* lone = StoredOf(measurement);
  EXPECT_EQ(Manager().ExportObject(lone), S_OK) << "no expert to export to";
  EXPECT_EQ(Manager().ImportObject(lone, 1, 1), S_FALSE);
  lone->Release();
  measurement->Release();
  stored->Release();
  device->Release();
}

}  // namespace
}  // namespace cfxtest
