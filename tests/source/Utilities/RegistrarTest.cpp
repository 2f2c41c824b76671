// The registrar's interfaces over a test installation: string resources,
// binding classes, the "Last" folder, registrations and settings, and
// registrars of several processes at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "source/Common/cfxGuidText.h"
#include "source/Utilities/cfxStringResource.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Utilities/DataFiles.h"
#include "tests/source/Utilities/Registry.h"

using namespace regtest;
namespace proc = zk::qal::osdep::test;

namespace {

GUID Id(const wchar_t* text) { return cfxGuidFromString(text); }

std::string Resource(const char* separator, const std::string& file, const wchar_t* key, int32_t size,
                     HRESULT expected) {
  char* value = nullptr;
  EXPECT_EQ(cfxGetStringResource(separator, Wide(file).c_str(), key, &value, size), expected) << file;
  const std::string text = value != nullptr ? value : "<none>";
  cfxFree(value);
  return text;
}

// Appends sections to the registry and drops its side file, as an installer
// editing it by hand would.
void AddToRegistry(const Installation& setup, const std::string& sections) {
  // The old text is read in full before Write opens the same file and truncates it.
  Write(setup.registry, setup.Text() + sections);
  // The side file holds the MD5 digest of the registry. Left in place, it would not match the
  // appended text, and the next start would put the registry aside as damaged instead of reading
  // the new sections.
  std::filesystem::remove(cfxtest::TestDir() + "/reg/cfx.cf5");
}

}  // namespace

