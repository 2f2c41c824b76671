// The programs under examples/, run as their reader runs them: the in-process
// one fills the storage before this program's cfxd starts (RunningService.h),
// then the client watches while a second client changes what it made. Each
// reaches the store only through libcfx, whose installation directory, in a
// mount namespace of the client's own, is the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

using zk::qal::osdep::test::HasEnded;

[[maybe_unused]] const bool g_configured = [] {
  ServiceOptions options;
  options.remoteAccess = false;
  options.fill = {CFX_EXAMPLE_INPROCESS};
  RunningService::Configure(options);
  return true;
}();

// Starts the client example with `arguments`; its output is NAME.out.
int StartExample(const std::vector<std::string>& arguments, const std::string& name) {
  std::vector<std::string> command = {CFX_EXAMPLE_CLIENT};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return StartClient("unshare", UnshareWithTree(cfxtest::PathOf("ns-" + name), CFX_BUILD_TREE, command), name);
}

// The text after `prefix` on the first line of `out` that starts with it.
std::string After(const std::string& out, const std::string& prefix) {
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return "";
  const size_t end = out.find('\n', at);
  return out.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

TEST(Examples, TheClientReadsAddsCommitsAndHearsAnotherProcess) {
  CFX_REQUIRE_RUNNING_SERVICE();
  // The in-process example's line leads the service's output.
  const std::string filled = After(cfxtest::ReadBytes(RunningService::Get().file("cfxd.out")), "added ");
  ASSERT_EQ(filled.size(), 38u) << "the in-process example printed no device";

  const int watcher = StartExample({}, "watcher");
  const std::string watcherOut = cfxtest::PathOf("watcher.out");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool ended = false;
  while (cfxtest::ReadBytes(watcherOut).find("waiting") == std::string::npos && !ended &&
         std::chrono::steady_clock::now() < end) {
    ended = HasEnded(watcher, status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string before = cfxtest::ReadBytes(watcherOut);
  ASSERT_NE(before.find("waiting"), std::string::npos) << before << cfxtest::ReadBytes(cfxtest::PathOf("watcher.err"));
  EXPECT_EQ(After(before, "read " + filled), " \"Power supply\" product 4200");
  const std::string made = After(before, "committed ");
  ASSERT_EQ(made.substr(38), " \"Oscilloscope\" product 7000");

  const ClientRun setter = FinishClient(StartExample({"set", made.substr(0, 38), "7001"}, "setter"), "setter",
                                        std::chrono::seconds(120));
  EXPECT_EQ(setter.status, 0) << setter.out << setter.err;
  EXPECT_EQ(setter.out, "set product 7001\n");

  const ClientRun watched = FinishClient(watcher, "watcher", std::chrono::seconds(120));
  EXPECT_EQ(watched.status, 0) << watched.out << watched.err;
  EXPECT_EQ(After(watched.out, "heard "), made.substr(0, 38) + " \"Oscilloscope\" product 7001");
}

}  // namespace
}  // namespace outtest
