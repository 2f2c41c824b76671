// Resource-expert runs on demand over real plug-ins: two passes, each expert's
// changes committed when it succeeds and reverted when it fails, the result, the
// list handed back, the experts switch, the watchdog, and the start-up run.
#include <gtest/gtest.h>

#include <thread>

#include "source/Common/cfxErrors.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Servers/In/Orb/config/CommitFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using namespace catalogue;
using expertscript::Action;

// Runs scripted experts through RunResourceExperts and checks how often they were called, the
// result, the change list and which values became durable. Experts() ties each expert to an object
// and a list of answers, and Run() makes the call. The object's group shows what happened: 10
// comes from an expert's first call, 11 from its second, and the starting value 1 means that
// nothing was committed. Allocation failures lock a process down for good, so the case that causes
// one runs in a child.
constexpr char kWatchdogPoint[] = "CcfxCfgConfiguration::ServiceStatusThread";

// The entry objects[i] belongs to the i-th expert of the latest Experts() call and is reused by
// later calls, so the vector may be longer than the current list of experts.
class ExpertRunTest : public CommitTest {
 protected:
  // Each expert sets the group of an object of its own to 10 + pass on each call,
  // and answers what `answers` gives for its n-th call (S_OK beyond).
  void Experts(const std::vector<GUID>& ids, const std::vector<std::vector<HRESULT>>& answers) {
    for (size_t i = 0; i < ids.size(); ++i) {
      IcfxObject* object = objects.size() > i ? objects[i] : objects.emplace_back(Made(kDeviceID));
      // The counter is shared because the callback may be copied; its copies must count together.
      // A new Experts() call starts again from 0.
      auto calls = std::make_shared<size_t>(0);
      const std::vector<HRESULT> answer = i < answers.size() ? answers[i] : std::vector<HRESULT>{};
      OnCall(ids[i], "Synchronize", [=, this](IUnknown*) {
        const size_t call = (*calls)++;
        // The change is made before the answer is given, so a failing call also leaves something
        // to revert.
        SetGroup(object, 10 + uint32_t(call));
        return call < answer.size() ? answer[call] : S_OK;
      });
    }
  }
  HRESULT Run(std::vector<cfxID> ids, BOOL inProcess = 0, IcfxChangeList** changes = nullptr) {
    IcfxChangeList* list = nullptr;
    // An empty list is passed as count 0 with a null pointer, which asks for a full run.
    const HRESULT result = configuration->RunResourceExperts(inProcess, 1, uint32_t(ids.size()),
                                                             ids.empty() ? nullptr : ids.data(), 0, nullptr, &list);
    // A caller that asks for the list owns it and must release it; otherwise it is released here.
    if (changes != nullptr) *changes = list;
    else if (list != nullptr) list->Release();
    return result;
  }
  std::vector<uint32_t> DurableGroups() {
    std::vector<uint32_t> groups;
    for (IcfxObject* object : objects) groups.push_back(DurableGroup(object));
    return groups;
  }

  std::vector<IcfxObject*> objects;
};

