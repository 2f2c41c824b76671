// Client processes of a real cfxd, bound locally and as a remote host
// ("127.0.0.2": another machine to the client, still loopback), calling the
// service through the client's stubs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

std::string Ok(const std::string& values) { return "0x00000000" + values; }

class ServiceClient : public testing::Test {
 protected:
  void SetUp() override { CFX_REQUIRE_RUNNING_SERVICE(); }
  static std::map<std::string, std::string> Run(const std::vector<std::string>& arguments,
                                                const std::string& name = "client") {
    const ClientRun run = RunClient(CFX_OUT_CLIENT, arguments, name);
    EXPECT_EQ(run.status, 0) << run.err;
    return ClientLines(run.out);
  }
};

TEST_F(ServiceClient, ALocalClientBindsWithoutAProbe) {
  const std::string port = std::to_string(RunningService::Get().ports().local);
  const ClientRun run = RunClient(CFX_OUT_CLIENT, {"localhost", "session"}, "client");
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = ClientLines(run.out);
  EXPECT_EQ(lines["bind"], Ok(" local=1 server=0x0 binding=1")) << "never probed";
  EXPECT_NE(run.err.find("Creating binding for ncalrpc:[" + port + "]"), std::string::npos) << run.err;
  EXPECT_EQ(lines["create"], Ok(" server=0x30000 context=1"));
  EXPECT_TRUE(lines["register-user"].starts_with(Ok(" identity=0 change="))) << lines["register-user"];
  EXPECT_EQ(lines["destroy"], Ok(" context=0"));
}

TEST_F(ServiceClient, ARemoteClientIsProbedAndBoundOverTcp) {
  const ServicePorts& ports = RunningService::Get().ports();
  const std::string binding = "ncacn_ip_tcp:127.0.0.2[" + std::to_string(ports.remote) + "]";
  const ClientRun run = RunClient(CFX_OUT_CLIENT, {"127.0.0.2", "session"}, "client");
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = ClientLines(run.out);
  EXPECT_EQ(lines["bind"], Ok(" local=0 server=0x4 binding=1")) << "the probe's answer";
  EXPECT_NE(run.err.find("Creating binding for " + binding), std::string::npos) << run.err;
  EXPECT_EQ(lines["create"], Ok(" server=0x30000 context=1"));
  EXPECT_TRUE(lines["register-user"].starts_with(Ok(" identity=0 change="))) << lines["register-user"];
  EXPECT_EQ(lines["destroy"], Ok(" context=0"));
}

