// The registrar exports as callers reach them: one registrar per process (so
// every case runs in a forked child), the fixed registry path (in a private
// mount namespace where /etc and /var/local are the test's own), the loader of
// the storage common layer, the dictionary loader and the component check.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "source/Common/cfxLoadRegistrar.h"
#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxCheckComponent.h"
#include "source/Utilities/cfxRegistrar.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Common/HookRecorder.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/String.h"

namespace {

// Exit status of a child that got no namespace, distinct from 0 (checks passed) and 1 (checks
// failed).
constexpr int kNoNamespace = 77;

std::wstring Wide(const std::string& text) { return zk::qal::String(text.c_str()).c_str(); }

// The test's installation holds the built core dictionary.
void InstallCoreDictionary() {
  // Called in the parent before the fork, so the child finds the link in the shared test
  // directory. create_symlink throws when the link exists, so one call per directory is the limit.
  const std::string folder = cfxtest::TestDir() + "/DataDictionaries";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(std::string(CFX_DD_DIRECTORY) + "/libcfxdd.so", folder + "/libcfxdd.so");
}

// Runs the checks in a forked child (a process without a registrar yet);
// false when it needed a namespace this system does not give.
bool InChild(bool fixedPaths, const std::function<void()>& checks) {
  // Failures recorded in the child stay in its copy of the test state, so only the exit status
  // carries them back.
  const pid_t child = ::fork();
  if (child == 0) {
    if (fixedPaths) {
      if (!cfxtest::EnterTestInstallation()) ::_exit(kNoNamespace);
    }
    // A failed ASSERT leaves only the lambda, so control still comes back here and HasFailure
    // turns it into status 1. _exit then keeps the child from going on with the parent's remaining
    // tests.
    checks();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tested first, so that a system without namespaces leads to a skip and not to a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return false;
  // A child ended by a signal has no exit status and fails here too. The true below therefore
  // means that the checks ran, not that they passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed; see above";
  return true;
}

// Reads the count without changing it: with 2 references AddRef makes 3, and Release returns 2.
uint32_t References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

}  // namespace

// The first call's paths decide for the whole process; later calls get the same object whatever
// paths they name.
TEST(RegistrarExports, OneRegistrarPerProcessWhateverThePaths) {
  InstallCoreDictionary();
  InChild(false, [] {
    const std::wstring registry = Wide(cfxtest::TestDir() + "/cfx.cfr");
    const std::wstring install = Wide(cfxtest::TestDir());
    IcfxRegistrar* first = nullptr;
    ASSERT_EQ(cfxGetRegistrar2(registry.c_str(), install.c_str(), &first), S_OK);
    const uint32_t before = References(first);
    IcfxRegistrar* second = nullptr;
    ASSERT_EQ(cfxGetRegistrar2(L"/elsewhere/cfx.cfr", L"/elsewhere", &second), S_OK);
    EXPECT_EQ(second, first);
    // Each successful call hands out one reference of its own, which is why first and second are
    // both released at the end.
    EXPECT_EQ(References(first), before + 1);
    EXPECT_FALSE(std::filesystem::exists("/elsewhere"));

    IcfxEnumComponent* dictionaries = nullptr;
    ASSERT_EQ(first->EnumComponents(kCfxDataDictionaryComponent, &dictionaries), S_OK);
    // Room for two while one is expected: S_FALSE with one fetched shows that the core dictionary
    // is the only one listed, found under the install path given to the first call.
    cfxComponent2 records[2] = {};
    uint32_t fetched = 0;
    EXPECT_EQ(dictionaries->Next(2, records, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(std::wstring(records[0].name), L"cfxdd");
    EXPECT_EQ(std::wstring(records[0].fileName), Wide(cfxtest::TestDir() + "/DataDictionaries/libcfxdd.so"));
    // The strings in a fetched record belong to the caller. Only the first record was filled, so
    // only that one is freed.
    cfxutilsFreeComponent2(&records[0]);
    dictionaries->Release();
    EXPECT_EQ(cfxLoadDataDictionaries2(first), S_OK);
    EXPECT_EQ(cfxLoadDataDictionaries2(nullptr), E_POINTER);

    // Starts as a non-null pointer, so the check below sees that the call itself writes null.
    void* old = &fetched;
    EXPECT_EQ(cfxGetOldRegistrar(&old), E_NOTIMPL);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(cfxGetOldRegistrar(nullptr), E_POINTER);
    IcfxRegistrar* named = nullptr;
    EXPECT_EQ(cfxGetNamedRegistrar(L"offline1", &named), E_FAIL);
    EXPECT_EQ(cfxGetNamedRegistrar2(L"x", nullptr, 0), E_POINTER);
    EXPECT_EQ(cfxGetRegistrar2(registry.c_str(), install.c_str(), nullptr), E_POINTER);
    first->Release();
    second->Release();
  });
}

// The exports that take no paths work on the fixed locations, so this runs in the private
// namespace. cfxGetRegistrar, cfxLoadRegistrar and cfxGetNamedRegistrar must all lead to the same
// object.
TEST(RegistrarExports, TheFixedRegistryAndTheComponentCheck) {
  InstallCoreDictionary();
  const bool ran = InChild(true, [] {
    IcfxRegistrar* registrar = nullptr;
    ASSERT_EQ(cfxGetRegistrar(&registrar), S_OK);
    // The fixed path, whatever ZKPUBAPPDATADIR says.
    EXPECT_TRUE(std::filesystem::exists("/var/local/torvane/cfx/Data/cfx.cfr"));
    EXPECT_TRUE(std::filesystem::exists("/var/local/torvane/cfx/Data/cfx.cf5"));
    IcfxRegistrar* loaded = nullptr;
    ASSERT_EQ(cfxLoadRegistrar(&loaded), S_OK);
    EXPECT_EQ(loaded, registrar);
    IcfxRegistrar* named = nullptr;
    ASSERT_EQ(cfxGetNamedRegistrar(L"/x/CONFIG3.CFX", &named), S_OK);
    EXPECT_EQ(named, registrar);
    EXPECT_EQ(cfxLoadDataDictionaries(), S_OK);

    IEnumString* problems = nullptr;
    // With nothing wrong the caller still gets an enumerator, an empty one, and has to release it.
    EXPECT_EQ(cfxCheckComponent(kCfxNilID, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    wchar_t* line = nullptr;
    uint32_t fetched = 9;
    EXPECT_EQ(problems->Next(1, &line, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    problems->Release();
    const cfxID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    problems = nullptr;
    // An unknown identifier is refused, yet an enumerator is handed out here as well; without the
    // Release it would leak.
    EXPECT_EQ(cfxCheckComponent(unknown, &problems), E_INVALIDARG);
    ASSERT_NE(problems, nullptr);
    problems->Release();
    EXPECT_EQ(cfxCheckComponent(kCfxNilID, nullptr), E_POINTER);
    // One object, but three references, one from each call that returned it.
    for (IcfxRegistrar* each : {registrar, loaded, named}) each->Release();
  });
  // The skip has to happen in the parent, as one declared in the child would end with the child.
  if (!ran) GTEST_SKIP() << "no private mount namespace with overlays on /etc and /var/local here";
}

TEST(RegistrarExports, WithoutAnInstallationNothingIsMade) {
  const bool ran = InChild(true, [] {
    // Removed inside the child's private mount, so the system's own /etc is not touched.
    std::filesystem::remove("/etc/torvane/cfx/cfx.dir");
    IcfxRegistrar* registrar = nullptr;
    EXPECT_EQ(cfxGetRegistrar(&registrar), E_FAIL);
    EXPECT_EQ(registrar, nullptr);
    // A marker that is never followed. When no registrar can be had the output stays unwritten,
    // unlike the unknown identifier above, which still yields a list.
    IEnumString* problems = reinterpret_cast<IEnumString*>(1);
    EXPECT_EQ(cfxCheckComponent(kCfxNilID, &problems), E_FAIL);
    EXPECT_EQ(problems, reinterpret_cast<IEnumString*>(1));
    EXPECT_EQ(cfxLoadDataDictionaries(), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists("/var/local/torvane"));
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace with overlays on /etc and /var/local here";
}

// A copy of one path that fails hands out no list at all, never one with holes
// that a caller would walk into.
TEST(RegistrarExports, PreviousDictionariesThatCannotBeCopiedAreNotListed) {
  // Works in two passes: a successful listing is recorded to learn the name of the allocation
  // point used for copying, then that point is made to fail and the same listing is repeated.
  InstallCoreDictionary();
  const bool ran = InChild(true, [] {
    IcfxRegistrar* registrar = nullptr;
    ASSERT_EQ(cfxGetRegistrar(&registrar), S_OK);
    IcfxDowngradeRegistrar* downgrade = nullptr;
    ASSERT_EQ(registrar->QueryInterface(IID_IcfxDowngradeRegistrar, reinterpret_cast<void**>(&downgrade)), S_OK);
    uint32_t count = 0;
    wchar_t** paths = nullptr;
    ASSERT_EQ(downgrade->ListPreviousDictionaries(nullptr, &count, &paths), S_OK);  // makes the folder
    const std::string last =
        zk::qal::ANSIString(zk::qal::osdep::GetPublicAppDataDirectory()).c_str() + std::string("/cfx/DataDictionaries/Last/");
    for (const char* name : {"liba.so", "libb.so"}) std::ofstream(last + name) << "x";

    // Recording covers just this one call, so points passed while the registrar was made do not
    // get into the list.
    cfxtest::RecordHooks(true);
    ASSERT_EQ(downgrade->ListPreviousDictionaries(nullptr, &count, &paths), S_OK);
    cfxtest::RecordHooks(false);
    ASSERT_EQ(count, 2u);
    // The caller owns both levels: each path is freed first, then the array that holds them.
    for (uint32_t i = 0; i < count; ++i) cfxFree(paths[i]);
    cfxFree(paths);
    // The name is taken from the recording, so the test need not spell it out; the last match in
    // cfxMemory.cpp is kept.
    std::string copying;
    for (const std::string& point : cfxtest::RecordedPoints("TestHookNT"))
      if (point.find("cfxMemory.cpp") != std::string::npos) copying = point;
    // Without a name the hook file would select no point, and the second pass would prove nothing.
    ASSERT_FALSE(copying.empty());

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // cfxRefreshHook is called.
    std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini")
        << "[Hook]\nName=" << copying << "\nSimulateMemoryAllocationFailure=true\n";
    cfxRefreshHook();
    // The 7 and the null show whether a failing call writes its outputs. paths must be cleared
    // anyway, as it still holds the array freed above.
    count = 7;
    paths = nullptr;
    EXPECT_EQ(downgrade->ListPreviousDictionaries(nullptr, &count, &paths), E_OUTOFMEMORY);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(paths, nullptr);
    downgrade->Release();
    registrar->Release();
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace with overlays on /etc and /var/local here";
}
