// The service's activation: switches and client IDs read from the command
// line, first and later activations (endpoints served, offline storages,
// launching clients' events, the 16-context refusal, listeners that cannot
// listen), the entry points' stop wherever it arrives, and the activation's
// last release on every thread.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxGuidText.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/CcfxRpcControlThread.h"
#include "source/Servers/Out/Server/CcfxRpcSingletonServer.h"
#include "source/Servers/Out/Server/cfxServiceEntry.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace svrtest {

// Walks the machine's interfaces and gives the first IPv4 address in text form that belongs to an
// interface that is up and does not start with "127.". The result is empty when the list cannot be
// read or holds no such address, and callers then leave out their checks from outside.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (ifaddrs* at = list; at != nullptr && found.empty(); at = at->ifa_next) {
    // An interface may have no address at all, so the null test has to come before the family is
    // read. The loop's own condition ends the walk at the first address found.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET || (at->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
    if (std::strncmp(text, "127.", 4) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

// The two written forms of a client ID are both covered: kGuid1 and kGuid3 carry braces (38
// characters), kGuid2 is bare and in lower case (36 characters).
const std::wstring kGuid1 = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
const std::wstring kGuid2 = L"1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const std::wstring kGuid3 = L"{0F2C1A7E-5B3D-4E6F-8A9B-C0D1E2F30415}";

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A launching client's two events, opened before it asks for the activation
// (an event nobody holds open keeps no state).
struct ClientEvents {
  // The event names are built from the ID exactly as the command line writes it, braces included:
  // the ready event is named by the ID alone, the failure event by the ID followed by
  // "ServerFailure". An ID spelled in another way would name other events.
  explicit ClientEvents(const std::wstring& id)
      : ready(zk::qal::String(id.c_str()), false, false),
        failure(zk::qal::String((id + L"ServerFailure").c_str()), false, false) {}
  zk::qal::osdep::NamedEvent ready;
  zk::qal::osdep::NamedEvent failure;
};

// Converts the text to a GUID first and compares the 16 bytes, so the answer depends on the ID's
// value and not on whether it was written with braces.
bool Pending(const std::wstring& id) {
  const GUID wanted = cfxGuidFromString(id.c_str());
  for (const cfxID& pending : CcfxRpcSingletonServer::Instance()->PendingClients())
    if (std::memcmp(&pending, &wanted, sizeof wanted) == 0) return true;
  return false;
}

// Replaces each occurrence of `from`. The search goes on behind the inserted text, so a
// replacement that itself contains `from` is not replaced again. `from` must not be empty, as an
// empty pattern is found at every position and the loop would not end.
std::wstring Replace(std::wstring text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// These checks call static functions on plain text, so they run in the test's own process without
// an installation or a started service.
TEST(ServiceActivation, SwitchesClientIdsAndOfflineNames) {
  // A value runs from the switch's name to the next space or the end of the line, wherever the
  // switch stands. A missing switch and one without a value both give an empty text. When a switch
  // is repeated the first one counts: of "CFXOFFLINESTORAGE=a" and "b" the former is returned,
  // with its prefix still on it.
  struct SwitchCase {
    const wchar_t* line;
    const wchar_t* name;
    const wchar_t* value;
  } switches[] = {
      {L"/SINGLETON:ZK:CFX:3.0 /LOAD:cfxsvr.so", L"/ENDPT:", L""},
      {L"/ENDPT:4711 /ID:x", L"/ENDPT:", L"4711"},
      {L"/ID:x /ENDPT:4711", L"/ENDPT:", L"4711"},
      {L"/ENDPT:", L"/ENDPT:", L""},
      {L"/OFFSTORE:CFXOFFLINESTORAGE=a /OFFSTORE:b", L"/OFFSTORE:", L"CFXOFFLINESTORAGE=a"},
  };
  for (const SwitchCase& c : switches)
    EXPECT_EQ(std::wstring(CcfxRpcSingletonServer::SwitchValue(c.line, c.name).c_str()), c.value) << c.line;

  // The ID is taken by its form, not up to the next space: kGuid2 followed by "tail" still gives
  // the 36 characters of kGuid2. Text that is long enough but has no GUID form gives an empty ID,
  // which matters because the ID becomes part of event names.
  struct IdCase {
    std::wstring line;
    std::wstring id;
  } ids[] = {
      {L"/ID:" + kGuid1 + L" /ENDPT:1", kGuid1},           // braced: 38 characters
      {L"/ID:" + kGuid2 + L"tail", kGuid2},                // bare: 36 characters
      {L"/SINGLETON:ZK:CFX:3.0", L""},                     // none
      {L"/ID:{6B29FC40-CA47-1067-B31D-00DD010662DA", L""},  // cut short
      {L"/ID:../../../etc/passwd-and-more-text-to-36", L""},
      {L"/ID:{6B29FC40-CA47-1067-B31D-00DD010662DAX", L""},  // no closing brace
      {L"/ID:6B29FC40+CA47-1067-B31D-00DD010662DA", L""},
  };
  for (const IdCase& c : ids)
    EXPECT_EQ(std::wstring(CcfxRpcSingletonServer::ClientId(c.line.c_str()).c_str()), c.id);

  // Letters, digits, underscore and hyphen are accepted here; dots, slashes, spaces, "*" and
  // non-ASCII letters are not. Names that the store uses itself are refused whatever their case,
  // as "TESSEL" and "Config" show, since an offline storage's files are deleted at the clean-up.
  struct NameCase {
    const wchar_t* name;
    bool usable;
  } names[] = {
      {L"scratch_1", true}, {L"Bench-2", true}, {L"", false},        {L"*", false},       {L"a/b", false},
      {L"..", false},       {L"a.b", false},    {L"config3", false}, {L"TESSEL", false},  {L"cfxjar", false},
      {L"cfx", false},      {L"Config", false}, {L"a b", false},     {L"\u00e9t\u00e9", false},
  };
  for (const NameCase& c : names)
    EXPECT_EQ(CcfxRpcSingletonServer::UsableOfflineName(zk::qal::String(c.name)), c.usable) << c.name;
}

// One step: a command line ({P2}, {P3}: free ports) and what it must give.
struct Step {
  std::wstring line;
  // Whether TesselCreateThread returns a non-null activation. It is false for a later activation
  // too, although that one still reports success to its launching client.
  bool activates;
  std::wstring id;     // the launching client named (empty: none or not a GUID)
  // Checked only when `id` is not empty; exactly one of the client's two events is expected to be
  // set.
  bool ready;          // its ready event set (else its failure event)
  // Independent of `ready`: with sixteen contexts connected the client's ready event is set, yet
  // the client is not recorded.
  bool pending;        // recorded as pending
};
struct Scenario {
  const char* what;
  std::string settings;  // beyond the local endpoint {P1}; {P4}..{P6} are free ports
  std::vector<Step> steps;
  int listeningPort;          // 1..3: the port the main interface listens on; 0: none
  // The name the server must report after the last step; empty stands for the default storage and
  // also decides which answers a create call may give.
  std::wstring offlineName;
  bool remote = false;        // bootstrap, remote and change ports served
  // These contexts are not destroyed before the last step, so they all count when it runs.
  int contextsFirst = 0;      // clients connected before the last step
};

// Plays one scenario inside the forked child: writes the settings, starts the service, sends each
// command line, then checks ports, offline name and a real create call before it stops the service
// in two stages. The settings must be written before ServiceInit, and the ports are probed only
// after the last step, so they show the outcome of all steps together.
void RunScenario(const Scenario& s) {
  std::map<std::wstring, uint16_t> ports;
  // The ports are keyed by their placeholder, so the settings, the command lines and the later
  // checks all speak of the same port: if {P2} was given 40123, "/ENDPT:{P2}" becomes
  // "/ENDPT:40123" and P2 is probed there.
  for (const wchar_t* p : {L"{P1}", L"{P2}", L"{P3}", L"{P4}", L"{P5}", L"{P6}"}) ports[p] = FreePort();
  auto fill = [&](std::wstring text) {
    for (const auto& [key, port] : ports) text = Replace(text, key, std::to_wstring(port));
    return text;
  };
  const std::wstring settings = fill(L"LocalServerEndpoint3 = {P1}\n" + Wide(s.settings));
  WriteServiceSettings(std::string(settings.begin(), settings.end()));
  ASSERT_EQ(ServiceInit(), 0);
  void* activation = nullptr;
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    // The extra clients connect just before the last step, because they need the activation that
    // an earlier step made. Each gets its own name.
    if (i + 1 == s.steps.size()) {
      for (int n = 0; n < s.contextsFirst; ++n) ASSERT_NE(Connect(ClientName(n)), 0);
    }
    std::optional<ClientEvents> events;
    // A step without a usable ID has no events to open, so the optional stays empty and the checks
    // below are skipped.
    if (!step.id.empty()) events.emplace(step.id);
    void* made = TesselCreateThread(fill(step.line).c_str());
    EXPECT_EQ(made != nullptr, step.activates) << s.what << ", step " << i;
    // Only a non-null result is kept. Later steps return null, and storing that would lose the
    // activation that has to be released at the end.
    if (made != nullptr) activation = made;
    if (!step.id.empty()) {
      EXPECT_EQ(events->ready.tryWait(), step.ready) << s.what << ", step " << i;
      EXPECT_EQ(events->failure.tryWait(), !step.ready) << s.what << ", step " << i;
      EXPECT_EQ(Pending(step.id), step.pending) << s.what << ", step " << i;
    }
  }
  CcfxRpcSingletonServer* server = CcfxRpcSingletonServer::Instance();
  EXPECT_EQ(std::wstring(server->OfflineStorageName().c_str()), s.offlineName) << s.what;
  for (int n = 1; n <= 3; ++n) {
    const uint16_t port = ports[L"{P" + std::to_wstring(n) + L"}"];
    // Just one of the three candidates may listen. In the scenario with "/ENDPT:{P2}" first and
    // "/ENDPT:{P3}" later, P2 must accept while both P1 from the settings and P3 must refuse.
    EXPECT_EQ(Accepts("127.0.0.1", port), n == s.listeningPort) << s.what << ", P" << n;
    // The local endpoint is on the loopback address only.
    const std::string outside = NonLoopbackAddress();
    if (!outside.empty()) {
      EXPECT_FALSE(Accepts(outside.c_str(), port)) << s.what << ", P" << n << " from outside";
    }
  }
  for (const wchar_t* p : {L"{P4}", L"{P5}", L"{P6}"}) {
    // With remote access these three ports answer on loopback and from outside alike; without it
    // they must be closed on both, even though the settings name them.
    EXPECT_EQ(Accepts("127.0.0.1", ports[p]), s.remote) << s.what << ", remote port";
    const std::string outside = NonLoopbackAddress();
    if (!outside.empty()) {
      EXPECT_EQ(Accepts(outside.c_str(), ports[p]), s.remote) << s.what << ", from outside";
    }
  }
  if (s.listeningPort != 0) {
    RPC_BINDING_HANDLE binding = BindTo(ports[L"{P" + std::to_wstring(s.listeningPort) + L"}"]);
    uint32_t version = 0;
    NDR_CCONTEXT context = nullptr;
    try {
      // The main interface answers: the storage is loading, or the context is made.
      const HRESULT made = CallCreate(binding, L"{probe}", 0, 0x40000, &version, &context);
      // An offline storage cannot open here: its load fails on the load thread,
      // and a creation is told to retry, never handed the open's failure.
      if (s.offlineName.empty()) {
        // Both answers are right for the default storage, because its load runs beside this call
        // and may or may not be finished.
        EXPECT_TRUE(made == S_OK || made == CFX_E_RETRY) << s.what << ": " << std::hex << made;
      } else {
        EXPECT_EQ(made, CFX_E_RETRY) << s.what;
      }
      if (made == S_OK) {
        EXPECT_EQ(CallDestroy(binding, &context), S_OK);
      }
    } catch (...) {
      // An exception is turned into a test failure here, so the binding is still freed and the
      // service is still stopped below.
      ADD_FAILURE() << s.what << ": the call raised";
    }
    RpcBindingFree(&binding);
  }
  CcfxRpcControlThread::Release(activation);
  // The loop ends at P5 on purpose: releasing the activation closes the local, bootstrap and
  // remote endpoints, while P6 stays with the manager and is checked after ServiceCleanup.
  for (int n = 1; n <= 5; ++n)
    EXPECT_FALSE(Accepts("127.0.0.1", ports[L"{P" + std::to_wstring(n) + L"}"])) << s.what << " after the stop";
  ServiceCleanup();  // the change port closes with the manager
  EXPECT_FALSE(Accepts("127.0.0.1", ports[L"{P6}"])) << s.what << " after the clean-up";
  std::filesystem::remove(SharedFileOfThisTest());
}

const std::string kRemoteOn =
    "RemoteServerEnabled3 = 1\nBootstrapEndpoint3 = {P4}\nRemoteServerEndpoint3 = {P5}\nRemoteEventPort3 = {P6}\n";
// The same ports as kRemoteOn but without the enabling line, so scenarios with these settings show
// that naming the ports alone does not open them.
const std::string kRemotePorts = "BootstrapEndpoint3 = {P4}\nRemoteServerEndpoint3 = {P5}\nRemoteEventPort3 = {P6}\n";
// Has no /ENDPT:, /ID: or /OFFSTORE: switch, so the local endpoint comes from the settings, no
// client is told and the default storage is used.
const std::wstring kStandalone = L"/SINGLETON:ZK:CFX:3.0 /LOAD:cfxsvr.so";

TEST(ServiceActivation, FirstAndLaterActivations) {
  const Scenario scenarios[] = {
      {"standalone, then launching clients",
       kRemotePorts,
       {{kStandalone, true, L"", true, false},
        {L"/ID:" + kGuid1, false, kGuid1, true, true},
        {L"/ENDPT:{P2} /ID:" + kGuid2, false, kGuid2, true, true}},
       1,
       L""},
      {"first with /ENDPT: and a braced /ID:, a later one moves nothing",
       kRemotePorts,
       {{L"/ID:" + kGuid1 + L" /ENDPT:{P2}", true, kGuid1, true, true},
        {L"/ENDPT:{P3} /ID:" + kGuid2, false, kGuid2, true, true}},
       2,
       L""},
      {"remote access on: bootstrap, remote and change ports on every address", kRemoteOn,
       {{L"/ENDPT:{P2}", true, L"", true, false}}, 2, L"", true},
      {"offline: first switches kept, a later /OFFSTORE: ignored, remote stays off",
       kRemoteOn,
       {{L"/OFFSTORE:CFXOFFLINESTORAGE=scratch_1 /ENDPT:{P2} /ID:" + kGuid1, true, kGuid1, true, true},
        {L"/OFFSTORE:CFXOFFLINESTORAGE=other /ID:" + kGuid2, false, kGuid2, true, true}},
       2,
       L"scratch_1"},
      {"an /ID: that is no GUID touches no event", kRemotePorts,
       {{L"/ID:../../x/y/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", true, L"", true, false}}, 1, L""},
      {"sixteen contexts: a launching client is told but not recorded",
       kRemotePorts,
       {{kStandalone, true, L"", true, false}, {L"/ID:" + kGuid3, false, kGuid3, true, false}},
       1,
       L"",
       false,
       16},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Every scenario gets a child of its own, as "first activation" only has a meaning in a
    // process that has not activated before. Without a private mount namespace the macro skips and
    // leaves the whole test at the first scenario.
    CFX_IN_SERVER_INSTALLATION([&] { RunScenario(s); });
  }
}

// Each case is a first activation that must fail: no activation is returned, the launching
// client's failure event is set and its ready event is not.
TEST(ServiceActivation, RefusedActivationsTellTheirClient) {
  struct Case {
    const char* what;
    std::wstring line;
    // Occupies the port of the settings before the service starts, so the command line is fine and
    // only the listening fails.
    bool holdLocalPort = false;
  } cases[] = {
      {"the store's settings as offline name", L"/OFFSTORE:CFXOFFLINESTORAGE=tessel"},
      {"the configuration as offline name", L"/OFFSTORE:CFXOFFLINESTORAGE=config3"},
      {"a pattern as offline name", L"/OFFSTORE:CFXOFFLINESTORAGE=*"},
      {"a path as offline name", L"/OFFSTORE:CFXOFFLINESTORAGE=../x"},
      {"an empty offline name", L"/OFFSTORE:CFXOFFLINESTORAGE="},
      {"an offline value without its prefix", L"/OFFSTORE:scratch"},
      {"a local endpoint that is no port", L"/ENDPT:port"},
      {"a local endpoint beyond 65535", L"/ENDPT:70000"},
      {"a local endpoint in use", L"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFX_IN_SERVER_INSTALLATION([&] {
      const uint16_t port = FreePort();
      int holder = -1;
      if (c.holdLocalPort) {
        holder = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(holder, 1), 0);
      }
      // The configured port is valid, so in the cases with a bad /ENDPT: the refusal shows that
      // the service does not fall back to the settings for that activation.
      WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
      // Put there so that a mistaken clean-up would show: were "tessel" taken as an offline
      // storage, its .cfx and .ini files would be deleted like those of scratch_1 in the next
      // test.
      cfxtest::WriteBytes(cfxtest::TestDir() + "/data/cfx/Data/tessel.cfx", "kept");
      ASSERT_EQ(ServiceInit(), 0);
      ClientEvents events(kGuid1);
      EXPECT_EQ(TesselCreateThread((c.line + L" /ID:" + kGuid1).c_str()), nullptr);
      EXPECT_TRUE(events.failure.tryWait());
      EXPECT_FALSE(events.ready.tryWait());
      // ServiceMain's own activation: a refused offline name stays refused, the
      // local endpoint stays held; a bad /ENDPT: counted for the first only.
      if (c.line.find(L"/ENDPT:") == std::wstring::npos) {
        // Left out for the /ENDPT: cases because there ServiceMain could activate with the
        // configured port and would then wait for a stop that nobody sends.
        EXPECT_EQ(ServiceMain(), E_FAIL);
      }
      ServiceCleanup();
      // Nothing of the store's own was taken for an offline storage's file.
      EXPECT_TRUE(std::filesystem::exists(cfxtest::TestDir() + "/data/cfx/Data/tessel.ini"));
      EXPECT_TRUE(std::filesystem::exists(cfxtest::TestDir() + "/data/cfx/Data/tessel.cfx"));
      // Closed only now, so the port was still held during ServiceMain's own attempt.
      if (holder >= 0) ::close(holder);
      std::filesystem::remove(SharedFileOfThisTest());
    });
  }
}

