// Server URLs: every form of storage name against the normalised URL, the
// real-time flag and the port list, with the test's own settings; the
// real-time form against a stand-in service locator, present and absent.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include "rpc/SvcLoc.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/cfxServerUrl.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/common/TestDir.h"
#include "tests/rpc/LocatorStandIn.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace {

// Ports no default has, so that each one's source shows.
void WriteSettings() {
  std::filesystem::create_directories(cfxtest::TestDir() + "/data/cfx/Data");
  svrtest::WriteServiceSettings("LocalServerEndpoint3 = 7001\nRemoteServerEndpoint3 = 7002\n"
                                "RemoteEventPort3 = 7003\nBootstrapEndpoint3 = 7004\n");
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring ThisHost() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return Wide(name);
}

struct Normalized {
  HRESULT result = E_FAIL;
  std::wstring url;
  BOOL rt = -1;
  std::wstring ports;  // "(none)" when no port list came back
};

Normalized Normalize(const wchar_t* url, BOOL offline = 0, const wchar_t* offlineName = nullptr) {
  Normalized out;
  zk::qal::String normalized;
  wchar_t* ports = nullptr;
  out.result = NormalizeServerURL(url, offline, offlineName, normalized, out.rt, &ports);
  out.url = normalized.c_str();
  out.ports = ports != nullptr ? ports : L"(none)";
  cfxFree(ports);
  return out;
}

TEST(ServerUrl, EveryFormNormalizes) {
  WriteSettings();
  const std::wstring self = ThisHost();
  struct Case {
    const wchar_t* name;
    const wchar_t* url;
    const wchar_t* ports;
  };
  const Case cases[] = {
      // This machine: the local endpoint unless a server port is given, kept whole then.
      {nullptr, L"127.0.0.1:7001", L"7001"},
      {L"", L"127.0.0.1:7001", L"7001"},
      {L"LOCAL", L"127.0.0.1:7001", L"7001"},
      {L"localhost", L"127.0.0.1:7001", L"7001"},
      {L"LocalHost", L"127.0.0.1:7001", L"7001"},
      {L"local", L"127.0.0.1:7001", L"7001"},
      {L"127.0.0.1", L"127.0.0.1:7001", L"7001"},
      {L"127.0.0.1:1234", L"127.0.0.1:1234", L"1234"},
      {L"localhost:1234,5,6", L"127.0.0.1:1234,5,6", L"1234,5,6"},
      {L"127.0.0.1:", L"127.0.0.1:7001", L"7001"},  // an empty port
      {self.c_str(), L"127.0.0.1:7001", L"7001"},
      // Another machine: a name alone is resolved (numerically here, no name
      // service needed), one with ports is kept; missing ports from the settings.
      {L"10.1.2", L"10.1.0.2:7002,7003,7004", L"7002,7003,7004"},
      {L"10.1.2:99", L"10.1.2:99,7003,7004", L"99,7003,7004"},
      {L"10.1.2:1,2,3", L"10.1.2:1,2,3", L"1,2,3"},
      {L"10.1.2:,2", L"10.1.2:7002,2,7004", L"7002,2,7004"},
      {L"10.1.2:1,,", L"10.1.2:1,7003,7004", L"1,7003,7004"},
      // Text after the second comma is the third port, whole: never cut.
      {L"10.1.2:1,2,3,4", L"10.1.2:1,2,3,4", L"1,2,3,4"},
      {L"10.1.2:12ab", L"10.1.2:12ab,7003,7004", L"12ab,7003,7004"},
      {L"10.9.8.7", L"10.9.8.7:7002,7003,7004", L"7002,7003,7004"},
  };
  for (const Case& c : cases) {
    const std::wstring label = c.name != nullptr ? std::wstring(L"\"") + c.name + L"\"" : L"null";
    const Normalized out = Normalize(c.name);
    EXPECT_EQ(out.result, S_OK) << label;
    EXPECT_EQ(out.url, c.url) << label;
    EXPECT_EQ(out.ports, c.ports) << label;
    EXPECT_EQ(out.rt, 0) << label;
  }
}

