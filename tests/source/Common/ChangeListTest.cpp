// The change list against recording fakes: the recording and merge rules, the
// apply, undo, cascade, notification and delivery orders, dirty objects,
// composites and their compaction, and the list's small operations.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxValue.h"
#include "source/Common/cfxMemory.h"
#include "tests/source/Common/ChangeListSummary.h"

namespace {

using cfxtest::Describe;
using cfxtest::Letter;
using cfxtest::ListHolder;
using cfxtest::Log;
using cfxtest::Objects;

// Runs one recording step written as text and answers its result:
//   add X [flag] | child P X | remove X | removeID X C | mod X attr old new |
//   smod X attr old new (silent) | nmod X attr new (no old value) |
//   notifyAdd X | notifyRemove X | notifyMod X attr new | off | on |
//   kadd X C [flag] | kmod X C attr old new (the known forms, X of class C)
// Values are i32 numbers.
HRESULT Step(CcfxChangeList& list, Objects& objects, const std::string& step) {
  // Words are read off the step in order. "on" and "off" carry no letter, so reading x fails and x
  // keeps 0; those steps return before an object is looked up by x.
  std::istringstream in(step);
  std::string op;
  char x = 0, y = 0;
  in >> op >> x;
  if (op == "add") {
    // Without a third word the string stays empty and compares unequal to "flag", so the add is
    // recorded with the flag off.
    std::string flag;
    in >> flag;
    return list.AppendAddObject(objects[x], flag == "flag");
  }
  if (op == "kadd" || op == "kmod") {
    in >> y;
    // The class letter comes from the step, not from the object. A FakeObject's class is its own
    // ID, so "kadd A K" gives a class the object itself would not report.
    const CcfxChangeList::KnownObject known{objects[x], Letter(x), Letter(y)};
    if (op == "kadd") {
      std::string flag;
      in >> flag;
      return list.AppendKnownAddObject(known, flag == "flag");
    }
    uint32_t attribute = 0;
    int32_t first = 0, second = 0;
    in >> attribute >> first >> second;
    const CcfxValue firstValue(first), secondValue(second);
    return list.AppendKnownModifyObject(known, attribute, &firstValue, &secondValue, 0);
  }
  if (op == "child") {
    in >> y;
    // One path entry, which Describe prints as the "/1" in "P>B/1".
    const cfxChildPathEntry path[] = {{5, -1}};
    return list.AppendAddChildObject(objects[x], objects[y], 1, path);
  }
  if (op == "remove") return list.AppendRemoveObject(objects[x]);
  if (op == "removeID") {
    in >> y;
    return list.AppendRemoveObjectID(Letter(x), Letter(y));
  }
  if (op == "off" || op == "on") return list.EnableRecording(op == "on");
  if (op == "notifyAdd") return list.NotifyAddObjectChange(objects[x]);
  if (op == "notifyRemove") return list.NotifyRemoveObjectChange(objects[x]);
  // From here on the step is a modification in one of its forms. nmod and notifyMod carry a single
  // value, so they must return before the second number is read. A step name that matched nothing
  // above also ends up here and is run as a plain mod, so a misspelt step shows as an unexpected
  // mod entry.
  uint32_t attribute = 0;
  int32_t first = 0, second = 0;
  in >> attribute >> first;
  const CcfxValue firstValue(first);
  // The null old value is what Describe later prints as "-".
  if (op == "nmod") return list.AppendModifyObject(objects[x], attribute, nullptr, &firstValue, 0);
  if (op == "notifyMod") return list.NotifyModifyObjectChange(objects[x], 1, &attribute, &firstValue);
  in >> second;
  const CcfxValue secondValue(second);
  return list.AppendModifyObject(objects[x], attribute, &firstValue, &secondValue, op == "smod");
}

// One row of the merge table: the set-up steps, the step under test, and the list's text and the
// step's answer that must follow.
struct RecordingCase {
  const char* name;
  std::vector<std::string> before;  // steps that set up what the list holds
  std::string step;
  std::string kept;  // Describe of the list afterwards
  HRESULT result;
};

// Each row runs its step on a list prepared by its earlier steps. Removing an object that the same
// list added cancels the add and its modifications, answers S_FALSE and records no remove. Without
// such an add, the remove is stored beside any modification. Repeated modifications of one
// attribute keep the earliest old value and the latest new one: 10>11 followed by 12>13 becomes
// 10>13, so an undo goes back to the value before the first change.
TEST(ChangeListRecording, MergesTheChangesOfOneObjectByTheRules) {
  const std::string none = "add[] child[] mod[] rem[]";
  const RecordingCase cases[] = {
      {"add into an empty list", {}, "add A flag", "add[A flag] child[] mod[] rem[]", S_OK},
      {"add replaces an add", {"add A flag"}, "add A", "add[A] child[] mod[] rem[]", S_OK},
      {"add leaves a remove in place", {"remove A"}, "add A", "add[A] child[] mod[] rem[A/A=0]", S_OK},
      {"child replaces a child", {"child P B"}, "child Q B", "add[] child[Q>B/1] mod[] rem[]", S_OK},
      {"remove cancels an add and its modifications", {"add A", "mod A 1 10 11"}, "remove A", none, S_FALSE},
      {"ID remove cancels an add", {"add A"}, "removeID A K", none, S_FALSE},
      {"remove cancels a child add", {"child P B", "mod B 1 10 11"}, "remove B", none, S_FALSE},
      {"remove keeps a modification", {"mod A 1 10 11"}, "remove A", "add[] child[] mod[A{1:10>11}] rem[A/A=0]", S_OK},
      {"ID remove takes the given class", {}, "removeID A K", "add[] child[] mod[] rem[A/K=0]", S_OK},
      {"remove replaces a remove", {"removeID A K"}, "remove A", "add[] child[] mod[] rem[A/A=0]", S_OK},
      {"first old value, last new value", {"mod A 1 10 11"}, "mod A 1 12 13", "add[] child[] mod[A{1:10>13}] rem[]", S_OK},
      {"a new attribute is appended", {"mod A 1 10 11"}, "mod A 2 20 21", "add[] child[] mod[A{1:10>11,2:20>21}] rem[]", S_OK},
      {"silent stays as first recorded", {"mod A 1 10 11"}, "smod A 1 12 13", "add[] child[] mod[A{1:10>13}] rem[]", S_OK},
      {"a silent record stays silent", {"smod A 1 10 11"}, "mod A 2 20 21", "add[] child[] mod[A{1:10>11,2:20>21}s] rem[]", S_OK},
      {"a modification without an old value", {"mod A 1 10 11"}, "nmod A 2 21", "add[] child[] mod[A{1:10>11,2:->21}] rem[]", S_OK},
      {"modify leaves a remove in place", {"remove A"}, "mod A 1 10 11", "add[] child[] mod[A{1:10>11}] rem[A/A=0]", S_OK},
      {"changes of other objects stay apart", {"add A", "mod B 1 10 11"}, "remove C", "add[A] child[] mod[B{1:10>11}] rem[C/C=0]", S_OK},
      {"recording off: add", {"off"}, "add A", none, S_OK},
      {"recording off: remove", {"add A", "off"}, "remove A", "add[A] child[] mod[] rem[]", S_OK},
      {"recording off: modify", {"off"}, "mod A 1 10 11", none, S_OK},
      {"recording off: child", {"off"}, "child P B", none, S_OK},
      {"the sink records with recording off", {"off"}, "notifyAdd A", "add[A] child[] mod[] rem[]", S_OK},
      {"sink remove cancels an add", {"add A"}, "notifyRemove A", none, S_FALSE},
      {"sink modify uses its value as old and new", {}, "notifyMod A 1 7", "add[] child[] mod[A{1:7>7}] rem[]", S_OK},
      {"sink modify keeps the first old value", {"mod A 1 10 11"}, "notifyMod A 1 7", "add[] child[] mod[A{1:10>7}] rem[]", S_OK},
      {"known add replaces an add", {"add A"}, "kadd A K flag", "add[A flag] child[] mod[] rem[]", S_OK},
      {"known modify merges with an asked one", {"mod A 1 10 11"}, "kmod A K 1 12 13", "add[] child[] mod[A{1:10>13}] rem[]", S_OK},
      {"modify merges with a known one", {"kmod A K 1 10 11"}, "mod A 2 20 21", "add[] child[] mod[A{1:10>11,2:20>21}] rem[]", S_OK},
      {"remove cancels a known add and modification", {"kadd A K", "kmod A K 1 10 11"}, "remove A", none, S_FALSE},
      {"known forms keep other objects apart", {"kadd A K", "kmod B K 1 10 11"}, "kmod A K 2 20 21", "add[A] child[] mod[A{2:20>21} B{1:10>11}] rem[]", S_OK},
      {"recording off: known add", {"off"}, "kadd A K", none, S_OK},
      {"recording off: known modify", {"off"}, "kmod A K 1 10 11", none, S_OK},
  };
  for (const RecordingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are new for each row, so no record carries over. The objects are declared first and
    // therefore outlive the list and its records.
    Objects objects;
    ListHolder list;
    // Results of set-up steps are not checked here; a set-up that went wrong shows in the text
    // compared below.
    for (const std::string& step : c.before) Step(*list, objects, step);
    EXPECT_EQ(Step(*list, objects, c.step), c.result);
    EXPECT_EQ(Describe(*list), c.kept);
  }
}

// The known forms file the IDs they are given: the object is asked for
// neither (its own class is itself), and they travel as given.
TEST(ChangeListRecording, KnownFormsTakeTheGivenIDs) {
  Objects objects;
  ListHolder list;
  ASSERT_EQ(Step(*list, objects, "kadd A K"), S_OK);
  ASSERT_EQ(Step(*list, objects, "kmod A K 1 10 11"), S_OK);
  ASSERT_EQ(list->Adds().size(), 1u);
  ASSERT_EQ(list->Modifies().size(), 1u);
  // The class is K although the object would answer A, which proves the given ID was filed. The
  // cast is needed because the maps hand out records of a more general type without ClassID.
  EXPECT_EQ(cfxtest::Name(static_cast<const CcfxObjectChange&>(*list->Adds().begin()->second).ClassID()), "K");
  EXPECT_EQ(cfxtest::Name(static_cast<const CcfxObjectChange&>(*list->Modifies().begin()->second).ClassID()), "K");
  EXPECT_EQ(list->Adds().begin()->second->GetObject(), static_cast<IcfxObject*>(objects['A']));
  // Both IDs are filled in, so the null object alone must cause the refusal.
  const CcfxChangeList::KnownObject none{nullptr, Letter('A'), Letter('K')};
  EXPECT_EQ(list->AppendKnownAddObject(none, 0), E_POINTER);
  const CcfxValue value(1);
  EXPECT_EQ(list->AppendKnownModifyObject(none, 1, &value, &value, 0), E_POINTER);
}

// Every null object is refused with E_POINTER, for a child add on either side of the pair. A
// notification with zero attributes is no error, even with null arrays. The closing S_FALSE shows
// that neither the refusals nor the empty notification left a record behind.
TEST(ChangeListRecording, RefusesNullObjectsAndEmptyNotifications) {
  Objects objects;
  ListHolder list;
  EXPECT_EQ(list->AppendAddObject(nullptr, 0), E_POINTER);
  EXPECT_EQ(list->AppendAddChildObject(objects['P'], nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(list->AppendAddChildObject(nullptr, objects['B'], 0, nullptr), E_POINTER);
  EXPECT_EQ(list->AppendRemoveObject(nullptr), E_POINTER);
  EXPECT_EQ(list->AppendModifyObject(nullptr, 1, nullptr, nullptr, 0), E_POINTER);
  EXPECT_EQ(list->NotifyModifyObjectChange(objects['A'], 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(list->HasChanges(), S_FALSE);
}

// The list every order test works on: adds A and B, child C of P, modifies D
// and E (E also removed, so its modification is optional), removes E and F,
// and one composite holding the add of G.
struct OrderFixture {
  // Declared ahead of the lists so that it is destroyed after them, once their records have gone.
  Objects objects;
  ListHolder list;
  ListHolder nested{8, Letter('N'), L"nested"};
  // The order of the calls is deliberately not the expected one: B is added before A, E modified
  // before D, and F removed before E. The tests expect ascending IDs within a step, so a list that
  // merely replayed its recording order would fail them.
  OrderFixture() {
    const CcfxValue one(1), two(2);
    list->AppendAddObject(objects['B'], 0);
    list->AppendAddObject(objects['A'], 0);
    const cfxChildPathEntry path[] = {{5, -1}};
    list->AppendAddChildObject(objects['P'], objects['C'], 1, path);
    list->AppendModifyObject(objects['E'], 1, &one, &two, 0);
    list->AppendModifyObject(objects['D'], 1, &one, &two, 0);
    list->AppendRemoveObject(objects['F']);
    list->AppendRemoveObject(objects['E']);
    nested->AppendAddObject(objects['G'], 0);
    // The nested list is shared, not copied, and keeps its own source N, by which the cascade,
    // notification and delivery tests tell its changes from those of S.
    list->AppendChanges(nested.get());
  }
};

// The Do calls of one apply in order, grouped by step, with the undo call
// each one's record makes ("" for none).
struct AppliedCall {
  std::string call, undo;
};

// The outer index is the step: 0 adds, 1 child adds, 2 modifications, 3 removes, 4 composites. The
// failure test relies on these positions. A target with the optional interface gets OptModify for
// both modifications, but just E's is marked optional, because E is also removed.
std::vector<std::vector<AppliedCall>> ApplySteps(bool optional) {
  return {
      {{"DoAdd A", "UndoAdd A"}, {"DoAdd B", "UndoAdd B"}},
      {{"DoAddChild P>C 1", ""}},
      {{optional ? "OptModify D 1" : "DoModify D 1", "UndoModify D 1"},
       {optional ? "OptModify E 1 optional" : "DoModify E 1", "UndoModify E 1"}},
      {{"DoRemove E", "UndoRemove E"}, {"DoRemove F", "UndoRemove F"}},
      {{"DoAdd G", ""}},  // a composite: the nested list's own apply
  };
}

// Lets every Do call fail in turn, for both kinds of target and both failure codes: 2 x 2 x 8 = 32
// runs. Take failing call 4, the modification of E. The log must show the adds of A and B, the
// child add and D's modification, then E's failure. With E_FAIL, UndoModify D follows; with
// CFX_E_DISCONNECTED nothing is undone. The finished adds stay applied in both cases, since
// ApplyChanges undoes no earlier step.
TEST(ChangeListApply, AppliesInOrderAndUndoesTheFailedStepOnly) {
  for (const bool optional : {false, true}) {
    for (const HRESULT failure : {E_FAIL, CFX_E_DISCONNECTED}) {
      const auto steps = ApplySteps(optional);
      // Counts Do calls across all steps and is never reset within a sweep, because failAt is
      // matched against the same running number. Begin and End calls do not count.
      int position = 0;
      for (size_t step = 0; step < steps.size(); ++step) {
        for (size_t failing = 0; failing < steps[step].size(); ++failing, ++position) {
          SCOPED_TRACE(std::string(optional ? "optional target, " : "plain target, ") +
                       cfxtest::HexCode(failure) + ", failing call " + std::to_string(position));
          OrderFixture fixture;
          Log log;
          cfxtest::RecordingTarget target(log, optional);
          target.failAt = position;
          target.failWith = failure;
          Log expected = {"Begin"};
          for (size_t before = 0; before < step; ++before) {
            for (const AppliedCall& call : steps[before]) {
              if (before == 4) expected.push_back("Begin");
              expected.push_back(call.call);
              if (before == 4) expected.push_back("End 0");
            }
          }
          const bool composite = step == 4;
          // A nested list runs its own apply, so the target sees a second Begin before the call
          // that fails.
          if (composite) expected.push_back("Begin");
          for (size_t i = 0; i < failing; ++i) expected.push_back(steps[step][i].call);
          expected.push_back(steps[step][failing].call + " fails");
          // The nested apply closes with the failure first; the outer list then closes with the
          // same code.
          if (composite) expected.push_back("End " + cfxtest::HexCode(failure));
          // The failed step's applied records are undone in reverse (a
          // composite always, a map step unless the target is disconnected).
          if (composite || failure != CFX_E_DISCONNECTED) {
            // Counting starts at the record before the failing one, since a call that failed has
            // nothing to take back. If the second modification fails, D's is undone; if the first
            // one fails, the loop does not run.
            for (size_t i = failing; i-- > 0;) {
              if (composite) {
                expected.push_back("UndoAdd G");
              } else if (!steps[step][i].undo.empty()) {
                expected.push_back(steps[step][i].undo);
              }
            }
          }
          // The target is told the outcome after the undo calls, so End is the last call even when
          // the apply fails.
          expected.push_back("End " + cfxtest::HexCode(failure));
          EXPECT_EQ(fixture.list->ApplyChanges(&target), failure);
          EXPECT_EQ(log, expected);
        }
      }
    }
  }
}

// The nested Begin and End lie inside the outer pair, so a target has to cope with nested applies.
// No undo call may appear after a success.
TEST(ChangeListApply, AppliesEverythingAndReportsSuccess) {
  OrderFixture fixture;
  Log log;
  cfxtest::RecordingTarget target(log, true);
  EXPECT_EQ(fixture.list->ApplyChanges(&target), S_OK);
  const Log expected = {"Begin",        "DoAdd A",      "DoAdd B",    "DoAddChild P>C 1",
                        "OptModify D 1", "OptModify E 1 optional", "DoRemove E", "DoRemove F",
                        "Begin",        "DoAdd G",      "End 0",      "End 0"};
  EXPECT_EQ(log, expected);
}

// A target that, as the storage does, empties the out-parameter and then hands
// back an object of its own or, failing, none; or, as a list filtering its own
// records does, succeeds without writing the out-parameter at all.
class HandingTarget final : public cfxtest::StackFake<IcfxChangeTarget> {
 public:
  // The three ways a target can treat the out-parameter: fill it with a new object, empty it and
  // fail, or succeed and not touch it.
  enum class Answer { kHandsObject, kFails, kLeavesOut };
  explicit HandingTarget(Answer answer) : answer_(answer) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT BeginApplyChanges() override { return S_OK; }
  HRESULT DoAddObjectChange(cfxID, cfxID, BOOL, IcfxObject** out) override { return Hand(out); }
  HRESULT DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*, IcfxObject** out) override {
    return Hand(out);
  }
  HRESULT UndoAddObjectChange(IcfxObject*, BOOL) override { return S_OK; }
  HRESULT DoRemoveObjectChange(cfxID, cfxID, IcfxObject** out) override { return Hand(out); }
  HRESULT UndoRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT DoModifyObjectChange(cfxID, cfxID, uint32_t, const cfxAttributeID*, const cfxValue*, cfxValue*,
                               uint32_t*, IcfxObject** out) override {
    return Hand(out);
  }
  HRESULT UndoModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) override {
    return S_OK;
  }
  HRESULT EndApplyChanges(HRESULT outcome) override { return outcome; }

 private:
  // Shared by the four Do calls, so each kind of record meets the same behaviour.
  HRESULT Hand(IcfxObject** out) {
    // Must return before the out-parameter is emptied, or this case could not show that the
    // record's own pointer survives. S_FALSE still counts as success.
    if (answer_ == Answer::kLeavesOut) return S_FALSE;
    *out = nullptr;
    if (answer_ == Answer::kFails) return E_FAIL;
    *out = new cfxtest::FakeObject(Letter('T'));
    // The new object's one reference passes to the record, which has to release it.
    return S_OK;
  }
  Answer answer_;
};

// Runs four kinds of record against three target answers. Afterwards the record must hold the new
// T, nothing, or its original A. In the first two cases the reference on A has to be given up
// during the apply; in the third it must be kept until the record dies.
TEST(ChangeRecordApply, ARecordHoldsWhatTheTargetHandsBackAndReleasesWhatItHeld) {
  using Answer = HandingTarget::Answer;
  const struct {
    const char* name;
    Answer answer;
    const char* held;
  } cases[] = {
      {"handed back", Answer::kHandsObject, "T"},
      {"failed", Answer::kFails, "null"},
      {"left alone", Answer::kLeavesOut, "A"},
  };
  const char* const kinds[] = {"add", "add child", "remove", "modify"};
  for (const auto& c : cases) {
    // Copying into a std::string makes the comparisons below compare text; two const char pointers
    // would be compared by address.
    for (const std::string kind : kinds) {
      SCOPED_TRACE(kind + ", " + c.name);
      // Taken before any object of this run exists. The inner block then destroys the record and
      // the objects, so the count can be compared after every release.
      const int live = cfxtest::FakeObject::Live();
      {
        Objects objects;
        IcfxObject* object = objects['A'];
        std::unique_ptr<CcfxChange> record;
        // A child add takes parent and object in its constructor. The other three kinds are built
        // without an object and receive it through Init, which is why they pass through a pointer
        // of another type first.
        if (kind == "add child") {
          const cfxChildPathEntry path[] = {{5, -1}};
          record = std::make_unique<CcfxAddChildObjectChange>(objects['P'], object, 1, path);
        } else {
          std::unique_ptr<CcfxObjectChange> held;
          if (kind == "add") held = std::make_unique<CcfxAddObjectChange>(0);
          if (kind == "remove") held = std::make_unique<CcfxRemoveObjectChange>();
          if (kind == "modify") {
            auto modify = std::make_unique<CcfxModifyObjectChange>();
            const CcfxValue before(1), after(2);
            ASSERT_EQ(modify->AddValue(5, &before, &after), S_OK);
            held = std::move(modify);
          }
          ASSERT_EQ(held->Init(object), S_OK);
          record = std::move(held);
        }
        HandingTarget target(c.answer);
        // The result is ignored because one of the answers fails on purpose; what matters is the
        // pointer the record is left with.
        record->Apply(&target);
        EXPECT_EQ(cfxtest::NameOf(record->GetObject()), c.held);
        record.reset();
        // One reference means the record gave back exactly what it took on A: a missing release
        // would leave 2, and one too many would take the fixture's own.
        EXPECT_EQ(objects['A']->references(), 1);  // the fixture's own
      }
      // This also catches a leaked T, which the check on A cannot see.
      EXPECT_EQ(cfxtest::FakeObject::Live(), live);
    }
  }
}

// Without records not even Begin and End are sent, and both directions answer S_FALSE.
TEST(ChangeListApply, AnEmptyListCallsNoTarget) {
  ListHolder list;
  Log log;
  cfxtest::RecordingTarget target(log);
  EXPECT_EQ(list->ApplyChanges(&target), S_FALSE);
  EXPECT_EQ(list->UndoChanges(&target), S_FALSE);
  EXPECT_TRUE(log.empty());
}

// Undo runs the apply order backwards: composites from the last appended, then removes,
// modifications and adds, each by descending ID. H belongs to the list appended second, so it goes
// before G. The child add of C makes no undo call, just as in ApplySteps, and the log holds no
// Begin or End.
TEST(ChangeListUndo, UndoesCompositesLastFirstThenRemovesModifiesAndAddsDescending) {
  OrderFixture fixture;
  ListHolder second{8, Letter('M'), nullptr};
  second->AppendAddObject(fixture.objects['H'], 0);
  fixture.list->AppendChanges(second.get());
  Log log;
  cfxtest::RecordingTarget target(log);
  EXPECT_EQ(fixture.list->UndoChanges(&target), S_OK);
  const Log expected = {"UndoAdd H",       "UndoAdd G",       "UndoRemove F", "UndoRemove E",
                        "UndoModify E 1", "UndoModify D 1", "UndoAdd B",    "UndoAdd A"};
  EXPECT_EQ(log, expected);
}

// The cascader is asked once for the top list and once for the nested one. Its answer for the top
// list becomes the result, and its answer for the nested list is appended to that result as a
// composite.
TEST(ChangeListCascade, HandsTheArraysOverAndAppendsTheCompositesFollowOnLists) {
  OrderFixture fixture;
  Log log;
  cfxtest::RecordingCascader cascader(log);
  ListHolder follow;  // what the cascader answers for the top list
  follow->AppendAddObject(fixture.objects['X'], 0);
  int calls = 0;
  // The caller receives a reference of its own on whatever this returns, hence the AddRef in both
  // branches. The call counter tells the top list, which gets the shared follow, from later calls,
  // which get a fresh list adding Y.
  cascader.follow = [&]() -> IcfxChangeList* {
    if (calls++ == 0) {
      follow->AddRef();
      return follow.get();
    }
    auto* fresh = new CcfxChangeList(8, Letter('Y'), nullptr);
    fresh->AddRef();
    fresh->AppendAddObject(fixture.objects['Y'], 0);
    return fresh;
  };
  IcfxChangeList* out = nullptr;
  EXPECT_EQ(fixture.list->CascadeChanges(&cascader, &out), S_OK);
  // Children are not part of the arrays: C of P appears nowhere, though the fixture records it.
  const Log expected = {"Cascade S added A B removed E F modified D/1 E/1",
                        "Cascade N added G removed modified"};
  EXPECT_EQ(log, expected);
  // The same pointer has to come back, not a list with equal contents.
  ASSERT_EQ(out, follow.get());
  EXPECT_EQ(Describe(*follow), "add[X] child[] mod[] rem[] comp[(add[Y] child[] mod[] rem[])]");
  // Drops the reference handed out with the result; the holder still keeps follow alive.
  out->Release();

  log.clear();
  cascader.result = E_FAIL;
  EXPECT_EQ(fixture.list->CascadeChanges(&cascader, &out), E_FAIL);
  EXPECT_EQ(log.size(), 1u) << "a failed cascade goes no further";
  // The reference from the first cascade is already gone, so this relies on the failed call having
  // stored a list in out as well.
  out->Release();
}

// Each list's notifications are enclosed by a Begin and an End carrying its own source, so N's
// pair sits inside S's. E is reported as modified and as removed, since both records exist. An
// empty list answers S_FALSE and sends no Begin.
TEST(ChangeListNotify, SendsAddsChildrenModifiesRemovesThenComposites) {
  OrderFixture fixture;
  Log log;
  cfxtest::RecordingSink sink(log);
  // Only applied records report: apply first, as a commit does.
  Log ignored;
  cfxtest::RecordingTarget target(ignored);
  fixture.list->ApplyChanges(&target);
  EXPECT_EQ(fixture.list->SendNotifications(&sink), S_OK);
  const Log expected = {"Begin S",    "Add A",    "Add B",    "AddChild C", "Modify D 1", "Modify E 1",
                        "Remove E",   "Remove F", "Begin N",  "Add G",      "End N",      "End S"};
  EXPECT_EQ(log, expected);
  ListHolder empty;
  log.clear();
  EXPECT_EQ(empty->SendNotifications(&sink), S_FALSE);
  EXPECT_TRUE(log.empty());
}

// Played back as committed, neither the list nor its nested lists hold their
// locks while the sink is told: a client's observers take the configuration's
// lock, which is held while received lists (and their nested lists) are read.
TEST(ChangeListNotify, ACommittedListHoldsNoListLockWhileTheSinkIsTold) {
  OrderFixture fixture;
  Log ignored;
  cfxtest::RecordingTarget target(ignored);
  fixture.list->ApplyChanges(&target);
  // At each notification this sink checks whether another thread can use the lists at that moment,
  // and counts the times it could not.
  class ProbingSink final : public IcfxChangeNotify {
   public:
    explicit ProbingSink(std::vector<IcfxChangeList*> lists) : lists_(std::move(lists)) {}
    HRESULT QueryInterface(REFIID, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The sink lives on the stack, so its reference counts are fixed numbers and a Release never
    // destroys it.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT NotifyBeginChange(cfxID) override { return Probe(); }
    HRESULT NotifyAddObjectChange(IcfxObject*) override { return Probe(); }
    HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return Probe(); }
    HRESULT NotifyRemoveObjectChange(IcfxObject*) override { return Probe(); }
    HRESULT NotifyModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) override {
      return Probe();
    }
    HRESULT NotifyEndChange(cfxID) override { return Probe(); }
    int probes = 0;
    int blocked = 0;
    // After the play-back: a probe that waited on a lock gets it then.
    void JoinProbes() {
      // Has to run before the sink goes out of scope: destroying a thread that was not joined ends
      // the program, and the threads use the sink's members.
      for (std::thread& thread : threads_) thread.join();
    }

   private:
    // Another thread takes each list's lock, as an observer's call would.
    HRESULT Probe() {
      ++probes;
      // Shared with the thread, because after a timeout this function returns while the thread may
      // still have to set the promise.
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> taken = done->get_future();
      // The call has to come from another thread; if the lock lets its holder in again, a call
      // from the notifying thread would pass unnoticed.
      threads_.emplace_back([this, done] {
        // The answers are of no interest; the call is made for the lock it takes.
        for (IcfxChangeList* list : lists_) list->HasChanges();
        done->set_value();
      });
      // The wait has a limit because a lock held around the notification could not be freed until
      // this returns. Such a probe is counted and the play-back goes on, so the test fails instead
      // of hanging.
      if (taken.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ++blocked;
      return S_OK;
    }
    std::vector<IcfxChangeList*> lists_;
    std::vector<std::thread> threads_;
  } sink({fixture.list.get(), fixture.nested.get()});
  EXPECT_EQ(fixture.list->SendCommittedNotifications(&sink), S_OK);
  sink.JoinProbes();
  // Begin S, two adds, one child add, two modifications, two removes, then Begin N, Add G, End N
  // and End S make 12. Without this check, a play-back that told the sink nothing would also
  // report none blocked.
  EXPECT_EQ(sink.probes, 12);
  EXPECT_EQ(sink.blocked, 0);
}

// Delivery needs no earlier apply, unlike SendNotifications. The child add of C is not delivered.
// Each change names the source of the list that holds it, so G comes from N although the delivery
// started at S.
TEST(ChangeListNotify, DeliversAddsModifiesRemovesThenCompositesWithTheirSources) {
  OrderFixture fixture;
  Log log;
  cfxtest::RecordingObserver observer(log);
  EXPECT_EQ(fixture.list->DeliverChanges(&observer), S_OK);
  const Log expected = {"Begin",
                        "Add A from S 0",
                        "Add B from S 0",
                        "Modify D 1 from S ffffffff 0",
                        "Modify E 1 from S ffffffff 0",
                        "Remove E from S 0",
                        "Remove F from S 0",
                        "Begin",
                        "Add G from N 0",
                        "End 0",
                        "End 0"};
  EXPECT_EQ(log, expected);
}

// A is both added and modified but must appear once, in its place among the adds. The result is A
// and B from the adds, C from the child adds, then D as the one modified object left. E, which is
// merely removed, is not listed. An empty list answers S_FALSE and leaves the pointer null.
TEST(ChangeListDirtyObjects, EnumeratesAddsChildrenThenModifiedObjectsOnce) {
  Objects objects;
  ListHolder list;
  IcfxEnumObject* sequence = nullptr;
  EXPECT_EQ(list->EnumDirtyObjects(&sequence), S_FALSE);
  EXPECT_EQ(sequence, nullptr);
  const CcfxValue one(1);
  list->AppendAddObject(objects['B'], 0);
  list->AppendAddObject(objects['A'], 0);
  list->AppendAddChildObject(objects['P'], objects['C'], 0, nullptr);
  list->AppendModifyObject(objects['A'], 1, nullptr, &one, 0);
  list->AppendModifyObject(objects['D'], 1, nullptr, &one, 0);
  list->AppendRemoveObject(objects['E']);
  ASSERT_EQ(list->EnumDirtyObjects(&sequence), S_OK);
  std::string names;
  IcfxObject* object = nullptr;
  // Next hands over a reference with each object, which is released once the name is noted.
  while (sequence->Next(1, &object, nullptr) == S_OK) {
    names += cfxtest::NameOf(object);
    object->Release();
  }
  sequence->Release();
  EXPECT_EQ(names, "ABCD");
}

// Appending an empty list succeeds but creates no composite, so HasChanges still answers S_FALSE.
// A filled list is nested by reference: B, added to it after the append, shows up in the outer
// list too. A list cannot be nested in itself.
TEST(ChangeListComposites, AppendsNonEmptyListsAsSharedComposites) {
  Objects objects;
  ListHolder list, other;
  EXPECT_EQ(list->AppendChanges(other.get()), S_OK);
  EXPECT_EQ(list->HasChanges(), S_FALSE);
  other->AppendAddObject(objects['A'], 0);
  EXPECT_EQ(list->AppendChanges(other.get()), S_OK);
  ASSERT_EQ(list->CompositeRecords().size(), 1u);
  EXPECT_EQ(list->CompositeRecords().front()->GetNestedList(), other.get());
  other->AppendAddObject(objects['B'], 0);  // shared, not copied
  EXPECT_EQ(Describe(*list), "add[] child[] mod[] rem[] comp[(add[A B] child[] mod[] rem[])]");
  EXPECT_EQ(list->AppendChanges(list.get()), E_INVALIDARG);
}

// S_OK means that composites were merged, S_FALSE that nothing changed. The two N lists around M
// stay separate, because only adjacent composites are compared. With kind 7, the single composite
// left after the merge is dissolved into the list itself.
TEST(ChangeListComposites, CompactionMergesNeighboursOfOneSource) {
  Objects objects;
  struct Case {
    const char* name;
    uint32_t kind;
    std::vector<std::pair<char, char>> composites;  // (source letter, added object)
    HRESULT result;
    std::string after;
  };
  const Case cases[] = {
      {"two of one source merge", 8, {{'N', 'A'}, {'N', 'B'}}, S_OK,
       "add[] child[] mod[] rem[] comp[(add[A B] child[] mod[] rem[])]"},
      {"different sources stay apart", 8, {{'N', 'A'}, {'M', 'B'}}, S_FALSE,
       "add[] child[] mod[] rem[] comp[(add[A] child[] mod[] rem[]) (add[B] child[] mod[] rem[])]"},
      {"only neighbours merge", 8, {{'N', 'A'}, {'M', 'B'}, {'N', 'C'}}, S_FALSE,
       "add[] child[] mod[] rem[] comp[(add[A] child[] mod[] rem[]) (add[B] child[] mod[] rem[]) (add[C] child[] "
       "mod[] rem[])]"},
      {"kind 7 takes over the one left", 7, {{'N', 'A'}, {'N', 'B'}}, S_OK, "add[A B] child[] mod[] rem[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListHolder list(c.kind, Letter('S'), L"top");
    for (const auto& [source, added] : c.composites) {
      // This holder goes at the end of each round, so the composite's own reference has to keep
      // the nested list alive until the compaction.
      ListHolder nested(8, Letter(source), L"n");
      nested->AppendAddObject(objects[added], 0);
      list->AppendChanges(nested.get());
    }
    EXPECT_EQ(list->CompactComposites(), c.result);
    EXPECT_EQ(Describe(*list), c.after);
    cfxChangeSource source{};
    list->GetInfo(&source);
    // A kind 7 list takes over the source ID of the composite it absorbed along with its records,
    // so S becomes N; the kind 8 lists keep S.
    EXPECT_EQ(cfxtest::Name(source.id), c.kind == 7 ? "N" : "S");
  }
}

// A's remove falls because the other list adds A, and B's because it modifies B. C loses its
// modification and its remove, as the other list removes C too. For D the attributes are judged
// one by one: attribute 1 would be 2 here and 3 there, so it is dropped, while attribute 2 is 2 in
// both and stays. E is unknown to the other list and is kept.
TEST(ChangeListMerge, RemoveOverriddenChangesDropsWhatTheOtherListOverrides) {
  Objects objects;
  ListHolder list, other;
  const CcfxValue one(1), two(2), three(3);
  list->AppendRemoveObject(objects['A']);             // other adds A
  list->AppendRemoveObject(objects['B']);             // other modifies B
  list->AppendModifyObject(objects['C'], 1, &one, &two, 0);  // other removes C
  list->AppendRemoveObject(objects['C']);
  list->AppendModifyObject(objects['D'], 1, &one, &two, 0);  // attribute 1 set differently, 2 equally
  list->AppendModifyObject(objects['D'], 2, &one, &two, 0);
  list->AppendRemoveObject(objects['E']);             // untouched by other
  other->AppendAddObject(objects['A'], 0);
  other->AppendModifyObject(objects['B'], 1, nullptr, &one, 0);
  other->AppendRemoveObject(objects['C']);
  other->AppendModifyObject(objects['D'], 1, nullptr, &three, 0);
  other->AppendModifyObject(objects['D'], 2, nullptr, &two, 0);
  EXPECT_EQ(list->RemoveOverriddenChanges(other.get()), S_OK);
  EXPECT_EQ(Describe(*list), "add[] child[] mod[D{2:1>2}] rem[E/E=0]");
  EXPECT_EQ(list->RemoveOverriddenChanges(list.get()), E_INVALIDARG);
}

// The remove of A cancels this list's add. For B the first old value 1 is kept and the other
// list's new value 1 is taken, giving 1>1, a record that stays even though both values are equal.
// The nested add of D arrives as a plain add, not as a composite, and the child add of C is not
// taken over.
TEST(ChangeListMerge, MergeChangesRecordsTheOtherListsChangesByTheSinkRules) {
  Objects objects;
  ListHolder list, other, nested;
  const CcfxValue one(1), two(2);
  list->AppendAddObject(objects['A'], 0);
  list->AppendModifyObject(objects['B'], 1, &one, &two, 0);
  other->AppendRemoveObject(objects['A']);
  other->AppendModifyObject(objects['B'], 1, &two, &one, 0);
  other->AppendAddChildObject(objects['P'], objects['C'], 0, nullptr);
  nested->AppendAddObject(objects['D'], 0);
  other->AppendChanges(nested.get());
  EXPECT_EQ(list->MergeChanges(other.get()), S_OK);
  EXPECT_EQ(Describe(*list), "add[D] child[] mod[B{1:1>1}] rem[]");
  // Merging a list with itself is accepted and changes nothing, whereas RemoveOverriddenChanges
  // and AppendChanges refuse the list itself.
  EXPECT_EQ(list->MergeChanges(list.get()), S_OK);
  EXPECT_EQ(Describe(*list), "add[D] child[] mod[B{1:1>1}] rem[]");
}

TEST(ChangeListSmallOperations, CookieGroupNameSourceAndInterfaces) {
  ListHolder list(8, Letter('S'), L"a-name-longer-than-fifteen");
  cfxChangeSource source{};
  list->GetInfo(&source);
  // The name is cut to its first 15 characters, and a terminator follows.
  EXPECT_EQ(std::wstring(source.name), L"a-name-longer-t");
  EXPECT_EQ(list->GetCookie(nullptr), E_POINTER);
  EXPECT_EQ(list->SetCookie(42), S_OK);
  uint32_t cookie = 0;
  EXPECT_EQ(list->GetCookie(&cookie), S_OK);
  EXPECT_EQ(cookie, 42u);
  EXPECT_EQ(list->GetGroupName(nullptr), E_POINTER);
  EXPECT_EQ(list->SetGroupName(L"group"), S_OK);
  // A refused name must not disturb the stored one, which is why "group" is read back after both
  // refusals.
  EXPECT_EQ(list->SetGroupName(L""), E_INVALIDARG);
  EXPECT_EQ(list->SetGroupName(nullptr), E_INVALIDARG);
  wchar_t* name = nullptr;
  EXPECT_EQ(list->GetGroupName(&name), S_OK);
  EXPECT_EQ(std::wstring(name), L"group");
  // GetGroupName hands out a string that the caller has to free with cfxFree.
  cfxFree(name);
  cfxChangeSource unterminated{};
  // Fills the whole array, leaving no terminator to find, so SetInfo has to refuse the source.
  for (wchar_t& c : unterminated.name) c = L'x';
  EXPECT_EQ(list->SetInfo(unterminated), E_INVALIDARG);

  void* out = nullptr;
  // The list has methods named like those of a change sink, but does not offer that interface when
  // asked.
  EXPECT_EQ(list->QueryInterface(IID_IcfxChangeNotify, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(list->QueryInterface(IID_IcfxChangeTarget, &out), S_OK);
  EXPECT_EQ(out, static_cast<IcfxChangeTarget*>(list.get()));
  // Gives back the reference added by the successful query; the holder's own keeps the list alive.
  list->Release();
  EXPECT_EQ(list->QueryInterface(IID_IcfxChangeList, nullptr), E_POINTER);
}

// Changed here means modified or added as a child: A, which is just removed, counts as removed but
// not as changed. Discarding B's modification a second time finds no record and answers S_FALSE.
// The remove of A and the child add of C are still there for Clear to drop.
TEST(ChangeListSmallOperations, ObjectQueriesAndDiscardingAModification) {
  Objects objects;
  ListHolder list;
  const CcfxValue one(1);
  list->AppendRemoveObject(objects['A']);
  list->AppendModifyObject(objects['B'], 1, nullptr, &one, 0);
  list->AppendAddChildObject(objects['P'], objects['C'], 0, nullptr);
  EXPECT_EQ(list->IsObjectRemoved(objects['A']), S_OK);
  EXPECT_EQ(list->IsObjectRemoved(objects['B']), S_FALSE);
  EXPECT_EQ(list->IsObjectChanged(objects['B']), S_OK);
  EXPECT_EQ(list->IsObjectChanged(objects['C']), S_OK);
  EXPECT_EQ(list->IsObjectChanged(objects['A']), S_FALSE);
  EXPECT_EQ(list->DiscardModifyObject(objects['B']), S_OK);
  EXPECT_EQ(list->DiscardModifyObject(objects['B']), S_FALSE);
  EXPECT_EQ(list->Clear(), S_OK);
  EXPECT_EQ(list->HasChanges(), S_FALSE);
}

}  // namespace