TEST_F(ExpertRunTest, FailedExpertsAreRevertedTheOthersCommitted) {
  const std::vector<GUID> three = {kPlain, kPciBus, kBus};
  struct Case {
    const char* what;
    std::vector<GUID> ids;
    std::vector<std::vector<HRESULT>> answers;
    HRESULT result;
    std::vector<uint32_t> groups;  // durable, per expert's object
  };
  const HRESULT no = E_ACCESSDENIED, other = CFX_E_NOPNPHANDLERS;
  // Take the second expert. Failing once, its 10 is reverted, then its 11 is committed, but the
  // run still reports CFX_S_SOMEEXPERTSFAILED. Failing twice, its object stays at 1. When no call
  // succeeds, the result is the first failure: "other" comes before "no".
  const Case cases[] = {
      {"all succeed", three, {}, S_OK, {11, 11, 11}},
      {"the second fails in pass 0", three, {{}, {no}}, CFX_S_SOMEEXPERTSFAILED, {11, 11, 11}},
      {"the second fails in both passes", three, {{}, {no, no}}, CFX_S_SOMEEXPERTSFAILED, {11, 1, 11}},
      {"one expert failing twice", {kPlain}, {{other, no}}, other, {1}},
      {"all fail", three, {{other, no}, {no, no}, {no, no}}, other, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to 1 and committed, so that a durable 1 after the run means reverted and not left over
    // from the case before.
    for (IcfxObject* object : objects) SetGroup(object, 1);
    EXPECT_EQ(storage->Commit(8, nullptr), S_OK);
    for (const GUID& id : c.ids) script.ClearCalls(id);
    Experts(c.ids, c.answers);
    IcfxChangeList* changes = nullptr;
    EXPECT_EQ(Run(c.ids, 0, &changes), c.result);
    for (const GUID& id : c.ids) EXPECT_EQ(script.Count(id, "Synchronize"), 2);
    ASSERT_NE(changes, nullptr);
    // One nested list per success, under the expert's name.
    size_t successes = 0;
    for (const auto& answers : c.answers)
      for (HRESULT answer : answers) successes += SUCCEEDED(answer) ? 1 : 0;
    // Calls beyond the listed answers return S_OK, so they count as successes too. For "the second
    // fails in pass 0" that is 0 + (2 * 3 - 1) = 5 nested lists; for "all fail" it is 0 + (6 - 6)
    // = 0, an empty list but not a null one.
    successes += 2 * c.ids.size() - [&] {
      size_t given = 0;
      for (const auto& answers : c.answers) given += answers.size();
      return given;
    }();
    EXPECT_EQ(ChangeLog::Of(changes).size(), successes);
    changes->Release();
    std::vector<uint32_t> groups = DurableGroups();
    // Earlier cases may have made more objects than this one has experts, as when one expert
    // follows three; the extra values are dropped.
    groups.resize(c.groups.size());
    EXPECT_EQ(groups, c.groups);
  }
}

TEST_F(ExpertRunTest, ListKindsCountZeroAndRunWithoutCommit) {
  for (const auto& [inProcess, kind] : {std::pair<BOOL, uint32_t>{1, 8}, {0, 7}}) {
    IcfxChangeList* changes = nullptr;
    EXPECT_EQ(Run({kPlain}, inProcess, &changes), S_OK);
    cfxChangeSource info{};
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(changes->GetInfo(&info), S_OK);
    EXPECT_EQ(info.kind, kind);
    changes->Release();
  }

  // Count 0: every expert the manager lists for a full run, skipped ones aside.
  registrar->words[kMissingFile].skip = 1;
  registrar->words[kNoEntry].skip = 1;
  script.ClearCalls(kPlain);
  script.ClearCalls(kDirectB);
  EXPECT_EQ(Run({}), S_OK);
  EXPECT_EQ(script.Count(kPlain, "Synchronize"), 2);
  EXPECT_EQ(script.Count(kDirectB, "Synchronize"), 2);
  EXPECT_EQ(script.Count(kMissingFile, "Synchronize"), 0);

  // Without commit: both bound experts twice, their changes left pending.
  Experts({kDirectA, kDirectB}, {{E_ACCESSDENIED}});
  script.ClearCalls(kDirectA);
  IcfxChangeList* changes = nullptr;
  EXPECT_EQ(Run({kRunWithoutCommit}, 1, &changes), S_OK);
  EXPECT_EQ(script.Count(kDirectA, "Synchronize"), 2);
  ASSERT_NE(changes, nullptr);
  EXPECT_EQ(changes->HasChanges(), S_FALSE);
  changes->Release();
  EXPECT_EQ(Group(objects[0]), 11u);
  EXPECT_EQ(DurableGroups(), (std::vector<uint32_t>{1, 1}));
}

TEST_F(ExpertRunTest, TheSwitchTheWatchdogAndTheBusyFlag) {
  // Off comes first, so the loop ends with the experts enabled for the rest of the test. A run
  // while they are off still answers S_OK.
  for (bool off : {true, false}) {
    ASSERT_EQ(Manager().EnableExperts(!off), S_OK);
    EXPECT_EQ(Run({kPlain, kBus}), S_OK);
    EXPECT_EQ(ConfigurationTestAccess::ExpertsDisabled(*configuration), off);
  }
  // One watchdog per expert call; during it the expert is the current one.
  HRESULT current = E_FAIL;
  OnCall(kBus, "Synchronize", [&](IUnknown*) {
    wchar_t name[255] = {};
    current = configuration->GetCurrentExpert(name);
    return S_OK;
  });
  // With 1000 calls let through, the point only counts and does not act. Two experts in two passes
  // make four watchdogs.
  orbtestpoints::ArmPoint(kWatchdogPoint, 1000);
  EXPECT_EQ(Run({kPlain, kBus}), S_OK);
  EXPECT_EQ(orbtestpoints::Reached(kWatchdogPoint), 4u);
  EXPECT_EQ(current, S_OK);

  // A watchdog that cannot start: no expert runs unwatched, and nothing is left held.
  orbtestpoints::ArmPoint(kWatchdogPoint);
  // Armed with no calls let through, the point fails the first watchdog, so the expert must not be
  // called at all.
  script.ClearCalls(kPlain);
  EXPECT_EQ(Run({kPlain}), E_FAIL);
  EXPECT_EQ(script.Count(kPlain, "Synchronize"), 0);
  orbtestpoints::ArmPoint("none");
  wchar_t name[255] = {};
  EXPECT_EQ(configuration->GetCurrentExpert(name), S_FALSE);
  HRESULT other = E_FAIL;
  // The commit comes from another thread, because anything the run left held would belong to this
  // one.
  std::thread([&] { other = CommitNow(); }).join();
  EXPECT_EQ(other, S_OK) << "the busy flag or the quantum was left set";
}

TEST_F(ExpertRunTest, BadInput) {
  EXPECT_EQ(configuration->RunResourceExperts(0, 1, 1, nullptr, 0, nullptr, nullptr), E_POINTER);
  // A made-up non-null pointer shows that the output is cleared even when the call is refused. One
  // expert with no ID array is an error, unlike count 0.
  IcfxChangeList* changes = reinterpret_cast<IcfxChangeList*>(0x1234);
  EXPECT_EQ(configuration->RunResourceExperts(0, 1, 1, nullptr, 0, nullptr, &changes), E_POINTER);
  EXPECT_EQ(changes, nullptr);
}

// The hand-over of the expert's changes fails: a failure, not a success.
TEST_F(ExpertRunTest, AFailedTakeIsAFailure) {
  CFX_LOCKDOWN_CHILD_ONLY();
  Experts({kPlain}, {});
  // A direct commit through IcfxAtomicCommit finds the name of the allocation point that the run
  // will reach when it takes an expert's changes.
  const std::string take = orbtestpoints::OnePoint("TestHookNT", "CcfxOrbStorageApply", [&] {
    IcfxAtomicCommit* atomic = nullptr;
    ASSERT_EQ(storage->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)), S_OK);
    IcfxChangeList* list = nullptr;
    atomic->CommitChanges(nullptr, &list);
    if (list != nullptr) list->Release();
    atomic->Release();
  });
  orbtestpoints::ArmPoint(take);
  // Synchronize itself answers S_OK, but the take fails in both passes, so the only expert counts
  // as failed and its error becomes the result.
  EXPECT_EQ(Run({kPlain}), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  orbtestpoints::TakeLockdown();
}

