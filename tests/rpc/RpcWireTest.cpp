// The wire, byte by byte: hand-written requests to a real server through a raw
// socket, hand-written replies to a real client from a raw listener, and
// hostile peers that lose only their own connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "rpc/RpcBinding.h"
#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcLimits.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

using rpctest::Bytes;

// The test interface's UUID 5a6b7c8d-1234-4abc-8def-0123456789ab in memory order.
const Bytes kInterface = {0x8d, 0x7c, 0x6b, 0x5a, 0x34, 0x12, 0xbc, 0x4a,
                          0x8d, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
const Bytes kZero16(16, 0);

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }
using rpctest::W;

// Long-form request header.
Bytes Request(uint32_t operation, uint32_t callId, const Bytes& interface, const Bytes& body, uint32_t version = 2) {
  // Fields by offset: operation 0, sixteen zero bytes 4, call ID 20, body length 24, version 28,
  // interface 32, a last word 48, body 52. The length is taken from the body, so a test that wants
  // the two to disagree builds its header by hand.
  return Cat({W(operation), kZero16, W(callId), W(static_cast<uint32_t>(body.size())), W(version), interface,
              W(0x10), body});
}

class ServerWire : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = rpctest::StartServer();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { rpctest::StopServer(); }
  uint16_t port_ = 0;
};

TEST_F(ServerWire, RepliesInTheirShortAndLongForms) {
  const int fd = rpctest::RawConnect(port_);
  ASSERT_GE(fd, 0);
  const Bytes ping = {'p', 'i', 'n', 'g'};
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"status 0: the short form", Request(rpctest::kEcho, 7, kInterface, ping),
       Cat({W(0), kInterface, W(7), W(4), ping})},
      {"an operation past the table: 1745, long and empty", Request(rpctest::kOperationCount, 8, kInterface, ping),
       Cat({W(1745), kZero16, W(8), W(0), W(2), kInterface, W(0x10)})},
      {"an unknown interface: 1759 without one", Request(0, 9, Bytes(16, 0x11), ping),
       Cat({W(1759), kZero16, W(9), W(0), W(2), kZero16, W(0x10)})},
      {"a stub throwing what is not a status: 1766", Request(rpctest::kThrow, 10, kInterface, {}),
       Cat({W(1766), kZero16, W(10), W(0), W(2), kInterface, W(0x10)})},
      {"a stub raising 1783: 1766", Request(rpctest::kBadStub, 11, kInterface, {}),
       Cat({W(1766), kZero16, W(11), W(0), W(2), kInterface, W(0x10)})},
      {"an empty reply: the short header alone", Request(rpctest::kEcho, 12, kInterface, {}),
       Cat({W(0), kInterface, W(12), W(0)})},
      {"header version 1 is read", Request(rpctest::kEcho, 13, kInterface, ping, 1),
       Cat({W(0), kInterface, W(13), W(4), ping})},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(rpctest::SendAll(fd, c.request)) << c.what;
    // All cases share one connection, so an error reply must leave it usable. Only the expected
    // number of bytes is read: a reply that is longer leaves its rest in the socket and shows up
    // as a mismatch in the next case.
    EXPECT_EQ(rpctest::ReceiveN(fd, c.reply.size()), c.reply) << c.what;
  }
  ::close(fd);
}

TEST_F(ServerWire, AHostilePeerLosesOnlyItsOwnConnection) {
  const Bytes ping = {'p', 'i', 'n', 'g'};
  // One byte over the maximum is declared and no body follows, so the server has to refuse on the
  // header alone.
  const Bytes tooLong = Cat({W(0), kZero16, W(1), W(kRpcMaxMessageLength + 1), W(2), kInterface, W(0x10)});
  struct Case {
    const char* what;
    Bytes bytes;
    bool endWriting;  // the peer then stops sending
  } cases[] = {
      {"header version 3", Request(rpctest::kEcho, 1, kInterface, ping, 3), false},
      {"a truncated header", Prefix(Request(0, 1, kInterface, ping), 20), true},
      {"a truncated long header", Prefix(Request(0, 1, kInterface, ping), 40), true},
      {"a truncated body", Cat({W(0), kZero16, W(1), W(100), W(2), kInterface, W(0x10), ping}), true},
      {"a length over the maximum", tooLong, false},
      {"a header asking for 4 GiB", Cat({W(0), kZero16, W(1), W(0xFFFFFFFF), W(2), kInterface, W(0x10)}), false},
  };
  const int bystander = rpctest::RawConnect(port_);
  for (const Case& c : cases) {
    const int fd = rpctest::RawConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rpctest::SendAll(fd, c.bytes));
    // Truncated messages need an end of input, or the server could rightly wait for the rest. Only
    // the sending side is shut, so the test can still see the server close.
    if (c.endWriting) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(rpctest::PeerClosed(fd)) << c.what;
    ::close(fd);
    // The other connection is still served.
    ASSERT_TRUE(rpctest::SendAll(bystander, Request(rpctest::kEcho, 2, kInterface, ping))) << c.what;
    // 32 bytes are the short header's 28 (status 4, interface 16, call ID 4, length 4) and the
    // four of the body.
    EXPECT_EQ(rpctest::ReceiveN(bystander, 32), Cat({W(0), kInterface, W(2), W(4), ping})) << c.what;
  }
  ::close(bystander);
}

