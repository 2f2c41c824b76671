// Nested lists as saving and applying meet them: chains as deep as the stream
// form allows and deeper, nested lists shared by two lists and saved from two
// threads, cycles refused, and old values filled by a target applied twice (the
// leak checker at the end of the program sees whatever the records lost).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxValueFunctions.h"
#include "tests/source/Common/ChangeListSummary.h"
#include "tests/source/Common/ObserverFakes.h"

namespace {

using cfxtest::HexCode;
using cfxtest::Letter;
using cfxtest::ListHolder;
using cfxtest::Log;
using cfxtest::Objects;

// A target that reports each modified attribute's value before the change as a
// new string ("was N" for the Nth report), the way a storage fills old values
// it reads from its objects.
class FillingTarget final : public cfxtest::StackFake<IcfxChangeTarget> {
 public:
  explicit FillingTarget(Log& log) : log_(log) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT BeginApplyChanges() override { return S_OK; }
  HRESULT DoAddObjectChange(cfxID, cfxID object, BOOL, IcfxObject**) override { return Note("DoAdd", object); }
  HRESULT DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*, IcfxObject**) override {
    return S_OK;
  }
  HRESULT UndoAddObjectChange(IcfxObject*, BOOL) override { return S_OK; }
  HRESULT DoRemoveObjectChange(cfxID object, cfxID, IcfxObject**) override { return Note("DoRemove", object); }
  HRESULT UndoRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT DoModifyObjectChange(cfxID object, cfxID, uint32_t count, const cfxAttributeID*, const cfxValue*,
                               cfxValue* oldValues, uint32_t*, IcfxObject**) override {
    for (uint32_t i = 0; i < count; ++i) {
      const CcfxValue was((L"was " + std::to_wstring(++reports_)).c_str());
      if (oldValues[i].type != cfxUnspecifiedType) log_.push_back("handed a filled slot");
      cfxCopyValue(&was, &oldValues[i]);
    }
    return Note("DoModify", object);
  }
  HRESULT UndoModifyObjectChange(IcfxObject*, uint32_t count, const cfxAttributeID*,
                                 const cfxValue* oldValues) override {
    for (uint32_t i = 0; i < count; ++i) log_.push_back("UndoModify " + Text(oldValues[i]));
    return S_OK;
  }
  HRESULT EndApplyChanges(HRESULT outcome) override { return outcome; }

  static std::string Text(const cfxValue& value) {
    if (value.type != cfxStringType || value.payload.string == nullptr) return "(" + std::to_string(value.type) + ")";
    std::string text;
    for (const wchar_t* c = value.payload.string; *c != L'\0'; ++c) text += static_cast<char>(*c);
    return text;
  }

 private:
  HRESULT Note(const char* what, const cfxID& object) {
    log_.push_back(std::string(what) + " " + cfxtest::Name(object));
    return S_OK;
  }
  Log& log_;
  int reports_ = 0;
};

// `depth` lists, each nesting the next; the innermost adds A and removes R.
std::vector<std::unique_ptr<ListHolder>> Chain(Objects& objects, int depth) {
  std::vector<std::unique_ptr<ListHolder>> lists;
  for (int i = 0; i < depth; ++i) lists.push_back(std::make_unique<ListHolder>());
  lists.back()->get()->AppendAddObject(objects['A'], 0);
  lists.back()->get()->AppendRemoveObjectID(Letter('R'), Letter('K'));
  for (int i = depth - 1; i > 0; --i) EXPECT_EQ((*lists[i - 1])->AppendChanges(lists[i]->get()), S_OK);
  return lists;
}

// Saves after a marker word already in the stream: "save <result> +<bytes>",
// then "load <result>" and "same" when the bytes read back write the same.
std::string SaveAndLoad(CcfxChangeList& list) {
  CcfxOutputStream out;
  out.WriteU32(0xCAFE);
  const HRESULT saved = list.Save(&out);
  std::string summary = "save " + HexCode(saved) + " +" + std::to_string(out.Size() - 4);
  if (saved != S_OK) return summary;
  ListHolder loaded;
  CcfxInputStream in(out.Size() - 4, out.Data() + 4);
  summary += " load " + HexCode(loaded->Load(&in));
  CcfxOutputStream again;
  loaded->Save(&again);
  const bool same = again.Size() == out.Size() - 4 &&
                    std::equal(again.Data(), again.Data() + again.Size(), out.Data() + 4);
  return summary + (same ? " same" : " differs");
}

std::string Applied(CcfxChangeList& list) {
  Log log;
  FillingTarget target(log);
  std::string summary = "apply " + HexCode(list.ApplyChanges(&target));
  for (const std::string& line : log) summary += ", " + line;
  return summary;
}

std::string Depth(int depth) {
  Objects objects;
  const auto lists = Chain(objects, depth);
  return SaveAndLoad(**lists.front()) + "; " + Applied(**lists.front());
}

// Runs `body` on `threads` threads at once; "finished" unless they are still
// running at the deadline (they are then left behind, blocked).
std::string OnThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::future<void>> done;
  for (int t = 0; t < threads; ++t) {
    std::packaged_task<void()> task([&body, t] { body(t); });
    done.push_back(task.get_future());
    std::thread(std::move(task)).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + cfxtest::kGenerousWait;
  for (auto& each : done)
    if (each.wait_until(deadline) != std::future_status::ready) return "deadlocked";
  return "finished";
}

