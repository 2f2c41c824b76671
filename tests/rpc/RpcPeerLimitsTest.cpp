// What one peer can hold of a server: its waits end when its bytes stop moving
// (not while they move), an idle connection holding nothing closes, request
// bodies share one budget, one peer holds at most its share of connections,
// and a stop never waits on a peer that stopped reading.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "rpc/RpcBinding.h"
#include "rpc/RpcLimits.h"
#include "rpc/RpcServerState.h"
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
// another peer is still served.
TEST_F(PeerLimits, OnePeerHoldsAtMostItsShareOfConnections) {
  RpcSetMessageDeadlineForTest(60000);  // the idle ones are not closed meanwhile
  RpcServerSetPeerKey([](const sockaddr_in* peer, const sockaddr_in*) -> uint64_t { return peer->sin_addr.s_addr; });
  std::vector<int> fds;
  for (uint32_t i = 0; i < kRpcMaxConnectionsPerPeer; ++i) {
    fds.push_back(ConnectFrom("127.0.0.1", port_));
    ASSERT_GE(fds.back(), 0);
  }
  EXPECT_NE(ConnectionOf(fds.back()), 0u) << "the last within the share is served";
  const int extra = ConnectFrom("127.0.0.1", port_);
  EXPECT_TRUE(rpctest::PeerClosed(extra, 10000));
  ::close(extra);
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
