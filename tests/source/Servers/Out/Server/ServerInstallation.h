#pragma once
// An installation for the service library's tests: in a forked child's private
// mount namespace, "/etc/torvane/cfx/cfx.dir" names the test's directory, where
// the real in-process library sits with what it links and the core dictionary,
// so that the runtime loader finds it as the service finds it. Each test runs
// its checks in such a child with a fresh data directory (a tmpfs of its own):
// the configuration singleton of the in-process library never crosses tests.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "rpc/RpcStatus.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace svrtest {

inline void Link(const std::string& file, const std::string& link) {
  std::filesystem::remove(link);
  std::filesystem::create_symlink(file, link);
}

// Runs `checks` in a forked child inside the installation; its exit status
// (kChildNoNamespace when the system gives no private mount namespace).
inline int InInstallation(const std::function<void()>& checks) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
    try {
      const std::string dir = cfxtest::TestDir();
      Link(CFX_IN_LIBRARY, dir + "/libcfxin.so");
      for (const char* file : {CFX_DB_LIBRARY, CFX_UTILS_LIBRARY})
        Link(file, dir + "/" + std::filesystem::path(file).filename().string());
      std::filesystem::create_directories(dir + "/DataDictionaries");
      Link(CFX_DD_LIBRARY, dir + "/DataDictionaries/libcfxdd.so");
      // The data folder (database, jar) lives in memory: these tests check what
      // the service answers, not the disk, and a context's creation syncs the jar
      // three times, which on a shared disk made the 1,024-context case take a minute.
      std::filesystem::create_directories(dir + "/data");
      if (::mount("tmpfs", (dir + "/data").c_str(), "tmpfs", 0, "size=2g,mode=0755") != 0)
        std::_Exit(kChildNoNamespace);
      std::filesystem::create_directories(dir + "/data/cfx/Data");
      checks();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the child threw: " << error.what();
    } catch (const RpcStatusError& error) {
      ADD_FAILURE() << "a call of the child raised RPC status " << error.status;
    } catch (...) {
      ADD_FAILURE() << "the child threw something that is no std::exception";
    }
    // The region file in /tmp that a service the checks started and killed
    // leaves: the checks are over, and no service of theirs needs it.
    std::error_code ignored;
    std::filesystem::remove(SharedFileOfThisTest(), ignored);
    std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
  }
  return zk::qal::osdep::test::WaitFor(child);
}

#define CFX_IN_SERVER_INSTALLATION(...)                                                                   \
  do {                                                                                                    \
    const int status = ::svrtest::InInstallation(__VA_ARGS__);                                            \
    if (status == kChildNoNamespace)                                                                      \
      GTEST_SKIP() << "no private mount namespace for /etc and /var/local here (needs root and unshare; " \
                      "qemu-arm cannot give one)";                                                        \
    EXPECT_EQ(status, kChildDone) << "the child's checks failed; see above";                              \
  } while (0)

}  // namespace svrtest
