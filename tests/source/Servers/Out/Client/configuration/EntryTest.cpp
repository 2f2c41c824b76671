// The client library's entry against the program's running cfxd: which names
// share one configuration, private ones, the caller's record after the call,
// refusals and allocation failures that register nothing, eight threads
// opening one new name, real-time names through a stand-in locator; then, in
// other processes, the entry library loading libcfxout and an unload with a
// leaked configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rpc/SvcLoc.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"
#include "source/Servers/Out/Client/configuration/cfxoutEntry.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/common/TestDir.h"
#include "tests/rpc/LocatorStandIn.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace {

using outtest::RunningService;

// This process is the client: it reads the service's settings and shared files.
void BecomeClient() {
  for (const auto& [name, value] : RunningService::Get().clientEnvironment())
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::wstring LocalUrl() {
  return L"127.0.0.1:" + std::to_wstring(RunningService::Get().ports().local);
}

IUnknown* Identity(IcfxConfiguration* configuration) {
  IUnknown* unknown = nullptr;
  configuration->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  if (unknown != nullptr) unknown->Release();
  return unknown;
}

std::wstring UrlOf(IcfxConfiguration* configuration) {
  wchar_t* url = nullptr;
  configuration->GetURL(&url);
  std::wstring text = url != nullptr ? url : L"";
  cfxFree(url);
  return text;
}

TEST(ClientEntry, LocalNamesShareOneConfigurationAndPrivateOnesAreTheirOwn) {
  CFX_REQUIRE_RUNNING_SERVICE();
  BecomeClient();
  const wchar_t* names[] = {nullptr, L"", L"LOCAL", L"localhost", L"LocalHost", L"local", L"127.0.0.1"};
  std::vector<IcfxConfiguration*> shared;
  for (const wchar_t* name : names) {
    IcfxConfiguration* c = nullptr;
    EXPECT_EQ(cfxout::GetConfiguration(name, 0, &c), S_OK) << (name != nullptr ? name : L"null");
    if (c != nullptr) shared.push_back(c);
  }
  ASSERT_EQ(shared.size(), std::size(names));
  for (IcfxConfiguration* c : shared) EXPECT_EQ(Identity(c), Identity(shared[0]));
  EXPECT_EQ(UrlOf(shared[0]), LocalUrl());
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 1u);

  // Private: each call its own object, never registered; the private bit
  // counts only with the mode flag.
  IcfxConfiguration* own[2] = {};
  for (IcfxConfiguration*& c : own) ASSERT_EQ(cfxout::GetConfiguration(L"localhost", CFX_MODE_PRIVATE, &c), S_OK);
  EXPECT_NE(Identity(own[0]), Identity(own[1]));
  for (IcfxConfiguration* c : own) EXPECT_NE(Identity(c), Identity(shared[0]));
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 1u);
  cfxStartupOptions unflagged{};
  unflagged.size = kCfxStartupOptionsSize;
  unflagged.flags = CFX_STARTUP_NAME;
  unflagged.storageName = const_cast<wchar_t*>(L"localhost");
  unflagged.mode = CFX_MODE_PRIVATE;
  IcfxConfiguration* plain = nullptr;
  ASSERT_EQ(cfxout::GetConfiguration2(&unflagged, &plain), S_OK);
  EXPECT_EQ(Identity(plain), Identity(shared[0]));
  plain->Release();
  for (IcfxConfiguration* c : own) EXPECT_EQ(c->Release(), 0u);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 1u);

  // One reference per call; the last release unregisters.
  uint32_t left = static_cast<uint32_t>(shared.size());
  for (IcfxConfiguration* c : shared) EXPECT_EQ(c->Release(), --left);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 0u);
  EXPECT_EQ(cfxout::LocatorUseCountForTest(), 0u);
}

// A shared configuration whose service was started again: the next open of
// its name reconnects it before it hands it out, rather than handing out the
// same configuration still disconnected.
TEST(ClientEntry, AnOpenOfASharedConfigurationWhoseServiceRestartedReconnectsIt) {
  CFX_REQUIRE_RUNNING_SERVICE();
  BecomeClient();
  IcfxConfiguration* first = nullptr;
  ASSERT_EQ(cfxout::GetConfiguration(L"localhost", 0, &first), S_OK);
  cfxLocale locale{};
  ASSERT_EQ(first->GetLocale(&locale), S_OK);
  RunningService& service = RunningService::Get();
  ASSERT_TRUE(service.restart(false)) << service.whyNot();
  // It notices the restart by itself; 20 s at most.
  HRESULT lost = S_OK;
  for (int i = 0; i < 2000 && (lost = first->GetLocale(&locale)) == S_OK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lost, CFX_E_DISCONNECTED) << "the restart went unnoticed";
  IcfxConfiguration* again = nullptr;
  ASSERT_EQ(cfxout::GetConfiguration(L"localhost", 0, &again), S_OK);
  EXPECT_EQ(Identity(again), Identity(first)) << "the one shared configuration";
  EXPECT_EQ(again->GetLocale(&locale), S_OK) << "reconnected by the open";
  again->Release();
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 0u);
}

