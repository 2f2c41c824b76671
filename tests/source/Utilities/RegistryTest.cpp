// The registry file and its fragments, through registrars made directly over
// a test installation (each as a new process would make it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "source/Utilities/cfxFragments.h"
#include "source/Utilities/cfxStringResource.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Utilities/DataFiles.h"
#include "tests/source/Utilities/Registry.h"

using namespace regtest;

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would be found at every
// position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The registration value of a fragment as its modification time gives it.
std::string Registration(const std::string& fragment) {
  struct stat info;
  EXPECT_EQ(::stat(fragment.c_str(), &info), 0);
  // The 64-bit time is written as two decimal numbers, the low 32 bits first. For 1700000000
  // seconds it is 133444736000000000, which gives "3329032192 31070023".
  const uint64_t time = cfx::utils::WindowsFileTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu32 " %" PRIu32, static_cast<uint32_t>(time),
                static_cast<uint32_t>(time >> 32));
  return text;
}

// Sets access and modification time to a whole second, so that the registration value is the same
// in every run. The ASSERT needs a function that returns void, and on failure it leaves this
// helper, not the test that called it.
void SetTime(const std::string& file, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The registry is compared with this text as a whole, so the order of sections and keys, the
// spacing and the quotes all count. The two @...@ marks stand for folders that are known only at
// run time.
const char kFreshRegistry[] =
    "[TESSEL]\n"
    "ConfigFile = \"@DATA@config3.cfx\"\n"
    "SchemaVersion = 0\n"
    "\n"
    "[TESSELComponents]\n"
    "cfxdd = \"cfxdd\"\n"
    "\n"
    "[cfxdd]\n"
    "Identifier = \"790F6A90-E0D8-11D3-AA15-005004D131EE\"\n"
    "FileName = \"@INSTALL@DataDictionaries/libcfxdd.so\"\n"
    "SchemaVersion = 0\n"
    "FragmentRegistered = 0\n"
    "LastInstalledSchemaVersion = 0\n"
    "Prefix = \"cf\"\n"
    "\n";

}  // namespace

