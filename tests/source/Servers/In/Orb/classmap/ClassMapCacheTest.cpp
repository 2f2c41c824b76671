// The class-map cache over a test installation: what Initialize writes, what a
// second open reads without loading libraries, recaching a fresh fragment,
// offline mode, corrupt caches quarantined and rebuilt, and a dictionary
// replaced by another version in one process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "source/Utilities/cfxTestHook.h"
#include "support/Md5.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "tests/source/Servers/In/Orb/classmap/SchemaInstallation.h"

namespace {

using namespace cfxtest;

constexpr time_t k20241231Noon = 1735646400;  // 2024-12-31 12:00:00 UTC
constexpr time_t k20000101 = 946684800;       // 2000-01-01 00:00:00 UTC

// Installs two libraries with fixed file times, registers them and names the cache files. Maps
// receive a pointer to the registrar, so the tests declare the setup before any map and the map is
// destroyed first.
struct CacheSetup {
  TestRegistrar registrar;
  std::string core, dictionary;
  std::string base = TestDir() + "/data/config3";
  // Members are initialized in declaration order, so base has to stay above storage.
  std::wstring storage = WideText(base + ".cfx");

  CacheSetup() {
    core = Install("cfxtest_schema0_v1", "libcfxdd.so", k20241231Noon);
    dictionary = Install("cfxtest_schema1_v2", "libdict1.so", k20000101);
    registrar.Add(SchemaDictionaryID(0), core);
    registrar.Add(SchemaDictionaryID(1), dictionary, 2);
    // Tests that repeat over several cases delete the data directory first and then build a new
    // setup, which creates it again here.
    fs::create_directories(TestDir() + "/data");
  }
  std::string Cache() const { return ReadFile(base + ".cfd"); }
  std::string Digest() const { return ReadFile(base + ".cf5"); }
  HRESULT Open(Map& map, bool recreate = false, bool offline = false) {
    // The registrar is set before Initialize, which needs it to find the libraries.
    map.SetRegistrar(&registrar);
    return map.Initialize(storage.c_str(), recreate, offline);
  }
  // The cache as the two libraries give it.
  std::string Expected() const {
    // The times follow from the dates given to Install: noon on 2024-12-31 splits into 2223333376
    // and 31153019, and 2000-01-01 into 627916800 and 29316075. Each class value is GUID, parent
    // class ID and class object ID, so orb102 has parent 101 and no object yet. A change to a test
    // schema's classes must be repeated here.
    return "[" + GuidText(SchemaDictionaryID(0)) + "]\n" + "Path = \"" + core +
           "\"\nLowCreatedTime = 2223333376\nHighCreatedTime = 31153019\nVersion = \"0.0.0.0\"\n" +
           "orb1 = \"" + GuidText(SchemaClassID(1)) + ",0,0\"\norb2 = \"" + GuidText(SchemaClassID(2)) +
           ",1,0\"\n\n[" + GuidText(SchemaDictionaryID(1)) + "]\n" + "Path = \"" + dictionary +
           "\"\nLowCreatedTime = 627916800\nHighCreatedTime = 29316075\nVersion = \"0.0.0.0\"\n" +
           "orb101 = \"" + GuidText(SchemaClassID(101)) + ",0,0\"\norb102 = \"" + GuidText(SchemaClassID(102)) +
           ",101,0\"\norb103 = \"" + GuidText(SchemaClassID(103)) + ",102,0\"\n\n";
  }
};

// Returns the 16 raw bytes, not hex text, as the digest file holds them. The length is passed to
// the string because a digest may contain zero bytes.
std::string Md5Of(const std::string& text) {
  uint8_t digest[zk::qal::kMd5Size];
  zk::qal::ComputeMd5(text.data(), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A damaged text under a digest that matches it: only reading it shows the damage.
std::string Redigest(const std::string& text, const std::string& digestPath) {
  std::ofstream(digestPath, std::ios::binary | std::ios::trunc) << Md5Of(text);
  // The text is handed back unchanged so that a damage function can return this call directly.
  return text;
}

// For example config3.cfd becomes config3.cfd_12312024.bad, by the local date.
std::string QuarantineName(const std::string& cache) {
  char date[16];
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "_%m%d%Y", &local);
  return cache + date + ".bad";
}

// Gives 0 for a file that does not exist, which no expected mode equals.
uint32_t Mode(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Two core classes and three dictionary classes make five. The dictionary's form a chain, 101 to
// 102 to 103, and parent and child links are checked from both ends. The map is destroyed before
// the files are compared.
TEST(ClassMapCache, InitializeWritesEverySectionFromTheLibraries) {
  CacheSetup setup;
  {
    Map map;
    ASSERT_EQ(setup.Open(map), S_OK);
    EXPECT_EQ(map.GetClassCount(), 5u);
    Map::ClassData* leaf = nullptr;
    ASSERT_EQ(map.FindClassData(103, false, &leaf), S_OK);
    EXPECT_EQ(leaf->parentOrbClassID, 102);
    EXPECT_FALSE(leaf->changed);
    Map::ClassData* middle = nullptr;
    ASSERT_EQ(map.FindClassData(102, false, &middle), S_OK);
    ASSERT_EQ(middle->children.size(), 1u);
    EXPECT_EQ(middle->children[0], leaf);
  }
  EXPECT_EQ(setup.Cache(), setup.Expected());
  EXPECT_EQ(setup.Digest(), Md5Of(setup.Cache()));
  EXPECT_EQ(Mode(setup.base + ".cfd"), 0644u);
  EXPECT_EQ(Mode(setup.base + ".cf5"), 0644u);
  EXPECT_EQ(setup.registrar.resets, 1);
}

// Whether the dictionary is mapped into the process tells the two ways of opening apart: a valid
// cache answers from its text, and the library is loaded when a lookup passes true.
TEST(ClassMapCache, ASecondOpenFromAValidCacheLoadsNoDictionaryUntilAsked) {
  CacheSetup setup;
  {
    Map first;
    ASSERT_EQ(setup.Open(first), S_OK);
  }
  // The first map must have unloaded the library when it was destroyed, or the same check after
  // the second open could not show who loaded it.
  ASSERT_FALSE(Mapped(setup.dictionary.c_str()));
  const std::string cache = setup.Cache();
  Map map;
  ASSERT_EQ(setup.Open(map), S_OK);
  EXPECT_EQ(map.GetClassCount(), 5u);
  EXPECT_FALSE(Mapped(setup.dictionary.c_str()));
  Map::ClassData* found = nullptr;
  ASSERT_EQ(map.FindClassData(SchemaClassID(103), true, &found), S_OK);
  ASSERT_NE(found->dictionaryClass, nullptr);
  EXPECT_EQ(found->dictionaryClass->orbClassID, 103);
  EXPECT_TRUE(Mapped(setup.dictionary.c_str()));
  EXPECT_EQ(setup.Cache(), cache);

  // A class object ID recorded and digested is read back by the next open.
  EXPECT_EQ(map.UpdateClassEntry(999, 1), CFX_E_NOTFOUND);
  // Recording an object ID changes the cache text, so the digest has to be brought up to date
  // afterwards; otherwise the next open would find a mismatch and rebuild.
  ASSERT_EQ(map.UpdateClassEntry(102, 77), S_OK);
  ASSERT_EQ(map.UpdateCacheChecksum(), S_OK);
  EXPECT_EQ(setup.Digest(), Md5Of(setup.Cache()));
  EXPECT_NE(setup.Cache().find("orb102 = \"" + GuidText(SchemaClassID(102)) + ",101,77\""), std::string::npos);
  // The first map lets go of the cache before a second one opens the same files.
  map.Clear();
  Map again;
  ASSERT_EQ(setup.Open(again), S_OK);
  int32_t objectID = 0;
  EXPECT_EQ(again.GetClassObjectID(102, &objectID), S_OK);
  EXPECT_EQ(objectID, 77);
}

// Mark 23 alone causes recaching; 22 and 24 are its neighbours on either side. Whatever its value,
// the mark is 0 after the open.
TEST(ClassMapCache, OnlyAFreshlyMergedFragmentRecachesItsDictionary) {
  for (const uint32_t mark : {22u, 23u, 24u}) {
    SCOPED_TRACE(mark);
    fs::remove_all(TestDir() + "/data");
    CacheSetup setup;
    {
      Map first;
      ASSERT_EQ(setup.Open(first), S_OK);
    }
    // The installer put a newer library in place and merged its fragment.
    Install("cfxtest_schema1_v3", "libdict1.so", k20000101);
    setup.registrar.components[1].fragmentRegistered = mark;
    Map map;
    ASSERT_EQ(setup.Open(map), S_OK);
    const bool recached = mark == 23;
    // The newer library adds class 104, hence six.
    EXPECT_EQ(map.GetClassCount(), recached ? 6u : 5u);
    for (int32_t id : {101, 102, 103}) {
      Map::ClassData* found = nullptr;
      ASSERT_EQ(map.FindClassData(id, false, &found), S_OK);
      // Recaching marks the classes of that dictionary as changed, while the core dictionary's
      // class below stays unmarked.
      EXPECT_EQ(found->changed, recached) << id;
    }
    Map::ClassData* core = nullptr;
    ASSERT_EQ(map.FindClassData(1, false, &core), S_OK);
    EXPECT_FALSE(core->changed);
    EXPECT_EQ(setup.registrar.components[1].fragmentRegistered, 0u);
    EXPECT_EQ(setup.Digest(), Md5Of(setup.Cache()));
    EXPECT_EQ(setup.Cache().find("orb104") != std::string::npos, recached);
  }
}

// The prebuilt cache still holds object ID 77 for class 102, yet the offline map reports 0: object
// IDs in it are not taken over. UpdateCacheChecksum returns S_OK without creating a digest.
TEST(ClassMapCache, OfflineModeTakesThePrebuiltCacheAndWritesNoDigest) {
  CacheSetup setup;
  {
    Map online;
    ASSERT_EQ(setup.Open(online), S_OK);
    ASSERT_EQ(online.UpdateClassEntry(102, 77), S_OK);
    ASSERT_EQ(online.UpdateCacheChecksum(), S_OK);
  }
  // Moving the cache away and deleting its digest leaves offlineCache.cfc as the only cache to
  // read.
  std::rename((setup.base + ".cfd").c_str(), (TestDir() + "/data/offlineCache.cfc").c_str());
  std::remove((setup.base + ".cf5").c_str());
  const std::string prebuilt = ReadFile(TestDir() + "/data/offlineCache.cfc");

  Map map;
  ASSERT_EQ(setup.Open(map, false, true), S_OK);
  EXPECT_EQ(map.GetClassCount(), 5u);
  int32_t objectID = -1;
  // The preset -1 shows that the 0 is a value the call wrote.
  EXPECT_EQ(map.GetClassObjectID(102, &objectID), S_OK);
  EXPECT_EQ(objectID, 0);
  EXPECT_FALSE(Mapped(setup.dictionary.c_str()));
  EXPECT_EQ(map.UpdateCacheChecksum(), S_OK);
  map.Clear();
  // After Clear the usual cache file has the same bytes as the prebuilt one.
  EXPECT_EQ(setup.Cache(), prebuilt);
  EXPECT_FALSE(fs::exists(setup.base + ".cf5"));
}

// The first four cases fail on the digest. The last two carry a matching digest, so the damage
// shows only when the items are read. Either way the open succeeds, keeps the damaged text under
// the dated name and rebuilds the cache from the libraries.
TEST(ClassMapCache, CorruptCachesAreQuarantinedAndBuiltAgain) {
  struct Case {
    const char* name;
    // Damages the cache text or its digest file; returns the new cache text.
    std::string (*damage)(const std::string& cache, const std::string& digestPath);
  };
  const Case cases[] = {
      {"short digest",
       [](const std::string& cache, const std::string& digestPath) {
         std::ofstream(digestPath, std::ios::binary | std::ios::trunc) << std::string(15, 'x');
         return cache;
       }},
      {"missing digest",
       [](const std::string& cache, const std::string& digestPath) {
         std::remove(digestPath.c_str());
         return cache;
       }},
      {"placeholder digest",
       [](const std::string& cache, const std::string& digestPath) {
         // Sixteen '0' characters, the same placeholder that a digest update leaves when it stops
         // halfway.
         std::ofstream(digestPath, std::ios::binary | std::ios::trunc) << std::string(16, '0');
         return cache;
       }},
      {"digest mismatch",
       [](const std::string& cache, const std::string&) {
         std::string text = cache;
         // The first match is in the orb102 item, as the core classes have parents 0 and 1. Its
         // object ID goes from 0 to 9, which still reads well, so only the old digest reveals it.
         text.replace(text.find(",101,0"), 6, ",101,9");
         return text;
       }},
      {"missing parent",
       [](const std::string& cache, const std::string& digestPath) {
         std::string text = cache;
         // No class 909 exists, so class 102 is left with a parent that cannot be found.
         text.replace(text.find(",101,0"), 6, ",909,0");
         return Redigest(text, digestPath);
       }},
      {"value without two commas",
       [](const std::string& cache, const std::string& digestPath) {
         std::string text = cache;
         // One comma remains in the value, after the GUID, and the item is refused.
         text.replace(text.find(",101,0"), 6, ",101");
         return Redigest(text, digestPath);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the quarantined file of the case before, which has the same name on the same
    // day.
    fs::remove_all(TestDir() + "/data");
    CacheSetup setup;
    {
      Map first;
      ASSERT_EQ(setup.Open(first), S_OK);
    }
    const std::string good = setup.Cache();
    // Runs before the cache is overwritten, since it works from the good text and may replace the
    // digest on its own.
    const std::string damaged = c.damage(good, setup.base + ".cf5");
    std::ofstream(setup.base + ".cfd", std::ios::binary | std::ios::trunc) << damaged;

    Map map;
    ASSERT_EQ(setup.Open(map), S_OK);
    EXPECT_EQ(map.GetClassCount(), 5u);
    EXPECT_EQ(ReadFile(QuarantineName(setup.base + ".cfd")), damaged);
    map.Clear();
    EXPECT_EQ(setup.Cache(), good);
    EXPECT_EQ(setup.Digest(), Md5Of(good));
  }
}

// The old library must be unmapped before another takes its file name, or the loader could hand
// back the copy already in memory. So the libraries are unloaded and the class maps cleared first,
// and pointers found earlier are not used again.
TEST(ClassMapCache, ADictionaryUnloadedAndLoadedAgainAtAnotherVersion) {
  CacheSetup setup;
  Map map;
  ASSERT_EQ(setup.Open(map), S_OK);
  Map::ClassData* found = nullptr;
  ASSERT_EQ(map.FindClassData(101, true, &found), S_OK);
  ASSERT_TRUE(Mapped(setup.dictionary.c_str()));
  EXPECT_EQ(map.FindClassData(104, false, &found), CFX_E_NOTFOUND);
  ASSERT_EQ(map.UnloadLibraries(), S_OK);
  map.ClearClassMaps();
  ASSERT_FALSE(Mapped(setup.dictionary.c_str()));

  Install("cfxtest_schema1_v3", "libdict1.so");
  // Recreate is true because the cache on disk is still valid for the old version and would be
  // read as it stands.
  ASSERT_EQ(setup.Open(map, true), S_OK);
  ASSERT_EQ(map.FindClassData(104, true, &found), S_OK);
  ASSERT_NE(found->dictionaryClass, nullptr);
  EXPECT_EQ(found->dictionaryClass->orbClassID, 104);
  EXPECT_EQ(found->parentOrbClassID, 103);
  EXPECT_TRUE(Mapped(setup.dictionary.c_str()));
}

// One library lacks its entry point, one repeats class IDs already held, one does not exist and
// one has a path of over 300 characters. None makes the open fail, and none leaves a section in
// the cache.
TEST(ClassMapCache, LibrariesThatCannotBeCachedAreSkipped) {
  CacheSetup setup;
  const std::string noEntry = Install("cfxtest_schema1_noentry", "libnoentry.so");
  // Another dictionary listing the classes the first one holds.
  const std::string clash = Install("cfxtest_schema1_v1", "libclash.so");
  setup.registrar.Add(SchemaDictionaryID(7), noEntry);
  setup.registrar.Add(SchemaDictionaryID(8), clash);
  setup.registrar.Add(SchemaDictionaryID(9), TestDir() + "/install/DataDictionaries/libmissing.so");
  setup.registrar.Add(SchemaDictionaryID(6), "/" + std::string(300, 'p') + "/libdict.so");
  Map map;
  ASSERT_EQ(setup.Open(map), S_OK);
  EXPECT_EQ(map.GetClassCount(), 5u);
  Map::DictionaryData* dictionary = nullptr;
  for (uint32_t n : {6u, 7u, 8u, 9u}) {
    EXPECT_EQ(map.FindDictionaryData(SchemaDictionaryID(n), false, &dictionary), E_FAIL) << n;
    EXPECT_EQ(setup.Cache().find(GuidText(SchemaDictionaryID(n))), std::string::npos) << n;
  }
  ASSERT_EQ(map.FindDictionaryData(SchemaDictionaryID(1), false, &dictionary), S_OK);
  // The clashing library has neither added to nor replaced the classes of the dictionary that came
  // first.
  EXPECT_EQ(dictionary->classes.size(), 3u);
}

// The process ends at each point of a digest update: once the placeholder is
// written and the cache saved, and once the real digest is in place. The next
// open rebuilds a cache that its digest does not vouch for and reads one it does.
void CrashWhileDigesting() {
  for (const char* point : {"config3InvalidChecksumSet", "config3ValidChecksumSet"}) {
    SCOPED_TRACE(point);
    fs::remove_all(TestDir() + "/data");
    CacheSetup setup;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The hook file is complete before the refresh, because the temporary stream closes at the
      // end of this statement. Only the child refreshes its hook.
      std::ofstream(TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nCrash=true\n";
      cfxRefreshHook();
      Map map;
      setup.Open(map);
      // The hook ends the process with status 0, so 99 tells the parent that the point was not
      // reached.
      std::_Exit(99);  // the point did not end the process
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Taken away before the parent opens the cache that the child left.
    fs::remove(TestDir() + "/CFXHooks.ini");
    const bool vouched = std::string(point) == "config3ValidChecksumSet";
    // After the first point the digest is still the placeholder, so the cache is not vouched for;
    // after the second it is the MD5 of the cache text.
    EXPECT_EQ(setup.Digest() == Md5Of(setup.Cache()), vouched);
    EXPECT_EQ(setup.Digest() == std::string(16, '0'), !vouched);

    Map map;
    ASSERT_EQ(setup.Open(map), S_OK);
    EXPECT_EQ(fs::exists(QuarantineName(setup.base + ".cfd")), !vouched);
    EXPECT_EQ(map.GetClassCount(), 5u);
    Map::ClassData* root = nullptr;
    ASSERT_EQ(map.FindClassData(101, false, &root), S_OK);
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0]->orbClassID, 102);
    // A rebuild has to load the dictionary and reading a valid cache does not, so this confirms
    // which way the open went.
    EXPECT_EQ(Mapped(setup.dictionary.c_str()), !vouched);
    map.Clear();
    EXPECT_EQ(setup.Cache(), setup.Expected());
    EXPECT_EQ(setup.Digest(), Md5Of(setup.Cache()));
  }
}

}  // namespace

// Reports to the parent through its exit code alone: no namespace, failed or done. Leaving with
// _Exit skips the framework's own ending, so failures have to be turned into a code here.
TEST(ClassMapCacheChild, Run) {
  if (std::getenv("CFX_CACHE_CRASH_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  CrashWhileDigesting();
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

// The crash cases run in a newly executed copy of this program, so that entering the test
// installation does not change the mounts of the process running the other tests.
TEST(ClassMapCache, AStopWhileDigestingLeavesACacheTheNextOpenCanTrust) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_CACHE_CRASH_CHILD", "1", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=ClassMapCacheChild.Run", static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 differs from the expected code, so the test fails instead
    // of running on in the child.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as 128 plus the signal number, so 139 would mean signal 11.
  const int got = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}
