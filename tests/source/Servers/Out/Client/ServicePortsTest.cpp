// A service on its built-in ports with remote access off: local clients find
// it through the settings' defaults; the bootstrap and remote endpoints are shut.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

[[maybe_unused]] const bool g_configured = [] {
  RunningService::Configure({.remoteAccess = false, .builtInPorts = true});
  return true;
}();

TEST(ServicePorts, BuiltInPortsServeLocallyAndRemoteAccessStaysOff) {
  CFX_REQUIRE_RUNNING_SERVICE();
  ClientRun run = RunClient(CFX_OUT_CLIENT, {"local", "session"}, "local");
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = ClientLines(run.out);
  EXPECT_EQ(lines["binding"], "ncalrpc:localhost[61900] status=0");
  EXPECT_EQ(lines["create"], "0x00000000 server=0x30000 context=1");
  EXPECT_EQ(lines["destroy"], "0x00000000 context=0");

  run = RunClient(CFX_OUT_CLIENT, {"127.0.0.2", "session"}, "remote");
  ASSERT_EQ(run.status, 0) << run.err;
  lines = ClientLines(run.out);
  EXPECT_EQ(lines["probe-binding"], "ncacn_ip_tcp:127.0.0.2[62602] status=0");
  EXPECT_EQ(lines["probe"], "raised 1722") << "nothing listens on the bootstrap endpoint";
  EXPECT_EQ(lines["binding"], "ncacn_ip_tcp:127.0.0.2[51700] status=0");
  EXPECT_EQ(lines["create"], "raised 1722");
}

}  // namespace
}  // namespace outtest
