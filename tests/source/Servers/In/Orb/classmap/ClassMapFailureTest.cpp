// Every allocation site of the class map, failed in turn through its test point:
// the operation answers E_OUTOFMEMORY, sets the lockdown event and leaves no
// library loaded and no record half bound. Runs in a child process inside a test
// installation, where the hook configuration lives.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "source/Utilities/cfxTestHook.h"
#include "support/Lockdown.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Common/HookRecorder.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "tests/source/Servers/In/Orb/classmap/SchemaInstallation.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using namespace cfxtest;

// One operation: its result, and whether any library stayed loaded or any record bound.
struct Site {
  const char* name;
  // Sets leftover and returns the operation's result. It is called several times for one site, so
  // each run builds its own map and rewrites the files it needs.
  std::function<HRESULT(bool& leftover)> run;
  // When true, FireAll demands at least one recorded point in the TestHookNT pass, so a site that
  // records nothing cannot pass unnoticed.
  bool allocates = true;  // has allocation sites of its own, not only points inside loops
};

std::vector<Site> Sites() {
  return {
      {"load dictionary",
       [](bool& leftover) {
         Map map;
         Map::DictionaryData* dictionary = FillTestDictionary(map, CFX_TEST_DICTIONARY1);
         Map::ClassData* found = nullptr;
         const HRESULT hr = map.FindClassData(5001, true, &found);
         leftover = false;
         // A bound record counts as leftover even after success; FireAll checks the flag only for
         // runs with a point armed, where the load is expected to fail.
         for (Map::ClassData* record : dictionary->classes) leftover |= record->dictionaryClass != nullptr;
         if (hr != S_OK) leftover |= dictionary->library != nullptr || Mapped(CFX_TEST_DICTIONARY1);
         return hr;
       }},
      {"load core dictionary",
       [](bool& leftover) {
         const std::string narrow = CFX_TEST_DICTIONARY1;
         const std::wstring file(narrow.begin(), narrow.end());
         // The registrar keeps the pointer it is given, so file has to outlive it. It is declared
         // before the map because the map holds a reference to it until destroyed.
         CoreRegistrar registrar(file.c_str());
         Map map;
         map.SetRegistrar(&registrar);
         const HRESULT hr = map.LoadCoreDictionary();
         // Read while the map is still alive, so the failed call itself, not the map's destructor,
         // must have unmapped the library.
         leftover = hr != S_OK && Mapped(CFX_TEST_DICTIONARY1);
         return hr;
       }},
      {"downgrade info",
       [](bool& leftover) {
         Map map;
         Access::AddDowngrade(map, MakeGuid(3), 5, 4);
         // With two records, a failure after the first was appended would show as a list that is
         // not empty.
         Access::AddDowngrade(map, MakeGuid(4), 5, 4);
         zk::qal::Vector<_cfxStorageDowngrade> info;
         const HRESULT hr = map.GetDictionaryInfoForDowngrade(info);
         leftover = hr != S_OK && info.size() != 0;
         return hr;
       }},
      {"read digest",
       [](bool& leftover) {
         const std::string base = TestDir() + "/digest";
         const std::wstring storage(base.begin(), base.end());
         Map map;
         map.SetCacheFileNames(storage.c_str());
         const uint8_t bytes[16] = {7};
         map.WriteCacheChecksum(bytes);
         uint8_t* digest = nullptr;
         const HRESULT hr = map.GetChecksumForCacheFile(&digest);
         leftover = hr != S_OK && digest != nullptr;
         // The array belongs to the caller; delete[] on a null pointer does nothing, so the failed
         // runs need no branch.
         delete[] digest;
         return hr;
       }},
      {"decache",
       [](bool& leftover) {
         const std::string path = TestDir() + "/failure.cfd";
         // The section name is kTestDictionary in text form, which ties the entries to
         // component.id below. The temporary stream closes at the end of the statement, so the
         // text is on disk before OpenCache reads it.
         std::ofstream(path, std::ios::trunc)
             << "[{5E1D0001-0001-4000-8000-000000000001}]\n"
                "orb5001 = \"{5E1D0001-0001-4000-8000-000000005001},0,1\"\n"
                "orb5002 = \"{5E1D0001-0001-4000-8000-000000005002},5001,2\"\n";
         Map map;
         Access::OpenCache(map, path);
         cfxComponent2 component{};
         component.id = kTestDictionary;
         component.fileName = const_cast<wchar_t*>(L"/opt/lib/libtest.so");
         const HRESULT hr = map.DecacheDictionary(component, false);
         Map::DictionaryData* dictionary = nullptr;
         // After a failure neither a class nor the dictionary record itself may remain; the lookup
         // passes false so that it does not load a library.
         leftover = hr != S_OK && (map.GetClassCount() != 0 ||
                                   map.FindDictionaryData(kTestDictionary, false, &dictionary) == S_OK);
         return hr;
       }},
      {"initialize from the libraries",
       [](bool& leftover) {
         // Removes what an earlier run stored here, since this site runs once for recording and
         // once more per point.
         fs::remove_all(TestDir() + "/data");
         fs::create_directories(TestDir() + "/data");
         TestRegistrar registrar;
         registrar.Add(kCfxCoreDictionaryID, Install("cfxtest_schema0_v1", "libcfxdd.so"));
         const std::string d1 = Install("cfxtest_schema1_v2", "libfail1.so");
         registrar.Add(SchemaDictionaryID(1), d1);
         Map map;
         map.SetRegistrar(&registrar);
         const HRESULT hr = map.Initialize(WideText(TestDir() + "/data/config3.cfx").c_str(), false, false);
         leftover = hr != S_OK && (map.GetClassCount() != 0 || Mapped(d1.c_str()));
         return hr;
       }},
      {"schema check",
       [](bool& leftover) {
         fs::remove_all(TestDir() + "/data");
         // The last list has dictionaries 1 and 2, the registrar 1 and 3. Dictionary 1 goes from
         // version 1 to 2, 2 is gone and 3 is new, so one check meets an upgrade, a removal and an
         // addition.
         WriteLast({{"cfxtest_schema1_v1", "libcheck1.so", SchemaDictionaryID(1), 1},
                    {"cfxtest_schema2_v1", "libcheck2.so", SchemaDictionaryID(2), 1}});
         TestRegistrar registrar;
         registrar.Add(SchemaDictionaryID(1), Install("cfxtest_schema1_v2", "libcheck1.so"), 2);
         registrar.Add(SchemaDictionaryID(3), Install("cfxtest_schema2_v1", "libcheck3.so"), 1);
         Map map;
         map.SetRegistrar(&registrar);
         // Nothing is inspected here beyond the result and the lockdown event.
         leftover = false;
         return map.CheckForSchemaChanges(nullptr);
       }},
      {"previous dictionaries",
       [](bool& leftover) {
         fs::remove_all(TestDir() + "/data");
         WriteLast({{"cfxtest_schema0_v1", "libcfxdd.so", kCfxCoreDictionaryID, 1},
                    {"cfxtest_schema1_v2", "libprev1.so", SchemaDictionaryID(1), 2}});
         TestRegistrar registrar;
         const std::string core = Install("cfxtest_schema0_v1", "libcfxdd.so");
         const std::string d1 = Install("cfxtest_schema1_v1", "libprev1.so");
         registrar.Add(kCfxCoreDictionaryID, core);
         // Registered at version 1 while the last list says 2, which makes dictionary 1 a
         // downgrade.
         registrar.Add(SchemaDictionaryID(1), d1, 1);
         Map map;
         map.SetRegistrar(&registrar);
         HRESULT hr = map.InitializeAndCheckForSchemaChanges(nullptr);
         if (hr == S_OK) hr = map.LoadPreviousDictionaries(false);
         // Here leftover means damage to the installation: both registered library files must
         // still exist, whether the calls succeeded or not.
         leftover = !fs::exists(core) || !fs::exists(d1);
         if (hr == S_OK) {
           // Empties the map so that LoadDictionaries starts afresh and its allocation points are
           // recorded and failed as well.
           map.UnloadLibraries();
           map.ClearClassMaps();
           hr = map.LoadDictionaries(true);
         }
         return hr;
       }},
      {"build tree",
       [](bool& leftover) {
         Map map;
         FillTestDictionary(map, CFX_TEST_DICTIONARY1);
         const HRESULT hr = map.BuildTree();
         // A failed build must keep both class records that FillTestDictionary entered.
         leftover = hr != S_OK && map.GetClassCount() != 2;
         return hr;
       },
       false},
  };
}

