// The class map's lookups, library loading and unloading over small test
// dictionaries, and its downgrade and name helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "support/Lockdown.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using namespace cfxtest;

// A missing class answers CFX_E_NOTFOUND, a missing dictionary E_FAIL, and neither writes its
// output.
TEST(ClassMapLookup, AbsentEntriesAnswerTheirOwnCodes) {
  Map map;
  FillTestDictionary(map, CFX_TEST_DICTIONARY1);
  Map::ClassData* found = nullptr;
  Map::DictionaryData* dictionary = nullptr;
  // Starts at a value no record holds, so a write on a failed lookup would show below.
  int32_t objectID = -1;
  EXPECT_EQ(map.FindClassData(4999, true, &found), CFX_E_NOTFOUND);
  EXPECT_EQ(map.FindClassData(MakeGuid(1), true, &found), CFX_E_NOTFOUND);
  EXPECT_EQ(map.FindDictionaryData(MakeGuid(1), true, &dictionary), E_FAIL);
  EXPECT_EQ(map.GetClassObjectID(4999, &objectID), CFX_E_NOTFOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(dictionary, nullptr);
  EXPECT_EQ(objectID, -1);

  // Found without the load flag: the record, and the library stays unloaded.
  ASSERT_EQ(map.FindClassData(kClass2, false, &found), S_OK);
  EXPECT_EQ(found->orbClassID, 5002);
  EXPECT_EQ(found->dictionaryClass, nullptr);
  EXPECT_EQ(map.GetClassObjectID(5002, &objectID), S_OK);
  // AddClass gave the record ten times its class ID.
  EXPECT_EQ(objectID, 50020);
  EXPECT_EQ(map.GetClassCount(), 2u);
  EXPECT_FALSE(Mapped(CFX_TEST_DICTIONARY1));
}

// Follows one library through load, unload and reload, checking the records and the process's real
// mappings at each stage.
TEST(ClassMapLoad, FirstUseLoadsTheLibraryAndUnloadDetachesIt) {
  Map map;
  Map::DictionaryData* dictionary = FillTestDictionary(map, CFX_TEST_DICTIONARY1);
  Map::ClassData* child = nullptr;
  Map::ClassData* root = nullptr;
  // Asks for the child only; the root is looked up later without the load flag, so its binding can
  // only come from this load.
  ASSERT_EQ(map.FindClassData(5002, true, &child), S_OK);
  ASSERT_NE(child->dictionaryClass, nullptr);
  EXPECT_EQ(child->dictionaryClass->orbClassID, 5002);
  EXPECT_NE(dictionary->library, nullptr);
  EXPECT_TRUE(Mapped(CFX_TEST_DICTIONARY1));
  // Every class of the library is bound by the one load.
  ASSERT_EQ(map.FindClassData(kClass1, false, &root), S_OK);
  ASSERT_NE(root->dictionaryClass, nullptr);
  // The library's own parent pointer must lead to the class bound to the root record, which shows
  // that each record got its matching class.
  EXPECT_EQ(child->dictionaryClass->parent, root->dictionaryClass);

  EXPECT_EQ(map.UnloadLibraries(), S_OK);
  EXPECT_EQ(dictionary->library, nullptr);
  // A cleared handle alone would not prove this; the mapping itself has to be gone.
  EXPECT_FALSE(Mapped(CFX_TEST_DICTIONARY1));
  // No record points into the unmapped library; the next use loads it again.
  EXPECT_EQ(root->dictionaryClass, nullptr);
  EXPECT_EQ(child->dictionaryClass, nullptr);
  ASSERT_EQ(map.FindClassData(5001, true, &root), S_OK);
  EXPECT_NE(root->dictionaryClass, nullptr);
  EXPECT_TRUE(Mapped(CFX_TEST_DICTIONARY1));
}

// A dictionary out of memory takes the process's allocation-failure path: the
// lockdown event is set; no other unusable library sets it.
TEST(ClassMapLoad, UnusableLibrariesAreDroppedWithNothingAttached) {
  struct Case {
    const char* name;
    const char* path;
    // Expected from the lookup by ID only. The lookups by GUID below answer S_OK in each case,
    // which is why they must be checked for an unbound record.
    HRESULT byId;
  };
  const Case cases[] = {
      {"missing file", "/nonexistent/libnothing.so", E_FAIL},
      {"lists a class the map lacks", CFX_TEST_DICTIONARY2, E_FAIL},
      {"entry point fails", CFX_TEST_DICTIONARY3, E_FAIL},
      {"no entry point", CFX_TEST_DICTIONARY4, E_FAIL},
      {"entry point out of memory", CFX_TEST_DICTIONARY5, E_OUTOFMEMORY},
  };
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ensures that a set event at the end of the loop comes from this case's own lookups.
    lockdown.reset();
    Map map;
    Map::DictionaryData* dictionary = FillTestDictionary(map, c.path);
    Map::ClassData* found = nullptr;
    EXPECT_EQ(map.FindClassData(5001, true, &found), c.byId);
    // By GUID the record comes back even though its library would not load.
    found = nullptr;
    EXPECT_EQ(map.FindClassData(kClass2, true, &found), S_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->dictionaryClass, nullptr);
    Map::DictionaryData* foundDictionary = nullptr;
    EXPECT_EQ(map.FindDictionaryData(kTestDictionary, true, &foundDictionary), S_OK);
    EXPECT_EQ(foundDictionary, dictionary);
    // Both the class and the dictionary lookup have tried to load by now, so this covers repeated
    // failures, not just the first.
    EXPECT_EQ(dictionary->library, nullptr);
    for (Map::ClassData* record : dictionary->classes) EXPECT_EQ(record->dictionaryClass, nullptr);
    EXPECT_EQ(map.GetClassCount(), 2u);
    EXPECT_FALSE(Mapped(c.path));
    // Compares both ways: the event must be set for the out-of-memory library and stay clear for
    // the other four.
    EXPECT_EQ(lockdown.isSet(), c.byId == E_OUTOFMEMORY);
  }
}