TEST(Registry, AFreshSystemGetsTheFirstRunEntriesAndTheCoreDictionaryAlone) {
  const Installation setup;
  const RegistrarPtr registrar = setup.Make();
  std::string expected = Replace(kFreshRegistry, "@DATA@", utiltest::DataDir());
  expected = Replace(expected, "@INSTALL@", setup.install);
  EXPECT_EQ(setup.Text(), expected);
  // The side file holds the digest as raw bytes, so it is turned into hex before it is compared
  // with the MD5 of the registry.
  EXPECT_EQ(utiltest::Hex(Read(cfxtest::TestDir() + "/reg/cfx.cf5")), utiltest::Md5sum(setup.registry));
  EXPECT_EQ(utiltest::ModeOf(setup.registry), 0644u);

  const auto dictionaries = Components(*registrar, kCfxDataDictionaryComponent);
  ASSERT_EQ(dictionaries.size(), 1u);
  EXPECT_EQ(dictionaries[0].name, L"cfxdd");
  EXPECT_EQ(dictionaries[0].fileName, Wide(setup.install + "DataDictionaries/libcfxdd.so"));
  EXPECT_EQ(dictionaries[0].prefix, L"cf");
  EXPECT_EQ(dictionaries[0].lastInstalled, 0u);
  for (uint32_t type : {4u, 5u, 6u}) EXPECT_TRUE(Components(*registrar, type).empty()) << type;

  IcfxEnumComponent* components = nullptr;
  ASSERT_EQ(registrar->EnumComponents(kCfxDataDictionaryComponent, &components), S_OK);
  cfxComponent2 records[5] = {};
  // Five records are asked for and one exists, hence S_FALSE. The count starts at 7 to show that
  // Next adds to it, 7 + 1 = 8, so a caller who wants the number fetched has to set it to 0 first.
  uint32_t fetched = 7;
  EXPECT_EQ(components->Next(5, records, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 8u);  // raised, not reset
  // The core dictionary is the one component here, so just the first record holds strings to free.
  cfxutilsFreeComponent2(&records[0]);
  EXPECT_EQ(components->Next(0, records, &fetched), E_INVALIDARG);
  components->Release();

  // A second start changes nothing.
  const std::string first = setup.Text();
  setup.Make();
  EXPECT_EQ(setup.Text(), first);
}

TEST(Registry, LibraryFileNamesAreCompleted) {
  struct Case {
    const char* value;
    bool dictionary;
    const char* install;
    const char* completed;
  };
  // A bare "abc" gets "lib" in front, ".so" or ".cfe" behind, and the DataDictionaries or Experts
  // folder. A name with an ending keeps its form, and a folder given with slashes stays:
  // /opt/x/abc becomes /opt/x/libabc.so. Backslashes do not split the value, so "lib" goes before
  // the whole of C:\dd\abc, and no install folder is added. An empty install folder leaves just
  // the file name.
  const Case cases[] = {
      {"abc", true, "/i/", "/i/DataDictionaries/libabc.so"},
      {"abc", false, "/i/", "/i/Experts/libabc.cfe"},
      {"abc.so", true, "/i/", "/i/DataDictionaries/abc.so"},
      {"xyz.cfe", false, "/i/", "/i/Experts/xyz.cfe"},
      {"/opt/x/abc", true, "/i/", "/opt/x/libabc.so"},
      {"/opt/x/abc.so.5", false, "/i/", "/opt/x/abc.so.5"},
      {"C:\\dd\\abc", true, "/i/", "libC:\\dd\\abc.so"},
      {"abc", true, "", "libabc.so"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cfx::utils::CompleteLibraryName(c.value, c.dictionary, c.install), c.completed) << c.value;
}

TEST(Registry, FragmentTimesAreHundredNanosecondsSince1601RoundedToEven) {
  struct Case {
    int64_t seconds, nanoseconds;
    uint64_t time;
  };
  // 116444736000000000 is the start of 1970 in these units. Nanoseconds are divided by 100 and
  // halves go to the even number: 50 gives 0, 150 gives 2, and 250 gives 2 as well, while 51 gives
  // 1. For 1 s and 999999999 ns the fraction rounds up to a full second, so 20000000 units are
  // added. The last case lies beyond what a signed 32-bit count of seconds can hold.
  const Case cases[] = {
      {0, 0, 116444736000000000ull},   {0, 49, 116444736000000000ull}, {0, 50, 116444736000000000ull},
      {0, 51, 116444736000000001ull},  {0, 150, 116444736000000002ull}, {0, 250, 116444736000000002ull},
      {1, 999999999, 116444736020000000ull}, {4102444800, 0, 157469184000000000ull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cfx::utils::WindowsFileTime(c.seconds, c.nanoseconds), c.time) << c.seconds << " " << c.nanoseconds;
}

TEST(Registry, AFragmentIsMergedSkippedWhileUnchangedMergedAgainWhenTouchedAndDroppedWhenDeleted) {
  const Installation setup;
  // The path itself contains "acme", which the last search of this test relies on to find any
  // trace of the fragment left in the registry.
  const std::string fragment = setup.install + "DataDictionaries/acme.cfr";
  Write(fragment,
        "[TESSELComponents]\nacme = acme\nacme2 = acme2\n"
        "[acme]\nIdentifier = {11111111-2222-3333-4444-555555555555}\nFileName = abc\nSchemaVersion = 7\n"
        "Prefix = ac\nCaption = \"Acme \\\"dictionary\\\"\"\n"
        "[acme2]\nIdentifier = 21111111-2222-3333-4444-555555555555\nFileName = /opt/acme/two.so\n"
        "SchemaVersion = 1\n");
  // The modification time decides whether a fragment is read again, so the test sets it by hand
  // and does not depend on the clock.
  SetTime(fragment, 1700000000);
  {
    const RegistrarPtr registrar = setup.Make();
    const auto dictionaries = Components(*registrar, kCfxDataDictionaryComponent);
    ASSERT_EQ(dictionaries.size(), 3u);
    const Seen& acme = dictionaries[0];  // GUID order: 1111... first
    EXPECT_EQ(acme.name, L"acme");
    // The bare name "abc" from the fragment is completed to a full path, while acme2's
    // /opt/acme/two.so, which has a folder and an ending, is taken as it is.
    EXPECT_EQ(acme.fileName, Wide(setup.install + "DataDictionaries/libabc.so"));
    EXPECT_EQ(acme.fragmentRegistered, 23u);
    EXPECT_EQ(acme.schemaVersion, 7u);
    // The fragment gives no last installed version, and its component shows all bits set. The core
    // dictionary differs here, as its section holds an explicit 0.
    EXPECT_EQ(acme.lastInstalled, 0xFFFFFFFFu);
    EXPECT_EQ(dictionaries[1].fileName, L"/opt/acme/two.so");
  }
  const std::string text = setup.Text();
  // Values are put into one form when merged: the identifier loses its braces and gains quotes.
  // The escaped quotes inside the caption have to survive the rewrite.
  EXPECT_NE(text.find("Identifier = \"11111111-2222-3333-4444-555555555555\""), std::string::npos) << text;
  EXPECT_NE(text.find("Caption = \"Acme \\\"dictionary\\\"\""), std::string::npos) << text;
  // Two records tie the fragment to the registry: [CFRContentsSection] names the fragment each
  // component came from, and [Registration] holds the fragment's time.
  EXPECT_NE(text.find("[CFRContentsSection]\nacme = \"" + fragment + "\"\nacme2 = \"" + fragment + "\""),
            std::string::npos) << text;
  EXPECT_NE(text.find("[Registration]\n" + fragment + " = \"" + Registration(fragment) + "\""), std::string::npos)
      << text;
  EXPECT_EQ(Registration(fragment), "3329032192 31070023");

  // Changed content under the same time: skipped.
  Write(fragment, "[TESSELComponents]\nacme = acme\n[acme]\nIdentifier = 11111111-2222-3333-4444-555555555555\n"
                  "FileName = other\nSchemaVersion = 8\n");
  // Has to follow the Write, which gives the file a new modification time.
  SetTime(fragment, 1700000000);
  // Still three dictionaries, acme, acme2 and cfxdd, although the new content no longer lists
  // acme2.
  EXPECT_EQ(Names(*setup.Make(), kCfxDataDictionaryComponent).size(), 3u);

  // Touched: what it gave before goes, the new content comes.
  SetTime(fragment, 1700000001);
  {
    const RegistrarPtr registrar = setup.Make();
    const auto dictionaries = Components(*registrar, kCfxDataDictionaryComponent);
    // acme2 came from the old content alone, so it goes, and acme and cfxdd remain.
    ASSERT_EQ(dictionaries.size(), 2u);
    EXPECT_EQ(dictionaries[0].fileName, Wide(setup.install + "DataDictionaries/libother.so"));
    EXPECT_EQ(dictionaries[0].schemaVersion, 8u);
    EXPECT_EQ(setup.Text().find("[acme2]"), std::string::npos);
  }

  // Deleted: its components go at the next start.
  std::filesystem::remove(fragment);
  EXPECT_EQ(Names(*setup.Make(), kCfxDataDictionaryComponent), std::vector<std::wstring>{L"cfxdd"});
  const std::string after = setup.Text();
  // Besides the component sections, this covers the entries in [CFRContentsSection] and the
  // [Registration] line, since both hold the fragment's path.
  EXPECT_EQ(after.find("acme"), std::string::npos) << after;
  EXPECT_EQ(utiltest::Hex(Read(cfxtest::TestDir() + "/reg/cfx.cf5")), utiltest::Md5sum(setup.registry));
}

TEST(Registry, AFragmentThatCannotBeReadIsSkippedAndKept) {
  const Installation setup;
  const std::string fragment = setup.install + "Experts/tool.cfr";
  Write(fragment, "[TESSELComponents]\ntool = tool\n[tool]\nIdentifier = 31111111-2222-3333-4444-555555555555\n"
                  "FileName = tool\n");
  SetTime(fragment, 1600000000);
  // A first good merge puts "tool" into the registry. The cases below then show that a fragment
  // which turns unreadable does not take its component away.
  EXPECT_EQ(Names(*setup.Make(), kCfxObjectExpertComponent), std::vector<std::wstring>{L"tool"});

  struct Case {
    const char* what;
    std::string bytes;
  };
  // The UTF-16 bytes contain nulls, which would end a plain literal early, so their length of 8 is
  // given. The second case is ordinary text whose FileName value of 1100 characters is too long to
  // be read.
  const Case cases[] = {
      {"UTF-16 mark", std::string("\xFF\xFE[\0x\0]\0", 8)},
      {"over-long value", "[TESSELComponents]\ntool = tool\n[tool]\nFileName = " + std::string(1100, 'a') + "\n"},
  };
  int64_t time = 1600000001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(fragment, c.bytes);
    // Every case gets a later time than the one before. With an unchanged time the fragment would
    // be skipped without being opened, and the case would prove nothing.
    SetTime(fragment, time++);
    EXPECT_EQ(Names(*setup.Make(), kCfxObjectExpertComponent), std::vector<std::wstring>{L"tool"});
    // The start must leave the unreadable fragment itself as it was, neither rewritten nor
    // deleted.
    EXPECT_EQ(Read(fragment), c.bytes);
  }
}

TEST(Registry, ExpertFileNamesAreCompletedAndWrittenBackAndOverLongValuesRefused) {
  const Installation setup;
  setup.Make();
  std::string text = setup.Text();
  // "xyz" is a plain expert whose name lacks a folder, "long" has a path of 301 characters, and
  // "res" counts as a resource expert through its PnP key. Identifiers are given both with and
  // without braces.
  text += "[TESSELComponents]\nxyz = \"xyz\"\nlong = \"long\"\nres = \"res\"\n"
          "[xyz]\nIdentifier = \"{41111111-2222-3333-4444-555555555555}\"\nFileName = \"xyz.cfe\"\n"
          "[long]\nIdentifier = \"51111111-2222-3333-4444-555555555555\"\nFileName = \"/" +
          std::string(300, 'l') + "\"\n"
          "[res]\nIdentifier = \"61111111-2222-3333-4444-555555555555\"\nFileName = \"\"\nPnP = \"usb\"\n";
  Write(setup.registry, text);
  // Without this the digest would not match the edited text, and the start would set the registry
  // aside instead of loading it.
  std::filesystem::remove(cfxtest::TestDir() + "/reg/cfx.cf5");

  const RegistrarPtr registrar = setup.Make();
  const auto experts = Components(*registrar, kCfxObjectExpertComponent);
  ASSERT_EQ(experts.size(), 1u);  // "long" is refused, not cut
  EXPECT_EQ(experts[0].fileName, Wide(setup.install + "Experts/xyz.cfe"));
  // The completed name is stored in the file as well as in memory. "xyz.cfe" already has an
  // ending, so it gains the folder but no "lib".
  EXPECT_NE(setup.Text().find("FileName = \"" + setup.install + "Experts/xyz.cfe\""), std::string::npos);
  const auto resources = Components(*registrar, kCfxResourceExpertComponent);
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].fileName, L"");  // an empty name is not used
  EXPECT_EQ(resources[0].pnp, L"usb");
  // Writing the completed names back changes the registry, so the side file removed above has to
  // be there again with the new digest.
  EXPECT_EQ(utiltest::Hex(Read(cfxtest::TestDir() + "/reg/cfx.cf5")), utiltest::Md5sum(setup.registry));
}