TEST(ClientEntry, TheCallersRecordComesBackWithItsName) {
  CFX_REQUIRE_RUNNING_SERVICE();
  BecomeClient();
  struct Case {
    uint32_t size;
    uint32_t flags;
    const wchar_t* name;
    bool gainsRtTarget;
  };
  wchar_t localhost[] = L"localhost";
  const Case cases[] = {
      {48, CFX_STARTUP_NAME | CFX_STARTUP_MODE, localhost, false},
      {56, CFX_STARTUP_NAME | CFX_STARTUP_MODE, localhost, false},
      {60, CFX_STARTUP_NAME | CFX_STARTUP_MODE, localhost, true},
      // No name flag: the name is not read, and stays the caller's.
      {60, CFX_STARTUP_MODE, L"not a name at all", true},
      {48, 0, L"not a name at all", false},
  };
  for (const Case& c : cases) {
    cfxStartupOptions options{};
    options.size = c.size;
    options.flags = c.flags;
    options.storageName = const_cast<wchar_t*>(c.name);
    options.rtTarget = 7;
    IcfxConfiguration* configuration = nullptr;
    EXPECT_EQ(cfxout::GetConfiguration2(&options, &configuration), S_OK) << c.size;
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(UrlOf(configuration), LocalUrl());
    EXPECT_EQ(options.storageName, c.name) << c.size;
    EXPECT_EQ(options.flags, c.flags | (c.gainsRtTarget ? CFX_STARTUP_RTTARGET : 0)) << c.size;
    EXPECT_EQ(options.rtTarget, c.gainsRtTarget ? 0u : 7u) << c.size;
    configuration->Release();
  }
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 0u);
}

TEST(ClientEntry, RefusalsAndAllocationFailuresRegisterNothing) {
  CFX_REQUIRE_RUNNING_SERVICE();
  BecomeClient();
  IcfxConfiguration* configuration = nullptr;
  cfxStartupOptions options = cfxShortStartupOptions(L"localhost", 0);
  EXPECT_EQ(cfxout::GetConfiguration2(nullptr, &configuration), E_POINTER);
  EXPECT_EQ(cfxout::GetConfiguration2(&options, nullptr), E_POINTER);
  EXPECT_EQ(cfxout::GetConfiguration(L"localhost", 0, nullptr), E_POINTER);

  struct Case {
    const wchar_t* name;
    const char* armed;  // the source whose test points act
    HRESULT result;
    bool lockdown;
  };
  const std::wstring port = std::to_wstring(RunningService::Get().ports().local);
  const std::wstring offline = L"localhost:" + port + L":CFXOFFLINESTORAGE=ABC";
  const Case cases[] = {
      // Offline names become parts of file and event names.
      {L"localhost:CFXOFFLINESTORAGE=a/b", "", E_INVALIDARG, false},
      {L"localhost:CFXOFFLINESTORAGE=..", "", E_INVALIDARG, false},
      {L"localhost:CFXOFFLINESTORAGE=", "", E_INVALIDARG, false},
      // A port that is no number is refused by the binding, not cut to one.
      {L"127.0.0.1:12ab", "", CFX_E_TRANSPORT, false},
      {L"localhost", "cfxoutEntry.cpp", E_OUTOFMEMORY, true},
      {offline.c_str(), "cfxoutEntry.cpp", E_OUTOFMEMORY, true},
      {L"localhost", "cfxServerUrl.cpp", E_OUTOFMEMORY, true},
  };
  for (const Case& c : cases) {
    stubtest::TakeLockdown();
    stubtest::ArmPointsOf(c.armed);
    configuration = reinterpret_cast<IcfxConfiguration*>(&configuration);
    EXPECT_EQ(cfxout::GetConfiguration(c.name, 0, &configuration), c.result) << c.name << " " << c.armed;
    stubtest::ArmPointsOf("");
    EXPECT_EQ(configuration, nullptr) << c.name;
    EXPECT_EQ(stubtest::TakeLockdown(), c.lockdown) << c.name << " " << c.armed;
    EXPECT_EQ(cfxOpenConfigurationCountForTest(), 0u) << c.name;
    EXPECT_EQ(cfxout::LocatorUseCountForTest(), 0u);
  }
}