// One client process commits a device; another, bound locally or as a remote
// host, reads it back and calls every other operation once.
TEST_F(ServiceClient, EveryOperationReachesTheService) {
  const std::map<std::string, std::string> both = {
      {"create", Ok(" server=0x30000 context=1")},
      {"get-class", Ok(" class=1")},
      {"get-object", Ok(" object=1 product=1")},
      {"get-objects-by-class", Ok(" object=1")},
      {"get-references", Ok(" fetched=0 size=0")},  // no dependencies set
      {"get-reference", Ok(" size=0")},             // no bus set
      {"get-dictionaries", Ok(" count=1")},         // the core dictionary
      {"get-dictionary-classes", Ok(" device=1")},
      {"enum-objects", Ok(" object=1")},
      {"enum-create", Ok(" enum=1")},
      {"enum-reset", Ok("")},
      {"enum-skip", Ok("")},
      {"enum-clone", Ok(" enum=1")},
      {"enum-create-objects", Ok(" enum=1")},
      {"enum-destroy-clone", Ok(" enum=0")},
      {"enum-destroy-objects", Ok(" enum=0")},
      {"enum-destroy", Ok(" enum=0")},
      {"run-experts", Ok(" size=0")},  // no expert is installed
      {"run-experts-for-objects", Ok(" size=0")},
      {"last-past-due-expert", "0x00000001 name="},
      {"current-expert", "0x00000001 name="},
      {"begin-transaction", Ok(" granted=1")},
      {"end-transaction", Ok("")},
      {"commit", Ok(" change=0 changed=0")},  // no group: no change number
      {"refresh-hook", Ok("")},
      {"unregister-user", Ok("")},
      {"destroy", Ok(" context=0")},
  };
  const char* const kProduct = "0x5a17c0de";
  for (const char* host : {"localhost", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const bool remote = std::string(host) != "localhost";
    const std::string object =
        remote ? "5e7e0002-1234-4000-8001-020304050607" : "5e7e0001-1234-4000-8001-020304050607";
    auto writer = Run({"localhost", "commit", object, kProduct}, "writer");
    EXPECT_EQ(writer["commit"], Ok(" change=0 changed=1")) << "the new device comes back";
    EXPECT_EQ(writer["modify"], Ok(" change=0 changed=0"));

    auto lines = Run({host, "every", object, kProduct, cfxtest::PathOf("export.cfx")}, "every");
    for (const auto& [call, expected] : both) EXPECT_EQ(lines[call], expected) << call;
    EXPECT_TRUE(lines["register-user"].starts_with(Ok(" identity=0 change="))) << lines["register-user"];
    EXPECT_TRUE(lines["get-working-set"].starts_with(Ok(" count="))) << lines["get-working-set"];
    // Every device in one walk; after a skip of one, its clone has the rest.
    const int devices = std::stoi(lines["devices"]);
    EXPECT_GE(devices, 1);
    EXPECT_EQ(lines["enum-next"], "0x00000001 fetched=" + std::to_string(devices) + " object=1");
    EXPECT_TRUE(lines["enum-next-of-clone"].starts_with("0x00000001 fetched=" + std::to_string(devices - 1) + " "))
        << lines["enum-next-of-clone"];
    EXPECT_EQ(lines["enum-next-object"], "0x00000001 fetched=" + std::to_string(devices) + " object=1");
    // The remote mode bit holds though the address is this machine's: its files are refused.
    const std::string denied = "0x80070005";
    EXPECT_EQ(lines["export"].starts_with(denied), remote) << lines["export"];
    EXPECT_EQ(lines["import"].starts_with(denied), remote) << lines["import"];
  }
}

// True once the client's output holds LINE; false when its deadline passes first.
bool WaitForLine(const std::string& name, const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (ClientLines(cfxtest::ReadBytes(cfxtest::PathOf(name + ".out"))).count(line) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One client process listens on its change queue while another commits a
// large change: the listener gets the service's buffer whole, from the shared
// file locally (1.5 MB: two chunks) and over its TCP stream as a remote host
// (many segments; a smaller commit keeps the service's work short).
TEST_F(ServiceClient, AnotherClientsCommitReachesAListenerWhole) {
  const struct {
    const char* host;
    uint16_t tag;
    uint32_t devices;
  } cases[] = {{"localhost", 1, 37500}, {"127.0.0.2", 2, 2000}};
  for (const auto& [host, tag, devices] : cases) {
    SCOPED_TRACE(host);
    const std::vector<unsigned char> sent = ManyDevices(tag, devices);
    if (tag == 1) {
      ASSERT_GT(sent.size(), 0xFFFFCu) << "more than one chunk of the shared file";
    }
    const std::string name = "listener-" + std::to_string(tag);
    const std::string file = cfxtest::PathOf("received-" + std::to_string(tag));
    const int listener = StartClient(CFX_OUT_CLIENT, {host, "listen", file}, name);
    const bool ready = WaitForLine(name, "ready");
    if (!ready) ::kill(listener, SIGTERM);
    if (ready) {
      auto writer = Run({"localhost", "commit-many", std::to_string(tag), std::to_string(devices)}, "many");
      // The reply lists at most 10000 created objects.
      EXPECT_EQ(writer["commit"], Ok(" change=0 changed=" + std::to_string(std::min(devices, 10000u))));
    }
    const ClientRun run = FinishClient(listener, name);
    ASSERT_TRUE(ready) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    auto lines = ClientLines(run.out);
    EXPECT_TRUE(lines["bind"].starts_with(Ok(tag == 1 ? " local=1" : " local=0 server=0x4"))) << lines["bind"];
    EXPECT_EQ(lines[tag == 1 ? "local-queue" : "remote-queue"], Ok(""));
    // No group: the buffer is the commit as sent, so a lost or repeated chunk shows.
    EXPECT_EQ(lines["changes"], "cookie=0xffffffff size=" + std::to_string(sent.size()));
    EXPECT_EQ(lines["pump"], "0x00000000");
    EXPECT_EQ(lines["written"], "1");
    EXPECT_TRUE(cfxtest::ReadBytes(file) == std::string(sent.begin(), sent.end())) << "the buffer differs from the commit";
    EXPECT_EQ(lines.count("connection"), 0u) << "the stream stayed up";
  }
}

}  // namespace
}  // namespace outtest
