// Schema-change detection against the "Last" folder, the schema log, the Last
// refresh, the repair of libraries a downgrade load left disabled, and loading
// the previous installation's dictionaries. The check reads the installation
// directory from /etc and the refresh copies the fixed registry under
// /var/local, so these run in a child process with both in a private mount
// namespace.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "source/Servers/In/Orb/classmap/CcfxDisabledLibraries.h"
#include "support/Tracer.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Servers/In/Orb/classmap/ClassMapFixture.h"
#include "tests/source/Servers/In/Orb/classmap/SchemaInstallation.h"

namespace {

using namespace cfxtest;

// Each SchemaCheck test names a part and has RunSchemaChild start this same binary again with that
// name in the environment. There SchemaCheckChild.Run enters the private installation, calls the
// one function for the part and turns the outcome into an exit code, which the parent reads as
// pass, fail or skip. The part functions share the directories under TestDir, so they empty them
// with ResetInstallation before building the next installation. A typical case fills the "Last"
// folder, registers libraries with a TestRegistrar, hands that to a Map and only then runs the
// check.
constexpr const char kRegistry[] = "/var/local/torvane/cfx/Data/cfx.cfr";

const GUID kD1 = SchemaDictionaryID(1);
const GUID kD2 = SchemaDictionaryID(2);
// The real acquisition dictionary ID, because the boundary and changed flags are expected for this
// dictionary alone; kD1 and kD2 leave both false.
const GUID kMesrig = kCfxMesrigDictionaryID;

// A library the registrar will report: the test build `library` is installed under the file name
// `as`. The order of the fields differs from LastEntry, which puts the ID third.
struct Registered {
  GUID id;
  std::string library;
  std::string as;
  uint32_t version;
};

// Reduces a list to GUID texts, so that the order of the map does not matter and a mismatch prints
// readable IDs.
std::set<std::string> Ids(const Map::DictionaryMap& list) {
  std::set<std::string> ids;
  for (const auto& [id, record] : list) ids.insert(GuidText(id));
  return ids;
}
std::set<std::string> Ids(std::initializer_list<GUID> list) {
  std::set<std::string> ids;
  for (const GUID& id : list) ids.insert(GuidText(id));
  return ids;
}

// The log with each stamp replaced by "[stamp]"; the stamps must be today's UTC date.
std::string LogWithoutStamps(const std::string& path) {
  const std::string text = ReadFile(path);
  char today[16];
  const time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  std::strftime(today, sizeof today, "%m/%d/%Y", &utc);
  // Only the date is captured and compared; the time of day just has to have the right shape.
  const std::regex stamp(R"(\[(\d\d/\d\d/\d{4}) \d\d:\d\d:\d\d\])");
  for (std::sregex_iterator it(text.begin(), text.end(), stamp), end; it != end; ++it)
    EXPECT_EQ((*it)[1].str(), today);
  return std::regex_replace(text, stamp, "[stamp]");
}

// Only the data directory is made again. The installation directory stays absent until a case puts
// something into it, so no library, "Last" copy or log carries over from the case before.
void ResetInstallation() {
  fs::remove_all(TestDir() + "/install");
  fs::remove_all(TestDir() + "/data");
  fs::create_directories(TestDir() + "/data");
}

// Runs the table of installations first, then single checks of the downgrade record, the startup
// flags and a registrar without the downgrade listing. A failed ASSERT returns from this function,
// so the cases after it are not run; the child still reports the failure.
void SchemaCases() {
  const std::string I = InstallDirectory();
  const std::string L = LastDirectory();
  // One installation and what the check must make of it: `last` is the previous state,
  // `registered` the present one, and the four sets hold the IDs expected in each list.
  struct Case {
    const char* name;
    std::vector<LastEntry> last;
    std::vector<Registered> registered;
    std::set<std::string> added, removed, upgraded, downgraded;
    bool mesrigBoundary, mesrigChanged;
    std::string log;  // between the header and the trailer
  };
  // The log names the old file only when its name differs by more than case: LibDict1.so is left
  // out, libold1.so is given. 0x80000000 against 2 is an upgrade, which a signed comparison would
  // turn into a downgrade. For the acquisition dictionary the boundary flag is set by 4 to 3 but
  // not by 3 to 2 or 2 to 4, while the changed flag is set by all three.
  const Case cases[] = {
      {"first start",
       {},
       {{kD1, "cfxtest_schema1_v1", "libdict1.so", 1}, {kD2, "cfxtest_schema2_v1", "libdict2.so", 1}},
       Ids({kD1, kD2}), {}, {}, {}, false, false,
       "ADDED: \"" + I + "libdict1.so\" (version 1)\nADDED: \"" + I + "libdict2.so\" (version 1)\n"},
      {"upgrade, same file name in another case",
       {{"cfxtest_schema1_v1", "LibDict1.so", kD1, 1}},
       {{kD1, "cfxtest_schema1_v2", "libdict1.so", 2}},
       {}, {}, Ids({kD1}), {}, false, false,
       "UPGRADED: \"" + I + "libdict1.so\" (version 2) from version 1\n"},
      {"downgrade from another file, and a removal",
       {{"cfxtest_schema1_v2", "libold1.so", kD1, 5}, {"cfxtest_schema2_v1", "libdict2.so", kD2, 1}},
       {{kD1, "cfxtest_schema1_v1", "libdict1.so", 4}},
       {}, Ids({kD2}), {}, Ids({kD1}), false, false,
       "REMOVED: \"" + L + "libdict2.so\" (version 1)\nDOWNGRADED: \"" + I + "libdict1.so\" (version 4) from \"" + L +
           "libold1.so\" (version 5)\n"},
      {"unchanged", {{"cfxtest_schema1_v1", "libdict1.so", kD1, 1}}, {{kD1, "cfxtest_schema1_v1", "libdict1.so", 1}},
       {}, {}, {}, {}, false, false, ""},
      {"versions compare unsigned",
       {{"cfxtest_schema1_v1", "libdict1.so", kD1, 2}},
       {{kD1, "cfxtest_schema1_v1", "libdict1.so", 0x80000000u}},
       {}, {}, Ids({kD1}), {}, false, false,
       "UPGRADED: \"" + I + "libdict1.so\" (version 2147483648) from version 2\n"},
      {"acquisition dictionary 4 to 3", {{"cfxtest_schema2_v1", "libmesrig.so", kMesrig, 4}},
       {{kMesrig, "cfxtest_schema2_v1", "libmesrig.so", 3}}, {}, {}, {}, Ids({kMesrig}), true, true,
       "DOWNGRADED: \"" + I + "libmesrig.so\" (version 3) from version 4\n"},
      {"acquisition dictionary 3 to 2", {{"cfxtest_schema2_v1", "libmesrig.so", kMesrig, 3}},
       {{kMesrig, "cfxtest_schema2_v1", "libmesrig.so", 2}}, {}, {}, {}, Ids({kMesrig}), false, true,
       "DOWNGRADED: \"" + I + "libmesrig.so\" (version 2) from version 3\n"},
      {"acquisition dictionary 2 to 4", {{"cfxtest_schema2_v1", "libmesrig.so", kMesrig, 2}},
       {{kMesrig, "cfxtest_schema2_v1", "libmesrig.so", 4}}, {}, {}, Ids({kMesrig}), {}, false, true,
       "UPGRADED: \"" + I + "libmesrig.so\" (version 4) from version 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetInstallation();
    WriteLast(c.last);
    TestRegistrar registrar;
    for (const Registered& r : c.registered) registrar.Add(r.id, Install(r.library, r.as), r.version);
    Map map;
    map.SetRegistrar(&registrar);
    ASSERT_EQ(map.CheckForSchemaChanges(nullptr), S_OK);
    EXPECT_EQ(Ids(Access::Added(map)), c.added);
    EXPECT_EQ(Ids(Access::Removed(map)), c.removed);
    EXPECT_EQ(Ids(Access::Upgraded(map)), c.upgraded);
    EXPECT_EQ(Ids(Access::Downgraded(map)), c.downgraded);
    EXPECT_EQ(map.HasSchemaChanges(), !c.log.empty());
    // Starts as true, so the call has to write false itself in the cases that expect it.
    bool boundary = true;
    EXPECT_EQ(map.GetMesrigBoundaryDowngrade(&boundary), S_OK);
    EXPECT_EQ(boundary, c.mesrigBoundary);
    EXPECT_EQ(Access::MesrigChanged(map), c.mesrigChanged);
    for (const auto& [id, record] : Access::Registered(map)) {
      const std::string text = GuidText(id);
      // Addition binds tighter than the comparison: a registered dictionary is marked if it is in
      // at least one of the three lists. An unchanged one gives 0 + 0 + 0 and stays unmarked.
      EXPECT_EQ(record->copyToLast, c.added.count(text) + c.upgraded.count(text) + c.downgraded.count(text) != 0);
    }
    const std::string log = TestDir() + "/data/cfxSchema.log";
    // The header and trailer are written even when nothing changed. The reset removed the previous
    // log, so the file holds this one entry alone.
    ASSERT_EQ(map.LogSchemaChanges(zk::qal::String(log.c_str())), S_OK);
    EXPECT_EQ(LogWithoutStamps(log),
              "[stamp] The following schema changes are detected:\n" + c.log + "[stamp] End of schema changes.\n\n");
  }

  // A downgrade's public record.
  ResetInstallation();
  WriteLast({{"cfxtest_schema1_v2", "libdict1.so", kD1, 5}});
  TestRegistrar registrar;
  registrar.Add(kD1, Install("cfxtest_schema1_v1", "libdict1.so"), 4);
  Map map;
  map.SetRegistrar(&registrar);
  ASSERT_EQ(map.CheckForSchemaChanges(nullptr), S_OK);
  zk::qal::Vector<_cfxStorageDowngrade> info;
  ASSERT_EQ(map.GetDictionaryInfoForDowngrade(info), S_OK);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(GuidText(info[0].dictionaryID), GuidText(kD1));
  EXPECT_EQ(info[0].oldSchemaVersion, 5u);
  EXPECT_EQ(info[0].newSchemaVersion, 4u);

  // A named storage opened without asking for the check is not checked.
  cfxStartupOptions named{};
  named.size = kCfxStartupOptionsSize;
  named.flags = CFX_STARTUP_NAME;
  // The option field takes a non-const pointer, hence the cast.
  named.storageName = const_cast<wchar_t*>(L"other.cfx");
  Map skipped;
  skipped.SetRegistrar(&registrar);
  EXPECT_EQ(skipped.InitializeAndCheckForSchemaChanges(&named), S_OK);
  EXPECT_FALSE(skipped.HasSchemaChanges());
  // Skipping the check also means that no cache was opened, although the call returned S_OK.
  EXPECT_EQ(Access::CacheIni(skipped), nullptr);
  // The same map serves again, since the skipped call left no lists and no cache in it. The check
  // now sees version 5 in "Last" against the registered 4.
  named.flags |= CFX_STARTUP_CHECKSCHEMA;
  // The options keep only a pointer into this string, so it has to live until the call is over.
  std::wstring otherPath = WideText(TestDir() + "/data/other.cfx");
  named.storageName = otherPath.data();
  EXPECT_EQ(skipped.InitializeAndCheckForSchemaChanges(&named), S_OK);
  EXPECT_TRUE(skipped.HasDowngradedDictionaries());
  EXPECT_NE(Access::CacheIni(skipped), nullptr);

  // Without the downgrade listing every registered dictionary counts as added.
  Map unlisted;
  registrar.downgradeInterface = false;
  unlisted.SetRegistrar(&registrar);
  // The error is returned, yet the added list is filled: kD1 lands there although "Last" holds its
  // version 5, which would otherwise make it a downgrade.
  EXPECT_EQ(unlisted.CheckForSchemaChanges(nullptr), E_NOINTERFACE);
  EXPECT_EQ(Ids(Access::Added(unlisted)), Ids({kD1}));
}

// Sets up one downgraded dictionary, 5 to 4, and one unchanged at 1, so that the refresh has one
// library to replace and one to leave. The check has to run first, because it marks the records to
// be copied.
void LastRefresh() {
  ResetInstallation();
  fs::create_directories("/var/local/torvane/cfx/Data");
  // The content only has to be recognizable: it is compared with the copy in "Last" further down.
  std::ofstream(kRegistry) << "[TESSEL]\nSchemaVersion = 3\n";
  WriteLast({{"cfxtest_schema1_v2", "libold1.so", kD1, 5}, {"cfxtest_schema2_v1", "libdict2.so", kD2, 1}});
  TestRegistrar registrar;
  const std::string d1 = Install("cfxtest_schema1_v1", "libdict1.so");
  registrar.Add(kD1, d1, 4);
  registrar.Add(kD2, Install("cfxtest_schema2_v1", "libdict2.so"), 1);
  Map map;
  map.SetRegistrar(&registrar);
  ASSERT_EQ(map.CheckForSchemaChanges(nullptr), S_OK);

  cfxStartupOptions named{};
  named.size = kCfxStartupOptionsSize;
  named.flags = CFX_STARTUP_NAME;
  named.storageName = const_cast<wchar_t*>(L"other.cfx");
  // For a named storage the call succeeds without touching the folder, so the old library is still
  // there.
  EXPECT_EQ(map.UpdateLastFolder(&named), S_OK);
  EXPECT_TRUE(fs::exists(LastDirectory() + "libold1.so"));

  ASSERT_EQ(map.UpdateLastFolder(nullptr), S_OK);
  // The downgraded dictionary's old copy is replaced by the installed library;
  // the unchanged one stays as it was.
  EXPECT_FALSE(fs::exists(LastDirectory() + "libold1.so"));
  EXPECT_EQ(ReadFile(LastDirectory() + "libdict1.so"), ReadFile(d1));
  EXPECT_EQ(ReadFile(LastDirectory() + "cfx.cfr"), ReadFile(kRegistry));
  struct stat status {};
  ASSERT_EQ(::stat((LastDirectory() + "libdict1.so").c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky, so a stray special bit fails the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((LastDirectory() + "cfx.cfr").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(LastDirectory().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  for (const auto& entry : fs::directory_iterator(LastDirectory()))
    EXPECT_EQ(entry.path().string().find(".XXXXXX"), std::string::npos);
}

// Covers both states an interrupted downgrade load can leave: a library present under both names,
// where the plain file wins, and one present only under the disabled name, which is renamed back.
void DisabledLibrariesRepaired() {
  ResetInstallation();
  WriteLast({});
  TestRegistrar registrar;
  const std::string both = Install("cfxtest_schema1_v1", "libboth.so");
  const std::string moved = Install("cfxtest_schema2_v1", "libmoved.so");
  // Text unlike the library's, so the comparison after the check shows which of the two files
  // survived.
  std::ofstream(both + "DisableLoadForDowngrade") << "older";
  fs::rename(moved, moved + "DisableLoadForDowngrade");
  registrar.Add(kD1, both);
  // Registered under its plain name although only the disabled file exists at this point; the
  // check has to find the other name from this path.
  registrar.Add(kD2, moved);
  {
    Map map;
    map.SetRegistrar(&registrar);
    ASSERT_EQ(map.CheckForSchemaChanges(nullptr), S_OK);
  }
  EXPECT_FALSE(fs::exists(both + "DisableLoadForDowngrade"));
  EXPECT_EQ(ReadFile(both), ReadFile(SchemaLibrary("cfxtest_schema1_v1")));
  EXPECT_FALSE(fs::exists(moved + "DisableLoadForDowngrade"));
  EXPECT_EQ(ReadFile(moved), ReadFile(SchemaLibrary("cfxtest_schema2_v1")));

  // A process killed while the libraries are disabled: the next check repairs.
  const pid_t pid = ::fork();
  // The child leaves through _Exit, which runs no destructors. A normal return would destroy
  // `disabled`, and leaving its scope gives the names back, so there would be nothing to repair.
  if (pid == 0) {
    CcfxDisabledLibraries disabled;
    zk::qal::Vector<zk::qal::String> paths;
    paths.push_back(zk::qal::String(both.c_str()));
    paths.push_back(zk::qal::String(moved.c_str()));
    std::_Exit(disabled.Disable(paths) == S_OK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Proves that the child really left the libraries disabled; otherwise the checks below would
  // pass without any repair.
  ASSERT_FALSE(fs::exists(both));
  ASSERT_FALSE(fs::exists(moved));
  Map map;
  map.SetRegistrar(&registrar);
  ASSERT_EQ(map.CheckForSchemaChanges(nullptr), S_OK);
  EXPECT_TRUE(fs::exists(both));
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(both + "DisableLoadForDowngrade"));
  EXPECT_FALSE(fs::exists(moved + "DisableLoadForDowngrade"));
}

// The installed core and dictionary 1 at version 1; the "Last" folder holds
// version 2 of dictionary 1 (a downgrade) and, when asked, a library that can
// never load.
struct Downgrade {
  TestRegistrar registrar;
  // Both libraries are installed by member initializers, which run before the constructor body
  // that registers their paths.
  std::string core = Install("cfxtest_schema0_v1", "libcfxdd.so");
  std::string d1 = Install("cfxtest_schema1_v1", "libdict1.so");

  explicit Downgrade(bool broken) {
    std::vector<LastEntry> last = {{"cfxtest_schema0_v1", "libcfxdd.so", kCfxCoreDictionaryID, 1},
                                   {"cfxtest_schema1_v2", "libdict1.so", kD1, 2}};
    // Dictionary 2 is listed in "Last" but not registered, so it counts as removed and exists only
    // as a previous dictionary.
    if (broken) last.push_back({"cfxtest_schema2_v1", "libbroken.so", kD2, 1});
    WriteLast(last);
    // WriteLast has put a real library and its registry entry in place; truncating the file
    // afterwards keeps the entry but makes the load fail.
    if (broken) std::ofstream(LastDirectory() + "libbroken.so", std::ios::trunc) << "not a library";
    registrar.Add(kCfxCoreDictionaryID, core);
    registrar.Add(kD1, d1, 1);
  }
  // Requires the plain names to exist and the disabled ones to be gone, so a library present under
  // both names also counts as a failure.
  bool InstalledUnderTheirNames() const {
    return fs::exists(core) && fs::exists(d1) && !fs::exists(core + "DisableLoadForDowngrade") &&
           !fs::exists(d1 + "DisableLoadForDowngrade");
  }
};

// Loads the previous dictionaries once with success, followed by the return to the installed ones,
// and once with a library that cannot load. `setup` is declared before `map` because the map keeps
// a pointer to its registrar.
void PreviousDictionaries() {
  {
    ResetInstallation();
    Downgrade setup(false);
    Map map;
    map.SetRegistrar(&setup.registrar);
    ASSERT_EQ(map.InitializeAndCheckForSchemaChanges(nullptr), S_OK);
    ASSERT_TRUE(map.HasDowngradedDictionaries());
    ASSERT_EQ(map.LoadPreviousDictionaries(false), S_OK);
    EXPECT_TRUE(setup.InstalledUnderTheirNames());
    // The previous copy itself has to be mapped, not the installed library of the same file name.
    EXPECT_TRUE(Mapped((LastDirectory() + "libdict1.so").c_str()));
    Map::ClassData* found = nullptr;
    ASSERT_EQ(map.FindClassData(103, false, &found), S_OK);  // only the previous version has it
    ASSERT_NE(found->dictionaryClass, nullptr);
    zk::qal::Vector<Map::ClassData*> carried;
    map.GetDowngradeClasses(carried);
    EXPECT_EQ(carried.size(), 3u);

    // The data downgrade then goes back to the installed dictionaries.
    ASSERT_EQ(map.UnloadLibraries(), S_OK);
    ASSERT_EQ(map.ClearClassMaps(), S_OK);
    EXPECT_FALSE(Mapped((LastDirectory() + "libdict1.so").c_str()));
    ASSERT_EQ(map.LoadDictionaries(true), S_OK);
    EXPECT_EQ(map.GetClassCount(), 4u);
    // Class 103 exists only in version 2, so finding it here would mean that records of the
    // previous dictionary had survived.
    EXPECT_EQ(map.FindClassData(103, false, &found), CFX_E_NOTFOUND);
    ASSERT_EQ(map.FindClassData(102, false, &found), S_OK);
    EXPECT_NE(found->dictionaryClass, nullptr);
    // The downgraded dictionary's path names no known dictionary: all classes go.
    map.GetDowngradeClasses(carried);
    // The list is replaced, not appended to: the same vector held 3 entries before and holds 4
    // now, not 7.
    EXPECT_EQ(carried.size(), 4u);
  }
  {
    ResetInstallation();
    Downgrade setup(true);
    Map map;
    map.SetRegistrar(&setup.registrar);
    ASSERT_EQ(map.InitializeAndCheckForSchemaChanges(nullptr), S_OK);
    // Tracing to stderr is switched on just for this load, as the trace is the only place where
    // the single passes show; it is switched off again after the capture.
    cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(map.LoadPreviousDictionaries(false), E_FAIL);
    const std::string trace = testing::internal::GetCapturedStderr();
    cfTraceInitialize(0, 0, nullptr, 0);
    std::vector<int> passes;
    const std::regex line("Failed to load " + LastDirectory() + "libbroken\\.so at iteration (\\d+)");
    for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it)
      passes.push_back(std::stoi((*it)[1].str()));
    // The load is repeated in passes, and a library that fails in each of them is reported 1000
    // times before the call gives up with E_FAIL.
    ASSERT_EQ(passes.size(), 1000u);
    // The passes are counted from 1 without gaps: passes[0] is 1 and passes[999] is 1000.
    for (size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(passes[i], static_cast<int>(i + 1));
    // A failed load must give the installed libraries their names back just as a successful one
    // does.
    EXPECT_TRUE(setup.InstalledUnderTheirNames());
  }
}

// Random installations against a plain model of the comparison: which list each
// dictionary lands in, with which versions, and which are marked for "Last".
void RandomInstallations() {
  // A failing run can be repeated by putting the printed seed into this variable. The standard
  // fixes the output of mt19937, and the code takes remainders of it instead of using a
  // distribution, so a seed gives the same rounds with any standard library.
  const char* seedText = std::getenv("CFX_SCHEMA_SEED");
  const uint32_t seed = seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10))
                                            : std::random_device{}();
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 1000 : 30;
  std::printf("schema check seed %u, %d rounds\n", seed, rounds);
  std::mt19937 random(seed);
  // Small numbers for frequent ties and the acquisition range, 0 as a valid version, and values on
  // both sides of the sign bit to catch a signed comparison.
  const uint32_t versions[] = {0, 1, 2, 3, 4, 0x7fffffffu, 0x80000000u, 0xffffffffu};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ResetInstallation();
    fs::create_directories(LastDirectory());
    std::map<std::string, uint32_t> registered, previous;  // braced GUID -> version
    TestRegistrar registrar;
    std::string registry = "[TESSELComponents]\n";
    std::string sections;
    for (uint32_t n = 1; n <= 12; ++n) {
      const GUID id = SchemaDictionaryID(n);
      // Registered and previous are drawn independently, each present about two times in three, so
      // a dictionary can be on both sides, on one or on neither.
      if (random() % 3 != 0) {
        const uint32_t version = versions[random() % 8];
        // No file is created at this path: the comparison has to work from the registered version
        // alone.
        registrar.Add(id, InstallDirectory() + "lib" + std::to_string(n) + ".so", version);
        registered[GuidText(id)] = version;
      }
      if (random() % 3 != 0) {
        const uint32_t version = versions[random() % 8];
        const std::string name = "lib" + std::to_string(n) + ".so";
        // Not a loadable library, so the previous version can only come from the registry text.
        std::ofstream(LastDirectory() + name) << "copy";
        std::string text = GuidText(id);
        // The component list and the sections are collected apart and joined at the end, so that
        // the items stay together under their own heading.
        registry += "c" + std::to_string(n) + " = \"c" + std::to_string(n) + "\"\n";
        // The GUID text is 38 characters with its braces; from position 1, 36 characters leave the
        // bare identifier.
        sections += "[c" + std::to_string(n) + "]\nIdentifier = \"" + text.substr(1, 36) + "\"\nFileName = \"" +
                    name + "\"\nSchemaVersion = " + std::to_string(version) + "\n";
        previous[text] = version;
      }
    }
    std::ofstream(LastDirectory() + "cfx.cfr") << registry << sections;
    Map map;
    map.SetRegistrar(&registrar);
    ASSERT_EQ(map.CheckForSchemaChanges(nullptr), S_OK);

    std::map<std::string, std::pair<uint32_t, uint32_t>> added, removed, upgraded, downgraded;
    for (const auto& [id, version] : registered) {
      const auto found = previous.find(id);
      // Not known before, so there is no previous version and 0 stands in its place. Equal
      // versions match none of the three branches and stay out of the model's lists.
      if (found == previous.end()) added[id] = {version, 0};
      else if (version < found->second) downgraded[id] = {version, found->second};
      else if (version > found->second) upgraded[id] = {version, found->second};
    }
    for (const auto& [id, version] : previous)
      if (registered.count(id) == 0) removed[id] = {version, 0};
    // Brings a list into the form of the model. The previous version is read only for upgrades and
    // downgrades; for the other two lists it is set to 0 on both sides and so not compared.
    const auto seen = [](const Map::DictionaryMap& list, bool withPrevious) {
      std::map<std::string, std::pair<uint32_t, uint32_t>> out;
      for (const auto& [id, record] : list)
        out[GuidText(id)] = {record->schemaVersion, withPrevious ? record->previousSchemaVersion : 0};
      return out;
    };
    EXPECT_EQ(seen(Access::Added(map), false), added);
    EXPECT_EQ(seen(Access::Removed(map), false), removed);
    EXPECT_EQ(seen(Access::Upgraded(map), true), upgraded);
    EXPECT_EQ(seen(Access::Downgraded(map), true), downgraded);
    for (const auto& [id, record] : Access::Registered(map)) {
      const std::string text = GuidText(id);
      EXPECT_EQ(record->copyToLast, added.count(text) + upgraded.count(text) + downgraded.count(text) != 0);
    }
    // Stops at the first bad round, whose number SCOPED_TRACE has added to the messages.
    if (testing::Test::HasFailure()) return;
  }
}

// Forks and executes the same binary with a filter for the child test, so the part starts in a
// fresh process and its mounts do not affect the parent. Returns the exit code, or 128 plus the
// signal number if the child was killed: signal 9 gives 137.
int RunSchemaChild(const char* part) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_SCHEMA_TEST_PART", part, 1);
    ::setenv("TZ", "UTC", 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=SchemaCheckChild.Run", static_cast<char*>(nullptr));
    // Reached only if execl failed, as it does not return on success.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Entry point of the child process. In an ordinary run of the whole suite the variable is not set,
// and the test skips itself.
TEST(SchemaCheckChild, Run) {
  const char* part = std::getenv("CFX_SCHEMA_TEST_PART");
  if (part == nullptr) GTEST_SKIP() << "runs only as the child of a schema-check test";
  // Leaves before a part has touched /var/local or the installation, with a code of its own that
  // the parent turns into a skip.
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  ::tzset();
  const std::string which = part;
  // These names have to match the strings that the SchemaCheck tests pass to RunSchemaChild.
  if (which == "cases") SchemaCases();
  if (which == "last") LastRefresh();
  if (which == "repair") DisabledLibrariesRepaired();
  if (which == "previous") PreviousDictionaries();
  if (which == "random") RandomInstallations();
  // A failed ASSERT only returns from the part function, so the result is asked for here. _Exit
  // then hands the code to the parent without running the rest of the test program.
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(SchemaCheck, TheFourListsAndTheLog) {
  const int got = RunSchemaChild("cases");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  // Every code other than kChildDone fails the test, including 127 for a failed start and the
  // values above 128 for a signal.
  EXPECT_EQ(got, kChildDone);
}

TEST(SchemaCheck, TheLastFolderTakesTheChangedLibrariesAndTheRegistry) {
  const int got = RunSchemaChild("last");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

TEST(SchemaCheck, LibrariesLeftDisabledAreRepaired) {
  const int got = RunSchemaChild("repair");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

TEST(SchemaCheck, PreviousDictionariesLoadOrGiveTheirNamesBack) {
  const int got = RunSchemaChild("previous");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

TEST(SchemaCheck, RandomInstallationsAgreeWithAPlainModel) {
  const int got = RunSchemaChild("random");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}