TEST(ClientEntry, EightThreadsOpeningANewNameGetOneConfiguration) {
  CFX_REQUIRE_RUNNING_SERVICE();
  BecomeClient();
  // The same service under a name no one has opened: its own registry entry.
  const std::wstring name = L"localhost:" + std::to_wstring(RunningService::Get().ports().local) + L",1";
  constexpr int kThreads = 8;
  IcfxConfiguration* got[kThreads] = {};
  HRESULT results[kThreads] = {};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      results[i] = cfxout::GetConfiguration(name.c_str(), 0, &got[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK) << i;
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(Identity(got[i]), Identity(got[0])) << i;
  }
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 1u);
  for (IcfxConfiguration* c : got) c->Release();
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 0u);
}

TEST(ClientEntry, RealTimeNamesReachTheServiceThroughThePortsTheLocatorPublishes) {
  CFX_REQUIRE_RUNNING_SERVICE();
  BecomeClient();
  const outtest::ServicePorts& ports = RunningService::Get().ports();
  // Without a locator the ports of the settings stay: the service's own.
  cfxStartupOptions options = cfxShortStartupOptions(L"localhost::RT::tgt", 0);
  IcfxConfiguration* plain = nullptr;
  ASSERT_EQ(cfxout::GetConfiguration2(&options, &plain), S_OK);
  EXPECT_EQ(options.rtTarget, 1u);
  EXPECT_NE(UrlOf(plain).find(L"RT::tgt"), std::wstring::npos) << UrlOf(plain);
  IcfxConfiguration* again = nullptr;
  ASSERT_EQ(cfxout::GetConfiguration(L"LOCALHOST::RT::tgt", 0, &again), S_OK);
  EXPECT_EQ(Identity(again), Identity(plain));
  again->Release();
  plain->Release();

  // Service numbers 1, 2 and 3 the target publishes as the service's ports.
  rpctest::LocatorStandIn locator;
  if (!locator.ok()) GTEST_SKIP() << "the locator's port is taken on this machine";
  ASSERT_TRUE(SvcLocInitialize());
  const uint16_t published[] = {ports.remote, ports.events, ports.bootstrap};
  for (int32_t n = 1; n <= 3; ++n)
    ASSERT_TRUE(SvcLocPublishTargetServiceMapping("127.0.0.1", "RT::tgt", n, published[n - 1]));
  IcfxConfiguration* mapped = nullptr;
  EXPECT_EQ(cfxout::GetConfiguration(L"localhost::RT::tgt:1,2,3", 0, &mapped), S_OK);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 1u);
  if (mapped != nullptr) mapped->Release();
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), 0u);
  EXPECT_TRUE(SvcLocFinalize());
  EXPECT_EQ(cfxout::LocatorUseCountForTest(), 0u);
}

// ---- Other processes.

outtest::ClientRun RunEntryClient(const std::vector<std::string>& arguments, const std::string& name) {
  return outtest::RunClient(CFX_ENTRY_CLIENT, arguments, name);
}

TEST(ClientEntry, TheEntryLibraryLoadsTheClientLibrary) {
  CFX_REQUIRE_RUNNING_SERVICE();
  // In a mount namespace of its own the directory file names the build tree,
  // where libcfxout sits beside libcfx.
  const outtest::ClientRun run =
      outtest::RunClient(
          "unshare", outtest::UnshareWithTree(cfxtest::TestDir() + "/ns", CFX_BUILD_TREE, {CFX_ENTRY_CLIENT, "entry"}),
          "entry");
  if (run.status != 0 && run.out.empty() && run.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no mount namespace here: " << run.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto lines = outtest::ClientLines(run.out);
  EXPECT_EQ(lines["url"], "127.0.0.1:" + std::to_string(RunningService::Get().ports().local));
  EXPECT_EQ(lines["shared"], "1");
  EXPECT_EQ(lines["private"], "1");
  EXPECT_EQ(lines["open"], "0x80004001 1");
  EXPECT_EQ(lines["create"], "0x80004001 1");
}

TEST(ClientEntry, AnUnloadWithALeakedConfigurationStopsItsThreads) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const outtest::ClientRun run = RunEntryClient({"unload", CFX_OUT_LIBRARY}, "unload");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  auto lines = outtest::ClientLines(run.out);
  int before = 0, with = 0, after = 0;
  ASSERT_EQ(std::sscanf(lines["threads"].c_str(), "%d %d %d", &before, &with, &after), 3) << run.out;
  EXPECT_GT(with, before) << "the configuration's connection runs threads";
  EXPECT_EQ(after, before) << run.out << run.err;
  EXPECT_EQ(lines["mapped"], "0");
}

}  // namespace