TEST(ServiceActivation, TheOfflineCleanUpDeletesOnlyThatStoragesFiles) {
  CFX_IN_SERVER_INSTALLATION([] {
    WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(FreePort()) + "\n");
    const std::string data = cfxtest::TestDir() + "/data/cfx/Data/";
    // The neighbours are chosen to catch a match by prefix: "scratch_10" and "scratch_1x" both
    // begin with "scratch_1" but belong to other storages.
    for (const char* file : {"scratch_1.cfx", "scratch_1.ini", "scratch_10.cfx", "scratch_1x.ini", "config3.cfx"})
      cfxtest::WriteBytes(data + file, "x");
    ASSERT_EQ(ServiceInit(), 0);
    void* activation = TesselCreateThread(L"/OFFSTORE:CFXOFFLINESTORAGE=scratch_1");
    ASSERT_NE(activation, nullptr);
    CcfxRpcControlThread::Release(activation);
    ServiceCleanup();
    for (const char* gone : {"scratch_1.cfx", "scratch_1.ini"}) EXPECT_FALSE(std::filesystem::exists(data + gone));
    for (const char* kept : {"scratch_10.cfx", "scratch_1x.ini", "config3.cfx", "tessel.ini"})
      EXPECT_TRUE(std::filesystem::exists(data + kept)) << kept;
    std::filesystem::remove("/tmp/CFXOFFLINESTORAGE=scratch_1:CFX:EventSharedMemoryT" + std::to_string(::getpid()));
  });
}

