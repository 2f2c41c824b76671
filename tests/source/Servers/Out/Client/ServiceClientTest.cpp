// Client processes of a real cfxd, bound locally and as a remote host
// ("127.0.0.2": another machine to the client, still loopback), calling the
// service through the client's stubs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

// The text ClientLines keeps for a call that returned S_OK, its name removed. The values bring
// their own leading space: Ok(" class=1") is "0x00000000 class=1", and Ok("") fits a call that
// prints no values.
std::string Ok(const std::string& values) { return "0x00000000" + values; }

class ServiceClient : public testing::Test {
 protected:
  // The macro's skip or failure returns from SetUp only; gtest then does not run the test's body.
  void SetUp() override { CFX_REQUIRE_RUNNING_SERVICE(); }
  // Runs one client to its end and returns its lines by call name. The name also picks the output
  // files, so two clients of one test are given different names.
  static std::map<std::string, std::string> Run(const std::vector<std::string>& arguments,
                                                const std::string& name = "client") {
    const ClientRun run = RunClient(CFX_OUT_CLIENT, arguments, name);
    // ASSERT_EQ cannot stand here, as it returns without a value. With EXPECT_EQ the lines still
    // reach the test, whose own checks then show how far the client got.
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
  // Only the start of the line is compared, which leaves the change number open.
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
  // Results that must be the same for both hosts. What depends on the host (export and import) or
  // on the number of devices (the enum-next lines) is checked separately below. 0x00000001 is
  // S_FALSE, a success code, here with an empty expert name.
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
  // The client finds this number by searching the whole object buffer for its four bytes, so an
  // unusual value matters: a small one such as 0 or 1 could also turn up in another field.
  const char* const kProduct = "0x5a17c0de";
  for (const char* host : {"localhost", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const bool remote = std::string(host) != "localhost";
    // Both rounds talk to the same service, which keeps its data between them, so each adds a
    // device under an ID of its own.
    const std::string object =
        remote ? "5e7e0002-1234-4000-8001-020304050607" : "5e7e0001-1234-4000-8001-020304050607";
    // Run returns only after the writer has ended, so what the next client reads can only have
    // come through the service.
    auto writer = Run({"localhost", "commit", object, kProduct}, "writer");
    EXPECT_EQ(writer["commit"], Ok(" change=0 changed=1")) << "the new device comes back";
    EXPECT_EQ(writer["modify"], Ok(" change=0 changed=0"));

    auto lines = Run({host, "every", object, kProduct, cfxtest::PathOf("export.cfx")}, "every");
    // A call that printed no line yields an empty string from operator[], which fails the
    // comparison under that call's name.
    for (const auto& [call, expected] : both) EXPECT_EQ(lines[call], expected) << call;
    EXPECT_TRUE(lines["register-user"].starts_with(Ok(" identity=0 change="))) << lines["register-user"];
    EXPECT_TRUE(lines["get-working-set"].starts_with(Ok(" count="))) << lines["get-working-set"];
    // Every device in one walk; after a skip of one, its clone has the rest.
    const int devices = std::stoi(lines["devices"]);
    EXPECT_GE(devices, 1);
    // The client asks for one more than the number of devices, so a full walk ends in S_FALSE:
    // with 3 devices the line is "0x00000001 fetched=3 object=1".
    EXPECT_EQ(lines["enum-next"], "0x00000001 fetched=" + std::to_string(devices) + " object=1");
    // The object flag is left open, because the skipped device may be the one committed here. The
    // trailing space keeps an expected fetched=2 from matching fetched=20.
    EXPECT_TRUE(lines["enum-next-of-clone"].starts_with("0x00000001 fetched=" + std::to_string(devices - 1) + " "))
        << lines["enum-next-of-clone"];
    EXPECT_EQ(lines["enum-next-object"], "0x00000001 fetched=" + std::to_string(devices) + " object=1");
    // The remote mode bit holds though the address is this machine's: its files are refused.
    const std::string denied = "0x80070005";
    // Compares two bools, so one line serves both hosts: the remote client must get the
    // access-denied code and the local one must not. For the local client no particular result is
    // asked for.
    EXPECT_EQ(lines["export"].starts_with(denied), remote) << lines["export"];
    EXPECT_EQ(lines["import"].starts_with(denied), remote) << lines["import"];
  }
}

}  // namespace
}  // namespace outtest
