// A program of the local cfxd through a stop and a start of the service, by the
// top README's recipe: while the service is gone its calls answer as the README
// says and nothing reconnects it by itself; once the service is back, opening the
// shared configuration again (or Reconnect2 of a private one) reconnects it, its
// connection observer hears it, the edit made before the loss is committed, the
// setter called during the loss kept nothing and the observer added during it
// must be added again. A program of its own: it stops its service.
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
  RunningService::Configure(options);
  return true;
}();

int StartProgram(const std::vector<std::string>& arguments, const std::string& name) {
  std::vector<std::string> command = {CFX_RECONNECT_CLIENT};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return StartClient("unshare", UnshareWithTree(cfxtest::PathOf("ns-" + name), CFX_BUILD_TREE, command), name);
}

// Waits until the program's output holds `line`; false when it ended or ran
// over two minutes first.
bool WaitForLine(int pid, const std::string& name, const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (cfxtest::ReadBytes(cfxtest::PathOf(name + ".out")).find(line + "\n") == std::string::npos) {
    if (HasEnded(pid, status) || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The text after `prefix` on the first line that starts with it.
std::string After(const std::string& out, const std::string& prefix) {
  const size_t at = out.find(prefix);
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return "<none>";
  const size_t end = out.find('\n', at);
  return out.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

TEST(Reconnect, AProgramFollowingTheReadmeOutlivesAStopOfTheService) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  for (const std::string mode : {"shared", "private"}) {
    SCOPED_TRACE(mode);
    const std::string name = "client-" + mode;
    const std::string back = cfxtest::PathOf(name + ".back");
    const int client = StartProgram({mode, back}, name);
    ASSERT_TRUE(WaitForLine(client, name, "ready")) << cfxtest::ReadBytes(cfxtest::PathOf(name + ".err"));
    const std::string device = After(cfxtest::ReadBytes(cfxtest::PathOf(name + ".out")), "committed ");
    ASSERT_EQ(device.size(), 38u);

    ASSERT_TRUE(service.halt());
    // A process that never reached the service: its open answers busy.
    const ClientRun fresh = FinishClient(StartProgram({"read", device}, name + "-fresh"), name + "-fresh");
    EXPECT_EQ(fresh.out, "open 0x80040318\n") << fresh.err;
    ASSERT_TRUE(WaitForLine(client, name, "waiting for the service"))
        << cfxtest::ReadBytes(cfxtest::PathOf(name + ".out"));
    ASSERT_TRUE(service.relaunch()) << service.whyNot();
    cfxtest::WriteBytes(back, "");

    const ClientRun run = FinishClient(client, name);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string out = run.out;
    EXPECT_EQ(After(out, "read "), "0x80040311") << "CFX_E_DISCONNECTED";
    EXPECT_EQ(After(out, "set "), "0x80040311");
    EXPECT_EQ(After(out, "observe "), "0x80040311");
    EXPECT_EQ(After(out, "commit "), "0x80040311");
    EXPECT_EQ(After(out, "reconnect "), "0x8004031f") << "CFX_E_RECONNECTFAILED while the service is gone";
    EXPECT_EQ(After(out, "open "), "0x8004031f") << "another open of this process reconnects as well";
    EXPECT_EQ(After(out, "read once back "), "0x80040311") << "nothing reconnects it by itself";
    EXPECT_EQ(After(out, "connected heard before reconnecting "), "0");
    EXPECT_EQ(After(out, "reconnected "), "0x00000000");
    EXPECT_EQ(After(out, "heard connected "), "1");
    EXPECT_EQ(After(out, "commit pending "), "0x00000000");
    EXPECT_EQ(After(out, "device "), "\"Counter\" product 2") << "the edit before the loss, not the one during it";
    EXPECT_EQ(After(out, "late heard "), "0") << "the observer refused during the loss hears nothing";
    EXPECT_EQ(After(out, "observe again "), "0x00000000");
    EXPECT_EQ(After(out, "commit again "), "0x00000000");
    EXPECT_NE(out.find("late heard 1\n"), std::string::npos) << out;

    const ClientRun read = FinishClient(StartProgram({"read", device}, name + "-read"), name + "-read");
    EXPECT_EQ(read.out, "device \"Counter\" product 3\n") << read.err;
  }
}

}  // namespace
}  // namespace outtest
