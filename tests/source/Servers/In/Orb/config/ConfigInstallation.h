#pragma once
// A real installation for the library's entry points, which reach the process's
// registrar at its fixed paths: in a forked child's private mount namespace,
// "/etc/torvane/cfx/cfx.dir" names the test's directory (where the built core
// dictionary is linked in) and "/var/local" is a fresh file system of its own.
// The singleton lives until its process ends, so every case runs in a child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"

namespace cfxtest {

inline std::string ConfigDataDirectory() { return TestDir() + "/data/cfx/Data/"; }
inline std::string ConfigFile() { return ConfigDataDirectory() + "config3.cfx"; }

// Links the core dictionary into the test's installation; done by the parent.
inline void InstallCoreDictionary() {
  const std::string folder = TestDir() + "/DataDictionaries";
  std::filesystem::create_directories(folder);
  if (!std::filesystem::is_symlink(folder + "/libcfxdd.so"))
    std::filesystem::create_symlink(CFX_DD_LIBRARY, folder + "/libcfxdd.so");
  std::filesystem::create_directories(ConfigDataDirectory());
}

// Runs `checks` in a forked child inside the installation, with the library's
// load-time state made; its exit status (kChildNoNamespace when the system gives
// no private mount namespace).
inline int InInstallation(const std::function<void()>& checks) {
  InstallCoreDictionary();
  const pid_t child = ::fork();
  if (child == 0) {
    if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
    CcfxCfgConfiguration::Initialize();
    checks();
    std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
  }
  return zk::qal::osdep::test::WaitFor(child);
}

#define CFX_IN_INSTALLATION(...)                                                                 \
  do {                                                                                              \
    const int status = ::cfxtest::InInstallation(__VA_ARGS__);                                           \
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace for /etc and /var/local here"; \
    EXPECT_EQ(status, kChildDone) << "the child's checks failed; see above";                        \
  } while (0)

}  // namespace cfxtest