TEST(ServiceActivation, TheDefaultStorageOpensWithoutAClient) {
  CFX_IN_SERVER_INSTALLATION([] {
    const uint16_t port = FreePort();
    WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
    ASSERT_EQ(ServiceInit(), 0);
    void* activation = TesselCreateThread(kStandalone.c_str());
    ASSERT_NE(activation, nullptr);
    const std::string file = cfxtest::TestDir() + "/data/cfx/Data/config3.cfx";
    // The file's appearance shows only that opening has begun, so the load's end is waited for
    // separately below.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(file); })) << "no client asked, yet it opens";
    // Once loaded, a client connects at its first try.
    EXPECT_TRUE(WaitUntil([&] {
      int32_t cookie = 0;
      uint32_t version = 0;
      CcfxRpcCaller caller;
      caller.peerAddress = "127.0.0.1";
      // Asks the manager directly, without a connection. Any answer other than S_OK, such as
      // CFX_E_RETRY during the load, is tried again until WaitUntil's 20 seconds are over.
      const HRESULT result = CcfxRpcContextManager::Instance()->CreateServerContext(L"{first}", 0, 0x40000, caller,
                                                                                  &version, &cookie);
      return result == S_OK;
    }));
    CcfxRpcControlThread::Release(activation);
    ServiceCleanup();
    std::filesystem::remove(SharedFileOfThisTest());
  });
}

