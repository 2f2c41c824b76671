// cfxd against hostile local peers, each a real process of another user
// ('nobody'): peers that stop reading their replies, hold idle connections
// and contexts, send huge bodies slowly and flood registrations. Honest
// clients (this program's user) keep being served, cfxd's memory, threads and
// descriptors stay bounded, and SIGTERM still ends it within 10 s.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcLimits.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxNotifyChannel.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/ForeignSets.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"
#include "tests/rpc/LocatorStandIn.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"
#include "tests/source/Servers/Out/Server/SilentHellos.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace svrtest {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uint32_t kMiB = 1u << 20;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool LongRun() { return std::getenv("CFX_LONG_TESTS") != nullptr; }

// cfxd with the extra environment, its output in cfxd.out and cfxd.err.
pid_t StartCfxd(const std::vector<std::pair<std::string, std::string>>& environment) {
  return zk::qal::osdep::test::StartProgram({CFX_CFXD}, cfxtest::TestDir() + "/cfxd.out",
                                            cfxtest::TestDir() + "/cfxd.err", environment);
}

// What cfxd holds: resident memory, threads, open descriptors.
struct Holdings {
  uint64_t rssKiB = 0;
  uint32_t threads = 0;
  uint32_t descriptors = 0;
};
Holdings HoldingsOf(pid_t pid) {
  Holdings held;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) held.rssKiB = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) held.threads = static_cast<uint32_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    (void)entry;
    ++held.descriptors;
  }
  return held;
}

// A peer process of an unprivileged user ('nobody', or the n-th user below
// it, so that peers of several users press at once) running `body` until it
// returns or is killed. Needs root (-1 otherwise).
pid_t Hostile(const std::function<void()>& body, uid_t n = 0) {
  if (::geteuid() != 0) return -1;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const uid_t user = kNobody - n;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(user) != 0) ::_exit(90);
    body();
    ::_exit(0);
  }
  return pid;
}

// Processes a test started, ended by SIGKILL when it leaves (a failed
// assertion included) unless they ended before.
struct Started {
  std::vector<pid_t> pids;
  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { EndAll(); }
  void Add(pid_t pid) {
    if (pid > 0) pids.push_back(pid);
  }
  void Ended(pid_t pid) { std::erase(pids, pid); }
  void EndAll() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) zk::qal::osdep::test::WaitFor(pid);
    pids.clear();
  }
};

// ---- Raw requests of the main interface, as a peer that does not play by the rules sends them.

