// The client binding: which hosts are bound locally without a probe, which are
// probed first (on the service's real bootstrap interface, in this process)
// and bound remotely, and how each failure leaves the binding output.
//
// The runtime's socket table records every connect and every receive time-out
// set, so "no probe" and "probed with 4000 ms" are seen on the sockets, not
// timed. Both classes named CcfxRpcManager are linked here: the service's
// starts the bootstrap interface, the client's binds.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcSocketFunctions.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcManager.h"
#include "source/Servers/Out/Server/CcfxRpcManager.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "support/Tracer.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Client/proxy/RawListener.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/AddressList.h"

namespace {

using cfxclient::SplitServerUrl;
using svrtest::Bytes;

// ---- What the runtime's sockets did.

struct Connect {
  std::string address;
  uint16_t port;
  // Lets a whole vector of connects be compared in one EXPECT_EQ, so a missing, extra or reordered
  // connect fails as surely as a wrong address.
  bool operator==(const Connect&) const = default;
};

// Replaces three entries of the runtime's socket table for as long as it lives. The hooks are
// lambdas without captures, as plain function pointers need, so they can reach only static state.
// That state is shared by all instances, which is why one log at a time may exist: a second would
// clear the first one's records.
class SocketLog {
 public:
  SocketLog() {
    // Starts from the system's own functions, so the entries not replaced below go on working as
    // usual.
    table_ = RpcSystemSocketFunctions();
    table_.connect = [](int fd, const sockaddr* address, socklen_t length) {
      // The cast takes the address to be IPv4; another family's bytes would be logged as a
      // meaningless address and port.
      const auto* in = reinterpret_cast<const sockaddr_in*>(address);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      {
        // The block ends the lock before the real connect, which may wait. Recording first also
        // means that a refused connect is in the log, so an empty log proves that none was tried.
        std::lock_guard hold(lock_);
        connects_.push_back({text, ntohs(in->sin_port)});
        connected_[fd] = true;
      }
      return RpcSystemSocketFunctions().connect(fd, address, length);
    };
    table_.setsockopt = [](int fd, int level, int name, const void* value, socklen_t length) {
      if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
        const auto* limit = static_cast<const timeval*>(value);
        std::lock_guard hold(lock_);
        // Time-outs on sockets that were accepted rather than connected are left out, since the
        // bootstrap server runs in this same process and would otherwise mix its own into the
        // list. The limit is turned into milliseconds: 4 s and 0 us give 4000.
        if (connected_.count(fd) != 0)
          timeouts_.push_back(static_cast<int64_t>(limit->tv_sec) * 1000 + limit->tv_usec / 1000);
      }
      return RpcSystemSocketFunctions().setsockopt(fd, level, name, value, length);
    };
    table_.close = [](int fd) {
      {
        // The entry goes before the real close. Once the descriptor is closed another thread may
        // be given the same number, and erasing afterwards could remove the new socket's entry.
        std::lock_guard hold(lock_);
        connected_.erase(fd);  // its number may come back for a server's socket
      }
      return RpcSystemSocketFunctions().close(fd);
    };
    // The static records outlive each instance, so what an earlier call left is dropped before the
    // new hooks can add to them.
    std::lock_guard hold(lock_);
    connects_.clear();
    connected_.clear();
    timeouts_.clear();
    RpcSetSocketFunctions(&table_);
  }
  ~SocketLog() { RpcSetSocketFunctions(nullptr); }
  std::vector<Connect> connects() {
    std::lock_guard hold(lock_);
    return connects_;
  }
  // Receive time-outs (ms) set on sockets this process connected.
  std::vector<int64_t> timeouts() {
    std::lock_guard hold(lock_);
    return timeouts_;
  }

 private:
  RpcSocketFunctions table_;
  // The runtime may call the hooks from several threads, the server's included, so every access to
  // the three containers below holds this lock.
  static inline std::mutex lock_;
  static inline std::vector<Connect> connects_;
  static inline std::map<int, bool> connected_;
  static inline std::vector<int64_t> timeouts_;
};

// ---- The test's settings and its bootstrap server.

struct Ports {
  // Of the three, only the bootstrap port is ever connected to in these tests. Making a binding
  // opens no connection, so the server and event ports need no listener.
  uint16_t bootstrap = svrtest::FreePort();
  uint16_t server = svrtest::FreePort();
  uint16_t event = svrtest::FreePort();
};