// Arms one point. Each call truncates the file, so the new name replaces the old one, and the
// stream is closed before the refresh.
void WriteHooks(const std::string& name, const char* action) {
  std::ofstream(TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << name << "\n" << action << "=true\n";
  cfxRefreshHook();
}

// Runs each site once with recording on to learn its points, then once per point with that point
// armed. A new allocation point within a site is therefore covered without being listed here.
void FireAll(const std::string& kind, const char* action) {
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  for (const Site& site : Sites()) {
    SCOPED_TRACE(site.name);
    bool leftover = false;
    RecordHooks(true);
    EXPECT_EQ(site.run(leftover), S_OK);
    RecordHooks(false);
    const std::vector<std::string> points = RecordedPoints(kind);
    if (kind == "TestHookNT" && site.allocates) {
      EXPECT_FALSE(points.empty()) << "no allocation site";
    }
    for (const std::string& point : points) {
      SCOPED_TRACE(point);
      WriteHooks(point, action);
      EXPECT_EQ(site.run(leftover), E_OUTOFMEMORY);
      EXPECT_FALSE(leftover);
      EXPECT_TRUE(lockdown.isSet());
      // Cleared after each point, so that the next check cannot be satisfied by this failure's
      // event.
      lockdown.reset();
      // Disarms the point before the next site's recording run, which must succeed. The checks
      // above are EXPECTs, so this line is reached even when one fails.
      WriteHooks("none", action);
    }
  }
}

// Starts this test binary again, running only ClassMapFailureChild.Run. The variable is set after
// the fork, so the parent's environment stays as it was.
int RunChild(const char* kind) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_TEST_POINT_KIND", kind, 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=ClassMapFailureChild.Run", static_cast<char*>(nullptr));
    // Reached only if exec failed; _Exit skips the exit handlers copied from the parent.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus its number, for example 139 for signal 11.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(ClassMapFailureChild, Run) {
  const char* kind = std::getenv("CFX_TEST_POINT_KIND");
  if (kind == nullptr) GTEST_SKIP() << "runs only as the child of an allocation-failure test";
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  if (std::string(kind) == "nt")
    FireAll("TestHookNT", "SimulateMemoryAllocationFailure");
  else
    FireAll("TestHook", "SimulateMemoryAllocationFailureAndThrow");
  // The exit code is the only result the parent sees, so failed EXPECTs are turned into
  // kChildFailed here.
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(ClassMapFailure, EachAllocationSiteFailsCleanly) {
  const int got = RunChild("nt");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

// The same sites with points that throw: the operations must still answer E_OUTOFMEMORY, so no
// exception may escape them.
TEST(ClassMapFailure, AThrowWhileBindingClassesLeavesNoneBound) {
  const int got = RunChild("throw");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}