TEST(Registry, ADamagedSideFileQuarantinesTheRegistryAndADamagedRegistryStartsAnew) {
  const Installation setup;
  setup.Make();
  const std::string side = cfxtest::TestDir() + "/reg/cfx.cf5";
  // A short side file: quarantined, and this process's registrar stays empty.
  Write(side, "short");
  {
    // S_FALSE still comes with a registrar that can be used; it just lists nothing, not even the
    // core dictionary.
    const RegistrarPtr registrar = setup.Make(S_FALSE);
    EXPECT_TRUE(Names(*registrar, kCfxDataDictionaryComponent).empty());
  }
  // Collects the quarantined copies as file name and content. The map keeps them sorted by name,
  // which the search for the second copy below depends on.
  const auto quarantined = [] {
    std::map<std::string, std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(cfxtest::TestDir() + "/reg"))
      if (entry.path().filename().string().ends_with(".bad"))
        copies[entry.path().filename().string()] = Read(entry.path().string());
    return copies;
  };
  const auto first = quarantined();
  ASSERT_EQ(first.size(), 1u);
  // QuarantineName gives a path in the data folder. Cutting that folder off leaves the ending,
  // which is expected here after "cfx.cfr".
  EXPECT_EQ(first.begin()->first, "cfx.cfr" + utiltest::QuarantineName("").substr(utiltest::DataDir().size()));
  // A registry that does not match its digest: quarantined, made anew; the
  // copy of the same day gets a name of its own, and the first one stays.
  setup.Make();
  const std::string forged = setup.Text() + "[forged]\nx = 1\n";
  // The side file is left alone on purpose: it still holds the digest of the text without the
  // [forged] section.
  Write(setup.registry, forged);
  // Unlike the short side file, a mismatch ends in S_OK: the same start that sets the registry
  // aside also makes a new one with the core dictionary.
  const RegistrarPtr registrar = setup.Make();
  EXPECT_EQ(Names(*registrar, kCfxDataDictionaryComponent), std::vector<std::wstring>{L"cfxdd"});
  EXPECT_EQ(setup.Text().find("forged"), std::string::npos);
  const auto both = quarantined();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at(first.begin()->first), first.begin()->second);
  // The later copy sorts last, because the names part where one has "." and the other "_", and "_"
  // comes after "." in ASCII.
  const std::string second = std::prev(both.end())->first;
  EXPECT_TRUE(second.ends_with("_2.bad")) << second;
  EXPECT_EQ(both.at(second), forged);
}