TEST(ClassMapLoad, CoreDictionaryComesFromTheRegistrarComponent) {
  const std::string narrow = CFX_TEST_DICTIONARY1;
  // Lives for the whole test, because the table and the registrar keep only its character pointer.
  const std::wstring good(narrow.begin(), narrow.end());
  struct Case {
    const char* name;
    const wchar_t* file;
    HRESULT result;
  };
  const Case cases[] = {
      {"not registered", nullptr, CFX_E_NOTFOUND},
      {"library missing", L"/nonexistent/libcfxdd.so", E_FAIL},
      {"loads", good.c_str(), S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRegistrar registrar(c.file);
    {
      // The inner scope destroys the map before the registrar, so the release of its reference can
      // be counted after the block.
      Map map;
      EXPECT_EQ(map.LoadCoreDictionary(), E_FAIL);  // no registrar yet
      map.SetRegistrar(&registrar);
      // One reference for the creator and one taken by the map.
      EXPECT_EQ(registrar.refs, 2u);
      EXPECT_EQ(map.LoadCoreDictionary(), c.result);
      EXPECT_EQ(Mapped(CFX_TEST_DICTIONARY1), c.result == S_OK);
      // Answers S_OK also in the first two cases, where no library was loaded.
      EXPECT_EQ(map.UnloadLibraries(), S_OK);
      EXPECT_FALSE(Mapped(CFX_TEST_DICTIONARY1));
    }
    EXPECT_EQ(registrar.refs, 1u);
  }
}

// Covers matching against the known names and the copying of library paths into fixed buffers.
TEST(ClassMapNames, UnlistedDictionariesAndPathLimits) {
  Map map;
  // The full file name and the bare "cfxdd" both count as listed, so directory, "lib" prefix and
  // ".so" suffix do not matter; an empty path is unlisted.
  const struct {
    const wchar_t* path;
    bool unlisted;
  } cases[] = {
      {L"/opt/cfx/DataDictionaries/libcfxdd.so", false},
      {L"cfxdd", false},
      {L"/opt/cfx/DataDictionaries/libcfxDD.so", true},  // case-sensitive
      {L"/opt/cfx/DataDictionaries/libdriver.so", true},
      {L"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(map.IsUnlistedDictionary(zk::qal::String(c.path)), c.unlisted);
  // With the known names gone, a file name that was listed a moment ago becomes unlisted, so the
  // answer comes from that list.
  Access::ClearKnownNames(map);
  EXPECT_TRUE(map.IsUnlistedDictionary(zk::qal::String(L"/opt/libcfxdd.so")));

  wchar_t target[Map::kMaxPath];
  // Leaves no terminator anywhere in the buffer, so the comparison below works only if the copy
  // writes its own.
  std::wmemset(target, L'x', Map::kMaxPath);
  // The longest path that fits: kMaxPath - 1 characters and the terminator fill the buffer
  // exactly.
  const std::wstring fits(Map::kMaxPath - 1, L'a');
  ASSERT_TRUE(Map::CopyLibraryPath(target, fits.c_str()));
  EXPECT_EQ(std::wstring(target), fits);
  // One character more would be cut to a different file name: refused, untouched.
  const std::wstring tooLong(Map::kMaxPath, L'b');
  EXPECT_FALSE(Map::CopyLibraryPath(target, tooLong.c_str()));
  EXPECT_EQ(std::wstring(target), fits);
}

// Only an extension of the file name itself is replaced. "a.b.cfx" loses just ".cfx", "plain" has
// the new extension appended, and the dot in the directory "v1.2" is left alone.
TEST(ClassMapNames, CacheFilesBesideTheStorage) {
  const struct {
    const wchar_t* storage;
    const wchar_t* cache;
    const wchar_t* digest;
  } cases[] = {
      {L"config3.cfx", L"config3.cfd", L"config3.cf5"},
      {L"a.b.cfx", L"a.b.cfd", L"a.b.cf5"},
      {L"plain", L"plain.cfd", L"plain.cf5"},
      {L"/data/v1.2/config3", L"/data/v1.2/config3.cfd", L"/data/v1.2/config3.cf5"},
      {L"/data/v1.2/config3.cfx", L"/data/v1.2/config3.cfd", L"/data/v1.2/config3.cf5"},
  };
  for (const auto& c : cases) {
    Map map;
    EXPECT_EQ(map.SetCacheFileNames(c.storage), S_OK);
    EXPECT_EQ(Access::CachePath(map), c.cache);
    EXPECT_EQ(Access::DigestPath(map), c.digest);
  }
}

TEST(ClassMapDowngrade, InfoInGuidOrderAndMesrigFlags) {
  Map map;
  zk::qal::Vector<_cfxStorageDowngrade> info;
  // Starts as true, so the false expected below has to be written by the call.
  bool boundary = true;
  // The boundary flag is set while no downgraded dictionary exists; the flag alone must not be
  // reported.
  Access::SetMesrig(map, true, false);
  EXPECT_EQ(map.GetMesrigBoundaryDowngrade(&boundary), S_OK);
  EXPECT_FALSE(boundary);  // no downgrade found
  EXPECT_FALSE(map.IsMesrigChangeOrDowngrade());
  EXPECT_EQ(map.GetDictionaryInfoForDowngrade(info), S_OK);
  EXPECT_EQ(info.size(), 0u);

  // Entered as 9 before 2, so the order checked below can only come from the GUIDs, not from
  // insertion.
  Access::AddDowngrade(map, MakeGuid(9), 7, 5);
  Access::AddDowngrade(map, MakeGuid(2), 4, 3);
  EXPECT_EQ(map.GetMesrigBoundaryDowngrade(&boundary), S_OK);
  EXPECT_TRUE(boundary);
  EXPECT_TRUE(map.IsMesrigChangeOrDowngrade());
  info.push_back(_cfxStorageDowngrade{MakeGuid(1), 1, 1});  // appended to, not replaced
  EXPECT_EQ(map.GetDictionaryInfoForDowngrade(info), S_OK);
  ASSERT_EQ(info.size(), 3u);
  // Index 0 is the entry pushed by the test, so the map's own entries start at 1 with GUID 2.
  EXPECT_EQ(info[1].dictionaryID.Data1, 2u);
  EXPECT_EQ(info[1].oldSchemaVersion, 4u);
  EXPECT_EQ(info[1].newSchemaVersion, 3u);
  EXPECT_EQ(info[2].dictionaryID.Data1, 9u);
  EXPECT_EQ(info[2].oldSchemaVersion, 7u);

  Map changed;
  // The changed flag is enough by itself, without a boundary flag or any downgrade record.
  Access::SetMesrig(changed, false, true);
  EXPECT_TRUE(changed.IsMesrigChangeOrDowngrade());
}

// The lookups and the class tree against a plain model, over random dictionaries and classes.
TEST(ClassMapLookup, RandomLookupsAgreeWithAPlainModel) {
  const char* seedText = std::getenv("CFX_CLASSMAP_SEED");
  // A fixed seed repeats a run: set the variable to the number printed below. Without it each run
  // draws a new one.
  const uint32_t seed = seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))
                                            : std::random_device{}();
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 2000 : 50;
  std::printf("class map seed %u, %d rounds\n", seed, rounds);
  // Values are taken from the generator with % and not through library distributions, whose
  // results may differ between implementations.
  std::mt19937 random(seed);
  for (int round = 0; round < rounds; ++round) {
    Map map;
    struct Entry {
      uint32_t guidKey;
      // Index into the dictionaries vector, not a GUID key.
      uint32_t dictionary;
      int32_t parent;
    };
    std::map<int32_t, Entry> model;
    // Between one and five dictionaries, with keys 1000, 1007, 1003, 1010 and 1006 in that order:
    // all different, and not entered in ascending order.
    const uint32_t dictionaryCount = 1 + random() % 5;
    std::vector<Map::DictionaryData*> dictionaries;
    for (uint32_t d = 0; d < dictionaryCount; ++d)
      dictionaries.push_back(Access::AddDictionary(map, MakeGuid(1000 + d * 7 % 11), "/nonexistent/lib.so"));
    const int classCount = static_cast<int>(random() % 40);
    for (int i = 0; i < classCount; ++i) {
      // IDs run from -100 to 99, so negative ones test the signed ordering.
      const int32_t id = static_cast<int32_t>(random() % 200) - 100;
      // A repeated ID would replace the record in the map and break the match with the model, so
      // the class count may end up below classCount.
      if (model.count(id) != 0) continue;
      // Maps -100 to 5000 and 99 to 5199: one key per ID, clear of the dictionary keys.
      const uint32_t guidKey = 5000 + static_cast<uint32_t>(id + 100);
      const uint32_t d = random() % dictionaryCount;
      // Mostly a parent among the classes so far, now and then one never entered.
      int32_t parent = 0;
      // Choosing among classes already entered means a parent is older than its child, so no cycle
      // can form.
      if (!model.empty() && random() % 3 != 0) {
        auto pick = model.begin();
        std::advance(pick, random() % model.size());
        parent = pick->first;
      } else if (random() % 25 == 0) {
        // Outside the range of generated IDs, so this parent is certain to be missing.
        parent = 777;
      }
      Access::AddClass(map, dictionaries[d], MakeGuid(guidKey), id, parent);
      model[id] = {guidKey, d, parent};
    }
    ASSERT_EQ(map.GetClassCount(), model.size());
    Map::ClassIdMap byId;
    map.GetClassesByID(byId);
    // Walks the map's copy in step with the model, whose std::map iterates in ascending ID.
    auto walked = byId.begin();
    for (const auto& [id, entry] : model) {
      ASSERT_NE(walked, byId.end());
      EXPECT_EQ(walked->first, id);  // ascending signed order
      ++walked;
      Map::ClassData* found = nullptr;
      ASSERT_EQ(map.FindClassData(id, false, &found), S_OK);
      EXPECT_EQ(found->classGuid.Data1, entry.guidKey);
      EXPECT_EQ(found->dictionary, dictionaries[entry.dictionary]);
      Map::ClassData* byGuid = nullptr;
      ASSERT_EQ(map.FindClassData(MakeGuid(entry.guidKey), false, &byGuid), S_OK);
      // Both indexes must lead to the same record, not to equal copies.
      EXPECT_EQ(byGuid, found);
    }
    for (int probe = 0; probe < 20; ++probe) {
      // Runs from -120 to 119, about twenty beyond the generated IDs on each side, so some probes
      // are certain misses when they land there.
      const int32_t id = static_cast<int32_t>(random() % 240) - 120;
      Map::ClassData* found = nullptr;
      EXPECT_EQ(map.FindClassData(id, false, &found), model.count(id) != 0 ? S_OK : CFX_E_NOTFOUND);
    }
    // The tree against the model: children in ascending ID; a missing parent fails.
    std::map<int32_t, std::vector<int32_t>> children;
    bool orphan = false;
    for (const auto& [id, entry] : model) {
      // Parent 0 means a root. ID 0 can itself be generated and picked as a parent, and such a
      // child also counts as a root here.
      if (entry.parent == 0) continue;
      if (model.count(entry.parent) == 0) orphan = true;
      // Each list comes out ascending because the model is walked in ID order.
      children[entry.parent].push_back(id);
    }
    const HRESULT tree = map.BuildTree();
    EXPECT_EQ(tree, orphan ? E_FAIL : S_OK);
    // Holds after a failed build as well: looking for a missing parent must not add an empty entry
    // under its ID.
    EXPECT_EQ(map.GetClassCount(), model.size());  // no entry without a record
    if (!orphan) {
      EXPECT_EQ(map.BuildTree(), S_OK);  // again: the same lists, not doubled
      for (const auto& [id, entry] : model) {
        Map::ClassData* found = nullptr;
        ASSERT_EQ(map.FindClassData(id, false, &found), S_OK);
        std::vector<int32_t> got;
        for (Map::ClassData* child : found->children) got.push_back(child->orbClassID);
        // For a class without children the index operator creates an empty list, which is the
        // expected answer.
        EXPECT_EQ(got, children[id]) << "children of " << id;
      }
    }
    Map::DictionaryMap copy;
    map.GetDictionaries(copy);
    // Dictionaries count even when the random draw gave them no class.
    EXPECT_EQ(copy.size(), dictionaryCount);
    EXPECT_EQ(map.ClearClassMaps(), S_OK);
    EXPECT_EQ(map.GetClassCount(), 0u);
  }
}

}  // namespace