TEST(CommitLockdown, EachInAChildOfItsOwn) {
  using zk::qal::osdep::test::StartSelf;
  using zk::qal::osdep::test::WaitFor;
  // The names are plain strings, so renaming either test means changing it here too.
  for (const char* name :
       {"CascadeTest.NoOutputListIsReportedAndNothingWritten", "ExpertRunTest.AFailedTakeIsAFailure"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(WaitFor(StartSelf(name, {{kLockdownChild, "1"}}), std::chrono::seconds(120)), 0);
  }
}

TEST_F(ExpertRunTest, TheStartUpRunUnlessTheModeSaysNone) {
  for (const auto& [mode, calls] : {std::pair<uint32_t, int>{0, 2}, {CcfxCfgConfiguration::kModeNoStartupRun, 0}}) {
    // The objects belong to the configuration about to be detached, so they are released first;
    // clearing the list keeps them from being released twice.
    for (IcfxObject* object : made) object->Release();
    made.clear();
    Detach();
    // Cleared after Detach() and before Attach(), so that the count covers the start-up run alone:
    // two passes in mode 0, none with kModeNoStartupRun.
    script.ClearCalls(kPlain);
    Attach(0, mode);
    EXPECT_EQ(script.Count(kPlain, "Synchronize"), calls);
  }
}

}  // namespace
}  // namespace cfxtest
