// A service on its built-in ports with remote access off: local clients find
// it through the settings' defaults; the bootstrap and remote endpoints are shut.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace outtest {
namespace {

[[maybe_unused]] const bool g_configured = [] {
  RunningService::Configure({.remoteAccess = false, .builtInPorts = true});
  return true;
}();

TEST(ServicePorts, BuiltInPortsServeLocallyAndRemoteAccessStaysOff) {
  CFX_REQUIRE_RUNNING_SERVICE();
  ClientRun run = RunClient(CFX_OUT_CLIENT, {"localhost", "session"}, "local");
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = ClientLines(run.out);
  EXPECT_EQ(lines["bind"], "0x00000000 local=1 server=0x0 binding=1");
  EXPECT_NE(run.err.find("Creating binding for ncalrpc:[61900]"), std::string::npos) << run.err;
  EXPECT_EQ(lines["create"], "0x00000000 server=0x30000 context=1");
  EXPECT_EQ(lines["destroy"], "0x00000000 context=0");

  // Nothing listens on the bootstrap endpoint: the probe fails and no binding is made.
  run = RunClient(CFX_OUT_CLIENT, {"127.0.0.2", "session"}, "remote");
  ASSERT_EQ(run.status, 0) << run.err;
  lines = ClientLines(run.out);
  EXPECT_EQ(lines["bind"], "0x80040313 local=0 server=0x0 binding=0") << "CFX_E_TRANSPORT";
  EXPECT_EQ(lines.count("create"), 0u);
  EXPECT_NE(run.err.find("caught unknown exception 0x000006ba getting server version"), std::string::npos)
      << "a refused connection (1722) on the probe: " << run.err;
  for (const uint16_t port : {62602, 51700})
    EXPECT_FALSE(svrtest::Accepts("127.0.0.2", port)) << port << " must be shut with remote access off";
}

}  // namespace
}  // namespace outtest