TEST(ServiceEntry, AStopEndsServiceMainWheneverItArrives) {
  struct Case {
    const char* what;
    int stopAt;  // 0: before ServiceMain, 1: while it waits
  } cases[] = {{"a stop before the activation returned", 0}, {"a stop while it waits", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFX_IN_SERVER_INSTALLATION([&] {
      const uint16_t port = FreePort();
      WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
      ASSERT_EQ(ServiceInit(), 0);
      if (c.stopAt == 0) {
        // The stop comes before anything waits for it and must be remembered; were it lost,
        // ServiceMain would wait on and the 30-second limit below would report it.
        EXPECT_EQ(ServiceStop(), 0);
      }
      // ServiceMain blocks until the stop, so it runs on another thread and leaves this one free
      // to watch the port and to stop it.
      auto main = std::async(std::launch::async, [] { return ServiceMain(); });
      if (c.stopAt == 1) {
        ASSERT_TRUE(WaitUntil([&] { return Accepts("127.0.0.1", port); }));
        // An accepting port proves the activation is done; the timeout after 50 ms then proves
        // that ServiceMain is still waiting and did not return by itself.
        EXPECT_EQ(main.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        EXPECT_EQ(ServiceStop(), 0);
      }
      // Asserted before get(), which would otherwise block without a limit if the stop had no
      // effect.
      ASSERT_EQ(main.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(main.get(), 0);
      EXPECT_FALSE(Accepts("127.0.0.1", port));
      EXPECT_EQ(ServiceStop(), 0);  // a second stop finds nothing to do
      EXPECT_EQ(ServiceCleanup(), 0);
      std::filesystem::remove(SharedFileOfThisTest());
    });
  }
}

// The activation may be released on whatever thread stops the service while
// clients call: the thread that activated, or any other.
TEST(ServiceRelease, TheLastReleaseOnEveryThread) {
  for (const bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "released on another thread" : "released on the activating thread");
    CFX_IN_SERVER_INSTALLATION([&] {
      const uint16_t port = FreePort();
      WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(port) + "\n");
      ASSERT_EQ(ServiceInit(), 0);
      void* activation = TesselCreateThread(kStandalone.c_str());
      ASSERT_NE(activation, nullptr);
      std::atomic<bool> stop{false};
      std::vector<std::thread> clients;
      for (int n = 0; n < 4; ++n)
        clients.emplace_back([&] {
          // Each round makes a new binding, creates a context and destroys it, so with four
          // threads the release can meet calls at different stages.
          while (!stop.load()) {
            RPC_BINDING_HANDLE binding = BindTo(port);
            uint32_t version = 0;
            try {
              NDR_CCONTEXT context = nullptr;
              // Only S_OK leaves a context to destroy; while the storage loads the call just
              // answers with an error and the loop goes on.
              if (CallCreate(binding, L"{caller}", 0, 0x40000, &version, &context) == S_OK)
                (void)CallDestroy(binding, &context);
            } catch (...) {
              // The service went away under the call: a transport error.
            }
            RpcBindingFree(&binding);
          }
        });
      // Gives the clients time to get calls under way before the release.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (otherThread)
        std::thread([&] { CcfxRpcControlThread::Release(activation); }).join();
      else
        CcfxRpcControlThread::Release(activation);
      // Checked right after Release returns, on either thread: the endpoint must be closed by
      // then, not some time later.
      EXPECT_FALSE(Accepts("127.0.0.1", port));
      // Set only after the release, so the clients keep calling all through it. They are joined
      // before ServiceCleanup, so none of them still calls while the manager is taken down.
      stop = true;
      for (std::thread& t : clients) t.join();
      ServiceCleanup();
      std::filesystem::remove(SharedFileOfThisTest());
    });
  }
}

}  // namespace
}  // namespace svrtest
