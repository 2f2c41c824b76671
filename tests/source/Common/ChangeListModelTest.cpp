// The change list against a plain model of its merge rules, over random
// recording steps, and under threads: four writers and a saver, and two lists
// merged into each other from two threads.
//
// The random run prints its seed; CFX_CHANGELIST_SEED repeats one,
// CFX_CHANGELIST_STEPS sets the number of steps, CFX_LONG_TESTS=1 runs long.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "tests/source/Common/ChangeListSummary.h"

namespace {

using cfxtest::Describe;
using cfxtest::Letter;
using cfxtest::ListHolder;
using cfxtest::Objects;
using cfxtest::Saved;

// An unset variable gives the fallback, but text that does not start with a number gives 0, not
// the fallback.
uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// What the list should hold for each object, kept the plainest way.
struct Model {
  // The silent mark is taken from the step that creates the record; later steps on the same object
  // do not change it. An old value is absent when its attribute was first recorded without one.
  struct Modify {
    std::vector<std::pair<uint32_t, std::pair<std::optional<int32_t>, int32_t>>> values;  // in recorded order
    bool silent = false;
  };
  std::map<char, bool> adds;  // flag
  std::map<char, char> children;  // parent
  std::map<char, Modify> modifies;
  std::map<char, char> removes;  // class
  // Checked by the test before the Append steps. The notify and discard steps change the model
  // whether recording is on or off.
  bool recording = true;

  HRESULT Remove(char x, char classLetter) {
    // Removing an object the list itself added cancels the add, drops its modifications and
    // records no removal. The short circuit matters: an object held both as an add and as a child
    // loses just the add, and a second removal then takes the child record.
    if (adds.erase(x) != 0 || children.erase(x) != 0) {
      modifies.erase(x);
      return S_FALSE;
    }
    // Modifications of an object not added here stay beside its removal. A repeated removal
    // overwrites the class and still answers S_OK.
    removes[x] = classLetter;
    return S_OK;
  }
  void SetValue(char x, uint32_t attribute, std::optional<int32_t> old, int32_t value, bool silent) {
    auto found = modifies.find(x);
    if (found == modifies.end()) {
      found = modifies.emplace(x, Modify{}).first;
      found->second.silent = silent;
    }
    // A known attribute keeps its place and its first old value, and only the new value moves on:
    // 1005>5 followed by old 1007 and new 7 becomes 1005>7. An old value that arrives after a
    // first step without one is ignored.
    for (auto& [id, values] : found->second.values) {
      if (id == attribute) {
        values.second = value;
        return;
      }
    }
    found->second.values.push_back({attribute, {old, value}});
  }

