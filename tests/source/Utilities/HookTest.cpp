// Test hooks and trace flags are process-wide and read from the installation
// directory, so every case runs in a child process that sees the test's directory
// as its installation (a private mount namespace).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "source/Utilities/cfxHookConfig.h"
#include "source/Utilities/cfxTestHook.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/CcfIniMgr.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"

namespace {

void WriteHooks(const std::string& text) { std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << text; }

// The cases, each run in its own child process.
const std::map<std::string, std::function<void()>>& Cases() {
  static const std::map<std::string, std::function<void()>> cases = {
      {"unconfigured",
       [] {
         cfxRefreshHook();  // no file
         EXPECT_EQ(cfxTestHook("PreDBFlush"), 0);
         WriteHooks("[Hook]\nCrash=true\n");  // no name: nothing changes
         cfxRefreshHook();
         EXPECT_EQ(cfxTestHook("PreDBFlush"), 0);
         EXPECT_EQ(cfxTestHook(nullptr), 0);
       }},
      {"actions",
       [] {
         WriteHooks("[Hook]\nName=PreDBFlush\nHang=true\nHangTime=20\n");
         cfxRefreshHook();
         EXPECT_EQ(cfxTestHook("PreDBFlush"), 1);
         EXPECT_EQ(cfxTestHook("PreDBFlushX"), 0);
         EXPECT_EQ(cfxTestHook("PreDBFlus"), 0);
         WriteHooks("[Hook]\nName=\"TestHookNT source/x 12\"\nSimulateMemoryAllocationFailure=TRUE\nHangTime=20\n");
         cfxRefreshHook();
         EXPECT_EQ(cfxTestHook("PreDBFlush"), 0);
         // Actions are switched on, never off: the hang stays and comes first.
         EXPECT_EQ(cfxTestHook("TestHookNT source/x 12"), 1);
       }},
      {"raw-name",
       [] {
         // Call-site names hold the build's source path between double quotes; the
         // value is taken as stored, backslashes and all.
         WriteHooks("[Hook]\nName=TestHookNT\"C:\\src\\x.cpp\"12\n");
         cfxRefreshHook();
         EXPECT_EQ(cfxTestHook("TestHookNT\"C:\\src\\x.cpp\"12"), 1);
       }},
      {"hang-time",
       [] {
         const std::pair<const char*, uint32_t> cases[] = {
             {"20", 20},          {" 20 ", 20},          {"20ms", 0x7FFFFFFF},        {"-1", 0x7FFFFFFF},
             {"+7", 7},           {"4294967295", 4294967295u}, {"4294967296", 0x7FFFFFFF}, {"x", 0x7FFFFFFF},
         };
         for (const auto& [text, ms] : cases) {
           WriteHooks(std::string("[Hook]\nName=P\nHang=true\nHangTime=") + text + "\n");
           cfxRefreshHook();
           EXPECT_EQ(cfx::utils::HookSnapshot().hangTimeMs, ms) << text;
         }
       }},
      {"unlocked",
       [] {
         // Nothing writes the hook file: a refresh reads it without a lock, so
         // whoever holds one cannot stall it, and it never reads through a link.
         WriteHooks("[Hook]\nName=Before\n");
         const std::string hooks = cfxtest::TestDir() + "/CFXHooks.ini";
         const CcfIniMgr holder(zk::qal::ANSIString(hooks.c_str()), true, nullptr, false, false);
         cfxRefreshHook();
         EXPECT_EQ(cfxTestHook("Before"), 1);
         std::ofstream(cfxtest::TestDir() + "/elsewhere.ini") << "[Hook]\nName=Linked\n";
         std::filesystem::remove(hooks);
         std::filesystem::create_symlink(cfxtest::TestDir() + "/elsewhere.ini", hooks);
         cfxRefreshHook();
         EXPECT_EQ(cfxTestHook("Linked"), 0);
         EXPECT_EQ(cfxTestHook("Before"), 1);
         std::filesystem::remove(hooks);  // the next cases write the file
       }},
      {"throws",
       [] {
         WriteHooks("[Hook]\nName=PartialDBWrite\nSimulateMemoryAllocationFailureAndThrow=true\n");
         cfxRefreshHook();
         EXPECT_THROW(cfxTestHook("PartialDBWrite"), std::bad_alloc);
         EXPECT_EQ(cfxTestHook("PreDBFlush"), 0);
       }},
      {"crash",
       [] {
         WriteHooks("[Hook]\nName=IncompleteJournal\nCrash=true\n");
         cfxRefreshHook();
         cfxTestHook("IncompleteJournal");
         ADD_FAILURE() << "the process went on";
       }},
      {"trace",
       [] {
         std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "2 5\n";
         EXPECT_EQ(cfxGetTraceFlags(), 2u | 5u << 4);
         // Read once: a later change of the file is not seen.
         std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "3 255\n";
         EXPECT_EQ(cfxGetTraceFlags(), 2u | 5u << 4);
       }},
      {"trace-threads",
       [] {
         std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "2 5\n";
         // Threads that ask first at once all see the flags the file gives.
         std::vector<uint32_t> seen(8);
         std::vector<std::thread> threads;
         std::atomic<int> waiting{int(seen.size())};
         for (uint32_t& flags : seen) {
           threads.emplace_back([&] {
             --waiting;
             while (waiting > 0) {
             }
             flags = cfxGetTraceFlags();
           });
         }
         for (std::thread& t : threads) t.join();
         for (uint32_t flags : seen) EXPECT_EQ(flags, 2u | 5u << 4);
       }},
      {"trace-unreadable",
       [] {
         std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "two\n";
         EXPECT_EQ(cfxGetTraceFlags(), 0u);
       }},
  };
  return cases;
}

int RunChild(const std::string& name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_HOOK_CASE", name.c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=HookChild.Run", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(HookChild, Run) {
  const char* name = std::getenv("CFX_HOOK_CASE");
  if (name == nullptr) GTEST_SKIP() << "runs only as the child of a hook test";
  if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  Cases().at(name)();
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(TestHook, ConfiguredPointsActAndOthersDoNot) {
  const std::pair<const char*, int> cases[] = {
      {"unconfigured", kChildDone}, {"actions", kChildDone}, {"raw-name", kChildDone},
      {"hang-time", kChildDone},    {"unlocked", kChildDone},  {"throws", kChildDone},
      {"crash", 0}};
  for (const auto& [name, status] : cases) {
    SCOPED_TRACE(name);
    const int got = RunChild(name);
    if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    EXPECT_EQ(got, status);
  }
}

TEST(TraceFlags, ReadOnceFromTheInstallationDirectory) {
  for (const char* name : {"trace", "trace-threads", "trace-unreadable"}) {
    SCOPED_TRACE(name);
    const int got = RunChild(name);
    if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    EXPECT_EQ(got, kChildDone);
  }
}

TEST(TraceFlags, AMessagePassesByLevelAndAtLevelThreeByCategory) {
  struct Case {
    uint32_t flags, request;
    bool allowed;
  };
  const Case cases[] = {
      {0, 0, true},          {1, 2, false},           {2, 2, true},
      {3, 3, false},         {3 | 0x10, 3 | 0x10, true}, {3 | 0x20, 3 | 0x10, false},
      {2 | 0x10, 3 | 0x10, false}, {3 | 0x30, 1 | 0x40, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cfx::utils::TraceAllowed(c.flags, c.request), c.allowed) << c.flags << " " << c.request;
}
