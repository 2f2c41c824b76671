// Loading and unloading the dictionary library in one process.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/datadictionary/CoreSchema.h"
#include "tests/datadictionary/DictionaryLibrary.h"

namespace ddtest {
namespace {

// Loads the dictionary library repeatedly in one process and compares the engine's class IDs and
// member lists with a baseline taken while it is unloaded. In the rounds and cases the library
// lives in an inner scope, so its destructor has unloaded it before the mapping is checked. The
// failure test first counts the hook points of an undisturbed load, then picks the calls to fail
// from those counts. AllCoreClasses wants each ID exactly once, so a class registered twice fails
// like a missing one.
bool AllCoreClasses(const std::vector<int32_t>& classIDs) {
  return std::all_of(Classes().begin(), Classes().end(), [&](const ClassRow& row) {
    return std::count(classIDs.begin(), classIDs.end(), row.classID) == 1;
  });
}

TEST(CoreDictionaryLoad, UnloadLeavesNothingBehindAndALaterLoadBuildsAgain) {
  ASSERT_FALSE(LibraryMapped());
  const std::vector<int32_t> classes = RegisteredClassIDs();
  const std::vector<uint32_t> memberLists = RegisteredMemberLists();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      DictionaryLibrary library;
      ASSERT_TRUE(library.loaded());
      EXPECT_TRUE(LibraryMapped());
      const cfxDataDictionary* dictionary = nullptr;
      ASSERT_EQ(library.getDictionary(&dictionary), S_OK);
      EXPECT_TRUE(AllCoreClasses(RegisteredClassIDs()));
      // A rebuilt class leaves its earlier member list with the engine until unload.
      ASSERT_EQ(dictionary->classes[8]->InitializeClass(), 0);
    }
    EXPECT_FALSE(LibraryMapped());
    EXPECT_EQ(RegisteredClassIDs(), classes);
    EXPECT_EQ(RegisteredMemberLists(), memberLists);
  }
}

TEST(CoreDictionaryLoad, AFailedBuildAtLoadIsUndoneAndTheDictionaryAnswersOutOfMemory) {
  RecordHookPoints(true);
  { DictionaryLibrary library; }
  RecordHookPoints(false);
  // Two allocation sites: the metaclass of each class, and each member made.
  const std::vector<std::pair<std::string, int>> points = RecordedHookPoints();
  ASSERT_EQ(points.size(), 2u);
  // The test does not know the points' names, so it tells them apart by count: the metaclass point
  // is the one met 28 times, and the other of the two is the member point.
  const auto metaclass = std::find_if(points.begin(), points.end(), [](const auto& p) { return p.second == 28; });
  ASSERT_NE(metaclass, points.end());
  const auto member = metaclass == points.begin() ? points.begin() + 1 : points.begin();

  const std::vector<int32_t> classes = RegisteredClassIDs();
  const std::vector<uint32_t> memberLists = RegisteredMemberLists();
  struct Case {
    const char* what;
    std::pair<std::string, int> point;
    int occurrence;
    HookAction action;
  } cases[] = {
      {"first metaclass", *metaclass, 1, HookAction::kFail},
      {"metaclass with its ancestors built", *metaclass, 9, HookAction::kThrow},
      {"last metaclass", *metaclass, 28, HookAction::kFail},
      {"first member", *member, 1, HookAction::kThrow},
      {"a member deep in a chain", *member, member->second / 2, HookAction::kFail},
      {"last member", *member, member->second, HookAction::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Armed before the library is constructed, because the build runs during the load;
    // getDictionary only reports how it went.
    ArmHook(c.point.first, c.occurrence, c.action);
    {
      DictionaryLibrary library;
      ASSERT_TRUE(library.loaded());
      const cfxDataDictionary* dictionary = nullptr;
      EXPECT_EQ(library.getDictionary(&dictionary), E_OUTOFMEMORY);
      EXPECT_EQ(dictionary, nullptr);
      // Compared while the library is still loaded, so the failed build itself must have taken
      // back its registrations; the unload cannot hide a leftover.
      EXPECT_EQ(RegisteredClassIDs(), classes);
      EXPECT_EQ(RegisteredMemberLists(), memberLists);
    }
    DisarmHook();
    EXPECT_FALSE(LibraryMapped());
  }

  DictionaryLibrary library;
  const cfxDataDictionary* dictionary = nullptr;
  EXPECT_EQ(library.getDictionary(&dictionary), S_OK);
}

}  // namespace
}  // namespace ddtest
