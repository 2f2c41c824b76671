// One cascade call: which expert sees which changed object from which source, in
// which pass, how lookups are shared, and what lands in the output list.
#include <gtest/gtest.h>

#include <tuple>

#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "tests/source/Servers/In/Orb/config/CommitFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using namespace catalogue;
using expertscript::Action;
using expertscript::Scripted;

// Runs CascadeChanges on a server configuration with hand-built lists of added, removed and
// modified objects, and checks which scripted experts were called, how often and in what order.
// Input supplies stored objects, Cascade turns vectors into the counts and arrays the call takes,
// and CascadeAdded and Lookups narrow that to the added list. The script keeps its call records
// from one cascade to the next, so tests clear them before counting afresh. An output list belongs
// to the test that receives it and is released there, also after a failed call.
cfxChangeSource Source(uint32_t kind, const cfxID& id = {}) {
  cfxChangeSource source{};
  source.kind = kind;
  source.id = id;
  return source;
}

class CascadeTest : public CommitTest {
 protected:
  // Stored objects for the cascade's input, released with the test.
  IcfxObject* Input(int32_t classID) {
    // The fixture keeps this reference in inputs and gives it back in TearDown, so a test must not
    // release the object itself.
    IcfxObject* stored = StoredOf(Made(classID));
    inputs.push_back(stored);
    return stored;
  }
  // The references go back before the base TearDown runs, while what the base fixture set up still
  // stands.
  void TearDown() override {
    for (IcfxObject* object : inputs) object->Release();
    CommitTest::TearDown();
  }
  // The vectors are taken by value, so their arrays live until the call returns. An empty vector
  // gives a count of 0 and a data() pointer that may be null. The out pointer is passed on
  // untouched, which lets a test preset it and see whether the call wrote to it.
  HRESULT Cascade(cfxChangeSource source, std::vector<IcfxObject*> added, std::vector<IcfxObject*> removed,
                  std::vector<cfxCascadedModifyChange> modified, IcfxChangeList** out) {
    return configuration->CascadeChanges(source, uint32_t(added.size()), added.data(), uint32_t(removed.size()),
                                         removed.data(), uint32_t(modified.size()), modified.data(), out);
  }
  // Drops the output list whatever the result was, for tests that only look at the result and at
  // the script's counts.
  HRESULT CascadeAdded(std::vector<IcfxObject*> added, cfxChangeSource source = Source(8)) {
    IcfxChangeList* out = nullptr;
    const HRESULT result = Cascade(source, added, {}, {}, &out);
    if (out != nullptr) out->Release();
    return result;
  }
  // Returns the growth of the registrar's running counter during one cascade, so earlier lookups
  // don't matter. Loading the experts may itself add lookups, so a test runs one cascade before it
  // measures.
  int Lookups(const std::vector<IcfxObject*>& added) {
    const int before = registrar->lookups;
    EXPECT_EQ(CascadeAdded(added), S_OK);
    return registrar->lookups - before;
  }
  // The record borrows the stored object and points at the static kGroup. A pointer to a local tag
  // would dangle once this returns.
  cfxCascadedModifyChange Modified(IcfxObject* stored) { return {stored, 1, &kGroup, nullptr}; }

  static constexpr cfxAttributeID kGroup = kGroupTag;
  std::vector<IcfxObject*> inputs;
};

