// libcfxin as a program reaches it: loaded by path, its exports found by name, the
// server configuration taken and given back, and the library unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"

namespace {

// Looked up with dlsym in the child, so each entry must match the symbol exactly as the library
// exports it, with no C++ name mangling.
constexpr const char* kExports[] = {
    "cfxinGetConfiguration", "cfxinGetConfiguration2", "cfxinOpenStorage",   "cfxinOpenStorage2",
    "cfxinCreateStorage",    "cfxinCreateStorage2",    "cfxinCreateConfiguration",
    "cfxGetConfiguration2",  "cfxOpenStorage2",        "cfxCreateStorage2",
    "cfxGetProcessWideDatabaseCriticalSection",
};

using GetConfiguration = HRESULT (*)(const wchar_t*, uint32_t, IcfxConfiguration**);
using GetCriticalSection = HRESULT (*)(IcfxCriticalSection**);

// The folders and the link are made before the fork, so the child finds them ready. The child then
// does all loading and checking, which keeps the library and the entered installation out of the
// test process; only its exit status comes back.
TEST(Library, LoadsExportsItsEntryPointsServesTheConfigurationAndUnloads) {
  const std::string folder = cfxtest::TestDir() + "/DataDictionaries";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(CFX_DD_LIBRARY, folder + "/libcfxdd.so");
  std::filesystem::create_directories(cfxtest::TestDir() + "/data/cfx/Data");
  const pid_t child = ::fork();
  if (child == 0) {
    // _Exit ends the child at once, so it neither runs exit handlers nor returns into the test
    // runner it was forked with.
    if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
    void* library = ::dlopen(CFX_IN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    for (const char* name : kExports) EXPECT_NE(::dlsym(library, name), nullptr) << name;
    EXPECT_EQ(::dlsym(library, "GetSingletonConfiguration"), nullptr) << "an inner function is exported";

    auto get = reinterpret_cast<GetConfiguration>(::dlsym(library, "cfxinGetConfiguration"));
    IcfxConfiguration* configuration = nullptr;
    HRESULT result = get(nullptr, CFX_MODE_SERVER, &configuration);
    // A retry answer is accepted once; whatever the second call returns must be S_OK.
    if (result == CFX_E_RETRY) result = get(nullptr, CFX_MODE_SERVER, &configuration);
    EXPECT_EQ(result, S_OK);
    ASSERT_NE(configuration, nullptr);
    wchar_t* url = nullptr;
    EXPECT_EQ(configuration->GetURL(&url), S_OK);
    cfxFree(url);
    // Release returns the count that is left, so a further reference still held at this point
    // would show as 2.
    EXPECT_EQ(configuration->Release(), 1u) << "the singleton keeps its own reference";

    auto lock = reinterpret_cast<GetCriticalSection>(::dlsym(library, "cfxGetProcessWideDatabaseCriticalSection"));
    IcfxCriticalSection* section = nullptr;
    ASSERT_EQ(lock(&section), S_OK);
    EXPECT_EQ(section->Lock(), S_OK);
    EXPECT_EQ(section->Unlock(), S_OK);
    section->Release();
    // Both interfaces are released before this, because their code lies in the library and must
    // not be called once it is unloaded.
    EXPECT_EQ(::dlclose(library), 0);
    // Expectations that failed in the child are recorded only in its own copy of the test state,
    // so they are turned into an exit status for the parent.
    std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
  }
  const int status = zk::qal::osdep::test::WaitFor(child);
  if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace for /etc and /var/local here";
  EXPECT_EQ(status, kChildDone) << "the child's checks failed; see above";
}

}  // namespace