std::string SharedFromTwoThreads() {
  Objects objects;
  ListHolder first, second, n1, n2;
  n1->AppendAddObject(objects['A'], 0);
  n2->AppendAddObject(objects['B'], 0);
  first->AppendChanges(n1.get());
  first->AppendChanges(n2.get());
  second->AppendChanges(n2.get());
  second->AppendChanges(n1.get());
  CcfxChangeList* lists[] = {first.get(), second.get()};
  IcfxObject* modified = objects['M'];
  std::atomic<int> bad{0};
  const std::string ran = OnThreads(2, [&](int t) {
    for (int i = 0; i < 300; ++i) {
      // A writer on a nested list keeps its lock busy while the other side saves.
      const CcfxValue value(i);
      (t == 0 ? n1 : n2)->AppendModifyObject(modified, 1, &value, &value, 0);
      if (SaveAndLoad(*lists[t]).find("same") == std::string::npos) ++bad;
    }
  });
  if (ran != "finished") return ran;
  return ran + ", " + std::to_string(bad.load()) + " bad; " + Applied(*first) + "; " + Applied(*second);
}

std::string Cycles() {
  ListHolder a, b, c;
  Objects objects;
  a->AppendAddObject(objects['A'], 0);
  b->AppendAddObject(objects['B'], 0);
  c->AppendAddObject(objects['C'], 0);
  std::string summary = "a<b " + HexCode(a->AppendChanges(b.get()));
  summary += ", b<c " + HexCode(b->AppendChanges(c.get()));
  summary += ", c<a " + HexCode(c->AppendChanges(a.get()));
  summary += ", b<a " + HexCode(b->AppendChanges(a.get()));
  summary += ", a<a " + HexCode(a->AppendChanges(a.get()));
  summary += ", a<c " + HexCode(a->AppendChanges(c.get()));  // shared, not a cycle
  return summary + "; " + SaveAndLoad(*a).substr(0, 6) + "; " + Applied(*a);
}

std::string CyclesFromTwoThreads() {
  int both = 0;
  for (int round = 0; round < 50; ++round) {
    Objects objects;
    ListHolder a, b;
    a->AppendAddObject(objects['A'], 0);
    b->AppendAddObject(objects['B'], 0);
    HRESULT results[2] = {E_UNEXPECTED, E_UNEXPECTED};
    const std::string ran = OnThreads(2, [&](int t) {
      results[t] = t == 0 ? a->AppendChanges(b.get()) : b->AppendChanges(a.get());
    });
    if (ran != "finished") return ran;
    if (SUCCEEDED(results[0]) == SUCCEEDED(results[1])) ++both;
    // Unnest before the holders go: the cycle check makes sure only one was nested.
    a->Clear();
    b->Clear();
  }
  return std::to_string(both) + " rounds with both or neither appended";
}

// Each apply to the one target reports a new old value; the undo after the
// second hands back the second's.
std::string OldValuesAppliedTwice() {
  Objects objects;
  ListHolder list;
  const CcfxValue recorded(L"recorded"), next(L"next");
  list->AppendModifyObject(objects['M'], 5, &recorded, &next, 0);
  Log log;
  FillingTarget target(log);
  std::string summary;
  for (int round = 0; round < 2; ++round) summary += "apply " + HexCode(list->ApplyChanges(&target)) + ", ";
  list->UndoChanges(&target);
  for (const std::string& line : log) summary += line + ", ";
  return summary;
}

TEST(ChangeListNesting, SaveAndApplyOverDepthsSharingCyclesAndOldValues) {
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"depth 63", [] { return Depth(63); }, "save 0 +4234 load 0 same; apply 0, DoAdd A, DoRemove R"},
      {"depth 64", [] { return Depth(64); }, "save 0 +4300 load 0 same; apply 0, DoAdd A, DoRemove R"},
      {"depth 65: refused, nothing written", [] { return Depth(65); },
       "save 8004030c +0; apply 0, DoAdd A, DoRemove R"},
      {"depth 100", [] { return Depth(100); }, "save 8004030c +0; apply 0, DoAdd A, DoRemove R"},
      {"shared nested lists saved from two threads", SharedFromTwoThreads,
       "finished, 0 bad; apply 0, DoAdd A, DoModify M, DoAdd B, DoModify M; "
       "apply 0, DoAdd B, DoModify M, DoAdd A, DoModify M"},
      {"cycles refused at any depth", Cycles,
       "a<b 0, b<c 0, c<a 80070057, b<a 80070057, a<a 80070057, a<c 0; save 0; apply 0, DoAdd A, DoAdd B, DoAdd C, "
       "DoAdd C"},
      {"a cycle appended from two threads at once", CyclesFromTwoThreads, "0 rounds with both or neither appended"},
      {"old values filled by the target, applied twice", OldValuesAppliedTwice,
       "apply 0, apply 0, DoModify M, DoModify M, UndoModify was 2, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

}  // namespace
