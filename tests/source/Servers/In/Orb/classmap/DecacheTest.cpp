// Dictionaries entered from their cache sections without loading their libraries,
// and cache sections that cannot be used.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/common/TestDir.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"

namespace {

using namespace cfxtest;

// Writes small cache files, opens them in a class map, enters one dictionary from its section and
// checks the class records, the dictionary record and the result code. WriteCache supplies the
// file and Component the registration record with the dictionary's ID and library path.
// Access::OpenCache has to come before DecacheDictionary. The cases share one cache path, so each
// overwrites the file before a new map opens it.
const char* const kSection = "[{5E1D0001-0001-4000-8000-000000000001}]\n";
// An orb item holds the class GUID, the parent's class number and the class object number: 5002
// has parent 5001 and object 42.
const std::string kGood = std::string(kSection) +
                          "Path = \"/opt/lib/libtest.so\"\n"
                          "LowCreatedTime = 1\n"
                          "HighCreatedTime = 2\n"
                          "Version = \"0.0.0.0\"\n"
                          "orb5001 = \"{5E1D0001-0001-4000-8000-000000005001},0,41\"\n"
                          "orb5002 = \"{5E1D0001-0001-4000-8000-000000005002},5001,42\"\n";

cfxComponent2 Component(const wchar_t* path) {
  cfxComponent2 component{};
  component.type = 2;
  component.id = kTestDictionary;
  component.fileName = const_cast<wchar_t*>(path);
  return component;
}

// The stream is a temporary, closed at the end of its statement, so the text is on disk before the
// path is returned.
std::string WriteCache(const std::string& text) {
  const std::string path = TestDir() + "/decache.cfd";
  std::ofstream(path, std::ios::trunc) << text;
  return path;
}

TEST(Decache, ClassesFromTheSectionWithoutTheLibrary) {
  for (const bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    Map map;
    Access::OpenCache(map, WriteCache(kGood), offline);
    const cfxComponent2 component = Component(L"/opt/lib/libtest.so");
    ASSERT_EQ(map.DecacheDictionary(component, true), S_OK);
    EXPECT_EQ(map.GetClassCount(), 2u);
    Map::ClassData* child = nullptr;
    ASSERT_EQ(map.FindClassData(kClass2, false, &child), S_OK);
    EXPECT_EQ(child->orbClassID, 5002);
    EXPECT_EQ(child->parentOrbClassID, 5001);
    // Offline, the object number in the section is not taken over: 42 becomes 0.
    EXPECT_EQ(child->classObjectID, offline ? 0 : 42);
    EXPECT_EQ(child->dictionaryClass, nullptr);
    EXPECT_TRUE(child->dictionary->recached);
    EXPECT_EQ(std::wstring(child->dictionary->libraryPath), L"/opt/lib/libtest.so");
    EXPECT_EQ(map.BuildTree(), S_OK);

    // Entered again: replaced whole, nothing of the first record left.
    ASSERT_EQ(map.DecacheDictionary(component, false), S_OK);
    EXPECT_EQ(map.GetClassCount(), 2u);
    ASSERT_EQ(map.FindClassData(5001, false, &child), S_OK);
    // The flag follows the second argument of the latest call: true before, false now.
    EXPECT_FALSE(child->dictionary->recached);
  }
}

TEST(Decache, UnusableSectionsLeaveNothingBehind) {
  // Exactly kMaxPath characters, with no room left for a terminator; the section is good, so only
  // the length can fail.
  const std::wstring tooLong(Map::kMaxPath, L'p');
  const struct {
    const char* name;
    std::string cache;
    const wchar_t* path;
    HRESULT result;
    uint32_t classes;
  } cases[] = {
      {"no section", "", L"/opt/lib/libtest.so", S_OK, 0},
      {"one comma", std::string(kSection) + "orb5001 = \"{5E1D0001-0001-4000-8000-000000005001},0\"\n",
       L"/opt/lib/libtest.so", E_FAIL, 0},
      {"no GUID", std::string(kSection) + "orb5001 = \"x,0,0\"\n", L"/opt/lib/libtest.so", E_FAIL, 0},
      {"other items only", std::string(kSection) + "orbit = 1\nPath = \"p\"\n", L"/opt/lib/libtest.so", S_OK, 0},
      {"path too long", kGood, tooLong.c_str(), E_FAIL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    Access::OpenCache(map, WriteCache(c.cache));
    EXPECT_EQ(map.DecacheDictionary(Component(c.path), false), c.result);
    EXPECT_EQ(map.GetClassCount(), c.classes);
    Map::DictionaryData* dictionary = nullptr;
    // Success without classes still enters the dictionary; a failure must leave no record of it.
    EXPECT_EQ(map.FindDictionaryData(kTestDictionary, false, &dictionary), c.result == S_OK ? S_OK : E_FAIL);
  }
}

}  // namespace