// Must run before a BootstrapServer is made, which takes its endpoint from these settings. The
// server port is written as both the remote and the local endpoint, so a test can use one endpoint
// string for either kind of binding.
void WriteSettings(const Ports& ports) {
  std::filesystem::create_directories(cfxtest::TestDir() + "/data/cfx/Data");
  svrtest::WriteServiceSettings("RemoteServerEnabled3 = 1\nBootstrapEndpoint3 = " + std::to_string(ports.bootstrap) +
                                "\nRemoteServerEndpoint3 = " + std::to_string(ports.server) +
                                "\nLocalServerEndpoint3 = " + std::to_string(ports.server) +
                                "\nRemoteEventPort3 = " + std::to_string(ports.event) + "\n");
}

// The service's bootstrap interface on its settings' endpoint (all addresses).
class BootstrapServer {
 public:
  BootstrapServer() {
    // The order of the conditions matters: listening is tried only once the interface has its
    // bindings. The last argument of RpcServerListen makes it return at once, with calls served on
    // other threads while the test goes on.
    ok_ = ::CcfxRpcManager::InitializeBootstrapServer(cfxRpcBootstrapInterface(), false, &bindings_) == 0 &&
          bindings_ != nullptr && RpcServerListen(1, 10, 1) == 0;
  }
  // Also runs when ok() is false, because a failed ASSERT returns from the test. The bindings are
  // withdrawn while the vector still exists, then listening stops, and the vector is given up
  // last.
  ~BootstrapServer() {
    ::CcfxRpcManager::Withdraw(cfxRpcBootstrapInterface(), bindings_);
    RpcMgmtStopServerListening(nullptr);
    ::CcfxRpcManager::FinalizeServer(cfxRpcBootstrapInterface(), &bindings_);
  }
  bool ok() const { return ok_; }

 private:
  RPC_BINDING_VECTOR* bindings_ = nullptr;
  bool ok_ = false;
};

// ---- One InitializeClient call and what it left.

struct Outcome {
  // The starting values are ones a successful call does not leave: E_FAIL, a BOOL of -1 that is
  // neither 0 nor 1, and an odd version. An output that was not written therefore shows up in the
  // checks.
  RPC_STATUS raised = RPC_S_OK;
  HRESULT result = E_FAIL;
  BOOL local = -1;
  uint32_t version = 0xEEEEEEEE;  // never written unless probed
  RPC_BINDING_HANDLE binding = nullptr;
  std::string trace;
  std::vector<Connect> connects;
  std::vector<int64_t> probeTimeouts;
};

// The tests fill this by position, as in {url, 1, 0, old}, so reordering the fields would silently
// change what they pass.
struct Call {
  std::wstring url;
  uint32_t rtTarget = 0;
  BOOL offline = 0;
  RPC_BINDING_HANDLE previous = nullptr;  // what the binding output holds before
};

// Runs one call with sockets logged and trace captured, and gathers everything it left. The
// optional invoke replaces the standard call, for arguments that Call cannot express, such as null
// outputs.
Outcome Initialize(const Call& call, const std::function<void(Outcome&)>& invoke = {}) {
  Outcome out;
  // The binding is an in-out argument: the call sees the previous handle and may keep, replace or
  // clear it. The caller owns whatever is in the outcome afterwards.
  out.binding = call.previous;
  SocketLog sockets;
  cfTraceInitialize(kCfTraceFailure | kCfTraceProgress, kCfTraceToStderr, nullptr, 0);
  testing::internal::CaptureStderr();
  try {
    if (invoke)
      invoke(out);
    else
      out.result = cfxclient::CcfxRpcManager::InitializeClient(call.url.c_str(), L"unused", &out.binding, 1,
                                                               &out.local, call.rtTarget, call.offline,
                                                               call.offline ? L"OFFLINE1" : nullptr, &out.version);
  } catch (const RpcStatusError& error) {
    // A raised status is kept as data, so the trace and socket records of a call that threw are
    // still collected below.
    out.raised = error.status;
  }
  // Capture ends before tracing is switched off, so the text holds what was written during the
  // call. With tracing off again, the checks that follow add nothing to stderr.
  out.trace = testing::internal::GetCapturedStderr();
  cfTraceInitialize(0, 0, nullptr, 0);
  out.connects = sockets.connects();
  out.probeTimeouts = sockets.timeouts();
  return out;
}

// A failed query is reported and returns -1, which equals no time-out expected here.
int32_t TimeoutOf(RPC_BINDING_HANDLE binding) {
  int32_t value = -1;
  EXPECT_EQ(RpcMgmtInqComTimeout(binding, &value), RPC_S_OK);
  return value;
}