TEST(ServerUrl, OfflineStoragesKeepTheirPart) {
  WriteSettings();
  // The local endpoint an offline storage gets comes from its own settings.
  wchar_t* endpoint = nullptr;
  ASSERT_EQ(cfxGetClientSettings(3, 0, 1, L"ABC", nullptr, nullptr, &endpoint, nullptr, nullptr), S_OK);
  const std::wstring own = endpoint;
  cfxFree(endpoint);
  struct Case {
    const wchar_t* name;
    std::wstring url;
  };
  const Case cases[] = {
      {L"127.0.0.1:4321:CFXOFFLINESTORAGE=abc", L"127.0.0.1:4321:CFXOFFLINESTORAGE=abc"},
      {L"localhost:4321,5:CFXOFFLINESTORAGE=abc", L"127.0.0.1:4321,5:CFXOFFLINESTORAGE=abc"},
      {L"localhost:CFXOFFLINESTORAGE=abc", L"127.0.0.1:" + own + L":CFXOFFLINESTORAGE=abc"},
      {L"127.0.0.1::CFXOFFLINESTORAGE=abc", L"127.0.0.1:" + own + L":CFXOFFLINESTORAGE=abc"},
      // Neither host nor ports: this machine's, its name no host to look up.
      {L"CFXOFFLINESTORAGE=abc", L"127.0.0.1:" + own + L":CFXOFFLINESTORAGE=abc"},
  };
  for (const Case& c : cases) {
    const Normalized out = Normalize(c.name, 1, L"ABC");
    EXPECT_EQ(out.result, S_OK) << c.name;
    EXPECT_EQ(out.url, c.url) << c.name;
    EXPECT_EQ(out.rt, 0) << c.name;
  }
}

TEST(ServerUrl, UnreadableSettingsLeaveThePortsAsGiven) {
  std::filesystem::create_directories(cfxtest::TestDir() + "/data/cfx/Data/tessel.ini");  // no file to read
  EXPECT_EQ(Normalize(L"10.1.2:99").url, L"10.1.2:99");
  EXPECT_EQ(Normalize(L"10.1.2").url, L"10.1.0.2:");
  EXPECT_EQ(Normalize(L"localhost").url, L"127.0.0.1:");
  zk::qal::String text;
  GetRTTargetText(L"localhost::RT::tgt", text);
  EXPECT_STREQ(text.c_str(), L"RT::tgt");
}

TEST(ServerUrl, OfflineNamesThatMayBecomeFileNames) {
  for (const wchar_t* name : {L"ABC", L"a-b_C9", L"0"}) EXPECT_TRUE(IsUsableOfflineStorageName(name)) << name;
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"", L"a/b", L"..", L"a.b", L"a b", L"a\\b",
                              L"\u00e9t\u00e9", L"a*", L"a?"})
    EXPECT_FALSE(IsUsableOfflineStorageName(name)) << (name != nullptr ? name : L"null");
}

TEST(ServerUrl, RealTimeTargetsAskTheHostsLocator) {
  if (rpctest::RunInOwnNetwork()) return;
  WriteSettings();
  ASSERT_TRUE(SvcLocInitialize());
  struct Case {
    const wchar_t* name;
    const wchar_t* withLocator;     // the target publishes 7002 -> 9002 and 2 -> 9005
    const wchar_t* withoutLocator;
    const wchar_t* targetText;
  };
  const Case cases[] = {
      {L"localhost::RT::tgt", L"127.0.0.1:9002,7003,7004", L"127.0.0.1:7002,7003,7004", L"RT::tgt:7002,7003,7004"},
      {L"LOCAL::RT::tgt:1,2", L"127.0.0.1:1,9005,7004", L"127.0.0.1:1,2,7004", L"RT::tgt:1,2"},
      {L"127.0.0.1::RT::tgt:,2,3", L"127.0.0.1:9002,9005,3", L"127.0.0.1:7002,2,3", L"RT::tgt:,2,3"},
      // A port that is no number is asked for nothing, and stays whole.
      {L"localhost::RT::tgt:7002x", L"127.0.0.1:7002x,7003,7004", L"127.0.0.1:7002x,7003,7004",
       L"RT::tgt:7002x"},
  };
  for (const bool present : {true, false}) {
    std::unique_ptr<rpctest::LocatorStandIn> locator;
    if (present) {
      locator = std::make_unique<rpctest::LocatorStandIn>();
      ASSERT_TRUE(locator->ok());
      ASSERT_TRUE(SvcLocPublishTargetServiceMapping("127.0.0.1", "RT::tgt", 7002, 9002));
      ASSERT_TRUE(SvcLocPublishTargetServiceMapping("127.0.0.1", "RT::tgt", 2, 9005));
    }
    for (const Case& c : cases) {
      const Normalized out = Normalize(c.name);
      EXPECT_EQ(out.result, S_OK) << c.name;
      EXPECT_EQ(out.url, present ? c.withLocator : c.withoutLocator) << c.name << (present ? "" : " (no locator)");
      EXPECT_EQ(out.rt, 1) << c.name;
      EXPECT_EQ(out.ports, L"(none)") << c.name;
      zk::qal::String text;
      GetRTTargetText(c.name, text);
      EXPECT_STREQ(text.c_str(), c.targetText) << c.name;
    }
  }
  zk::qal::String text;
  GetRTTargetText(L"localhost:1234", text);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(SvcLocFinalize());
}

}  // namespace