// The registry reader's warnings: written in the trace-line format with the
// texts as they stand when the trace flags have 0x2, and never otherwise. The
// flags are read once per process: each level runs in a child of its own, in
// an installation whose "cfxtrace.txt" sets them.
TEST(RegistryChild, Warns) {
  const char* flags = std::getenv("CFX_TRACE_FLAGS");
  if (flags == nullptr) GTEST_SKIP() << "runs only as the child of a warning test";
  // The exit status is what tells the parent how the child fared. kChildNoNamespace makes it skip,
  // where kChildFailed makes it fail.
  if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  // Has to be written before the first registrar is made: the flags are read once, and a later
  // change would have no effect in this process.
  std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << flags << "\n";
  // From here on standard output goes to a file that the parent reads, so the test framework's
  // earlier lines do not get mixed with the warnings.
  if (std::freopen((cfxtest::TestDir() + "/out.txt").c_str(), "w", stdout) == nullptr) std::_Exit(kChildFailed);
  // A dictionary the registry holds without its identifier, file name and
  // schema version, merged again from a fragment without an identifier.
  for (const char* folder : {"/reg", "/install"}) std::filesystem::remove_all(cfxtest::TestDir() + folder);
  // The folders were cleared just above, so every level starts from an empty registry and meets
  // the same set of warnings.
  const Installation setup;
  setup.Make();
  // The registry's own "bare" has a prefix and nothing else, which gives the warnings for
  // identifier, file name and schema version. The fragment below lists the same component without
  // an identifier and gives the one that ends in "in product cfr".
  Write(setup.registry, setup.Text() + "[TESSELComponents]\nbare = bare\n[bare]\nPrefix = \"b\"\n");
  std::filesystem::remove(cfxtest::TestDir() + "/reg/cfx.cf5");
  Write(setup.install + "DataDictionaries/bare.cfr", "[TESSELComponents]\nbare = bare\n[bare]\nSchemaVersion = 1\n");
  setup.Make();
  // The string resources of a "Last" registry: a component without a section,
  // and a file name that does not fit.
  const std::string last = cfxtest::TestDir() + "/dd/Last/";
  Write(last + "cfx.cfr", "[TESSELComponents]\nghost = ghost\nlong = long\n[long]\nFileName = " +
                              std::string(300, 'x') + "\n");
  // The results of the three lookups are ignored, as just their warnings count. The file is
  // changed between them: first a list with a missing section and a 300-character file name, then
  // no component list, then no file.
  char* value = nullptr;
  cfxGetStringResource(":", Wide(last + "libx.so").c_str(), L"k", &value, 8);
  Write(last + "cfx.cfr", "[other]\nx = 1\n");
  cfxGetStringResource(":", Wide(last + "libx.so").c_str(), L"k", &value, 8);
  std::filesystem::remove(last + "cfx.cfr");
  cfxGetStringResource(":", Wide(last + "libx.so").c_str(), L"k", &value, 8);
  // _Exit does not flush the C streams, so without this the buffered warnings could be missing
  // from the file.
  std::fflush(stdout);
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(Registry, WarningsAreWrittenWithTheirTextsUnderFlag0x2) {
  const std::string result = ", result = " + std::to_string(E_FAIL);
  // The texts are matched in full, so rewording a warning in the reader breaks this test. Results
  // are printed as signed decimal numbers, which is what std::to_string gives for an HRESULT.
  const std::string lines[] = {
      "Warning: Could not read id from section bare" + result,
      "Warning: Could not read file name from section bare" + result,
      "Warning: Could not read schema version from section bare" + result,
      "Warning: Could not read id from section bare in product cfr" + result,
      "Warning: TESSELComponents section has component ghost but no section for this component in cfx.cfr file",
      "Warning: Could not read file name from section long, result = " + std::to_string(E_NOT_SUFFICIENT_BUFFER),
      "Warning: There should always be TESSELComponents",
      "Warning: Could not read cfx.cfr file, result = -22",
  };
  // Just the first number decides: 2 and 3 contain the bit 0x2, 1 and 0 do not. The pair "1 2"
  // shows that a 2 in the second place turns nothing on.
  for (const char* flags : {"2 0", "3 1", "1 2", "0 0"}) {
    SCOPED_TRACE(flags);
    namespace child = zk::qal::osdep::test;
    const int status = child::WaitFor(child::StartSelf("RegistryChild.Warns", {{"CFX_TRACE_FLAGS", flags}}));
    // A system where the child cannot set up its private installation skips the test and does not
    // fail it.
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    ASSERT_EQ(status, kChildDone);
    const std::string out = Read(cfxtest::TestDir() + "/out.txt");
    const bool written = flags[0] == '2' || flags[0] == '3';
    for (const std::string& line : lines) {
      // The ": " in front and the line break behind make sure that the warning is the whole
      // message after the line's prefix, not a piece of a longer one.
      EXPECT_EQ(out.find(": " + line + "\n") != std::string::npos, written) << line << "\n" << out;
    }
    if (written) {
      // rfind with position 0 looks at the start of the text alone, so this checks that the output
      // begins with the source file's name and an opening bracket.
      EXPECT_EQ(out.rfind("cfxFragments.cpp(", 0), 0u) << out;
    } else {
      // Without the flag the file has to be empty, which is stricter than the listed warnings
      // being absent.
      EXPECT_EQ(out, "");
    }
  }
}
