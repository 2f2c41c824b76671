// What one peer can hold of a server: its waits end when its bytes stop moving
// (not while they move; a reply a deadline after its last byte went), an idle
// connection holding nothing closes, a vanished peer is found by keepalive,
// request bodies share one budget, one peer holds at most its share of
// connections (the next is answered, not dropped), finding a peer never holds
// the listener, and a stop never waits on a peer that stopped reading.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "rpc/RpcBinding.h"
#include "rpc/RpcLimits.h"
#include "rpc/RpcServerState.h"
#include "rpc/RpcStatus.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

using rpctest::Bytes;
using rpctest::W;
using rpctest::WaitUntil;

constexpr uint32_t kDeadlineMs = 600;

// A long-form request header (and body) of the test interface.
Bytes Request(uint32_t operation, uint32_t callId, uint32_t bodyLength, const Bytes& body = {}) {
  static const Bytes kInterface = {0x8d, 0x7c, 0x6b, 0x5a, 0x34, 0x12, 0xbc, 0x4a,
                                   0x8d, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  Bytes out = W(operation);
  out.resize(20, 0);
  for (const Bytes& part : {W(callId), W(bodyLength), W(2)}) out.insert(out.end(), part.begin(), part.end());
  out.insert(out.end(), kInterface.begin(), kInterface.end());
  const Bytes rep = W(0x10);
  out.insert(out.end(), rep.begin(), rep.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A raw connection from `source` (a loopback address) to the server.
int ConnectFrom(const char* source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The connection's number, through a call on it.
uint64_t ConnectionOf(int fd) {
  if (!rpctest::SendAll(fd, Request(rpctest::kWhoAmI, 1, 0))) return 0;
  const Bytes reply = rpctest::ReceiveN(fd, 28 + 10);
  return reply.size() == 38 ? rpctest::GetU64(reply.data() + 28) : 0;
}

// A context on the raw connection: the idle rule then no longer applies.
bool HoldContext(int fd, uint32_t value) {
  return rpctest::SendAll(fd, Request(rpctest::kMakeContext, 2, 4, W(value))) &&
         rpctest::ReceiveN(fd, 28 + 4).size() == 32;
}

// The status of a long-form reply refusing the request `callId`; 0 when none came.
uint32_t RefusalOf(int fd, uint32_t callId) {
  if (!rpctest::SendAll(fd, Request(rpctest::kWhoAmI, callId, 0))) return 0;
  const Bytes reply = rpctest::ReceiveN(fd, 52, 10000);
  if (reply.size() != 52) return 0;
  uint32_t status = 0, id = 0;
  std::memcpy(&status, reply.data(), 4);
  std::memcpy(&id, reply.data() + 20, 4);
  return id == callId ? status : 0;
}

// A peer process: runs `body` in a forked child (plain socket calls only) and
// reports through a pipe; killed when the scope ends.
class Peer {
 public:
  explicit Peer(const std::function<void(int report)>& body) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      body(ends[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(ends[1]);
    report_ = ends[0];
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // The next word the child reported; 0 when it reported nothing in time.
  uint64_t Next(int ms = 20000) {
    pollfd readable{report_, POLLIN, 0};
    uint64_t word = 0;
    if (::poll(&readable, 1, ms) != 1 || ::read(report_, &word, sizeof word) != sizeof word) return 0;
    return word;
  }
  static void Report(int fd, uint64_t word) { [[maybe_unused]] const ssize_t n = ::write(fd, &word, sizeof word); }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

class PeerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the listener starts: it reads the deadline when it starts.
    RpcSetMessageDeadlineForTest(kDeadlineMs);
    port_ = rpctest::StartServer();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    rpctest::StopServer();
    RpcServerSetPeerKey(nullptr);
    RpcSetKeepaliveForTest(0, 0, 0);
    RpcBodyBudget::Server().setLimitForTest(0);
    RpcSetMessageDeadlineForTest(0);
  }
  uint16_t port_ = 0;
};

// Each peer's connection ends (or not) by what it did; a call on another
// connection is served meanwhile.
TEST_F(PeerLimits, DeadlinesCountSilenceNotTheWholeMessage) {
  const Bytes body(40, 7);
  const Bytes request = Request(rpctest::kEcho, 5, static_cast<uint32_t>(body.size()), body);
  constexpr size_t kPieces = 8;
  struct Case {
    const char* what;
    bool context;      // the connection holds a context first
    size_t sendBytes;  // of the echo request, in kPieces pieces
    uint32_t gapMs;    // after each piece
    bool closed;       // the server closes the connection
  } cases[] = {
      {"a message moving slowly for several deadlines, with a context", true, request.size(), kDeadlineMs / 2, false},
      {"a message that stops mid-way, with a context", true, 20, 0, true},
      {"an idle connection without a context", false, 0, 0, true},
      {"a message that never completes, without a context", false, request.size() - 1, kDeadlineMs / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = rpctest::RawConnect(port_);
    ASSERT_GE(fd, 0);
    if (c.context) {
      ASSERT_TRUE(HoldContext(fd, 9));
    }
    const uint64_t start = rpctest::NowMs();
    bool closed = false;
    const size_t piece = (c.sendBytes + kPieces - 1) / kPieces;
    for (size_t at = 0; at < c.sendBytes && !closed; at += piece) {
      const size_t n = std::min(piece, c.sendBytes - at);
      closed = !rpctest::SendAll(fd, Bytes(request.begin() + static_cast<long>(at),
                                           request.begin() + static_cast<long>(at + n)));
      // (Not after the last piece: the wait reads what arrives, the reply too.)
      if (c.gapMs != 0 && at + n < c.sendBytes) closed = closed || rpctest::PeerClosed(fd, static_cast<int>(c.gapMs));
    }
    if (c.closed) {
      EXPECT_TRUE(closed || rpctest::PeerClosed(fd, static_cast<int>(kDeadlineMs * 10)));
    } else {
      EXPECT_FALSE(closed);
      EXPECT_EQ(rpctest::ReceiveN(fd, 28 + body.size()).size(), 28 + body.size());
      EXPECT_GT(rpctest::NowMs() - start, 2 * kDeadlineMs) << "the case did not outlast the deadline";
    }
    // A connection of its own each time: one kept across the cases would sit idle
    // for about a deadline and could be closed as idle just as its call goes out.
    RPC_BINDING_HANDLE bystander = rpctest::Bind(port_);
    EXPECT_EQ(rpctest::Call(bystander, rpctest::kEcho, {7}), Bytes{7});
    RpcBindingFree(&bystander);
    ::close(fd);
  }
}

// A peer that asks for a large reply and never reads it holds its worker only
// until the reply's bytes stop moving for the deadline.
TEST_F(PeerLimits, AReplyThePeerDoesNotReadEndsAtTheDeadline) {
  const int fd = rpctest::RawConnect(port_);
  ASSERT_TRUE(HoldContext(fd, 10));
  const uint64_t id = ConnectionOf(fd);
  ASSERT_NE(id, 0u);
  const Bytes body(32u << 20, 1);  // far beyond both ends' socket buffers
  std::thread send([&] { rpctest::SendAll(fd, Request(rpctest::kEcho, 3, static_cast<uint32_t>(body.size()), body)); });
  send.join();
  EXPECT_TRUE(WaitUntil([id] { return RpcPoolThreadsForTest(id) == 0; }, 30000)) << "the connection still serves";
  ::close(fd);
}

// A peer process that reads a large reply as fast as it comes, then stops
// reading: its connection ends a deadline after the last byte went, not a
// deadline after the send call that was under way began.
TEST_F(PeerLimits, AReplyEndsADeadlineAfterItsLastByteWent) {
  constexpr uint32_t kLongerDeadlineMs = 2000;
  RpcSetMessageDeadlineForTest(kLongerDeadlineMs);
  const uint16_t port = port_;
  Peer peer([port](int report) {
    // A small receive buffer: once the peer stops, its kernel takes little more.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int buffer = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 || !HoldContext(fd, 14)) return;
    Peer::Report(report, ConnectionOf(fd));
    const Bytes body(24u << 20, 1);
    if (!rpctest::SendAll(fd, Request(rpctest::kEcho, 3, static_cast<uint32_t>(body.size()), body))) return;
    std::vector<uint8_t> sink(1 << 16);
    for (uint64_t got = 0; got < (4u << 20);) {
      const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
      if (n <= 0) return;
      got += static_cast<uint64_t>(n);
    }
    Peer::Report(report, 1);  // it reads no more
    // Bytes still trickle in after that: the kernel makes room by packing what
    // it holds, and each retransmission it then takes frees room at the
    // service, whose next partial send starts the silence again. So the peer
    // reports when its queue last grew, which is when the last byte went.
    int held = -1;
    for (;;) {
      int queued = 0;
      if (::ioctl(fd, SIOCINQ, &queued) != 0) return;
      if (queued != held) {
        held = queued;
        Peer::Report(report, rpctest::NowMs());
      }
      ::usleep(2000);
    }
  });
  const uint64_t id = peer.Next();
  ASSERT_NE(id, 0u);
  ASSERT_EQ(peer.Next(60000), 1u) << "the reply did not flow";
  const uint64_t stopped = rpctest::NowMs();
  ASSERT_TRUE(WaitUntil([id] { return RpcPoolThreadsForTest(id) == 0; }, 30000)) << "the connection still serves";
  // When the service gave the reply up: its workers' leaving after that is the
  // machine's pace, not the deadline's.
  const uint64_t ended = RpcLastReplyCutForTest();
  ASSERT_GE(ended, stopped) << "no reply was cut";
  uint64_t lastByte = stopped;
  for (uint64_t at; (at = peer.Next(0)) != 0;) lastByte = std::max(lastByte, at);
  const uint64_t took = ended - lastByte;
  // A send time-out restarted by each partial send ends about a deadline later.
  EXPECT_LT(took, kLongerDeadlineMs * 3 / 2) << "ended " << took << " ms after the last byte went";
  std::printf("ended %llu ms after the peer stopped reading, %llu ms after the last byte went\n",
              static_cast<unsigned long long>(ended - stopped), static_cast<unsigned long long>(took));
}

// A peer whose machine vanishes (its socket gone without a word, as the repair
// mode's close leaves it) is found by keepalive, and its context runs down.
TEST_F(PeerLimits, AVanishedPeerIsFoundByKeepalive) {
  if (::geteuid() != 0) GTEST_SKIP() << "closing a socket without a word needs the repair mode (root)";
  RpcSetMessageDeadlineForTest(60000);  // only keepalive can find it in time
  RpcSetKeepaliveForTest(1, 1, 2);
  const uint16_t port = port_;
  const int before = rpctest::g_rundowns[15].load();
  Peer peer([port](int report) {
    const int fd = rpctest::RawConnect(port);
    if (fd < 0 || !HoldContext(fd, 15)) return;
    const int on = 1;
    constexpr int kRepair = 19;  // TCP_REPAIR
    if (::setsockopt(fd, IPPROTO_TCP, kRepair, &on, sizeof on) != 0) return;
    ::close(fd);
    Peer::Report(report, 1);
  });
  ASSERT_EQ(peer.Next(), 1u) << "the peer could not vanish";
  EXPECT_TRUE(WaitUntil([before] { return rpctest::g_rundowns[15].load() == before + 1; }, 20000))
      << "the vanished peer's context is still held";
}

// Finding who a peer is may take its time: the listener accepts and others are
// served meanwhile.
TEST_F(PeerLimits, FindingAPeerNeverHoldsTheListener) {
  static std::atomic<bool> hold{true};
  hold = true;
  RpcServerSetPeerKey([](const sockaddr_in* peer, const sockaddr_in*) -> uint64_t {
    if (peer->sin_addr.s_addr == htonl(0x7F000002))
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return peer->sin_addr.s_addr;
  });
  const int slow = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(slow, 0);
  const int other = ConnectFrom("127.0.0.1", port_);
  ASSERT_GE(other, 0);
  EXPECT_NE(ConnectionOf(other), 0u) << "a connection waited for another peer's lookup";
  hold = false;
  EXPECT_NE(ConnectionOf(slow), 0u);
  ::close(slow);
  ::close(other);
}

// A stop lets a running reply go out for a short grace, then shuts the
// connection; it never waits for the peer to read.
TEST_F(PeerLimits, AStopDoesNotWaitForAPeerThatStopsReading) {
  RpcSetMessageDeadlineForTest(60000);  // only the grace can end it in time
  const int fd = rpctest::RawConnect(port_);
  ASSERT_TRUE(HoldContext(fd, 11));
  const Bytes body(32u << 20, 1);
  ASSERT_TRUE(rpctest::SendAll(fd, Request(rpctest::kEcho, 3, static_cast<uint32_t>(body.size()), body)));
  // The reply has begun: the call is in its send.
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 20000), 1);
  const uint64_t start = rpctest::NowMs();
  rpctest::StopServer();
  const uint64_t elapsed = rpctest::NowMs() - start;
  EXPECT_LT(elapsed, kRpcStopGraceMs + 8000u);
  EXPECT_EQ(rpctest::g_rundowns[11].load(), 1);
  ::close(fd);
  port_ = rpctest::StartServer();  // for TearDown
}

// Bodies in flight share one budget: a body that would pass it closes its own
// connection; the one within it is served, and small calls always are.
TEST_F(PeerLimits, RequestBodiesShareOneBudget) {
  constexpr uint32_t kMiB = 1u << 20;
  RpcSetMessageDeadlineForTest(60000);  // the first body waits while the second is tried
  RpcBodyBudget& budget = RpcBodyBudget::Server();
  budget.setLimitForTest(8 * kMiB);
  const Bytes part(5 * kMiB, 3);
  const int first = rpctest::RawConnect(port_);
  const int second = rpctest::RawConnect(port_);
  ASSERT_TRUE(HoldContext(first, 12));
  ASSERT_TRUE(HoldContext(second, 13));
  ASSERT_TRUE(rpctest::SendAll(first, Request(rpctest::kEcho, 4, 6 * kMiB, part)));
  ASSERT_TRUE(WaitUntil([&] { return budget.used() >= 5 * kMiB; }));
  // The send may already fail: the connection closes while the body arrives.
  const bool sentWhole = rpctest::SendAll(second, Request(rpctest::kEcho, 4, 6 * kMiB, part));
  EXPECT_TRUE(!sentWhole || rpctest::PeerClosed(second, 10000)) << "the body past the budget still reads";
  RPC_BINDING_HANDLE small = rpctest::Bind(port_);
  EXPECT_EQ(rpctest::Call(small, rpctest::kEcho, Bytes(1000, 4)), Bytes(1000, 4));
  RpcBindingFree(&small);
  ASSERT_TRUE(rpctest::SendAll(first, Bytes(kMiB, 3)));
  EXPECT_EQ(rpctest::ReceiveN(first, 28 + 6 * kMiB, 20000).size(), 28 + 6 * kMiB);
  EXPECT_TRUE(WaitUntil([&] { return budget.used() == 0; }));
  ::close(first);
  ::close(second);
}

// One peer (here: a source address) holds at most its share of connections;
// the next is answered RPC_S_SERVER_TOO_BUSY (raised as it is to a client),
// and another peer is still served.
TEST_F(PeerLimits, OnePeerHoldsAtMostItsShareOfConnections) {
  RpcSetMessageDeadlineForTest(60000);  // the idle ones are not closed meanwhile
  RpcServerSetPeerKey([](const sockaddr_in* peer, const sockaddr_in*) -> uint64_t { return peer->sin_addr.s_addr; });
  std::vector<int> fds;
  for (uint32_t i = 0; i < kRpcMaxConnectionsPerPeer; ++i) {
    fds.push_back(ConnectFrom("127.0.0.1", port_));
    ASSERT_GE(fds.back(), 0);
  }
  // Each is admitted by its first worker, in no set order: all are in before the next comes.
  for (const int fd : fds) ASSERT_NE(ConnectionOf(fd), 0u) << "one within the share is not served";
  const int extra = ConnectFrom("127.0.0.1", port_);
  EXPECT_EQ(RefusalOf(extra, 77), RPC_S_SERVER_TOO_BUSY);
  EXPECT_TRUE(rpctest::PeerClosed(extra, 10000));
  ::close(extra);
  RPC_BINDING_HANDLE refused = rpctest::Bind(port_);
  try {
    rpctest::Call(refused, rpctest::kEcho, {7});
    ADD_FAILURE() << "a client over its peer's cap was served";
  } catch (const RpcStatusError& error) {
    EXPECT_EQ(error.status, RPC_S_SERVER_TOO_BUSY);
  }
  RpcBindingFree(&refused);
  const int other = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(other, 0);
  EXPECT_NE(ConnectionOf(other), 0u) << "another peer is refused too";
  ::close(other);
  // A place given back is free again once the pool is gone.
  ::close(fds.front());
  fds.erase(fds.begin());
  bool served = false;
  for (const uint64_t end = rpctest::NowMs() + 20000; !served && rpctest::NowMs() < end;) {
    const int again = ConnectFrom("127.0.0.1", port_);
    served = again >= 0 && ConnectionOf(again) != 0;
    if (served) fds.push_back(again);
    else {
      ::close(again);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(served);
  for (int fd : fds) ::close(fd);
}

}  // namespace