// A raw listener on a port of its own that answers each request through `answer`.
class RawServer {
 public:
  using Answer = std::function<void(int fd, const Bytes& request)>;
  // Listens before the thread starts, so a client may connect as soon as the constructor returns.
  // The address has port 0, which lets the kernel choose one; getsockname then reads it back for
  // port().
  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // One connection is accepted for the server's whole life, so a client that opened a second
      // would get no answer on it.
      const int fd = ::accept(listener_, nullptr, nullptr);
      for (;;) {
        Bytes header = rpctest::ReceiveN(fd, 52, 10000);
        if (header.size() < 52) break;
        // The body length sits at offset 24, low byte first: 9b 13 00 00 is 0x139b, 5019 bytes.
        const uint32_t length = header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24;
        Bytes body = rpctest::ReceiveN(fd, length, 10000);
        header.insert(header.end(), body.begin(), body.end());
        answer_(fd, header);
      }
      ::close(fd);
    });
  }
  // Shutting the listener down wakes an accept that still waits. The join comes before the close
  // so the descriptor stays valid while the thread may use it. A connection already accepted is
  // not ended by this, so the tests free their binding before the server goes.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  // Runs on the server's thread. What it captures by reference must outlive this object, so the
  // tests declare those variables ahead of the server.
  Answer answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

Bytes CallIdOf(const Bytes& request) { return Bytes(request.begin() + 20, request.begin() + 24); }

