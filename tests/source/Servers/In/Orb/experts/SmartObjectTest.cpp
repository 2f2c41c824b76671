// Smart objects: the configuration hands one out for an object its object
// expert claims; it announces reads and sets, and hands the attributes set since
// the last check, commit or revert to the expert's Check and Commit.
#include <gtest/gtest.h>

#include "source/Common/IcfxExpert.h"
#include "source/Common/cfxErrors.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {
namespace {

using namespace catalogue;
using expertscript::Action;

class SmartObjectTest : public ExpertTest {
 protected:
  // A PCI bus, which the catalogue's object expert claims, with or without notices.
  IcfxObject* Claimed(bool notify) {
    registrar->words[kObjectPciBus].notify = notify ? 1 : 0;
    Attach();
    IcfxObject* object = Create(kPCIBusID);
    EXPECT_FALSE(IsDumb(object));
    // Stored, so that a revert has something to go back to.
    EXPECT_EQ(storage->Commit(0, nullptr), S_OK);
    return object;
  }
  static bool IsDumb(IcfxObject* object) { return dynamic_cast<CcfxCfgDumbObject*>(object) != nullptr; }
  std::vector<std::vector<cfxAttributeID>> Lists() { return script.Seen(kObjectPciBus).lists; }
  uint32_t Group(IcfxObject* object) {
    uint32_t group = 0;
    IcfxObject* stored = StoredOf(object);
    EXPECT_EQ(stored->GetU32(kGroupTag, &group), S_OK);
    stored->Release();
    return group;
  }
};

TEST_F(SmartObjectTest, OnlyClaimedObjectsAreSmart) {
  Attach();
  IcfxObject* device = Create(kDeviceID);
  IcfxObject* bus = Create(kPCIBusID);
  EXPECT_TRUE(IsDumb(device));
  EXPECT_FALSE(IsDumb(bus));
  // What the service asks before it keeps a copy of an object's body.
  void* claimed = nullptr;
  EXPECT_EQ(device->QueryInterface(IID_IcfxExpertClaimed, &claimed), E_NOINTERFACE);
  ASSERT_EQ(bus->QueryInterface(IID_IcfxExpertClaimed, &claimed), S_OK);
  EXPECT_EQ(claimed, static_cast<void*>(bus));
  bus->Release();
  EXPECT_EQ(script.Count(kObjectPciBus, "Attach"), 1);
  bus->Release();
  EXPECT_EQ(script.Count(kObjectPciBus, "Detach"), 1);
  device->Release();
}

TEST_F(SmartObjectTest, ChangedAttributesGoToCheckAndCommitUntilHandedOn) {
  IcfxObject* object = Claimed(true);
  const cfxAttributeID group = kGroupTag;
  const cfxAttributeID visible = kIsVisibleTag;
  ASSERT_EQ(object->SetU32(group, 5), S_OK);
  ASSERT_EQ(object->SetU32(group, 6), S_OK);
  ASSERT_EQ(object->SetI32(visible, 1), S_OK);
  EXPECT_EQ(object->Check(nullptr), S_OK);
  EXPECT_EQ(object->Commit(nullptr), S_OK);
  ASSERT_EQ(object->SetU32(group, 7), S_OK);
  EXPECT_EQ(object->Revert(), S_OK);
  ASSERT_EQ(object->SetU32(group, 8), S_OK);
  script.SetStep(kObjectPciBus, "Check", {Action::kAnswer, E_ACCESSDENIED});
  EXPECT_EQ(object->Commit(nullptr), E_ACCESSDENIED);
  script.SetStep(kObjectPciBus, "Check", {});
  EXPECT_EQ(object->Commit(nullptr), S_OK);
  using List = std::vector<cfxAttributeID>;
  const std::vector<List> expected = {
      {group, group, visible},  // the check, every set in order
      {},                       // the commit's check: the check cleared the list
      {},                       // the commit
      {group},                  // after the revert: the refused commit's check
      {group},                  // the same list offered again
      {group},
  };
  EXPECT_EQ(Lists(), expected);
  EXPECT_EQ(script.Count(kObjectPciBus, "AttributeSet"), 5);
  object->Release();
}

TEST_F(SmartObjectTest, WithoutNoticesReadsAndSetsNeverReachTheExpert) {
  IcfxObject* object = Claimed(false);
  ASSERT_EQ(object->SetU32(kGroupTag, 5), S_OK);
  uint32_t group = 0;
  ASSERT_EQ(object->GetU32(kGroupTag, &group), S_OK);
  EXPECT_EQ(group, 5u);
  // Reference-array edits pass by the expert and its list.
  IcfxObject* other = Create(kDeviceID);
  EXPECT_EQ(object->AddToReferenceArray(kDependenciesTag, other), S_OK);
  other->Release();
  EXPECT_EQ(object->Check(nullptr), S_OK);
  const std::vector<std::string> calls = script.Seen(kObjectPciBus).calls;
  EXPECT_EQ(calls, (std::vector<std::string>{"Create", "Create", "Attach", "Check"}));
  EXPECT_EQ(Lists(), (std::vector<std::vector<cfxAttributeID>>{{kGroupTag}}));
  object->Release();
}

TEST_F(SmartObjectTest, ARefusedSetChangesNothing) {
  IcfxObject* object = Claimed(true);
  ASSERT_EQ(object->SetU32(kGroupTag, 5), S_OK);
  script.SetStep(kObjectPciBus, "AttributeSet", {Action::kAnswer, E_ACCESSDENIED});
  EXPECT_EQ(object->SetU32(kGroupTag, 9), E_ACCESSDENIED);
  EXPECT_EQ(Group(object), 5u) << "the refused value stayed written";
  EXPECT_EQ(object->SetGuid(kCfxResourceExpertAttribute, kLoose), E_ACCESSDENIED);
  GUID named{};
  ASSERT_EQ(object->GetGuid(kCfxResourceExpertAttribute, &named), S_OK);
  EXPECT_TRUE(cfxIsNilGuid(named));
  script.SetStep(kObjectPciBus, "AttributeSet", {});
  EXPECT_EQ(object->Check(nullptr), S_OK);
  EXPECT_EQ(Lists(), (std::vector<std::vector<cfxAttributeID>>{{kGroupTag}})) << "refused sets are not listed";
  object->Release();
}

TEST_F(SmartObjectTest, AnExpertThatThrowsRefusesEverythingOfItsObjectOnly) {
  IcfxObject* object = Claimed(false);
  ASSERT_EQ(object->SetU32(kGroupTag, 5), S_OK);
  script.SetStep(kObjectPciBus, "Check", {Action::kThrow, S_OK});
  EXPECT_EQ(object->Check(nullptr), E_UNEXPECTED);
  uint32_t group = 0;
  EXPECT_EQ(object->GetU32(kGroupTag, &group), CFX_E_EXPERTDISABLED) << "even without notices";
  EXPECT_EQ(object->SetU32(kGroupTag, 6), CFX_E_EXPERTDISABLED);
  EXPECT_EQ(Group(object), 5u) << "a disabled expert's refusal wrote the value";
  EXPECT_EQ(object->Commit(nullptr), CFX_E_EXPERTDISABLED);
  script.SetStep(kObjectPciBus, "Check", {});
  IcfxObject* again = nullptr;
  ASSERT_EQ(config->GetObject(IdOf(object), &again), S_OK);
  EXPECT_EQ(again->GetU32(kGroupTag, &group), S_OK) << "the next object gets a working clone";
  EXPECT_EQ(again->Check(nullptr), S_OK);
  again->Release();
  object->Release();
}

}  // namespace
}  // namespace cfxtest