// Asks the two static filters directly, without a cascade. Both wrappers of a pair stand for the
// same component, so a differing answer can only come from the expert kind, 2 or 3.
TEST_F(CascadeTest, WhichExpertKindsSeeWhichSources) {
  cfxComponent2 record{};
  ASSERT_EQ(registrar->GetComponent(kPlain, &record), S_OK);
  CcfxCfgComponent component(record);
  CcfxCfgResourceExpert kind2(&Manager(), component, 2, 0);
  ASSERT_EQ(registrar->GetComponent(kPlain, &record), S_OK);
  CcfxCfgComponent again(record);
  CcfxCfgResourceExpert kind3(&Manager(), again, 3, 0);
  const cfxID other = ExpertID(1);
  struct Case {
    uint32_t kind;
    cfxID id;
    bool kind2Sees, kind3Sees;
  };
  // Kind 2 refuses sources 2 and 3, kind 3 refuses only 2. Source 8 is refused by both when its ID
  // is the expert's own.
  const Case resourceCases[] = {
      {1, other, true, true},   {2, other, false, false}, {3, other, false, true},
      {4, other, true, true},   {5, other, true, true},   {7, other, true, true},
      {8, other, true, true},   {8, kPlain, false, false},  // never its own changes
  };
  for (const Case& c : resourceCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(CcfxCfgConfiguration::ResourceExpertAcceptsSource(Source(c.kind, c.id), &kind2), c.kind2Sees);
    EXPECT_EQ(CcfxCfgConfiguration::ResourceExpertAcceptsSource(Source(c.kind, c.id), &kind3), c.kind3Sees);
  }

  ASSERT_EQ(registrar->GetComponent(kObjectNamed, &record), S_OK);
  const CcfxCfgComponent named(record);
  CcfxCfgObjectExpert* objectKind2 = nullptr;
  CcfxCfgObjectExpert* objectKind3 = nullptr;
  ASSERT_EQ(Manager().CreateObjectExpertWrapper(named, 2, &objectKind2), S_OK);
  ASSERT_EQ(Manager().CreateObjectExpertWrapper(named, 3, &objectKind3), S_OK);
  // Stricter than the resource table: source 4 is refused by both kinds, and kind 2 also loses 5
  // and 7, which leaves it 1 and 8.
  const Case objectCases[] = {
      {1, other, true, true},   {2, other, false, false}, {3, other, false, true},
      {4, other, false, false}, {5, other, false, true},  {7, other, false, true},
      {8, other, true, true},   {8, kObjectNamed, false, false},
  };
  for (const Case& c : objectCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(CcfxCfgConfiguration::ObjectExpertAcceptsSource(Source(c.kind, c.id), objectKind2), c.kind2Sees);
    EXPECT_EQ(CcfxCfgConfiguration::ObjectExpertAcceptsSource(Source(c.kind, c.id), objectKind3), c.kind3Sees);
  }
  // These two wrappers were handed out with a reference each, unlike the resource experts above,
  // which live on the stack.
  objectKind2->Release();
  objectKind3->Release();
}

TEST_F(CascadeTest, NeighboursOfOneClassShareALookupAndOnlyTheFirstExpertSeesAnObject) {
  IcfxObject* a1 = Input(kDeviceID);
  IcfxObject* a2 = Input(kDeviceID);
  IcfxObject* b = Input(kPCIBusID);
  IcfxObject* a3 = Input(kDeviceID);
  ASSERT_EQ(CascadeAdded({a1}), S_OK);  // loads the experts
  // The cost of a single object of each class, used as the unit for the longer lists below.
  const int device = Lookups({a1});
  const int bus = Lookups({b});
  ASSERT_GT(device, 0);
  EXPECT_EQ(Lookups({a1, a2, a3}), device);
  // The list falls into three runs: a1 and a2, then b, then a3. Sharing reaches only as far as the
  // neighbour, so a3 pays for the device class again after b, giving two device lookups and one
  // bus lookup.
  EXPECT_EQ(Lookups({a1, a2, b, a3}), 2 * device + bus);

  for (const GUID& id : {kDeviceA, kDeviceB, kPciBus, kBus}) script.ClearCalls(id);
  EXPECT_EQ(CascadeAdded({a1, a2, b, a3}), S_OK);
  // The lookup is shared but the call is not: three devices give three Adds.
  EXPECT_EQ(script.Count(kDeviceA, "Add"), 3);
  EXPECT_EQ(script.Count(kDeviceB, "Add"), 0);
  EXPECT_EQ(script.Count(kPciBus, "Add"), 1);
  EXPECT_EQ(script.Count(kBus, "Add"), 0);
  EXPECT_EQ(CascadeAdded({a1}, Source(8, kDeviceA)), S_OK);
  EXPECT_EQ(script.Count(kDeviceA, "Add"), 3) << "an expert's own change came back to it";
}

// The four objects share a class but not an expert, so an answer found for one neighbour must not
// be carried over to the next.
TEST_F(CascadeTest, NeighboursWithoutBindingsGoEachToTheExpertItNames) {
  IcfxObject* plain1 = Input(kMeasurementID);
  IcfxObject* direct = Input(kMeasurementID);
  IcfxObject* none = Input(kMeasurementID);
  IcfxObject* plain2 = Input(kMeasurementID);
  ASSERT_EQ(plain1->SetGuid(kCfxResourceExpertAttribute, kPlain), S_OK);
  ASSERT_EQ(direct->SetGuid(kCfxResourceExpertAttribute, kDirectA), S_OK);
  ASSERT_EQ(plain2->SetGuid(kCfxResourceExpertAttribute, kPlain), S_OK);
  for (const GUID& id : {kPlain, kDirectA}) script.ClearCalls(id);
  EXPECT_EQ(CascadeAdded({plain1, direct, none, plain2}), S_OK);
  EXPECT_EQ(script.Count(kPlain, "Add"), 2);
  EXPECT_EQ(script.Count(kDirectA, "Add"), 1);

  for (const GUID& id : {kPlain, kDirectA}) script.ClearCalls(id);
  IcfxChangeList* out = nullptr;
  EXPECT_EQ(Cascade(Source(8), {}, {none, direct}, {}, &out), S_OK);
  if (out != nullptr) out->Release();
  // The object that names no expert reaches nobody, even right beside one that does.
  EXPECT_EQ(script.Count(kPlain, "Remove"), 0);
  EXPECT_EQ(script.Count(kDirectA, "Remove"), 1);
}