  // Must match the format of Describe character for character, as the test compares the two
  // strings. The maps put objects in letter order, whatever order the steps touched them in.
  std::string Text() const {
    std::string text = "add[";
    for (const auto& [x, flag] : adds) text += (text.back() == '[' ? "" : " ") + std::string(1, x) + (flag ? " flag" : "");
    text += "] child[";
    for (const auto& [x, parent] : children)
      text += (text.back() == '[' ? "" : " ") + std::string(1, parent) + ">" + std::string(1, x) + "/1";
    text += "] mod[";
    for (const auto& [x, modify] : modifies) {
      text += (text.back() == '[' ? "" : " ") + std::string(1, x) + "{";
      // Each attribute keeps its own old value; one missing before a later
      // attribute's old value stands as an empty value.
      size_t olds = 0;
      // Finds one past the last attribute that has an old value. For attributes 1, 2 and 3 where
      // just 2 has one, olds is 2 and the text reads "1:_>5,2:1007>7,3:->9".
      for (size_t i = 0; i < modify.values.size(); ++i)
        if (modify.values[i].second.first) olds = i + 1;
      for (size_t i = 0; i < modify.values.size(); ++i) {
        const auto& [id, values] = modify.values[i];
        text += (i == 0 ? "" : ",") + std::to_string(id) + ":";
        text += values.first ? std::to_string(*values.first) : i < olds ? "_" : "-";
        text += ">" + std::to_string(values.second);
      }
      text += std::string("}") + (modify.silent ? "s" : "");
    }
    text += "] rem[";
    for (const auto& [x, classLetter] : removes)
      text += (text.back() == '[' ? "" : " ") + std::string(1, x) + "/" + std::string(1, classLetter) + "=0";
    return text + "]";
  }
};

TEST(ChangeListModel, RandomRecordingStepsKeepWhatThePlainModelKeeps) {
  const uint32_t seed = EnvNumber("CFX_CHANGELIST_SEED", std::random_device()());
  // An explicit step count wins over the long run, and CFX_LONG_TESTS counts as set whatever its
  // value.
  const uint32_t steps = EnvNumber("CFX_CHANGELIST_STEPS", std::getenv("CFX_LONG_TESTS") != nullptr ? 200000 : 3000);
  std::printf("change-list model seed %u, %u steps\n", seed, steps);
  std::mt19937 random(seed);
  // All choices come from this one generator, so adding, dropping or reordering a draw changes the
  // run that a given seed repeats.
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  Objects objects;
  ListHolder list;
  Model model;
  for (uint32_t step = 0; step < steps; ++step) {
    // Eight objects and four attributes are few enough that steps keep hitting records already
    // there, which is where the merge rules apply.
    const char x = static_cast<char>('A' + below(8));
    const char y = static_cast<char>('A' + below(8));
    const uint32_t attribute = below(4);
    const int32_t value = static_cast<int32_t>(below(100));
    // Old values lie in 1000 to 1099 and new ones in 0 to 99, so a mix-up of the two shows in the
    // text.
    const CcfxValue old(value + 1000), fresh(value);
    HRESULT got = S_OK, expected = S_OK;
    std::string what;
    // Modify has three of the twelve numbers, so records gather values faster than other steps
    // drop them. With recording off, an Append step must still answer S_OK and change nothing.
    switch (below(12)) {
      case 0:
        what = "add";
        got = list->AppendAddObject(objects[x], step & 1);
        if (model.recording) model.adds[x] = step & 1;
        break;
      case 1: {
        what = "child";
        const cfxChildPathEntry path[] = {{1, -1}};
        got = list->AppendAddChildObject(objects[y], objects[x], 1, path);
        if (model.recording) model.children[x] = y;
        break;
      }
      case 2:
        what = "remove";
        got = list->AppendRemoveObject(objects[x]);
        if (model.recording) expected = model.Remove(x, x);
        break;
      case 3:
        what = "removeID";
        got = list->AppendRemoveObjectID(Letter(x), Letter(y));
        if (model.recording) expected = model.Remove(x, y);
        break;
      case 4:
      case 5:
      case 6:
        what = "modify";
        got = list->AppendModifyObject(objects[x], attribute, &old, &fresh, step & 1);
        if (model.recording) model.SetValue(x, attribute, value + 1000, value, step & 1);
        break;
      case 7:
        what = "modify without old";
        got = list->AppendModifyObject(objects[x], attribute, nullptr, &fresh, 0);
        if (model.recording) model.SetValue(x, attribute, std::nullopt, value, false);
        break;
      case 8:
        what = "notify modify";
        got = list->NotifyModifyObjectChange(objects[x], 1, &attribute, &fresh);
        // The notification carries no old value, so the new one stands for both: a fresh attribute
        // with 5 reads "5>5". For an attribute already held, just the new value changes.
        model.SetValue(x, attribute, value, value, false);
        break;
      case 9:
        what = "notify remove";
        got = list->NotifyRemoveObjectChange(objects[x]);
        expected = model.Remove(x, x);
        break;
      case 10:
        what = "discard modify";
        got = list->DiscardModifyObject(objects[x]);
        expected = model.modifies.erase(x) != 0 ? S_OK : S_FALSE;
        break;
      default:
        what = "recording";
        // Turns recording off in about one of four such steps.
        model.recording = below(4) != 0;
        got = list->EnableRecording(model.recording);
        break;
    }
    ASSERT_EQ(got, expected) << "step " << step << " (" << what << ") of seed " << seed;
    ASSERT_EQ(Describe(*list), model.Text()) << "step " << step << " (" << what << ") of seed " << seed;
    if (step % 64 == 63) {
      // What travels reads back into the same records and writes the same bytes.
      const auto bytes = Saved(*list);
      ListHolder loaded;
      CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
      // When nothing was saved, loading from the empty stream must fail, and the list left behind
      // must again save to nothing.
      ASSERT_EQ(loaded->Load(&in), bytes.empty() ? E_FAIL : S_OK) << "step " << step << " of seed " << seed;
      ASSERT_EQ(Saved(*loaded), bytes) << "step " << step << " of seed " << seed;
    }
    if (step % 500 == 499) {
      list->Clear();
      // A new model has recording on, while the list may have been left with it off, so it is
      // switched on explicitly to bring the two back in step.
      model = Model{};
      list->EnableRecording(1);
    }
  }
}

TEST(ChangeListThreads, FourWritersAndASaverLoseNothing) {
  constexpr int kWriters = 4;
  // Has to stay below 1000: the objects of writer t have IDs from 1000 * (t + 1) upward, and the
  // check at the end works the writer out from the ID.
  constexpr int kObjectsEach = 40;
  constexpr uint32_t kAttributes = 8;
  std::vector<std::vector<cfxtest::FakeObject*>> objects(kWriters);
  for (int t = 0; t < kWriters; ++t)
    for (int i = 0; i < kObjectsEach; ++i)
      objects[t].push_back(new cfxtest::FakeObject(GUID{static_cast<uint32_t>(1000 * (t + 1) + i), 0, 0, {}}));
  ListHolder list;
  std::atomic<int> writing{kWriters};
  std::atomic<int> saves{0}, badLoads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // Attributes form the outer loop, so each record is revisited eight times while other
      // threads write. One thread alone writes a given object, which fixes its attribute order at
      // 0 to 7.
      for (uint32_t attribute = 0; attribute < kAttributes; ++attribute) {
        for (cfxtest::FakeObject* object : objects[t]) {
          const CcfxValue old(0), value(static_cast<int32_t>(attribute * 100 + t));
          list->AppendModifyObject(object, attribute, &old, &value, 0);
          if (attribute == 0) list->AppendAddObject(object, 0);
        }
      }
      --writing;
    });
  }
  threads.emplace_back([&] {
    do {
      const auto bytes = Saved(*list);
      // In a do loop, continue goes to the condition, so a saver that sees an empty list still
      // stops once the writers are done.
      if (bytes.empty()) continue;
      ListHolder loaded;
      CcfxInputStream in(static_cast<uint32_t>(bytes.size()), bytes.data());
      // Each save must be a whole snapshot: bytes left over after loading count as bad, just as a
      // failed load does.
      if (loaded->Load(&in) != S_OK || in.Remaining() != 0) ++badLoads;
      ++saves;
    } while (writing.load() > 0);
  });
  // The checks below walk the list's maps directly, so no thread may still be running.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(badLoads.load(), 0) << "of " << saves.load() << " saves";
  EXPECT_EQ(list->Adds().size(), static_cast<size_t>(kWriters * kObjectsEach));
  ASSERT_EQ(list->Modifies().size(), static_cast<size_t>(kWriters * kObjectsEach));
  for (const auto& [key, record] : list->Modifies()) {
    const auto* modify = static_cast<const CcfxModifyObjectChange*>(record.get());
    ASSERT_EQ(modify->AttributeIDs().size(), kAttributes);
    // Reverses the ID numbering: 3005 / 1000 - 1 is writer 2, whose value for attribute 3 must be
    // 302.
    const int32_t writer = static_cast<int32_t>(key.Data1 / 1000 - 1);
    for (uint32_t attribute = 0; attribute < kAttributes; ++attribute) {
      EXPECT_EQ(modify->AttributeIDs()[attribute], attribute);
      EXPECT_EQ(modify->NewValues()[attribute].payload.i32, static_cast<int32_t>(attribute * 100) + writer);
    }
  }
  list->Clear();
  for (auto& each : objects)
    for (cfxtest::FakeObject* object : each) object->Release();
}

// Each thread merges in the opposite direction, so locks taken in opposite orders could leave both
// waiting. Such a deadlock shows as a join that does not return, not as a failed expectation.
TEST(ChangeListThreads, TwoListsMergedIntoEachOtherFromTwoThreadsFinish) {
  Objects objects;
  ListHolder first, second;
  first->AppendAddObject(objects['A'], 0);
  second->AppendAddObject(objects['B'], 0);
  std::thread one([&] {
    for (int i = 0; i < 300; ++i) first->MergeChanges(second.get());
  });
  std::thread two([&] {
    for (int i = 0; i < 300; ++i) second->MergeChanges(first.get());
  });
  one.join();
  two.join();
  // After hundreds of merges each list holds both adds once, so merging an add already held does
  // not duplicate it.
  EXPECT_EQ(Describe(*first), "add[A B] child[] mod[] rem[]");
  EXPECT_EQ(Describe(*second), "add[A B] child[] mod[] rem[]");
}

}  // namespace