// The lookup reads cfx.cfr in the folder of the asked file and takes the listed components whose
// FileName ends in the same file name, whatever its folder or letter case. So libtool.cfe matches
// both /x/Experts/libTool.cfe and /y/libtool.cfe. The entry "ghost" has no section and must not
// stop the lookup for the others.
TEST(StringResource, ValuesOfTheComponentsOfOneLibraryFile) {
  const std::string last = cfxtest::TestDir() + "/dd/Last/";
  Write(last + "cfx.cfr",
        "[TESSELComponents]\na = a\nb = b\nc = c\nghost = ghost\n"
        "[a]\nFileName = /x/Experts/libTool.cfe\nBINDING_CLASSES = AAAA\nSchemaVersion = 3\n"
        "[b]\nFileName = /y/libtool.cfe\nBINDING_CLASSES = BBBB\n"
        "[c]\nFileName = /x/libother.cfe\nBINDING_CLASSES = CCCC\n");
  struct Case {
    const char* separator;
    const char* file;
    const wchar_t* key;
    int32_t size;
    HRESULT result;
    const char* value;
  };
  // With ":" the values of a and b are joined in list order to AAAA:BBBB, while a null separator
  // gives the first match alone, AAAA. The size counts the terminator, so 4 leaves room for AAA,
  // and the cut value still comes with S_OK. A missing key and an unknown library both fail
  // without a string.
  const Case cases[] = {
      {":", "libtool.cfe", L"BINDING_CLASSES", 1024, S_OK, "AAAA:BBBB"},
      {nullptr, "libtool.cfe", L"BINDING_CLASSES", 1024, S_OK, "AAAA"},
      {":", "libtool.cfe", L"BINDING_CLASSES", 4, S_OK, "AAA"},
      {nullptr, "libTOOL.cfe", L"SchemaVersion", 64, S_OK, "3"},
      {":", "libother.cfe", L"BINDING_CLASSES", 1024, S_OK, "CCCC"},
      {":", "libtool.cfe", L"Missing", 1024, E_FAIL, "<none>"},
      {":", "libnone.cfe", L"BINDING_CLASSES", 1024, E_FAIL, "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Resource(c.separator, last + c.file, c.key, c.size, c.result), c.value) << c.file << " " << c.size;

  // The section names the right file, but no [TESSELComponents] list leads to it, so it does not
  // count. A folder that does not exist fails in the same way.
  Write(cfxtest::TestDir() + "/ee/Last/cfx.cfr", "[other]\nFileName = libtool.cfe\n");
  EXPECT_EQ(Resource(":", cfxtest::TestDir() + "/ee/Last/libtool.cfe", L"FileName", 64, E_FAIL), "<none>");
  EXPECT_EQ(Resource(":", cfxtest::TestDir() + "/none/Last/libtool.cfe", L"FileName", 64, E_FAIL), "<none>");
  char* value = nullptr;
  EXPECT_EQ(cfxGetStringResource(":", L"/x/Last/a", L"k", &value, 0), E_INVALIDARG);
  EXPECT_EQ(cfxGetStringResource(":", nullptr, L"k", &value, 8), E_POINTER);
}

TEST(Registrar, BindingClassesOfExpertsByType) {
  const Installation setup;
  // This registrar is released at the end of the statement. It is made so that a registry file
  // exists on disk before the sections are appended.
  setup.Make();
  const std::string classes = "{A1111111-2222-3333-4444-555555555555}";
  // The file now has a second [TESSELComponents] section, and the cases below need its entries to
  // be read too. "res" has a PnP key and is found as type 5; "obj" has none and is found as type
  // 4. In both BINDING_CLASSES values the number after the identifier equals the count of classes
  // that follow, 1 and 2.
  AddToRegistry(setup,
                "[TESSELComponents]\nres = \"res\"\nobj = \"obj\"\n"
                "[res]\nIdentifier = \"{71111111-2222-3333-4444-555555555555}\"\nFileName = \"libtools.cfe\"\n"
                "PnP = \"usb\"\nBINDING_CLASSES = \"{71111111-2222-3333-4444-555555555555}:1:" + classes + "\"\n"
                "[obj]\nIdentifier = \"{81111111-2222-3333-4444-555555555555}\"\nFileName = \"libtools.cfe\"\n"
                "BINDING_CLASSES = \"{81111111-2222-3333-4444-555555555555}:2:" + classes +
                ":{B1111111-2222-3333-4444-555555555555}\"\n");
  const RegistrarPtr registrar = setup.Make();
  IcfxDynamicRegistrar* dynamic = nullptr;
  ASSERT_EQ(registrar->QueryInterface(IID_IcfxDynamicRegistrar, reinterpret_cast<void**>(&dynamic)), S_OK);
  struct Case {
    uint32_t type;
    const wchar_t* bindingClass;
    HRESULT result;
    std::vector<const wchar_t*> components;
  };
  // Both experts hold class A, so the first two cases show that the type alone picks the
  // component. Class B belongs to "obj", so asking for it with type 5 is CFX_E_NOTFOUND. Types 2
  // and 6 are refused as a mismatch even though class A exists.
  const Case cases[] = {
      {5, L"{A1111111-2222-3333-4444-555555555555}", S_OK, {L"{71111111-2222-3333-4444-555555555555}"}},
      {4, L"{A1111111-2222-3333-4444-555555555555}", S_OK, {L"{81111111-2222-3333-4444-555555555555}"}},
      {4, L"{B1111111-2222-3333-4444-555555555555}", S_OK, {L"{81111111-2222-3333-4444-555555555555}"}},
      {5, L"{B1111111-2222-3333-4444-555555555555}", CFX_E_NOTFOUND, {}},
      {2, L"{A1111111-2222-3333-4444-555555555555}", CFX_E_TYPEMISMATCH, {}},
      {6, L"{A1111111-2222-3333-4444-555555555555}", CFX_E_TYPEMISMATCH, {}},
  };
  for (const Case& c : cases) {
    // The count starts at 99 so that a failing call has to set it to 0 itself; the check below
    // compares it with the empty list of those cases.
    uint32_t count = 99;
    GUID* found = nullptr;
    EXPECT_EQ(dynamic->GetComponentsForBindingClass(c.type, Id(c.bindingClass), &count, &found), c.result)
        << c.type;
    // This has to be an ASSERT, because the loop uses the count to index both the returned array
    // and the expected list.
    ASSERT_EQ(count, c.components.size()) << c.type;
    for (uint32_t i = 0; i < count; ++i) {
      const GUID wanted = Id(c.components[i]);
      EXPECT_EQ(cfxDceGuidCompare(&found[i], &wanted), 0);
    }
    cfxFree(found);
  }
  // QueryInterface gave a reference of its own, which is released here apart from the one
  // RegistrarPtr holds.
  dynamic->Release();
}

TEST(Registrar, TheLastFolderIsListedAndEmptied) {
  const Installation setup;
  const RegistrarPtr registrar = setup.Make();
  IcfxDowngradeRegistrar* downgrade = nullptr;
  ASSERT_EQ(registrar->QueryInterface(IID_IcfxDowngradeRegistrar, reinterpret_cast<void**>(&downgrade)), S_OK);
  const std::string last = cfxtest::TestDir() + "/data/cfx/DataDictionaries/Last/";

  // Lists the folder through the interface and takes over the memory: each path is a separate
  // allocation, freed after it is copied, and the array that held the paths is freed last.
  auto list = [&] {
    uint32_t count = 0;
    wchar_t** paths = nullptr;
    EXPECT_EQ(downgrade->ListPreviousDictionaries(nullptr, &count, &paths), S_OK);
    std::vector<std::wstring> listed;
    for (uint32_t i = 0; i < count; ++i) {
      listed.emplace_back(paths[i]);
      cfxFree(paths[i]);
    }
    cfxFree(paths);
    return listed;
  };
  EXPECT_TRUE(list().empty());  // made when missing
  EXPECT_TRUE(std::filesystem::is_directory(last));
  // Of these five files just the two visible .so libraries are listed: cfx.cfr and notes.txt have
  // other endings, and .hidden.so starts with a dot. The result is in name order although libb.so
  // is written first.
  for (const char* name : {"libb.so", "liba.so", "cfx.cfr", "notes.txt", ".hidden.so"}) Write(last + name, "x");
  EXPECT_EQ(list(), (std::vector<std::wstring>{Wide(last + "liba.so"), Wide(last + "libb.so")}));

  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_CHECKSCHEMA;
  // With the CHECKSCHEMA flag the removal is refused before it deletes anything, so both libraries
  // are still listed. The same structure with the NAME flag instead goes through.
  EXPECT_EQ(downgrade->RemovePreviousDictionaries(&options), E_FAIL);
  EXPECT_EQ(list().size(), 2u);
  options.flags = CFX_STARTUP_NAME;
  EXPECT_EQ(downgrade->RemovePreviousDictionaries(&options), S_OK);
  EXPECT_TRUE(list().empty());
  // The removal takes the registry copy along with the libraries, but leaves files that are
  // neither, such as notes.txt.
  EXPECT_FALSE(utiltest::Exists(last + "cfx.cfr"));
  EXPECT_TRUE(utiltest::Exists(last + "notes.txt"));
  // Null options are accepted, and a folder with no libraries left is a success, not an error.
  EXPECT_EQ(downgrade->RemovePreviousDictionaries(nullptr), S_OK);
  EXPECT_EQ(downgrade->ListPreviousDictionaries(nullptr, nullptr, nullptr), S_OK);

  // A library that cannot be deleted (a folder by its name) fails the call and
  // keeps the registry copy its kept versions are read from.
  Write(last + "cfx.cfr", "kept");
  Write(last + "libc.so", "x");
  std::filesystem::create_directories(last + "libd.so");
  // The failure on libd.so does not save libc.so, which is deleted all the same. So E_FAIL can
  // mean that part of the folder is already gone.
  EXPECT_EQ(downgrade->RemovePreviousDictionaries(nullptr), E_FAIL);
  EXPECT_FALSE(utiltest::Exists(last + "libc.so"));
  EXPECT_EQ(cfxtest::ReadBytes(last + "cfx.cfr"), "kept");
  downgrade->Release();
}

TEST(Registrar, SettingsAreReadAndWrittenThroughTheFile) {
  const Installation setup;
  const RegistrarPtr registrar = setup.Make();
  uint32_t number = 1;
  EXPECT_EQ(registrar->GetCacheSize(&number), S_OK);
  // A fresh registry has no entry for the cache size, so this is the default: 32 * 1024 * 1024 =
  // 33554432.
  EXPECT_EQ(number, 33554432u);
  EXPECT_EQ(registrar->SetCacheSize(4096), S_OK);
  EXPECT_EQ(registrar->SetSchemaVersion(12), S_OK);
  // Another registrar (another process) sees the writes at once.
  const RegistrarPtr other = setup.Make();
  EXPECT_EQ(other->GetCacheSize(&number), S_OK);
  EXPECT_EQ(number, 4096u);
  // Making "other" was a start, so it reset the 12 written above. The registrar that wrote the 12
  // now reads 0, which shows that it goes back to the file and does not answer from a value it
  // kept.
  EXPECT_EQ(registrar->GetSchemaVersion(&number), S_OK);
  EXPECT_EQ(number, 0u);  // every start sets it to 0

  struct Case {
    const wchar_t* set;
    std::string got;
  };
  // A full path comes back unchanged. The bare name CONFIG3.CFX comes back in lower case, as the
  // path that utiltest::DataFile gives for config3.cfx.
  const Case cases[] = {
      {L"/srv/cfg.cfx", "/srv/cfg.cfx"},
      {L"CONFIG3.CFX", utiltest::DataFile("config3.cfx")},
      {L"", "/var/local/torvane/cfx/Data/config3.cfx"},
  };
  for (const Case& c : cases) {
    // One registrar writes and the other reads, so each value has to pass through the file.
    EXPECT_EQ(registrar->SetConfigFile(c.set), S_OK);
    wchar_t* path = nullptr;
    EXPECT_EQ(other->GetConfigFile(&path), S_OK);
    EXPECT_EQ(path != nullptr ? std::wstring(path) : L"<null>", Wide(c.got));
    cfxFree(path);
  }
  EXPECT_EQ(registrar->GetConfigFile(nullptr), E_POINTER);
  EXPECT_EQ(registrar->SetConfigFile(nullptr), E_POINTER);
  // After all these writes the side file must still be the digest of the registry. A write that
  // changed one without the other would make the next start take the registry for damaged.
  EXPECT_EQ(utiltest::Hex(Read(cfxtest::TestDir() + "/reg/cfx.cf5")), utiltest::Md5sum(setup.registry));
}

TEST(Registrar, RegistrationsWriteTheFileAndReachLoadedComponentsOnly) {
  const Installation setup;
  // Both registrars are made before either one writes, so each has loaded a registry without the
  // other's component. A writer that saved just what it had loaded would wipe out the other's
  // entry.
  const RegistrarPtr first = setup.Make();
  const RegistrarPtr second = setup.Make();
  cfxComponent2 expert = cfxEmptyComponent();
  expert.type = kCfxObjectExpertComponent;
  expert.id = Id(L"{91111111-2222-3333-4444-555555555555}");
  // The structure has plain wchar_t pointers, hence the casts; the literals behind them must not
  // be written to or freed.
  expert.name = const_cast<wchar_t*>(L"probe");
  expert.fileName = const_cast<wchar_t*>(L"/opt/p/libprobe.cfe");
  cfxComponent2 dictionary = cfxEmptyComponent();
  dictionary.type = kCfxDataDictionaryComponent;
  dictionary.id = Id(L"{92111111-2222-3333-4444-555555555555}");
  dictionary.name = const_cast<wchar_t*>(L"dict");
  dictionary.fileName = const_cast<wchar_t*>(L"/opt/p/libdict.so");
  dictionary.schemaVersion = 4;
  EXPECT_EQ(first->RegisterComponent(&expert), S_OK);
  EXPECT_EQ(second->RegisterComponent(&dictionary), S_OK);  // neither loses the other's
  cfxComponent2 record{};
  EXPECT_EQ(first->GetComponent(expert.id, &record), E_INVALIDARG);  // until the next start
  EXPECT_EQ(first->GetComponent(kCfxNilID, &record), E_INVALIDARG);
  EXPECT_EQ(first->GetComponent(expert.id, nullptr), E_POINTER);
  // A writer whose file was replaced since it read it reads it again first.
  EXPECT_EQ(first->SetCacheSize(4096), S_OK);

  // This start reads what three separate writes left in one file: the expert from "first", the
  // dictionary from "second", and the cache size that "first" wrote after "second" had replaced
  // the file.
  const RegistrarPtr later = setup.Make();
  uint32_t cacheSize = 0;
  EXPECT_EQ(later->GetCacheSize(&cacheSize), S_OK);
  EXPECT_EQ(cacheSize, 4096u);
  ASSERT_EQ(later->GetComponent(expert.id, &record), S_OK);
  // The folder given at registration is not kept: /opt/p/libprobe.cfe comes back as the same file
  // name under the installation's Experts folder.
  EXPECT_EQ(std::wstring(record.fileName), Wide(setup.install + "Experts/libprobe.cfe"));
  // The strings of a fetched record belong to the caller, so they are freed before the same record
  // is filled again.
  cfxutilsFreeComponent2(&record);
  ASSERT_EQ(later->GetComponent(dictionary.id, &record), S_OK);
  EXPECT_EQ(record.schemaVersion, 4u);
  cfxutilsFreeComponent2(&record);

  // A loaded component takes the new values at once.
  dictionary.schemaVersion = 5;
  EXPECT_EQ(later->RegisterComponent(&dictionary), S_OK);
  ASSERT_EQ(later->GetComponent(dictionary.id, &record), S_OK);
  EXPECT_EQ(record.schemaVersion, 5u);
  cfxutilsFreeComponent2(&record);

  // A shallow copy: both structures point at the same strings. Setting other.name below swaps the
  // pointer and leaves the expert's own name alone.
  cfxComponent2 other = expert;
  other.type = 6;
  EXPECT_EQ(later->RegisterComponent(&other), E_FAIL);
  // The valid type is put back first, so that the next refusal can come from the name alone. A
  // component's name is also its section heading in the file, where a "]" would close the heading
  // early.
  other.type = kCfxObjectExpertComponent;
  other.name = const_cast<wchar_t*>(L"bad]name");
  EXPECT_EQ(later->RegisterComponent(&other), E_INVALIDARG);
  EXPECT_EQ(later->UnregisterComponent(), E_FAIL);
}

TEST(Registrar, FragmentMarksAreReset) {
  const Installation setup;
  // The fragment has to be in place before the registrar is made, because fragments are merged at
  // its start.
  Write(setup.install + "DataDictionaries/f.cfr",
        "[TESSELComponents]\nf = f\n[f]\nIdentifier = A2111111-2222-3333-4444-555555555555\nFileName = f\n"
        "SchemaVersion = 1\n");
  const RegistrarPtr registrar = setup.Make();
  IcfxPharlapRegistrarEx* extension = nullptr;
  ASSERT_EQ(registrar->QueryInterface(IID_IcfxPharlapRegistrarEx, reinterpret_cast<void**>(&extension)), S_OK);
  // 23 is the mark a component gets when it comes from a fragment; the core dictionary, written at
  // the first run, has 0.
  EXPECT_NE(setup.Text().find("FragmentRegistered = 23"), std::string::npos);
  EXPECT_EQ(extension->ResetFragmentFlags(), S_OK);
  // The reset has to reach both the file and the records already loaded, so the text is checked
  // here and the enumerated components next. A second reset, with no marks left, succeeds as well.
  EXPECT_EQ(setup.Text().find("FragmentRegistered = 23"), std::string::npos);
  for (const Seen& each : Components(*registrar, kCfxDataDictionaryComponent)) EXPECT_EQ(each.fragmentRegistered, 0u);
  EXPECT_EQ(extension->ResetFragmentFlags(), S_OK);
  extension->Release();
  // Starts as a non-null value to show that a refused QueryInterface clears the pointer.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(registrar->QueryInterface(IID_IcfxEnumComponent, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

// Runs as a child process of the test below.
TEST(RegistrarChild, RegisterAndHold) {
  // The role comes from the environment the parent test sets. In an ordinary run of the whole
  // program it is missing, and the test skips itself.
  const char* role = std::getenv("CFX_REGISTRAR_ROLE");
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of the cross-process test";
  const Installation setup;
  const RegistrarPtr registrar = setup.Make();
  cfxComponent2 expert = cfxEmptyComponent();
  expert.type = kCfxObjectExpertComponent;
  const std::string name = std::string("expert_") + role;
  // Has to be a named variable: expert.name points into its buffer, which must live until
  // RegisterComponent returns.
  const std::wstring wide = Wide(name);
  expert.name = const_cast<wchar_t*>(wide.c_str());
  // The two roles differ in identifier and name but share one file name, so the parent can expect
  // two separate components.
  expert.id = Id(role[0] == 'a' ? L"{C1111111-2222-3333-4444-555555555555}" : L"{C2111111-2222-3333-4444-555555555555}");
  expert.fileName = const_cast<wchar_t*>(L"libx.cfe");
  ASSERT_EQ(registrar->RegisterComponent(&expert), S_OK);
  // Written after the registration, so whoever waits for this file can count on the component
  // being in the registry.
  Write(cfxtest::TestDir() + "/" + role + ".ready", "");
  // The first child keeps its registrar until the second has made its own.
  if (role[0] == 'a') {
    // Waiting here keeps this process's registrar alive while the second child makes its own and
    // registers.
    ASSERT_TRUE(proc::WaitForFile(cfxtest::TestDir() + "/b.ready"));
  }
}

TEST(Registrar, RegistrarsOfTwoProcessesLiveAtOnceAndAThirdSeesBoth) {
  const Installation setup;
  const pid_t first = proc::StartSelf("RegistrarChild.RegisterAndHold", {{"CFX_REGISTRAR_ROLE", "a"}});
  // The second child starts once the first has registered, so it opens a registry that another
  // live process is using.
  ASSERT_TRUE(proc::WaitForFile(cfxtest::TestDir() + "/a.ready"));
  const pid_t second = proc::StartSelf("RegistrarChild.RegisterAndHold", {{"CFX_REGISTRAR_ROLE", "b"}});
  // The first child ends only after the second has written its ready file, so the second is waited
  // for first.
  EXPECT_EQ(proc::WaitFor(second), 0);
  EXPECT_EQ(proc::WaitFor(first), 0);
  const RegistrarPtr third = setup.Make();
  // Components are listed in GUID order, so C1111111 (expert_a) comes before C2111111 (expert_b).
  EXPECT_EQ(Names(*third, kCfxObjectExpertComponent), (std::vector<std::wstring>{L"expert_a", L"expert_b"}));
}