// Widens one char at a time, which is right for ASCII only; the hosts and ports used here are
// ASCII.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string ThisHost() { return zk::qal::ANSIString(zk::qal::osdep::GetLocalHostName()).c_str(); }

// This host's first IPv4 address, as any resolver gives it; empty when none.
std::string ThisHostAddress() {
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ThisHost().c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

std::string Upper(std::string text) {
  // Passing a negative char to toupper is undefined, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A valid handle to stand in the output before a call. Its 5000 ms differ from the 90000 ms the
// client sets, so a later reading tells whether the call touched the time-out of a binding it
// kept.
RPC_BINDING_HANDLE OldBinding() {
  RPC_BINDING_HANDLE binding = nullptr;
  EXPECT_EQ(RpcBindingFromStringBinding("ncalrpc:127.0.0.1[1]", &binding), RPC_S_OK);
  RpcMgmtSetComTimeout(binding, 5000);
  return binding;
}

// ---- Behaviours.

TEST(ClientBinding, SplitsTheUrlIntoHostAndEndpoints) {
  // The host ends at the last colon, so "a:b:51700,,62602" gives the host "a:b" and an empty event
  // port. Only the first two commas separate: in "51700,57616,62602,9" the rest, "62602,9", is the
  // bootstrap endpoint. For an offline URL the last colon field is dropped first, so
  // "host:OFFLINE1" leaves a host without endpoints.
  const struct {
    const wchar_t* url;
    bool offline;
    cfxclient::ServerUrl parts;
  } cases[] = {
      {L"127.0.0.1:61900", false, {L"127.0.0.1", L"61900", L"", L""}},
      {L"host:51700,57616,62602", false, {L"host", L"51700", L"57616", L"62602"}},
      {L"host:51700,57616,62602,9", false, {L"host", L"51700", L"57616", L"62602,9"}},
      {L"a:b:51700,,62602", false, {L"a:b", L"51700", L"", L"62602"}},
      {L"host", false, {L"host", L"", L"", L""}},
      {L"", false, {L"", L"", L"", L""}},
      {L"127.0.0.1:61900:OFFLINE1", true, {L"127.0.0.1", L"61900", L"", L""}},
      {L"host:51700,57616,62602:OFFLINE1", true, {L"host", L"51700", L"57616", L"62602"}},
      {L"host:OFFLINE1", true, {L"host", L"", L"", L""}},
  };
  for (const auto& c : cases) {
    const cfxclient::ServerUrl parts = SplitServerUrl(c.url, c.offline);
    EXPECT_EQ(parts.host, c.parts.host) << c.url;
    EXPECT_EQ(parts.serverEndpoint, c.parts.serverEndpoint) << c.url;
    EXPECT_EQ(parts.eventPort, c.parts.eventPort) << c.url;
    EXPECT_EQ(parts.bootstrapEndpoint, c.parts.bootstrapEndpoint) << c.url;
  }
}

TEST(ClientBinding, TellsRemoteHostsFromThisMachine) {
  const std::string self = ThisHost();
  const struct {
    std::wstring host;
    bool nullHost;
    BOOL offline;
    BOOL remote;
  } cases[] = {
      {L"", true, 0, 0},
      {L"", false, 0, 0},
      {L"LocalHost", false, 0, 0},
      {L"LOCAL", false, 0, 0},
      {L"127.0.0.1", false, 0, 0},
      {Wide(Upper(self)), false, 0, 0},
      {L"127.0.0.2", false, 0, 1},
      {L"127.0.0.2", false, 1, 0},
      {L"localhost2", false, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cfxclient::CcfxRpcManager::IsRemoteServer(c.nullHost ? nullptr : c.host.c_str(), c.offline), c.remote)
        << std::string(c.host.begin(), c.host.end()) << " offline " << c.offline;
}

// Local names bind at once: no socket is opened, the string binding has the
// local protocol and no network address, and the binding waits 90000 ms.
TEST(ClientBinding, BindsLocalHostsWithoutAProbe) {
  const Ports ports;
  WriteSettings(ports);
  const std::string endpoint = std::to_string(ports.server);
  const std::string expected = "Creating binding for ncalrpc:[" + endpoint + "]";
  // No bootstrap server runs in this test, yet the URLs name a bootstrap endpoint: a probe that
  // was wrongly tried would still be seen, since connects are logged before they are made.
  std::vector<std::string> hosts = {"localhost", "LOCALHOST", "LocalHost", "local", "Local", "127.0.0.1",
                                    ThisHost(), Upper(ThisHost())};
  const std::string address = ThisHostAddress();
  if (address.empty())
    std::printf("this host's name does not resolve: its address is not a case here\n");
  else
    hosts.push_back(address);
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    Outcome out = Initialize({Wide(host + ":" + endpoint + "," + std::to_string(ports.event) + "," +
                                   std::to_string(ports.bootstrap))});
    EXPECT_EQ(out.result, S_OK);
    EXPECT_EQ(out.local, 1);
    // Still the starting value: without a probe there is no server version to report.
    EXPECT_EQ(out.version, 0xEEEEEEEEu);
    EXPECT_TRUE(out.connects.empty());
    EXPECT_NE(out.trace.find(expected), std::string::npos) << out.trace;
    ASSERT_NE(out.binding, nullptr);
    EXPECT_EQ(TimeoutOf(out.binding), 90000);
    RpcBindingFree(&out.binding);
  }
  // An offline storage's name ends in one more field; its host is local.
  Outcome out = Initialize({L"127.0.0.2:" + Wide(endpoint) + L":OFFLINE1", 0, 1});
  EXPECT_EQ(out.result, S_OK);
  EXPECT_EQ(out.local, 1);
  EXPECT_TRUE(out.connects.empty());
  EXPECT_NE(out.trace.find(expected), std::string::npos) << out.trace;
  RpcBindingFree(&out.binding);
}

// A remote host, and any "::RT::" name, is probed on its bootstrap endpoint
// with 4000 ms, then bound with the remote protocol and the host; a binding
// already there is replaced.
TEST(ClientBinding, ProbesRemoteAndRtTargetsThenBindsRemotely) {
  const Ports ports;
  WriteSettings(ports);
  // Made after the settings are written, and kept for the whole test because each case probes it
  // once.
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  const std::string endpoints =
      std::to_string(ports.server) + "," + std::to_string(ports.event) + "," + std::to_string(ports.bootstrap);
  const std::string self = ThisHost();
  std::string selfAddress = ThisHostAddress();
  if (selfAddress.empty()) selfAddress = "127.0.0.1";
  const struct {
    std::string host;
    uint32_t rtTarget;
    std::string probed;  // the address the probe connected to
  } cases[] = {
      {"127.0.0.2", 0, "127.0.0.2"},
      {"127.0.0.2", 1, "127.0.0.2"},
      {"localhost", 1, "127.0.0.1"},
      {self, 1, selfAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " rtTarget " + std::to_string(c.rtTarget));
    Outcome out = Initialize({Wide(c.host + ":" + endpoints), c.rtTarget, 0, OldBinding()});
    EXPECT_EQ(out.result, S_OK);
    EXPECT_EQ(out.local, 0);
    EXPECT_EQ(out.version, 4u);
    // Exactly one connect, to the bootstrap port: the final binding to the server port is made
    // without opening a socket.
    EXPECT_EQ(out.connects, (std::vector<Connect>{{c.probed, ports.bootstrap}}));
    EXPECT_EQ(out.probeTimeouts, std::vector<int64_t>{4000});
    EXPECT_NE(out.trace.find("Creating binding for ncacn_ip_tcp:" + c.host + "[" + std::to_string(ports.server) + "]"),
              std::string::npos)
        << out.trace;
    ASSERT_NE(out.binding, nullptr);
    EXPECT_EQ(TimeoutOf(out.binding), 90000);
    RpcBindingFree(&out.binding);
  }
}

// A failed probe keeps the old binding (with the 90000 ms time-out); a failed
// conversion after it leaves the output null; each is CFX_E_TRANSPORT, traced,
// except a busy server's answer.
TEST(ClientBinding, FailuresAreTransportErrorsAndLeaveNoHalfMadeBinding) {
  const Ports ports;
  WriteSettings(ports);
  // A server that refuses this client's version.
  clienttest::RawListener refusing({[](uint32_t id) {
    // The body is the server version, then the result, both little-endian: version 0 and
    // 0x80040309. The busy listener below answers version 4 and 0x80040318. Each listener holds a
    // single reply, as each is probed once.
    return svrtest::ShortReply(svrtest::kBootstrapBytes, id, {0, 0, 0, 0, 0x09, 0x03, 0x04, 0x80});
  }});
  clienttest::RawListener busy({[](uint32_t id) {
    return svrtest::ShortReply(svrtest::kBootstrapBytes, id, {4, 0, 0, 0, 0x18, 0x03, 0x04, 0x80});
  }});
  // A port that takes the connection and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose, and getsockname reads the choice back once the socket is bound.
  // Since the socket listens but nothing accepts, the system completes the connect by itself and
  // the probe then waits for a reply until its receive time-out.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t silentPort = ntohs(address.sin_port);

  // The trace prints the status as a signed decimal, hence the cast to long.
  const std::string noServer = "RPC status " + std::to_string(static_cast<long>(CFX_E_NOSERVER)) +
                               " converted to CFX_E_TRANSPORT";
  // Cases that give no result expect CFX_E_TRANSPORT; only the busy one names its own. The
  // endpoint 65536 is one above the highest port, and its probe goes to the real server and
  // succeeds, so the failure comes from the conversion after it.
  const struct {
    const char* what;
    uint16_t bootstrap;
    std::string endpoint;
    std::vector<std::string> traces;
    bool keepsOld;
    HRESULT result = CFX_E_TRANSPORT;
  } cases[] = {
      {"version refused", refusing.port(), "1", {noServer}, true},
      {"silent port", silentPort, "1",
       {"caught unknown exception 0x000006be getting server version", noServer}, true},
      {"connection refused", svrtest::FreePort(), "1",
       {"caught unknown exception 0x000006ba getting server version", noServer}, true},
      {"endpoint out of range", ports.bootstrap, "65536",
       {"failed to convert string to binding handle", "RPC status 87 converted"}, false},
      // Busy passes unchanged, untraced.
      {"server busy", busy.port(), "1", {}, true, CFX_E_SERVERBUSY},
  };
  // Needed by the out-of-range case alone; the others probe the listeners above or a port without
  // one.
  BootstrapServer server;
  ASSERT_TRUE(server.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RPC_BINDING_HANDLE old = OldBinding();
    Outcome out = Initialize({Wide("127.0.0.1:" + c.endpoint + ",0," + std::to_string(c.bootstrap)), 1, 0, old});
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.local, 0);
    EXPECT_EQ(out.trace.find("converted to CFX_E_TRANSPORT") != std::string::npos, c.result == CFX_E_TRANSPORT);
    for (const std::string& line : c.traces) EXPECT_NE(out.trace.find(line), std::string::npos) << out.trace;
    // The trace line is written only once the probe has passed, so it must appear exactly when the
    // old binding is not kept.
    EXPECT_EQ(out.trace.find("Creating binding for ncacn_ip_tcp") != std::string::npos, !c.keepsOld) << out.trace;
    if (c.keepsOld) {
      EXPECT_EQ(out.binding, old);
      // The old handle came with 5000 ms, so 90000 shows that the client sets the time-out on it
      // even though the probe failed.
      EXPECT_EQ(TimeoutOf(out.binding), 90000);
      RpcBindingFree(&out.binding);
    } else {
      EXPECT_EQ(out.binding, nullptr);  // the old one is freed: the leak check sees it
    }
  }
  ::close(silent);
}

// A null URL or output raises 1780 before any socket or trace.
TEST(ClientBinding, NullOutputsRaiseBeforeAnythingElse) {
  // A remote host on purpose: if the null check came after the probe, a connect would be in the
  // log.
  const std::wstring url = L"127.0.0.2:1,2,3";
  RPC_BINDING_HANDLE binding = nullptr;
  BOOL local = -1;
  uint32_t version = 0;
  using Manager = cfxclient::CcfxRpcManager;
  // Each call has one null among the required arguments, so each check is seen by itself. The
  // other null arguments are the same in all four and are not what raises.
  const std::function<void(Outcome&)> calls[] = {
      [&](Outcome&) { Manager::InitializeClient(nullptr, nullptr, &binding, 0, &local, 0, 0, nullptr, &version); },
      [&](Outcome&) { Manager::InitializeClient(url.c_str(), nullptr, nullptr, 0, &local, 0, 0, nullptr, &version); },
      [&](Outcome&) { Manager::InitializeClient(url.c_str(), nullptr, &binding, 0, nullptr, 0, 0, nullptr, &version); },
      [&](Outcome&) { Manager::InitializeClient(url.c_str(), nullptr, &binding, 0, &local, 0, 0, nullptr, nullptr); },
  };
  for (const auto& call : calls) {
    // The empty Call is not used, as the lambda makes the call with its own variables.
    const Outcome out = Initialize({}, call);
    EXPECT_EQ(out.raised, RPC_X_NULL_REF_POINTER);
    EXPECT_TRUE(out.connects.empty());
    EXPECT_EQ(out.trace, "");
  }
  // The variables are shared by the four calls, so one look at the end shows that none of them
  // wrote a locality or a binding before raising.
  EXPECT_EQ(local, -1);
  EXPECT_EQ(binding, nullptr);
}

}  // namespace