TEST_F(CascadeTest, PassesRunBatchesThenAddsThenObjectExpertsThenRemoves) {
  script.Script(kPciBus, Scripted(S_OK, true, expertscript::kFourth));
  IcfxObject* bus = Input(kPCIBusID);
  IcfxObject* busModified = Input(kPCIBusID);
  IcfxObject* added = Input(kDeviceID);
  IcfxObject* removed = Input(kDeviceID);
  IcfxObject* named = Input(kDeviceID);
  ASSERT_EQ(named->SetGuid(kCfxObjectExpertAttribute, kObjectNamed), S_OK);
  IcfxObject* plain = Input(kDeviceID);  // two object experts claim devices: none is used
  std::vector<std::string> order;
  // Each listed operation makes its expert run a change callback that appends the expert's name to
  // order. The device expert does so for both Add and Remove and so shows up twice.
  for (const auto& [id, name, operations] :
       std::vector<std::tuple<GUID, std::string, std::vector<std::string>>>{
           {kPciBus, "batch", {"Update"}},
           {kDeviceA, "device", {"Add", "Remove"}},
           {kObjectNamed, "named", {"Commit"}}}) {
    for (const std::string& operation : operations) script.SetStep(id, operation, {Action::kChange, S_OK});
    // A lambda can't portably capture a structured binding before C++20, so name is copied into a
    // capture of its own. The copy also outlives the temporary vector the loop walks.
    script.SetChange(id, [&order, name = name](IUnknown*) {
      order.push_back(name);
      return S_OK;
    });
  }
  IcfxChangeList* out = nullptr;
  const std::vector<cfxCascadedModifyChange> modified = {Modified(busModified), Modified(named), Modified(plain)};
  EXPECT_EQ(Cascade(Source(8), {bus, added}, {removed}, modified, &out), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"batch", "device", "named", "device"}));
  // The batch expert gets both bus objects in one Update, one added and one modified. The removed
  // object is a device and isn't counted here.
  EXPECT_EQ(script.Seen(kPciBus).numbers, (std::vector<uint32_t>{1, 0, 1}));  // added, removed, modified
  // Other recorded calls are filtered out, so only the order of Add and Remove is compared.
  std::vector<std::string> deviceCalls;
  for (const std::string& call : script.Seen(kDeviceA).calls)
    if (call == "Add" || call == "Remove") deviceCalls.push_back(call);
  EXPECT_EQ(deviceCalls, (std::vector<std::string>{"Add", "Remove"}));
  EXPECT_EQ(out->HasChanges(), S_FALSE) << "experts that changed nothing added to the output";
  out->Release();

  // The same named object from an object expert's own list (kind 2 sees only 1 and 8).
  order.clear();
  EXPECT_EQ(Cascade(Source(5, kPlain), {}, {}, {Modified(named)}, &out), S_OK);
  EXPECT_TRUE(order.empty());
  out->Release();
}

// A run of one class no expert is bound to: what the class says is asked once,
// so the objects that name an expert must still reach it, wherever they stand.
TEST_F(CascadeTest, ModifiedObjectsOfAnUnboundClassReachOnlyTheExpertsTheyName) {
  script.Script(kPciBus, Scripted(S_OK, true, expertscript::kFourth));
  // The two objects that name an expert stand between ones that name none, so a result remembered
  // from none1 would lose them.
  IcfxObject* none1 = Input(kMeasurementID);
  IcfxObject* objectNamed = Input(kMeasurementID);
  IcfxObject* none2 = Input(kMeasurementID);
  IcfxObject* batchNamed = Input(kMeasurementID);
  IcfxObject* none3 = Input(kMeasurementID);
  ASSERT_EQ(objectNamed->SetGuid(kCfxObjectExpertAttribute, kObjectNamed), S_OK);
  ASSERT_EQ(batchNamed->SetGuid(kCfxResourceExpertAttribute, kPciBus), S_OK);
  for (const GUID& id : {kPciBus, kObjectNamed}) script.ClearCalls(id);
  IcfxChangeList* out = nullptr;
  // Any success code will do here; the counts below carry the test.
  EXPECT_TRUE(SUCCEEDED(Cascade(Source(8), {}, {},
                                {Modified(none1), Modified(objectNamed), Modified(none2), Modified(batchNamed),
                                 Modified(none3)},
                                &out)));
  if (out != nullptr) out->Release();
  EXPECT_EQ(script.Count(kObjectNamed, "Commit"), 1);
  EXPECT_EQ(script.Count(kPciBus, "Update"), 1);
  // Of the five modified objects only batchNamed arrives in the batch.
  EXPECT_EQ(script.Seen(kPciBus).numbers, (std::vector<uint32_t>{0, 0, 1}));  // added, removed, modified
}

