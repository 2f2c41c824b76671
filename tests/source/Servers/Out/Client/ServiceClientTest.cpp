// Client processes of a real cfxd, bound locally and as a remote host
// ("127.0.0.2": another machine to the client, still loopback), calling the
// service through the client's stubs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "source/Common/cfxErrors.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

std::string Ok(const std::string& values) { return "0x00000000" + values; }

class ServiceClient : public testing::Test {
 protected:
  void SetUp() override { CFX_REQUIRE_RUNNING_SERVICE(); }
  static std::map<std::string, std::string> Run(const std::string& host) {
    const ClientRun run = RunClient(CFX_OUT_CLIENT, {host}, "client");
    EXPECT_EQ(run.status, 0) << run.err;
    return ClientLines(run.out);
  }
};

TEST_F(ServiceClient, ALocalClientBindsWithoutAProbe) {
  const ServicePorts& ports = RunningService::Get().ports();
  auto lines = Run("local");
  EXPECT_EQ(lines.count("probe"), 0u) << "a local server is never probed";
  EXPECT_EQ(lines["binding"], "ncalrpc:localhost[" + std::to_string(ports.local) + "] status=0");
  EXPECT_EQ(lines["create"], Ok(" server=0x30000 context=1"));
  EXPECT_TRUE(lines["register-user"].starts_with(Ok(" identity=0 change="))) << lines["register-user"];
  EXPECT_EQ(lines["destroy"], Ok(" context=0"));
}

TEST_F(ServiceClient, ARemoteClientIsProbedAndBoundOverTcp) {
  const ServicePorts& ports = RunningService::Get().ports();
  auto lines = Run("127.0.0.2");
  EXPECT_EQ(lines["probe-binding"], "ncacn_ip_tcp:127.0.0.2[" + std::to_string(ports.bootstrap) + "] status=0");
  EXPECT_EQ(lines["probe"], Ok(" server=0x4"));
  EXPECT_EQ(lines["binding"], "ncacn_ip_tcp:127.0.0.2[" + std::to_string(ports.remote) + "] status=0");
  EXPECT_EQ(lines["create"], Ok(" server=0x30000 context=1"));
  EXPECT_TRUE(lines["register-user"].starts_with(Ok(" identity=0 change="))) << lines["register-user"];
  EXPECT_EQ(lines["destroy"], Ok(" context=0"));
}

}  // namespace
}  // namespace outtest