int Connect(uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Bytes Request(uint32_t operation, uint32_t callId, uint32_t bodyLength, const Bytes& body) {
  Bytes b;
  Put32(b, operation);
  b.insert(b.end(), 16, 0);
  Put32(b, callId);
  Put32(b, bodyLength);
  Put32(b, 2);
  b.insert(b.end(), kServerBytes.begin(), kServerBytes.end());
  Put32(b, 0x10);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bool SendAll(int fd, const Bytes& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

Bytes Receive(int fd, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Makes a context on the raw connection; its 20-byte slot, empty when refused.
Bytes RawContext(int fd, const std::string& name) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (!SendAll(fd, Request(cfxrpc::kCreate, 1, static_cast<uint32_t>(CreateBody(name, 0, kNewClient).size()),
                             CreateBody(name, 0, kNewClient))))
      return {};
    const Bytes reply = Receive(fd, 56);
    if (reply.size() != 56) return {};
    uint32_t result = 0;
    std::memcpy(&result, reply.data() + 52, 4);
    if (result == S_OK) return Bytes(reply.begin() + 32, reply.begin() + 52);
    if (result != static_cast<uint32_t>(CFX_E_RETRY)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::string PeerName(int n) { return "{h" + std::to_string(::getpid()) + "-" + std::to_string(n) + "}"; }

// ---- What hostile peers do (each runs in a 'nobody' process).

// Connections that hold nothing and ask nothing.
void HoldIdle(uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(Connect(port));
  ::pause();
}

// As many contexts as the service grants, kept.
void HoldContexts(uint16_t port, int connections) {
  std::vector<int> fds;
  int n = 0;
  for (int c = 0; c < connections; ++c) {
    const int fd = Connect(port);
    if (fd < 0) continue;
    fds.push_back(fd);
    for (uint32_t i = 0; i < kCfxMaxContextsPerConnection && !RawContext(fd, PeerName(n++)).empty(); ++i) {
    }
  }
  ::pause();
}

// Connections with a context that pipeline calls with large replies and never
// read them, until the service stops reading their requests (each on a thread
// of its own: a stall takes as many calls as fill the service's send buffer).
void StallReplies(uint16_t port, int connections, const cfxID& dictionary) {
  std::vector<std::thread> stalls;
  for (int c = 0; c < connections; ++c)
    stalls.emplace_back([port, c, dictionary] {
      const int fd = Connect(port, 4096);
      const Bytes slot = fd >= 0 ? RawContext(fd, PeerName(c)) : Bytes();
      if (slot.empty()) return;
      Bytes body = slot;
      Put32(body, 0);
      PutGuid(body, dictionary);
      Bytes burst;
      for (uint32_t call = 0; call < 64; ++call) {
        const Bytes one = Request(cfxrpc::kGetDictionaryClasses, 100 + call, static_cast<uint32_t>(body.size()), body);
        burst.insert(burst.end(), one.begin(), one.end());
      }
      const timeval limit{0, 500000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      while (SendAll(fd, burst)) {
      }
      ::pause();  // the connection stays, unread
    });
  for (std::thread& stall : stalls) stall.join();
}

// Connections with a context that declare huge commit bodies and send them
// slowly, again and again.
void SlowHugeBodies(uint16_t port, int connections, uint64_t untilMs) {
  struct Body {
    int fd = -1;
    uint64_t sent = 0;
  };
  std::vector<Body> bodies(static_cast<size_t>(connections));
  const Bytes chunk(kMiB / 4, 0x5a);
  int n = 0;
  while (NowMs() < untilMs) {
    for (Body& body : bodies) {
      if (body.fd < 0) {
        body.fd = Connect(port);
        const Bytes slot = body.fd >= 0 ? RawContext(body.fd, PeerName(n++)) : Bytes();
        if (slot.empty()) {
          if (body.fd >= 0) ::close(body.fd);
          body.fd = -1;
          continue;
        }
        Bytes head = slot;
        Put32(head, 0);
        Put32(head, 255 * kMiB);
        Put32(head, 255 * kMiB);
        const timeval limit{2, 0};
        ::setsockopt(body.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (!SendAll(body.fd, Request(cfxrpc::kCommitChanges, 7, 255 * kMiB + 64, head))) body.sent = ~0ull;
      }
      // A quarter mebibyte at a time, the next one only after the others had theirs.
      if (body.sent == ~0ull || !SendAll(body.fd, chunk)) {
        ::close(body.fd);
        body = Body{};
        continue;
      }
      body.sent += chunk.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::pause();
}

// Registrations of new users and groups as fast as the service takes them,
// on contexts made and dropped again.
void FloodRegistrations(uint16_t port, uint64_t untilMs) {
  for (uint32_t round = 0; NowMs() < untilMs; ++round) {
    RPC_BINDING_HANDLE binding = BindTo(port);
    NDR_CCONTEXT context = nullptr;
    uint32_t version = 0;
    try {
      if (CallCreate(binding, L"{f" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(round) + L"}", 0,
                     kNewClient, &version, &context) == S_OK) {
        for (uint32_t i = 0; NowMs() < untilMs; ++i) {
          cfxID id{};
          id.Data1 = i + 1;
          uint32_t identity = 0, change = 0;
          const std::wstring group = L"g" + std::to_wstring(round) + L"-" + std::to_wstring(i);
          if (CallRegisterUser(binding, context, id, L"u", group, kCfxUserGrouped, &identity, &change) != S_OK) break;
          BOOL granted = 0;
          uint32_t last = 0;
          if (CallBeginTransaction(binding, context, 1, 1, group + L"t", &granted, &last) != S_OK) break;
        }
      }
    } catch (...) {
      // The service closed the connection: start again.
    }
    RpcBindingFree(&binding);
  }
}

// ---- Honest clients (this program's user).

struct Honest {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> slowestMs{0};
  std::atomic<uint64_t> newClients{0};
  std::mutex lock;
  std::string firstFailure;
  void Fail(const std::string& what) {
    ++failures;
    const std::lock_guard<std::mutex> hold(lock);
    if (firstFailure.empty()) firstFailure = what;
  }
  void Took(uint64_t ms) {
    ++calls;
    uint64_t seen = slowestMs.load();
    while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
    }
  }
};

// A client that connects, registers, and then reads and commits until told to
// stop. It asks for no change notification on this machine (the remote mode,
// with remote access off): it reads none, and the notifier cuts off a local
// client that does not read them, as it should.
void HonestClient(uint16_t port, int n, Honest& honest, const std::atomic<bool>& stop) {
  RPC_BINDING_HANDLE binding = BindTo(port);
  NDR_CCONTEXT context = nullptr;
  uint32_t version = 0, user = 0, change = 0;
  try {
    const uint64_t start = NowMs();
    HRESULT made = CallCreate(binding, ClientName(1000 + n), kCfxModeRemote, kNewClient, &version, &context);
    for (int retry = 0; made == CFX_E_RETRY && retry < 400; ++retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      made = CallCreate(binding, ClientName(1000 + n), kCfxModeRemote, kNewClient, &version, &context);
    }
    if (made != S_OK || CallRegisterUser(binding, context, cfxID{}, L"user", L"", 0, &user, &change) != S_OK) {
      honest.Fail("an honest client was not served: " + std::to_string(static_cast<uint32_t>(made)));
      RpcBindingFree(&binding);
      return;
    }
    honest.Took(NowMs() - start);
    ++honest.newClients;
    for (uint32_t i = 0; !stop.load(); ++i) {
      const uint64_t before = NowMs();
      const CommitResult commit =
          CallCommit(binding, context, user, ChangeBuffer().Add(kDeviceClass, NewId(static_cast<uint32_t>(n) << 20 | i)).Bytes(), false);
      std::vector<uint8_t> object;
      const HRESULT read = CallGetOne(binding, cfxrpc::kGetObject, context, user, NewId(static_cast<uint32_t>(n) << 20 | i), object);
      if (commit.result != S_OK || read != S_OK) honest.Fail("a commit or read failed");
      honest.Took(NowMs() - before);
    }
    CallDestroy(binding, &context);
  } catch (const RpcStatusError& error) {
    honest.Fail("an honest call raised " + std::to_string(error.status));
  }
  RpcBindingFree(&binding);
}

// The core dictionary's identifier, as an honest client reads it.
cfxID CoreDictionary(uint16_t port) {
  RPC_BINDING_HANDLE binding = BindTo(port);
  NDR_CCONTEXT context = nullptr;
  uint32_t version = 0;
  std::vector<cfxDictionaryDependency> dictionaries;
  HRESULT made = E_FAIL;
  for (int retry = 0; retry < 400; ++retry) {
    made = CallCreate(binding, L"{dictionary}", 0, kNewClient, &version, &context);
    if (made != CFX_E_RETRY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (made == S_OK) CallGetDictionaries(binding, context, 0, dictionaries);
  if (made == S_OK) CallDestroy(binding, &context);
  RpcBindingFree(&binding);
  return dictionaries.empty() ? cfxID{} : dictionaries.front().dictionary;
}

// A served service on a port of its own with these deadline and budget settings.
struct Service {
  pid_t pid = -1;
  uint16_t port = 0;
};
// Whether cfxd listens on every port: waited for until it does or has ended,
// however long a loaded machine takes to start it; otherwise what it said.
::testing::AssertionResult Listens(Started& started, pid_t pid, const std::vector<uint16_t>& ports) {
  int status = 0;
  bool ended = false;
  WaitUntil(
      [&] {
        ended = zk::qal::osdep::test::HasEnded(pid, status);
        return ended || std::all_of(ports.begin(), ports.end(), [&](uint16_t port) { return ListensOn(pid, port); });
      },
      std::chrono::minutes(10));
  if (ended) started.Ended(pid);
  if (!ended && std::all_of(ports.begin(), ports.end(), [&](uint16_t port) { return ListensOn(pid, port); }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cfxd does not listen" << (ended ? " (it ended)" : "")
                                       << "; standard error: " << cfxtest::ReadBytes(cfxtest::TestDir() + "/cfxd.err");
}

Service Serve(Started& started, const std::vector<std::pair<std::string, std::string>>& environment) {
  Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
  Service service;
  service.port = FreePort();
  WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(service.port) + "\n");
  service.pid = StartCfxd(environment);
  started.Add(service.pid);
  EXPECT_TRUE(Listens(started, service.pid, {service.port}));
  return service;
}

// SIGTERM ends it by that signal within 10 s.
void ExpectStopsWithinTenSeconds(Started& started, pid_t pid) {
  started.Ended(pid);
  const uint64_t start = NowMs();
  ::kill(pid, SIGTERM);
  const int status = zk::qal::osdep::test::WaitFor(pid, std::chrono::seconds(10));
  EXPECT_EQ(status, 128 + SIGTERM) << "after " << (NowMs() - start) << " ms; standard error: "
                                   << cfxtest::ReadBytes(cfxtest::TestDir() + "/cfxd.err");
}

#define CFX_REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "peers of another user need root to become 'nobody'"

// Peers that stop reading their replies: cut at the deadline (their workers and
// descriptors go), and a stop while they stall ends cfxd in time whatever the
// deadline. An import naming a FIFO answers at once and holds nothing either.
TEST(CfxdHostile, PeersThatStopReadingAreCutAndNeverHoldTheStop) {
  CFX_REQUIRE_ROOT();
  struct Case {
    const char* what;
    const char* deadlineMs;  // null: the built-in 30 s
    bool cutBeforeTheStop;
  } cases[] = {{"a short deadline", "1500", true}, {"the built-in deadline", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFX_IN_SERVER_INSTALLATION([&] {
      std::vector<std::pair<std::string, std::string>> environment;
      if (c.deadlineMs != nullptr) environment.emplace_back("CFX_TEST_RPC_DEADLINE_MS", c.deadlineMs);
      Started started;
      const Service service = Serve(started, environment);
      const cfxID dictionary = CoreDictionary(service.port);
      ASSERT_NE(dictionary.Data1, 0u) << "no dictionary to ask about";
      const Holdings before = HoldingsOf(service.pid);
      started.Add(Hostile([&] { StallReplies(service.port, 8, dictionary); }));
      // The stalls hold a worker each.
      EXPECT_TRUE(WaitUntil([&] { return HoldingsOf(service.pid).descriptors >= before.descriptors + 8; }));
      const std::string fifo = cfxtest::TestDir() + "/fifo";
      ::mkfifo(fifo.c_str(), 0666);
      RPC_BINDING_HANDLE binding = nullptr;
      NDR_CCONTEXT context = nullptr;
      uint32_t version = 0, user = 0, change = 0;
      binding = BindTo(service.port);
      ASSERT_EQ(CallCreate(binding, L"{importer}", 0, kNewClient, &version, &context), S_OK);
      ASSERT_EQ(CallRegisterUser(binding, context, cfxID{}, L"user", L"", 0, &user, &change), S_OK);
      std::vector<uint8_t> server;
      uint32_t changeNumber = 0;
      const uint64_t importStart = NowMs();
      EXPECT_EQ(CallImportFromFile(binding, context, user, std::wstring(fifo.begin(), fifo.end()), server, &changeNumber),
                E_ACCESSDENIED);
      EXPECT_LT(NowMs() - importStart, 5000u) << "the import waited on the FIFO";
      RpcBindingFree(&binding);
      if (c.cutBeforeTheStop) {
        // A stall is cut once the replies it does not read fill the sockets'
        // buffers and then nothing moves for the deadline: a loaded machine
        // takes a while to answer that many, so the wait is long; a stall
        // never cut is the fault.
        const uint64_t cutStart = NowMs();
        EXPECT_TRUE(WaitUntil([&] { return HoldingsOf(service.pid).descriptors <= before.descriptors + 3; },
                              std::chrono::minutes(5)))
            << "the stalled connections were not cut: " << HoldingsOf(service.pid).descriptors << " descriptors, "
            << before.descriptors << " before";
        std::printf("the stalled connections were cut in %llu ms\n", static_cast<unsigned long long>(NowMs() - cutStart));
        std::fflush(stdout);
      }
      ExpectStopsWithinTenSeconds(started, service.pid);
    });
  }
}

// Idle connections and contexts of another user take no one else's place: the
// idle ones close at the deadline, and one user holds at most its share of
// connections and contexts while a new client of this user is served.
TEST(CfxdHostile, IdleConnectionsAndContextsOfOneUserLockNobodyOut) {
  CFX_REQUIRE_ROOT();
  CFX_IN_SERVER_INSTALLATION([] {
    Started started;
    const Service service = Serve(started, {{"CFX_TEST_RPC_DEADLINE_MS", "2000"}});
    const Holdings before = HoldingsOf(service.pid);
    started.Add(Hostile([&] { HoldIdle(service.port, 128); }));
    started.Add(Hostile([&] { HoldContexts(service.port, 16); }, 1));
    Honest honest;
    std::atomic<bool> stop{true};  // each client connects, registers and leaves
    // While the peers hold all they can, new clients keep being served.
    for (int n = 0; n < 8; ++n) {
      HonestClient(service.port, n, honest, stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(honest.failures.load(), 0u) << honest.firstFailure;
    EXPECT_EQ(honest.newClients.load(), 8u);
    // The idle connections close; the contexts stay within one user's share
    // (each connection holds three descriptors, each local context two).
    const uint32_t kept = 3 * (256u / kCfxMaxContextsPerConnection) + 2 * 256u;
    EXPECT_TRUE(WaitUntil([&] { return HoldingsOf(service.pid).descriptors <= before.descriptors + kept + 3; }))
        << HoldingsOf(service.pid).descriptors << " descriptors, " << before.descriptors << " before";
    ExpectStopsWithinTenSeconds(started, service.pid);
  });
}

// The status a create request on the raw connection is answered with: 0 when
// a context was made, the refusal's status when the connection was refused
// for a cap (CFX_E_SERVERBUSY to a client), ~0u when it closed without a word.
uint32_t CreateAnswer(int fd, const std::string& name) {
  const Bytes body = CreateBody(name, 0, kNewClient);
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (!SendAll(fd, Request(cfxrpc::kCreate, 1, static_cast<uint32_t>(body.size()), body))) return ~0u;
    const Bytes reply = Receive(fd, 52);
    if (reply.size() != 52) return ~0u;
    uint32_t status = 0;
    std::memcpy(&status, reply.data(), 4);
    if (status != 0) return status;  // a long-form refusal, with no body
    const Bytes rest = Receive(fd, 4);
    if (rest.size() != 4) return ~0u;
    uint32_t result = 0;
    std::memcpy(&result, rest.data(), 4);
    if (result != static_cast<uint32_t>(CFX_E_RETRY)) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ~0u;
}

// One word from a peer process through a pipe (-1 when it wrote none in time).
int64_t ReadWord(int fd, int ms = 120000) {
  pollfd readable{fd, POLLIN, 0};
  int64_t word = -1;
  if (::poll(&readable, 1, ms) != 1 || ::read(fd, &word, sizeof word) != sizeof word) return -1;
  return word;
}
void WriteWord(int fd, int64_t word) { [[maybe_unused]] const ssize_t n = ::write(fd, &word, sizeof word); }

// A hundred client processes of one user (another one) are each served a
// connection and a context.
TEST(CfxdHostile, AHundredClientProcessesOfOneUserAreServed) {
  CFX_REQUIRE_ROOT();
  CFX_IN_SERVER_INSTALLATION([] {
    Started started;
    const Service service = Serve(started, {});
    int words[2];
    ASSERT_EQ(::pipe(words), 0);
    constexpr int kClients = 100;
    for (int n = 0; n < kClients; ++n)
      started.Add(Hostile([&, n] {
        const int fd = Connect(service.port);
        WriteWord(words[1], fd >= 0 ? CreateAnswer(fd, PeerName(n)) : ~0u);
        ::pause();
      }));
    int served = 0;
    for (int n = 0; n < kClients; ++n) served += ReadWord(words[0]) == 0 ? 1 : 0;
    EXPECT_EQ(served, kClients);
    ExpectStopsWithinTenSeconds(started, service.pid);
    ::close(words[0]);
    ::close(words[1]);
  });
}

// Four other users each take every connection the service grants them, a
// context on each: a client of this user is still served, and each user's
// connections past its cap are answered (CFX_E_SERVERBUSY), not dropped.
TEST(CfxdHostile, PeersAtTheirCapsLeaveRoomAndTheirRefusalsAreAnswered) {
  CFX_REQUIRE_ROOT();
  CFX_IN_SERVER_INSTALLATION([] {
    Started started;
    const Service service = Serve(started, {});
    ASSERT_NE(CoreDictionary(service.port).Data1, 0u);  // loaded: no create is told to retry
    int words[2];
    ASSERT_EQ(::pipe(words), 0);
    constexpr uint32_t kExtra = 2;
    constexpr int kUsers = 4;
    for (int user = 0; user < kUsers; ++user)
      started.Add(Hostile(
          [&, user] {
            std::vector<int> fds;
            int64_t served = 0, answered = 0;
            for (uint32_t i = 0; i < kRpcMaxConnectionsPerPeer + kExtra; ++i) {
              const int fd = Connect(service.port);
              const uint32_t answer = fd >= 0 ? CreateAnswer(fd, PeerName(user * 1000 + static_cast<int>(i))) : ~0u;
              served += answer == 0 ? 1 : 0;
              answered += answer == RPC_S_SERVER_TOO_BUSY ? 1 : 0;
              fds.push_back(fd);
            }
            WriteWord(words[1], served << 16 | answered);
            ::pause();
          },
          static_cast<uid_t>(user)));
    for (int user = 0; user < kUsers; ++user) {
      const int64_t word = ReadWord(words[0]);
      EXPECT_EQ(word >> 16, kRpcMaxConnectionsPerPeer) << "connections with a context";
      EXPECT_EQ(word & 0xFFFF, kExtra) << "refusals answered";
    }
    Honest honest;
    std::atomic<bool> stop{true};
    HonestClient(service.port, 0, honest, stop);
    EXPECT_EQ(honest.failures.load(), 0u) << honest.firstFailure;
    EXPECT_EQ(honest.newClients.load(), 1u);
    ExpectStopsWithinTenSeconds(started, service.pid);
    ::close(words[0]);
    ::close(words[1]);
  });
}

// Whether this kernel answers socket diagnostics, by which the service finds a
// caller's user at a cost that does not grow with the machine's sockets.
bool KernelSocketDiagnostics() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Another user holds twenty thousand sockets and churns connections to the
// service: finding each caller's user costs the same as on an idle machine,
// so a client of this user connects, makes and ends a context promptly.
TEST(CfxdHostile, ManySocketsAndAChurningPeerDoNotStallNewClients) {
  CFX_REQUIRE_ROOT();
  if (!KernelSocketDiagnostics())
    GTEST_SKIP() << "no socket diagnostics here (qemu-user refuses them): a caller's user is read from the "
                    "socket tables, whose cost grows with the machine's sockets";
  // Generous, for a loaded machine under the sanitizer; reading the socket
  // table on the accepting thread took seconds here.
  constexpr uint64_t kSlowestMs = 3000;
  CFX_IN_SERVER_INSTALLATION([&] {
    // The sockets and their churn stay off the machine's own network.
    if (::unshare(CLONE_NEWNET) != 0 || !rpctest::LoopbackUp()) GTEST_SKIP() << "no network namespace here";
    Started started;
    const Service service = Serve(started, {});
    ASSERT_NE(CoreDictionary(service.port).Data1, 0u);
    int words[2];
    ASSERT_EQ(::pipe(words), 0);
    // Two processes of 10,000 sockets each (a process's descriptor limit may be
    // lower than 20,000); the second churns.
    for (int holder = 0; holder < 2; ++holder) {
      started.Add(Hostile([&, holder] {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof own;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 || ::listen(listener, 128) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&own), &length) != 0)
          ::_exit(91);
        int64_t held = 0;
        for (int i = 0; i < 5000; ++i) {
          const int fd = Connect(ntohs(own.sin_port));
          if (fd < 0 || ::accept(listener, nullptr, nullptr) < 0) break;
          held += 2;
        }
        WriteWord(words[1], held);
        if (holder == 0) ::pause();
        std::vector<std::thread> churn;
        for (int t = 0; t < 2; ++t)
          churn.emplace_back([&] {
            for (;;) {
              const int fd = Connect(service.port);
              if (fd >= 0) ::close(fd);
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          });
        ::pause();
      }));
    }
    ASSERT_EQ(ReadWord(words[0]) + ReadWord(words[0]), 20000) << "the peer holds fewer sockets";
    uint64_t slowest = 0;
    for (int round = 0; round < 20; ++round) {
      const uint64_t start = NowMs();
      RPC_BINDING_HANDLE binding = BindTo(service.port);
      NDR_CCONTEXT context = nullptr;
      uint32_t version = 0;
      try {
        EXPECT_EQ(CallCreate(binding, ClientName(2000 + round), 0, kNewClient, &version, &context), S_OK);
        EXPECT_EQ(CallDestroy(binding, &context), S_OK);
      } catch (const RpcStatusError& error) {
        ADD_FAILURE() << "a call raised " << error.status;
      }
      RpcBindingFree(&binding);
      slowest = std::max(slowest, NowMs() - start);
    }
    std::printf("connect, create and destroy beside 20,000 sockets and a churning peer: the slowest %llu ms\n",
                static_cast<unsigned long long>(slowest));
    std::fflush(stdout);
    EXPECT_LT(slowest, kSlowestMs);
    ExpectStopsWithinTenSeconds(started, service.pid);
    ::close(words[0]);
    ::close(words[1]);
  });
}

// Local contexts of this user made on the binding's connection until one is
// refused or `most` are made (their handles appended to `made`): the refusal's
// answer, S_OK when none was refused.
HRESULT CreateUntilRefused(RPC_BINDING_HANDLE binding, int first, int most, std::vector<NDR_CCONTEXT>& made) {
  for (int n = 0; n < most; ++n) {
    NDR_CCONTEXT context = nullptr;
    uint32_t version = 0;
    const HRESULT result = CallCreate(binding, ClientName(first + n), 0, kNewClient, &version, &context);
    if (result != S_OK) return result;
    made.push_back(context);
  }
  return S_OK;
}

// The lowest descriptor number the process does not hold.
uint32_t LowestFreeDescriptor(pid_t pid) {
  std::set<uint32_t> held;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    held.insert(static_cast<uint32_t>(std::stoul(entry.path().filename().string())));
  uint32_t lowest = 0;
  while (held.count(lowest) != 0) ++lowest;
  return lowest;
}

// The service runs out of descriptors (its limit lowered under it so that it
// can open none, or one: then a create's first open goes and a later one
// fails): the create is answered busy, the contexts it has go on, and once
// descriptors are to be had again a new client is served. Prints the descriptors a
// connection and a local context hold.
TEST(CfxdHostile, ACreateOutOfDescriptorsIsAnsweredBusyAndTheNextClientServedOnceTheyFree) {
  for (const uint32_t left : {0u, 1u}) {
    SCOPED_TRACE("descriptors left: " + std::to_string(left));
    CFX_IN_SERVER_INSTALLATION([left] {
      Started started;
      const Service service = Serve(started, {});
      const cfxID dictionary = CoreDictionary(service.port);
      ASSERT_NE(dictionary.Data1, 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the dictionary's connection closes
      const uint32_t idle = HoldingsOf(service.pid).descriptors;
      RPC_BINDING_HANDLE binding = BindTo(service.port);
      std::vector<NDR_CCONTEXT> made;
      ASSERT_EQ(CreateUntilRefused(binding, 0, 1, made), S_OK);
      const uint32_t withOne = HoldingsOf(service.pid).descriptors;
      ASSERT_EQ(CreateUntilRefused(binding, 1, 3, made), S_OK);
      const uint32_t perContext = (HoldingsOf(service.pid).descriptors - withOne) / 3;
      if (left == 0)
        std::printf("a connection holds %u descriptors, a local context %u (cfxd idle: %u)\n",
                    withOne - idle - perContext, perContext, idle);
      std::fflush(stdout);

      // A name whose events stand live in another process is still refused as
      // unusable, not taken for a shortage. (That refusal also has cfxd check
      // its exception's type once while it can: out of descriptors the
      // undefined-behaviour sanitizer cannot open the pipe it checks types by.)
      {
        const std::string event = cfxNotifyEventName("{client-900}", "DataAvailable");
        const zk::qal::osdep::NamedEvent held(zk::qal::String(std::wstring(event.begin(), event.end()).c_str()), true,
                                              false);
        std::vector<NDR_CCONTEXT> none;
        EXPECT_EQ(CreateUntilRefused(binding, 900, 1, none), E_INVALIDARG);
      }
      rlimit saved{};
      ASSERT_EQ(::prlimit(service.pid, RLIMIT_NOFILE, nullptr, &saved), 0);
      rlimit none = saved;
      none.rlim_cur = LowestFreeDescriptor(service.pid) + left;
      ASSERT_EQ(::prlimit(service.pid, RLIMIT_NOFILE, &none, nullptr), 0);
      const size_t before = made.size();
      EXPECT_EQ(CreateUntilRefused(binding, 4, kCfxMaxContextsPerConnection - 8, made), CFX_E_SERVERBUSY);
      EXPECT_LT(made.size(), before + 4) << "refused for a cap, not for descriptors";
      // A new connection is answered busy too, not left waiting in the queue.
      const int late = Connect(service.port);
      const timeval wait{10, 0};
      ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const uint32_t answer = CreateAnswer(late, PeerName(300));
      EXPECT_TRUE(answer == RPC_S_SERVER_TOO_BUSY || answer == static_cast<uint32_t>(CFX_E_SERVERBUSY))
          << std::hex << answer;
      ::close(late);
      std::vector<cfxDictionaryDependency> dictionaries;
      EXPECT_EQ(CallGetDictionaries(binding, made.front(), 0, dictionaries), S_OK) << "the contexts made go on";

      for (NDR_CCONTEXT& context : made) EXPECT_EQ(CallDestroy(binding, &context), S_OK);
      RpcBindingFree(&binding);
      // Descriptors the contexts freed may lie above the lowered limit (a
      // context keeps its later-opened descriptor), so the shortage ends as it
      // does on a machine: with the limit given back.
      ASSERT_EQ(::prlimit(service.pid, RLIMIT_NOFILE, &saved, nullptr), 0);
      RPC_BINDING_HANDLE next = BindTo(service.port);
      std::vector<NDR_CCONTEXT> served;
      EXPECT_EQ(CreateUntilRefused(next, 200, 1, served), S_OK) << "a new client once descriptors freed up";
      for (NDR_CCONTEXT& context : served) EXPECT_EQ(CallDestroy(next, &context), S_OK);
      RpcBindingFree(&next);
      ExpectStopsWithinTenSeconds(started, service.pid);
    });
  }
}

// The namespace's count of sets ("kernel.sem"'s fourth field); false when it
// cannot be written.
bool SetSemaphoreSetCount(uint32_t sets) {
  uint32_t fields[4] = {};
  std::ifstream("/proc/sys/kernel/sem") >> fields[0] >> fields[1] >> fields[2] >> fields[3];
  std::ofstream out("/proc/sys/kernel/sem");
  out << fields[0] << ' ' << fields[1] << ' ' << fields[2] << ' ' << sets << '\n';
  out.flush();
  return static_cast<bool>(out);
}

// With every semaphore set the kernel allows taken (in an IPC namespace of the
// test's own, its count lowered to the sets there are), a running service
// answers a create CFX_E_SERVERBUSY, its contexts go on, and it serves again
// once sets are to be had. A start serves while its own sets are there; one
// that needs a new set, in the foreground or as a daemon, fails at once
// saying why.
TEST(CfxdHostile, WithTheSystemsSemaphoreSetsUsedUpACreateIsAnsweredBusyAndAStartFails) {
  CFX_REQUIRE_ROOT();
  CFX_IN_SERVER_INSTALLATION([] {
    if (::unshare(CLONE_NEWIPC) != 0 || !SetSemaphoreSetCount(32000)) {
      std::printf("no IPC namespace of its own here: %s\n", std::strerror(errno));
      std::fflush(stdout);
      return;
    }
    Started started;
    const Service service = Serve(started, {});
    ASSERT_NE(CoreDictionary(service.port).Data1, 0u);
    RPC_BINDING_HANDLE binding = BindTo(service.port);
    std::vector<NDR_CCONTEXT> made;
    ASSERT_EQ(CreateUntilRefused(binding, 0, 1, made), S_OK);

    ASSERT_TRUE(SetSemaphoreSetCount(static_cast<uint32_t>(cfxtest::SetsInUse())));
    EXPECT_EQ(CreateUntilRefused(binding, 1, 1, made), CFX_E_SERVERBUSY);
    std::vector<cfxDictionaryDependency> dictionaries;
    EXPECT_EQ(CallGetDictionaries(binding, made.front(), 0, dictionaries), S_OK) << "the contexts made go on";
    ASSERT_TRUE(SetSemaphoreSetCount(32000));
    EXPECT_EQ(CreateUntilRefused(binding, 2, 1, made), S_OK) << "served again once sets are to be had";
    for (NDR_CCONTEXT& context : made) EXPECT_EQ(CallDestroy(binding, &context), S_OK);
    RpcBindingFree(&binding);
    ExpectStopsWithinTenSeconds(started, service.pid);

    // A start that finds the service's sets still there needs no new one: it serves.
    ASSERT_TRUE(SetSemaphoreSetCount(static_cast<uint32_t>(cfxtest::SetsInUse())));
    ExpectStopsWithinTenSeconds(started, Serve(started, {}).pid);

    // As after a reboot, the service's sets are gone; another's take the whole count.
    cfxtest::RemoveEverySet();
    ASSERT_NE(::semget(IPC_PRIVATE, 1, 0600), -1) << std::strerror(errno);
    ASSERT_TRUE(SetSemaphoreSetCount(static_cast<uint32_t>(cfxtest::SetsInUse())));
    for (const bool daemon : {false, true}) {
      SCOPED_TRACE(daemon ? "cfxd -d" : "cfxd");
      const pid_t refused = zk::qal::osdep::test::StartProgram(
          daemon ? std::vector<std::string>{CFX_CFXD, "-d"} : std::vector<std::string>{CFX_CFXD},
          cfxtest::TestDir() + "/cfxd.out", cfxtest::TestDir() + "/cfxd.err");
      started.Add(refused);
      EXPECT_EQ(zk::qal::osdep::test::WaitFor(refused, std::chrono::seconds(20)), 1);
      started.Ended(refused);
      const std::string err = cfxtest::ReadBytes(cfxtest::TestDir() + "/cfxd.err");
      const size_t why = err.find("cfxsvr: ");
      EXPECT_NE(err.find("the system's semaphore sets are used up", why), std::string::npos) << err;
      EXPECT_NE(err.find("did not start", why), std::string::npos) << err;
      // A daemon that served after all is ended with the test.
      const std::string pidFile = cfxtest::TestDir() + "/data/cfx/cfxd.pid";
      const pid_t served = static_cast<pid_t>(std::strtol(cfxtest::ReadBytes(pidFile).c_str(), nullptr, 10));
      EXPECT_LE(served, 0) << "the daemon serves";
      if (served > 0) ::kill(served, SIGKILL);
    }
    SetSemaphoreSetCount(32000);
    std::filesystem::remove(SharedFileOfThisTest());  // what a killed start leaves
  });
}

// Under a hard limit that holds only a small share of the caps, the service
// lowers its caps to fit: one user's contexts are refused busy (never a
// failure of another kind) while descriptors remain, and another user is
// still served.
TEST(CfxdHostile, UnderALowDescriptorLimitTheCapsFitAndAnotherUserIsServed) {
  CFX_REQUIRE_ROOT();
  CFX_IN_SERVER_INSTALLATION([] {
    Started started;
    const rlimit low{512, 512};  // cfxd inherits it (and so does this child, which needs few)
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const Service service = Serve(started, {});
    ASSERT_NE(CoreDictionary(service.port).Data1, 0u);
    std::vector<int> fds;
    uint32_t made = 0, refusal = 0;
    for (int c = 0; refusal == 0 && c < 8; ++c) {
      fds.push_back(Connect(service.port));
      for (uint32_t i = 0; refusal == 0 && i < kCfxMaxContextsPerConnection; ++i) {
        const uint32_t answer = CreateAnswer(fds.back(), PeerName(c * 100 + static_cast<int>(i)));
        made += answer == 0 ? 1 : 0;
        refusal = answer;
      }
    }
    EXPECT_TRUE(refusal == static_cast<uint32_t>(CFX_E_SERVERBUSY) || refusal == RPC_S_SERVER_TOO_BUSY)
        << std::hex << refusal << " after " << std::dec << made << " contexts";
    int words[2];
    ASSERT_EQ(::pipe(words), 0);
    started.Add(Hostile([&] {
      const int fd = Connect(service.port);
      WriteWord(words[1], fd >= 0 ? CreateAnswer(fd, PeerName(1000)) : ~0u);
      ::pause();
    }));
    EXPECT_EQ(ReadWord(words[0]), 0) << "another user was not served";
    ExpectStopsWithinTenSeconds(started, service.pid);
    for (const int fd : fds) ::close(fd);
    ::close(words[0]);
    ::close(words[1]);
  });
}

// Remote access on, under a limit of 256 descriptors: silent hellos from 300
// addresses, opened again as the change port closes them, take no more
// descriptors than the budget gives them, and a local client is served every
// try while they press.
TEST(CfxdHostile, UnderALowDescriptorLimitSilentHellosLeaveLocalClientsServed) {
  CFX_IN_SERVER_INSTALLATION([] {
    // The remote ports listen on every address: on a network of the test's own where there is one.
    if (::unshare(CLONE_NEWNET) != 0 || !rpctest::LoopbackUp())
      std::printf("no network namespace here: the remote ports listen beside the machine's own\n");
    Started started;
    const uint16_t local = FreePort(), events = FreePort(), remoteMain = FreePort(), bootstrap = FreePort();
    // Started first, with this process's own limit (it holds 600 connections);
    // it opens them as soon as the port listens.
    const pid_t flood = StartSilentFlood(events, FloodAddresses(300), 2);
    ASSERT_GT(flood, 0);
    started.Add(flood);
    const rlimit low{256, 256};  // cfxd inherits it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Link(CFX_SVR_LIBRARY, cfxtest::TestDir() + "/libcfxsvr.so");
    WriteServiceSettings("LocalServerEndpoint3 = " + std::to_string(local) + "\nRemoteServerEnabled3 = 1\n" +
                         "RemoteEventPort3 = " + std::to_string(events) + "\nRemoteServerEndpoint3 = " +
                         std::to_string(remoteMain) + "\nBootstrapEndpoint3 = " + std::to_string(bootstrap) + "\n");
    const pid_t pid = StartCfxd(std::vector<std::pair<std::string, std::string>>{});
    started.Add(pid);
    ASSERT_TRUE(Listens(started, pid, {local, events}));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood fills every hello place
    int served = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      RPC_BINDING_HANDLE binding = BindTo(local);
      NDR_CCONTEXT context = nullptr;
      uint32_t version = 0;
      HRESULT made = E_FAIL;
      try {
        made = CallCreate(binding, ClientName(3000 + attempt), 0, kNewClient, &version, &context);
        for (int retry = 0; made == CFX_E_RETRY && retry < 400; ++retry) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          made = CallCreate(binding, ClientName(3000 + attempt), 0, kNewClient, &version, &context);
        }
        if (made == S_OK) {
          EXPECT_EQ(CallDestroy(binding, &context), S_OK);
        }
      } catch (const RpcStatusError& error) {
        made = static_cast<HRESULT>(error.status);
      }
      RpcBindingFree(&binding);
      EXPECT_EQ(made, S_OK) << "try " << attempt << ": 0x" << std::hex << static_cast<uint32_t>(made);
      served += made == S_OK ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::printf("under 256 descriptors and 300 x 2 silent hellos: a local client served %d of 3 tries, cfxd "
                "holding %u descriptors\n",
                served, HoldingsOf(pid).descriptors);
    std::fflush(stdout);
    EndSilentFlood(flood);
    started.Ended(flood);
    ExpectStopsWithinTenSeconds(started, pid);
  });
}

// The soak: all hostile peers at once while honest clients read and commit.
TEST(CfxdHostile, HonestClientsAreServedWhileHostilePeersPress) {
  CFX_REQUIRE_ROOT();
  const uint64_t soakMs = LongRun() ? 120000 : 6000;
  // Stated bounds (generous for a loaded CI machine under the sanitizer).
  constexpr uint64_t kSlowestHonestCallMs = 10000;
  constexpr uint64_t kBodyBudget = 64ull * kMiB;
  // Growth: the bodies' budget, and the threads' stacks and the sanitizer's
  // state of each (about 1 MiB a thread under AddressSanitizer), with room.
  constexpr uint64_t kMemoryGrowthKiB = (kBodyBudget + 384 * kMiB) / 1024;
  // The service at its caps: workers of every connection; three descriptors a
  // connection and two a local context.
  constexpr uint32_t kMostThreads = kRpcMaxWorkers * kRpcMaxConnections + 32;
  constexpr uint32_t kMostDescriptors = 3 * kRpcMaxConnections + 2 * kCfxMaxContexts + 64;
  CFX_IN_SERVER_INSTALLATION([&] {
    // The sanitizer's quarantine of freed memory would hide what the service holds.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    Started started;
    const Service service =
        Serve(started, {{"CFX_TEST_RPC_DEADLINE_MS", "2000"},
               {"CFX_TEST_RPC_BODY_BUDGET", std::to_string(kBodyBudget)},
               {"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=8"}});
    const cfxID dictionary = CoreDictionary(service.port);
    const Holdings before = HoldingsOf(service.pid);
    const uint64_t until = NowMs() + soakMs;
    started.Add(Hostile([&] { HoldIdle(service.port, 128); }));
    started.Add(Hostile([&] { HoldContexts(service.port, 16); }, 1));
    started.Add(Hostile([&] { StallReplies(service.port, 4, dictionary); }, 2));
    started.Add(Hostile([&] { SlowHugeBodies(service.port, 6, until); }, 3));
    started.Add(Hostile([&] { FloodRegistrations(service.port, until); }, 4));
    Honest honest;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int n = 0; n < 4; ++n) clients.emplace_back([&, n] { HonestClient(service.port, n, honest, stop); });
    Holdings most = before;
    int next = 4;
    std::atomic<bool> stopNewcomers{true};
    while (NowMs() < until) {
      // A new honest client comes now and then, and is served.
      HonestClient(service.port, next++, honest, stopNewcomers);
      const Holdings now = HoldingsOf(service.pid);
      most.rssKiB = std::max(most.rssKiB, now.rssKiB);
      most.threads = std::max(most.threads, now.threads);
      most.descriptors = std::max(most.descriptors, now.descriptors);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    // The stop comes while the peers still hold what they took.
    ExpectStopsWithinTenSeconds(started, service.pid);
    std::printf("soak of %llu ms: %llu honest calls, the slowest %llu ms, %llu new clients; cfxd held at most "
                "%llu KiB (%llu at the start), %u threads, %u descriptors\n",
                static_cast<unsigned long long>(soakMs), static_cast<unsigned long long>(honest.calls.load()),
                static_cast<unsigned long long>(honest.slowestMs.load()),
                static_cast<unsigned long long>(honest.newClients.load()),
                static_cast<unsigned long long>(most.rssKiB), static_cast<unsigned long long>(before.rssKiB),
                most.threads, most.descriptors);
    std::fflush(stdout);
    EXPECT_EQ(honest.failures.load(), 0u) << honest.firstFailure;
    EXPECT_GT(honest.calls.load(), 4u);
    EXPECT_EQ(honest.newClients.load(), static_cast<uint64_t>(next));
    EXPECT_LE(honest.slowestMs.load(), kSlowestHonestCallMs);
    EXPECT_LE(most.rssKiB, before.rssKiB + kMemoryGrowthKiB);
    EXPECT_LE(most.threads, kMostThreads);
    EXPECT_LE(most.descriptors, kMostDescriptors);
  });
}

}  // namespace
}  // namespace svrtest