TEST_F(CascadeTest, AnExpertsChangesAreNestedUnderItsNameAndAFailureStopsThePasses) {
  script.Script(kPciBus, Scripted(S_OK, true, expertscript::kFourth));
  IcfxObject* bus = Input(kPCIBusID);
  IcfxObject* device = Input(kDeviceID);
  // Not part of the cascade's input, so a change to it in the output can only come from the
  // expert.
  IcfxObject* target = Made(kDeviceID);
  OnCall(kPciBus, "Update", [&](IUnknown*) {
    SetGroup(target, 7);
    return S_OK;
  });
  IcfxChangeList* out = nullptr;
  EXPECT_EQ(Cascade(Source(8), {bus, device}, {}, {}, &out), S_OK);
  ASSERT_NE(out, nullptr);
  cfxChangeSource info{};
  EXPECT_EQ(out->GetInfo(&info), S_OK);
  // The list as a whole carries kind 7, while the change inside it carries kind 5 and the ID of
  // the expert that made it.
  EXPECT_EQ(info.kind, 7u);
  const std::vector<SeenChange> seen = ChangeLog::Of(out);
  // One entry only: the added bus and device are input and aren't repeated in the output.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].what, "modify");
  EXPECT_TRUE(cfxIsEqualGuid(seen[0].object, IdOf(target)));
  EXPECT_EQ(seen[0].sourceKind, 5u);
  EXPECT_TRUE(cfxIsEqualGuid(seen[0].sourceID, kPciBus));
  out->Release();
  EXPECT_EQ(DurableGroup(target), 7u) << "a take commits what the expert changed";

  // A failing batch expert: the output keeps what came before, nobody else is called.
  script.SetStep(kPciBus, "Update", {Action::kAnswer, E_ACCESSDENIED});
  // The first cascade already called Add on this expert, so the count has to start again from
  // zero.
  script.ClearCalls(kDeviceA);
  EXPECT_EQ(Cascade(Source(8), {bus, device}, {}, {}, &out), E_ACCESSDENIED);
  EXPECT_EQ(script.Count(kDeviceA, "Add"), 0);
  ASSERT_NE(out, nullptr);
  out->Release();
}

TEST_F(CascadeTest, EmptyAndBadInput) {
  IcfxChangeList* out = nullptr;
  EXPECT_EQ(Cascade(Source(8), {}, {}, {}, &out), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->HasChanges(), S_FALSE);
  out->Release();
  // All counts are 0 here, so the null output alone is enough for the refusal.
  EXPECT_EQ(configuration->CascadeChanges(Source(8), 0, nullptr, 0, nullptr, 0, nullptr, nullptr), E_POINTER);
  // A count of 1 with a null array is refused, while a null array with a count of 0 is no error.
  EXPECT_EQ(configuration->CascadeChanges(Source(8), 1, nullptr, 0, nullptr, 0, nullptr, &out), E_POINTER);
}

TEST_F(CascadeTest, NoOutputListIsReportedAndNothingWritten) {
  CFX_LOCKDOWN_CHILD_ONLY();
  IcfxChangeList* out = nullptr;
  // A trial run of the same empty cascade finds the name of the one allocation point to fail;
  // arming it makes the next run fail there.
  const std::string point = orbtestpoints::OnePoint("TestHookNT", "CcfxCfgCascader", [&] {
    IcfxChangeList* made = nullptr;
    Cascade(Source(8), {}, {}, {}, &made);
    if (made != nullptr) made->Release();
  });
  orbtestpoints::ArmPoint(point);
  // A marker that is neither null nor a real list, so that even clearing the output would be
  // noticed. It is only compared, never dereferenced or released.
  out = reinterpret_cast<IcfxChangeList*>(0x1234);
  EXPECT_EQ(Cascade(Source(8), {}, {}, {}, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, reinterpret_cast<IcfxChangeList*>(0x1234));
  EXPECT_TRUE(orbtestpoints::TakeLockdown());
}

}  // namespace
}  // namespace cfxtest
