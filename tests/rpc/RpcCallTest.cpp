// Calls between real peers: workers running calls side by side and the pool
// growing and shrinking, rundowns of a killed client's contexts, reconnecting,
// cancelled connects, the connection cap, and faults injected through the
// socket function table.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "rpc/RpcBinding.h"
#include "rpc/RpcServerState.h"
#include "rpc/RpcSocketFunctions.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

using rpctest::Bytes;
using rpctest::W;
using rpctest::WaitUntil;

class RpcCall : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& count : rpctest::g_rundowns) count = 0;
    port_ = rpctest::StartServer();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    RpcSetSocketFunctions(nullptr);
    RpcSetWorkerIdleForTest(0);
    RpcServerSetMaxConnections(0);
    rpctest::StopServer();
  }
  uint16_t port_ = 0;
};

// The long-form request of the test interface, written by hand.
Bytes SlowRequest(uint32_t callId, uint32_t ms) {
  static const Bytes interface = {0x8d, 0x7c, 0x6b, 0x5a, 0x34, 0x12, 0xbc, 0x4a,
                                  0x8d, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  Bytes out = rpctest::U32(rpctest::kSlow);
  out.resize(20, 0);
  for (const Bytes& part : {rpctest::U32(callId), rpctest::U32(4), rpctest::U32(2), interface,
                            rpctest::U32(0x10), rpctest::U32(ms)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

uint64_t ConnectionOf(RPC_BINDING_HANDLE binding) {
  const Bytes who = rpctest::Call(binding, rpctest::kWhoAmI, {});
  return rpctest::GetU64(who.data());
}

// What a client sees of its server, with replies read on the calling thread and
// through a receive thread.
class RpcCallModes : public RpcCall, public ::testing::WithParamInterface<bool> {
 protected:
  rpctest::ClientMode mode_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Modes, RpcCallModes, ::testing::Bool(),
                         [](const auto& info) { return rpctest::ClientModeName(info.param); });

TEST_P(RpcCallModes, EchoAndTheConnectionsOwnFacts) {
  RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
  EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, {1, 2, 3}), (Bytes{1, 2, 3}));
  const Bytes who = rpctest::Call(binding, rpctest::kWhoAmI, {});
  ASSERT_EQ(who.size(), 10u);
  EXPECT_NE(rpctest::GetU64(who.data()), 0u);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(binding->fd, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_EQ(who[8] | who[9] << 8, ntohs(local.sin_port));  // the server sees this end's port
  // A loopback connection does without the system's (possibly pacing) congestion control.
  char control[16] = {};
  length = sizeof control;
  ASSERT_EQ(::getsockopt(binding->fd, IPPROTO_TCP, TCP_CONGESTION, control, &length), 0);
  EXPECT_STREQ(control, "reno");
  // A second binding is a second connection with a number of its own.
  RPC_BINDING_HANDLE other = rpctest::Bind(port_);
  EXPECT_NE(ConnectionOf(other), ConnectionOf(binding));
  RpcBindingFree(&other);
  RpcBindingFree(&binding);
}

// Thirteen slow requests on one connection: twelve workers run at once, the
// thirteenth waits for one of them; the pool then shrinks back to two.
TEST_F(RpcCall, TwelveCallsOverlapOnOneConnectionAndTheThirteenthWaits) {
  RpcSetWorkerIdleForTest(30);
  const int fd = rpctest::RawConnect(port_);
  ASSERT_GE(fd, 0);
  constexpr uint32_t kMs = 600;
  for (uint32_t i = 1; i <= 13; ++i) ASSERT_TRUE(rpctest::SendAll(fd, SlowRequest(i, kMs)));
  std::vector<std::pair<uint64_t, uint64_t>> times;
  for (int i = 0; i < 13; ++i) {
    const Bytes reply = rpctest::ReceiveN(fd, 28 + 16, 20000);
    ASSERT_EQ(reply.size(), 44u);
    times.emplace_back(rpctest::GetU64(reply.data() + 28), rpctest::GetU64(reply.data() + 36));
  }
  std::sort(times.begin(), times.end());
  const uint64_t firstEnd = std::min_element(times.begin(), times.begin() + 12, [](auto& a, auto& b) {
                              return a.second < b.second;
                            })->second;
  EXPECT_LT(times[11].first, firstEnd) << "twelve calls ran at once";
  EXPECT_GE(times[12].first, firstEnd) << "the thirteenth waited for a worker";
  // Idle, the pool shrinks to two workers.
  RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
  const uint64_t probe = ConnectionOf(binding);
  RpcBindingFree(&binding);
  (void)probe;
  RpcServerState& server = RpcServer();
  uint64_t id = 0;
  {
    std::lock_guard hold(server.poolLock);
    for (auto& pool : server.pools)
      if (pool->connection->connectionId < probe) id = std::max(id, pool->connection->connectionId);
  }
  EXPECT_TRUE(WaitUntil([id] { return RpcPoolThreadsForTest(id) == 2; })) << RpcPoolThreadsForTest(id);
  ::close(fd);
}

// The real idle time: a pool of twelve leaves in about two minutes.
TEST_F(RpcCall, ThePoolShrinksAtTheRealIdleTime) {
  if (std::getenv("CFX_LONG_TESTS") == nullptr) GTEST_SKIP() << "slow: set CFX_LONG_TESTS=1";
  const int fd = rpctest::RawConnect(port_);
  for (uint32_t i = 1; i <= 12; ++i) ASSERT_TRUE(rpctest::SendAll(fd, SlowRequest(i, 300)));
  for (int i = 0; i < 12; ++i) ASSERT_EQ(rpctest::ReceiveN(fd, 44, 20000).size(), 44u);
  RpcServerState& server = RpcServer();
  uint64_t id = 0;
  {
    std::lock_guard hold(server.poolLock);
    id = server.pools.front()->connection->connectionId;
  }
  EXPECT_EQ(RpcPoolThreadsForTest(id), 12u);
  std::this_thread::sleep_for(std::chrono::seconds(100));
  EXPECT_GT(RpcPoolThreadsForTest(id), 2u) << "left before eleven idle turns";
  EXPECT_TRUE(WaitUntil([id] { return RpcPoolThreadsForTest(id) == 2; }, 60000));
  ::close(fd);
}

// The child: three contexts on one connection, then it waits to be killed.
TEST(RpcCallChild, HoldThreeContexts) {
  const char* port = std::getenv("CFX_RPC_PORT");
  if (port == nullptr) GTEST_SKIP() << "run by RpcCall.AKilledClientsContextsRunDownOnce";
  RPC_BINDING_HANDLE binding = rpctest::Bind(static_cast<uint16_t>(std::atoi(port)));
  for (uint32_t value : {1u, 2u, 3u}) rpctest::Call(binding, rpctest::kMakeContext, rpctest::U32(value));
  std::ofstream(cfxtest::TestDir() + "/ready") << "ready";
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(RpcCall, AKilledClientsContextsRunDownOnce) {
  // A context of another connection stays.
  RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
  rpctest::Call(binding, rpctest::kMakeContext, rpctest::U32(9));
  const pid_t child = zk::qal::osdep::test::StartSelf("RpcCallChild.HoldThreeContexts",
                                                      {{"CFX_RPC_PORT", std::to_string(port_)}});
  ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(cfxtest::TestDir() + "/ready"));
  ::kill(child, SIGKILL);
  zk::qal::osdep::test::WaitFor(child);
  EXPECT_TRUE(WaitUntil([] { return rpctest::g_rundowns[1] + rpctest::g_rundowns[2] + rpctest::g_rundowns[3] == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int value : {1, 2, 3}) EXPECT_EQ(rpctest::g_rundowns[value], 1) << value;
  EXPECT_EQ(rpctest::g_rundowns[9], 0);
  RpcBindingFree(&binding);
  EXPECT_TRUE(WaitUntil([] { return rpctest::g_rundowns[9] == 1; }));
}

TEST_P(RpcCallModes, AClosedConnectionRunsDownAndTheNextCallReconnects) {
  RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
  rpctest::Call(binding, rpctest::kMakeContext, rpctest::U32(4));
  const uint64_t first = ConnectionOf(binding);
  // The stub closes its own connection: its reply cannot go out.
  EXPECT_THROW(rpctest::Call(binding, rpctest::kClose, {}), RpcStatusError);
  EXPECT_TRUE(WaitUntil([] { return rpctest::g_rundowns[4] == 1; }));
  EXPECT_NE(ConnectionOf(binding), first);
  RpcBindingFree(&binding);
}

TEST_P(RpcCallModes, ARestartedServerIsReachedByTheNextCall) {
  rpctest::StopServer();
  // A fixed port, so that the restarted server is found where it was.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const std::string port = std::to_string(ntohs(address.sin_port));
  auto start = [&port] {
    RpcServerRegisterIf(&rpctest::g_interface, nullptr, nullptr);
    return RpcServerUseProtseqEp("ncalrpc", 0, port.c_str(), nullptr) == RPC_S_OK && RpcServerListen(1, 0, 1) == RPC_S_OK;
  };
  ASSERT_TRUE(start());
  RPC_BINDING_HANDLE binding = rpctest::Bind(ntohs(address.sin_port));
  EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, {1}), Bytes{1});
  rpctest::StopServer();
  ASSERT_TRUE(start());
  EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, {2}), Bytes{2});
  RpcBindingFree(&binding);
}

TEST_F(RpcCall, AConnectIsCancelledThroughTheWakePipe) {
  // A connect that never completes: only the wake pipe is watched.
  static RpcSocketFunctions hanging = RpcSystemSocketFunctions();
  hanging.connect = [](int, const sockaddr*, socklen_t) {
    errno = EINPROGRESS;
    return -1;
  };
  hanging.poll = [](pollfd* fds, nfds_t count, int timeout) {
    if (count < 2) return ::poll(fds, count, timeout);
    fds[0].revents = 0;
    return ::poll(fds + 1, 1, timeout);
  };
  RpcSetSocketFunctions(&hanging);
  RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
  RpcSetSocketFunctions(nullptr);
  RpcMgmtSetComTimeout(binding, 20000);
  auto connect = std::async(std::launch::async, [binding] { return RpcBindingConnect(*binding); });
  while (connect.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) RpcWake(*binding);
  EXPECT_EQ(connect.get(), RPC_S_CONNECT_CANCELLED);
  RpcBindingFree(&binding);
}

// Past the connections served at once, a new one is answered 1723 (never
// dropped without a word), and a place given back is taken again.
TEST_F(RpcCall, AConnectionPastTheTotalIsAnsweredAndAPlaceGivenBackIsTakenAgain) {
  constexpr uint32_t kTotal = 64;
  RpcServerSetMaxConnections(kTotal);
  std::vector<int> fds;
  for (uint32_t i = 0; i < kTotal; ++i) {
    fds.push_back(rpctest::RawConnect(port_));
    ASSERT_GE(fds.back(), 0);
  }
  // Every one is served (the last one too).
  auto echo = [](int fd) {
    // Each connection's first worker admits it: on a loaded machine the last
    // may wait a while.
    if (!rpctest::SendAll(fd, SlowRequest(1, 0))) return false;
    const Bytes reply = rpctest::ReceiveN(fd, 44, 30000);
    return reply.size() == 44 && Bytes(reply.begin(), reply.begin() + 4) == W(0);  // not a refusal
  };
  // Each is admitted by its first worker, in no set order: all are in before the next comes.
  for (const int fd : fds) ASSERT_TRUE(echo(fd));
  const int extra = rpctest::RawConnect(port_);
  ASSERT_TRUE(rpctest::SendAll(extra, SlowRequest(9, 0)));
  const Bytes refusal = rpctest::ReceiveN(extra, 52, 30000);
  ASSERT_EQ(refusal.size(), 52u) << "the refused connection was closed without a word";
  EXPECT_EQ(Bytes(refusal.begin(), refusal.begin() + 4), W(RPC_S_SERVER_TOO_BUSY));
  EXPECT_EQ(Bytes(refusal.begin() + 20, refusal.begin() + 24), W(9)) << "the request's call ID";
  EXPECT_TRUE(rpctest::PeerClosed(extra, 30000));
  ::close(extra);
  // One goes; its place is free again.
  ::close(fds.front());
  fds.erase(fds.begin());
  // Until its workers have left, a new one is still refused: on a loaded
  // machine that takes a while, so the tries are paced, not counted.
  bool served = false;
  for (const uint64_t end = rpctest::NowMs() + 20000; !served && rpctest::NowMs() < end;) {
    const int again = rpctest::RawConnect(port_);
    served = echo(again);
    if (served) {
      fds.push_back(again);
    } else {
      ::close(again);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(served);
  for (int fd : fds) ::close(fd);
}

// A connection that comes while the server's process has no descriptor left
// is answered 1723 as at a cap, not left queued, and once descriptors are
// free again the next one is served.
TEST_F(RpcCall, AConnectionWhileDescriptorsRunOutIsAnsweredAndTheNextServed) {
  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // its connect needs no new descriptor here
  ASSERT_GE(late, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit just above the highest descriptor open, and every gap below it filled.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<int> gaps;
  for (int gap; (gap = ::dup(0)) >= 0;) gaps.push_back(gap);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port_);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(late, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  const bool sent = connected && rpctest::SendAll(late, SlowRequest(9, 0));
  const Bytes refusal = sent ? rpctest::ReceiveN(late, 52, 10000) : Bytes();
  for (const int gap : gaps) ::close(gap);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sent);
  ASSERT_EQ(refusal.size(), 52u) << "the connection was left without an answer";
  EXPECT_EQ(Bytes(refusal.begin(), refusal.begin() + 4), W(RPC_S_SERVER_TOO_BUSY));
  EXPECT_EQ(Bytes(refusal.begin() + 20, refusal.begin() + 24), W(9)) << "the request's call ID";
  ::close(late);
  const int next = rpctest::RawConnect(port_);
  ASSERT_TRUE(rpctest::SendAll(next, SlowRequest(1, 0)));
  const Bytes reply = rpctest::ReceiveN(next, 44, 30000);
  EXPECT_EQ(reply.size(), 44u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), W(0)) << "the next connection was refused";
  ::close(next);
}

// Faults injected through the socket table, and what each call then gives.
struct Faults {
  static inline std::atomic<int> sendCalls{0};
  static inline std::atomic<int> mode{0};
  enum { kShortSends = 1, kInterrupts, kPipeOnce, kPipeAlways, kRefused };
  static ssize_t SendMsg(int fd, const msghdr* message, int flags) {
    const int call = ++sendCalls;
    switch (mode.load()) {
      case kShortSends: {
        // At most 3 bytes of the first piece that has any.
        msghdr shortened = *message;
        size_t i = 0;
        while (i + 1 < shortened.msg_iovlen && shortened.msg_iov[i].iov_len == 0) ++i;
        iovec piece = shortened.msg_iov[i];
        piece.iov_len = std::min<size_t>(piece.iov_len, 3);
        shortened.msg_iov = &piece;
        shortened.msg_iovlen = 1;
        return ::sendmsg(fd, &shortened, flags);
      }
      case kInterrupts:
        if (call % 2 == 1) {
          errno = EINTR;
          return -1;
        }
        break;
      case kPipeOnce:
        if (call == 1) {
          errno = EPIPE;
          return -1;
        }
        break;
      case kPipeAlways:
        errno = EPIPE;
        return -1;
      default:
        break;
    }
    return ::sendmsg(fd, message, flags);
  }
  static ssize_t Recv(int fd, void* data, size_t length, int flags) {
    if (mode.load() == kInterrupts && (++sendCalls % 2) == 0) {
      errno = EINTR;
      return -1;
    }
    if (mode.load() == kShortSends) length = std::min<size_t>(length, 5);
    return ::recv(fd, data, length, flags);
  }
  static int Connect(int fd, const sockaddr* address, socklen_t length) {
    if (mode.load() == kRefused) {
      errno = ECONNREFUSED;
      return -1;
    }
    return ::connect(fd, address, length);
  }
};

TEST_P(RpcCallModes, FaultsInjectedThroughTheSocketTable) {
  static RpcSocketFunctions faulty = RpcSystemSocketFunctions();
  faulty.sendmsg = Faults::SendMsg;
  faulty.recv = Faults::Recv;
  faulty.connect = Faults::Connect;
  struct Case {
    const char* what;
    int mode;
    RPC_STATUS raised;
  } cases[] = {
      {"short sends and receives", Faults::kShortSends, 0},
      {"interrupted sends and receives", Faults::kInterrupts, 0},
      {"a broken pipe once: reconnect and send again", Faults::kPipeOnce, 0},
      {"a broken pipe always", Faults::kPipeAlways, RPC_S_SERVER_UNAVAILABLE},
      {"a refused connect", Faults::kRefused, RPC_S_SERVER_UNAVAILABLE},
  };
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    Faults::mode = 0;
    RpcSetSocketFunctions(&faulty);
    RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
    RpcSetSocketFunctions(nullptr);
    if (c.mode != Faults::kRefused) rpctest::Call(binding, rpctest::kEcho, {0});  // connected first
    Faults::sendCalls = 0;
    Faults::mode = c.mode;
    RPC_STATUS raised = 0;
    try {
      EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, big), big) << c.what;
    } catch (const RpcStatusError& error) {
      raised = error.status;
    }
    EXPECT_EQ(raised, c.raised) << c.what;
    Faults::mode = 0;
    if (c.mode == Faults::kRefused) {
      EXPECT_EQ(RpcBindingConnect(*binding), RPC_S_OK) << "refused no more";
    }
    RpcBindingFree(&binding);
  }
  // The refused connect itself.
  Faults::mode = Faults::kRefused;
  RpcSetSocketFunctions(&faulty);
  RPC_BINDING_HANDLE binding = rpctest::Bind(port_);
  RpcSetSocketFunctions(nullptr);
  EXPECT_EQ(RpcBindingConnect(*binding), RPC_S_CONNECT_FAILED);
  Faults::mode = 0;
  RpcBindingFree(&binding);
}

}  // namespace
