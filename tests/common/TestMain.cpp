#include "tests/common/TestDir.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/LeftSemaphores.h"
#include "tests/common/MachineInstallation.h"
#include "tests/common/TreeInReach.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace cfxtest {

std::string g_dir;
bool g_inherited = false;  // a child exec'd by a test shares that test's directory
pid_t g_program = 0;       // a child a test forked is another process

namespace {

class IsolationListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (g_inherited) return;
    std::string pattern = std::string(std::getenv("CFX_TEST_ROOT")) + "/cfxtest.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_dir = pattern;
    for (const char* sub : {"/data", "/shared", "/tmp"})
      std::filesystem::create_directory(g_dir + sub);
    ::setenv("ZKPUBAPPDATADIR", (g_dir + "/data/").c_str(), 1);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (g_dir + "/shared").c_str(), 1);
    ::setenv("TMPDIR", (g_dir + "/tmp").c_str(), 1);
    ::setenv("CFX_TEST_DIR", g_dir.c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (::getpid() != g_program) {
      // A child the test forked came back here (an exception or a failed
      // assertion left its code): it must not run the program's other tests.
      std::fprintf(stderr, "a child of %s.%s left the test's code: it ends\n", info.test_suite_name(), info.name());
      std::fflush(nullptr);
      ::_exit(kChildFailed);
    }
    if (g_inherited) return;
    RemoveSemaphoreSetsLeftIn(g_dir + "/shared");
    if (!info.result()->Failed() || std::getenv("CFX_KEEP_TEST_DIRS") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    }
    g_dir.clear();
  }
};

}  // namespace

const std::string& TestDir() { return g_dir; }

bool SharesTestDir() { return g_inherited; }

}  // namespace cfxtest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  cfxtest::g_program = ::getpid();
  if (const char* dir = std::getenv("CFX_TEST_DIR"); dir != nullptr && *dir != '\0') {
    cfxtest::g_dir = dir;
    cfxtest::g_inherited = true;
  } else {
    if (const std::string why = cfxtest::HideMachineInstallation(); !why.empty())
      std::fprintf(stderr, "warning: the installed store may decide what tests see: %s\n", why.c_str());
    if (const std::string why = cfxtest::KeepTreeInReach(); !why.empty())
      std::fprintf(stderr, "warning: another user or a private /tmp may not reach the checkout: %s\n", why.c_str());
    // The semaphore sets of this program's processes, and of those it starts,
    // go with an IPC namespace of its own when its last process ends: sets that
    // nothing finds again (a killed process's, or those a removed test
    // directory named) stay out of the machine's. Where none can be had, each
    // test's end removes what its directory names.
    ::unshare(CLONE_NEWIPC);
  }
  // Remember where temporary directories go before the first test redirects TMPDIR.
  if (std::getenv("CFX_TEST_ROOT") == nullptr)
    ::setenv("CFX_TEST_ROOT", std::filesystem::temp_directory_path().c_str(), 1);
  // Each test points these at its own directory while threads a suite started
  // may read the environment. Adding a variable moves the environment's array
  // under such a reader; replacing one does not. So they are added here, before
  // any thread, with values read as when unset.
  if (!cfxtest::g_inherited) {
    static constexpr const char* kAsUnset[][2] = {
        {"ZKPUBAPPDATADIR", ""}, {"ZKQALTMPSHAREDFILEDIR", ""}, {"TMPDIR", "/tmp"}, {"CFX_TEST_DIR", ""}};
    for (const auto& [name, value] : kAsUnset) ::setenv(name, value, 0);
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new cfxtest::IsolationListener);
  const int failed = RUN_ALL_TESTS();
  if (!cfxtest::g_inherited) zk::qal::osdep::test::EndLeftChildren();
  return failed;
}
