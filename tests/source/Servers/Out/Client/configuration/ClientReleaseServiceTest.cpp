// An application's process lets go of its configuration and ends while its
// service does not answer (stopped, as a debugger or an overloaded machine
// stops it): neither waits on the service beyond a few seconds, bound locally
// and as a remote host ("127.0.0.2"), nor does the exit of one that leaked its
// configuration, nor the release of an enumeration it holds open. The service, once it runs again, lets go
// of everything the gone client held and serves the next one, with the gone
// client's commit kept. A program of its own: it stops the service.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDevices[] = "3000";
// What "a few seconds" allows on a loaded machine under the sanitizers.
constexpr auto kEndLimit = 10s;

// The sockets a process holds open.
int Sockets(int pid) {
  int count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return -1;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64] = {};
    const std::string link = dir + "/" + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).starts_with("socket:"))
      ++count;
  }
  ::closedir(fds);
  return count;
}

bool Until(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The release client through libcfx, which finds libcfxout in the build tree.
int StartRelease(const std::string& url, const char* count, const std::string& file, const std::string& name,
                 const std::string& hold = "") {
  std::vector<std::string> command = {CFX_RELEASE_CLIENT, url, count, file};
  if (!hold.empty()) command.push_back(hold);
  return StartClient("unshare", UnshareWithTree(cfxtest::TestDir() + "/ns", CFX_BUILD_TREE, command), name);
}

uint32_t Devices(const ClientRun& run) {
  return static_cast<uint32_t>(std::strtoul(ClientLines(run.out)["devices"].c_str(), nullptr, 10));
}

TEST(ClientRelease, ReleaseAndExitDoNotWaitOnAStoppedService) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  const ServicePorts& ports = service.ports();
  const struct Case {
    const char* name;
    std::string url;
    const char* hold;  // "leak": it ends holding its configuration; "enum": it holds an enumeration open
  } cases[] = {
      {"local", "localhost", ""},
      {"remote", "127.0.0.2:" + std::to_string(ports.remote) + "," + std::to_string(ports.events) + "," +
                     std::to_string(ports.bootstrap), ""},
      {"leaked", "localhost", "leak"},
      {"enumerating", "localhost", "enum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sockets = Sockets(service.pid());
    const std::string file = cfxtest::PathOf(c.name);
    const int pid = StartRelease(c.url, kDevices, file, c.name, c.hold);
    ASSERT_TRUE(Until(300s, [&] { return ::access(file.c_str(), F_OK) == 0; }))
        << cfxtest::ReadBytes(cfxtest::PathOf(std::string(c.name) + ".out"));
    ASSERT_TRUE(service.freeze());
    const auto start = Clock::now();
    cfxtest::WriteBytes(file + ".go", "");
    // Killed a little past the limit: a client that waits out the transport's
    // 90 s fails here in seconds.
    const ClientRun run = FinishClient(pid, c.name, kEndLimit + 5s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(service.thaw());
    std::printf("%s: ended %lld ms after the go; %s", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                run.out.c_str());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_LE(took, kEndLimit) << "the client waited on the service to end: " << run.out;
    EXPECT_EQ(ClientLines(run.out)["committed"], "0x00000000");
    if (std::string(c.hold) == "enum") {
      EXPECT_EQ(ClientLines(run.out)["opened"], "0x00000000") << run.out;
    }

    // Its connections close once the service reads again, and its contexts go with them.
    EXPECT_TRUE(Until(30s, [&] { return Sockets(service.pid()) <= sockets; }))
        << Sockets(service.pid()) << " sockets, " << sockets << " before the client";
    const ClientRun next = FinishClient(StartRelease(c.url, "1", "-", std::string(c.name) + "-next"),
                                        std::string(c.name) + "-next", 300s);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(Devices(next), Devices(run) + 1) << next.out;
  }
}

}  // namespace
}  // namespace outtest