// The client's side of the wire, with replies read on the calling thread and
// through a receive thread.
class ClientWire : public ::testing::TestWithParam<bool> {
 protected:
  rpctest::ClientMode mode_{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Modes, ClientWire, ::testing::Bool(),
                         [](const auto& info) { return rpctest::ClientModeName(info.param); });

TEST_P(ClientWire, TheRequestAndWhatEachReplyRaises) {
  Bytes seen;
  Bytes reply;
  RawServer server([&](int fd, const Bytes& request) {
    seen = request;
    Bytes answer = reply;
    // Short and long replies both carry the call ID at offset 20, after a 4-byte status and 16
    // more bytes, so one copy serves either form. The cases leave zero there; a reply with another
    // call's ID would be skipped.
    std::copy(request.begin() + 20, request.begin() + 24, answer.begin() + 20);  // its call ID
    rpctest::SendAll(fd, answer);
  });
  RPC_BINDING_HANDLE binding = rpctest::Bind(server.port());
  const Bytes xy = {'x', 'y'};
  struct Case {
    const char* what;
    Bytes reply;
    RPC_STATUS raised;  // 0: the body comes back
  } cases[] = {
      {"status 0, short", Cat({W(0), kInterface, W(0), W(2), xy}), 0},
      {"status 0, long", Cat({W(0), kZero16, W(0), W(2), W(2), kInterface, W(0x10), xy}), 0},
      {"1745", Cat({W(1745), kZero16, W(0), W(0), W(2), kInterface, W(0x10)}), 1745},
      {"1759", Cat({W(1759), kZero16, W(0), W(0), W(2), kZero16, W(0x10)}), 1759},
      {"1766", Cat({W(1766), kZero16, W(0), W(0), W(2), kInterface, W(0x10)}), 1766},
      {"any other status: 1726", Cat({W(5), kZero16, W(0), W(0), W(2), kInterface, W(0x10)}), 1726},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    RPC_STATUS raised = 0;
    Bytes got;
    try {
      got = rpctest::Call(binding, 3, {'a', 'b', 'c', 'd'});
    } catch (const RpcStatusError& error) {
      raised = error.status;
    }
    EXPECT_EQ(raised, c.raised) << c.what;
    if (c.raised == 0) {
      EXPECT_EQ(got, xy) << c.what;
    }
    // The request's long header, written out by hand.
    EXPECT_EQ(seen, Cat({W(3), kZero16, CallIdOf(seen), W(4), W(2), kInterface, W(0x10), {'a', 'b', 'c', 'd'}}))
        << c.what;
  }
  RpcBindingFree(&binding);
}

TEST_P(ClientWire, ALateReplyIsSkippedByTheNextCall) {
  int requests = 0;
  Bytes stale;
  RawServer server([&](int fd, const Bytes& request) {
    // The body is the count before this request: 0 in the first answer, 1 in the second, so the
    // client's result tells which answer it took.
    const Bytes answer = Cat({W(0), kInterface, CallIdOf(request), W(1), {static_cast<uint8_t>(requests)}});
    if (requests++ == 0) {
      stale = answer;  // the first call gets no reply in time
      return;
    }
    // The stale reply goes first, with the first call's ID. A client that took whatever came next
    // would return 0.
    rpctest::SendAll(fd, stale);
    rpctest::SendAll(fd, answer);
  });
  RPC_BINDING_HANDLE binding = rpctest::Bind(server.port());
  RpcMgmtSetComTimeout(binding, 300);
  EXPECT_THROW(rpctest::Call(binding, 0, {1}), RpcStatusError);
  // The second call is given time enough for a loaded machine: what it shows is
  // the stale reply skipped, not a deadline.
  RpcMgmtSetComTimeout(binding, 20000);
  // The 1 is the server's count, not an echo of the 2 sent. As the server accepts a single
  // connection, the second call has to go over the one whose first call timed out.
  EXPECT_EQ(rpctest::Call(binding, 0, {2}), Bytes{1});
  RpcBindingFree(&binding);
}

// A socket that takes at most 7 bytes a send, across piece boundaries.
ssize_t SevenBytesASend(int fd, const msghdr* message, int flags) {
  iovec pieces[7];
  msghdr shortened = *message;
  shortened.msg_iov = pieces;
  shortened.msg_iovlen = 0;
  size_t room = 7;
  for (size_t i = 0; i < message->msg_iovlen && room > 0; ++i) {
    // With 3 bytes left in one piece and 4000 in the next, this takes 3 and then 4, so a send can
    // end in the middle of a piece and the sender must resume there from the returned count.
    const size_t take = std::min(room, message->msg_iov[i].iov_len);
    pieces[shortened.msg_iovlen++] = {message->msg_iov[i].iov_base, take};
    room -= take;
  }
  return ::sendmsg(fd, &shortened, flags);
}

// A 5000-byte array leaves the caller's memory as its own segment; the peer
// sees one body, its slack zeroed, also when the socket takes a few bytes at a
// time.
TEST(ClientWire, ALargeArrayGoesOutAsASegment) {
  // The system's table with only sendmsg replaced. Static, so it outlives the binding made with
  // it.
  static RpcSocketFunctions shortSends = RpcSystemSocketFunctions();
  shortSends.sendmsg = SevenBytesASend;
  const RpcSocketFunctions* tables[] = {&RpcSystemSocketFunctions(), &shortSends};
  for (const RpcSocketFunctions* table : tables) {
    SCOPED_TRACE(table == &shortSends ? "7 bytes a send" : "whole sends");
    Bytes seen;
    RawServer server([&](int fd, const Bytes& request) {
      seen = request;
      rpctest::SendAll(fd, Cat({W(0), kInterface, CallIdOf(request), W(0)}));
    });
    RpcSetSocketFunctions(table);
    RPC_BINDING_HANDLE binding = rpctest::Bind(server.port());
    RpcSetSocketFunctions(nullptr);
    Bytes array(5000);
    // Values run from 1 to 251 and repeat: no element is zero, so array bytes cannot pass for
    // slack, and a chunk shifted by anything but a multiple of 251 shows.
    for (size_t i = 0; i < array.size(); ++i) array[i] = static_cast<uint8_t>(i % 251 + 1);
    RPC_MESSAGE message;
    MIDL_STUB_MESSAGE stub;
    NdrClientInitializeNew(&message, &stub, &rpctest::g_stubDesc, 0);
    auto* buffer = static_cast<RpcCallBuffer*>(message.ReservedForRuntime);
    // Sizing: a value, the count, the elements and their slack, a second value.
    const uint32_t length = 4 + 4 + 5000 + 7 + 4;
    buffer->addGatherBytes(5000);
    buffer->registerArray(array.data());
    uint8_t* p = NdrGetBuffer(&stub, length, binding);
    std::memcpy(p, W(0x11111111).data(), 4);
    std::memcpy(p + 4, W(5000).data(), 4);
    // Called where the elements would start, 8 bytes in; returns where writing goes on after them,
    // so the second value follows without the 5000 bytes being copied.
    p = buffer->splitForArray(p + 8, array.data(), 5000);
    std::memcpy(p, W(0x22222222).data(), 4);
    ASSERT_EQ(buffer->segments().size(), 3u);
    EXPECT_EQ(buffer->segments()[1].data, array.data());  // not copied
    NdrSendReceive(&stub, p + 4);
    NdrFreeBuffer(&stub);
    // The 7 slack bytes end up behind the second value, not behind the array: 4 + 4 + 5000 + 4 + 7
    // is 5019, the length asked for.
    const Bytes body = Cat({W(0x11111111), W(5000), array, W(0x22222222), Bytes(7, 0)});
    ASSERT_GE(seen.size(), 24u);
    EXPECT_EQ(seen, Cat({W(0), kZero16, CallIdOf(seen), W(static_cast<uint32_t>(body.size())), W(2), kInterface, W(0x10), body}));
    RpcBindingFree(&binding);
  }
}

}  // namespace
