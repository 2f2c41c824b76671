// The engine between real peers, through the hand-written stubs of the test
// interface: random argument sets against a plain model, large arrays used in
// place and sent back from where they lie, context handles, bodies in the
// other byte order, truncated requests, and strings the sender refuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcContextList.h"
#include "tests/rpc/NdrPassHarness.h"
#include "tests/rpc/NdrTestStubs.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

using ndrtest::MirrorArgs;
using ndrtest::Raised;
using rpctest::Bytes;

// Gives each test a fresh server and a binding to it. The binding is freed before the server
// stops, and a test that frees it earlier has to bind again for TearDown.
class NdrCall : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ndrtest::StartNdrServer();
    ASSERT_NE(port_, 0);
    binding_ = ndrtest::BindNdr(port_);
    ASSERT_NE(binding_, nullptr);
  }
  void TearDown() override {
    RpcBindingFree(&binding_);
    ndrtest::StopNdrServer();
  }
  uint16_t port_ = 0;
  RPC_BINDING_HANDLE binding_ = nullptr;
};

// Random arguments within what the wire can carry.
class Generator {
 public:
  // The same seed repeats the same arguments only while the order of draws stays the same, so
  // adding a draw changes what an old seed produces.
  explicit Generator(uint32_t seed) : random_(seed) {}
  // Gives 0 to n - 1. Zero is handled apart because n - 1 would wrap round to the full 32-bit
  // range.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
  bool coin() { return below(2) == 0; }
  std::string text(uint32_t limit) {
    std::string out(below(limit + 1), 'a');
    for (char& c : out) c = static_cast<char>(1 + below(255));  // no terminator inside
    return out;
  }
  std::wstring wide(uint32_t limit) {
    std::wstring out(below(limit + 1), L'a');
    // Stays within 1 to 0xFFFF, because a wide character travels as 16 bits and zero would end the
    // string.
    for (wchar_t& c : out) c = static_cast<wchar_t>(1 + below(0xFFFF));
    return out;
  }
  // An absent optional is drawn as often as a present one, so null pointers are covered as well as
  // strings up to the limit.
  ndrtest::NamedModel named() {
    ndrtest::NamedModel m;
    m.id = below(UINT32_MAX);
    if (coin()) m.name = text(255);  // sent without terminator: 255 fit
    if (coin()) m.wide = wide(255);
    if (coin()) m.value = below(UINT32_MAX);
    return m;
  }
  MirrorArgs mirror() {
    MirrorArgs a;
    a.number = below(UINT32_MAX);
    a.named = named();
    if (coin()) a.narrow = text(254);  // sent with its terminator
    if (coin()) a.wide = wide(254);
    // The sizes sit around the 4000-byte limit above which the reply is gathered from several
    // segments. They are drawn in a quarter of the sets; the others stay below 64 bytes and keep
    // the rounds quick.
    const uint32_t sizes[] = {0, 1, 7, 4000, 4001, 9000};
    a.bytes.resize(below(4) == 0 ? sizes[below(6)] : below(64));
    for (uint8_t& b : a.bytes) b = static_cast<uint8_t>(below(256));
    a.tag = static_cast<int32_t>(1 + below(3));
    // Each arm gets a value whichever tag was drawn, so the number of draws does not depend on the
    // tag.
    a.armNumber = below(UINT32_MAX);
    a.armPair = {static_cast<int32_t>(below(UINT32_MAX)), static_cast<int16_t>(below(65536)),
                 static_cast<uint8_t>(below(256)), static_cast<uint8_t>(below(256))};
    a.armNamed = named();
    // The count, 0 to 5, is drawn once when the loop starts; each entry is then a string or null.
    for (uint32_t i = below(6); i > 0; --i) a.strings.push_back(coin() ? std::optional(text(40)) : std::nullopt);
    a.shortMax = below(20);
    a.shortOffset = below(a.shortMax + 1);
    // Offset plus length never exceeds the maximum: with a maximum of 5 and an offset of 1, at
    // most 4 elements are drawn.
    a.shorts.resize(below(a.shortMax - a.shortOffset + 1));
    for (int16_t& s : a.shorts) s = static_cast<int16_t>(below(65536));
    if (coin()) a.hyper = (uint64_t{below(UINT32_MAX)} << 32) | below(UINT32_MAX);
    // A third of the sets carry a blob of up to 5999 bytes, the rest an empty one.
    a.blob.resize(below(3) == 0 ? below(6000) : 0);
    for (uint8_t& b : a.blob) b = static_cast<uint8_t>(below(256));
    return a;
  }

 private:
  std::mt19937 random_;
};

TEST_F(NdrCall, RandomArgumentSetsComeBackAsTheModelSent) {
  // A random seed is used unless CFX_SEED fixes one; printing it below makes a failing run
  // repeatable.
  const uint32_t seed = std::getenv("CFX_SEED") != nullptr ? static_cast<uint32_t>(std::atoi(std::getenv("CFX_SEED")))
                                                           : std::random_device{}();
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 3000 : 150;
  std::printf("seed %u (CFX_SEED=%u repeats it), %d rounds\n", seed, seed, rounds);
  Generator generate(seed);
  for (int round = 0; round < rounds; ++round) {
    const MirrorArgs in = generate.mirror();
    MirrorArgs out;
    // Raised turns an exception from the stub into its status, so a refused call is reported with
    // its round instead of ending the test without one.
    ASSERT_EQ(Raised([&] { out = ndrtest::CallMirror(binding_, in); }), 0u) << "round " << round;
    ASSERT_TRUE(out == in) << "round " << round << " of seed " << seed;
  }
}

// 4005: the body's rest moves 5 bytes on past the array, more than the 3
// bytes a call buffer keeps after its body for other reasons.
TEST_F(NdrCall, TheServerUsesLargeArraysInPlaceAndSendsThemBackFromThere) {
  // 4000 is the last length sent in a single segment and 4001 the first that is gathered.
  for (const uint32_t length : {4000u, 4001u, 4005u}) {
    MirrorArgs in;
    in.bytes.assign(length, 0x3C);
    // A last byte unlike the rest shows an array that was cut or shifted by one.
    in.bytes.back() = 0x7E;
    const MirrorArgs out = ndrtest::CallMirror(binding_, in);
    EXPECT_TRUE(out == in) << length;
    // This view describes the server's latest call, so it has to be fetched before the next round
    // makes another.
    const ndrtest::ServerView view = ndrtest::LastServerView();
    EXPECT_TRUE(view.bytesInPlace) << length;
    // The server works on the received bytes at each length; only above 4000 are they also sent
    // from there, which splits the reply into three segments.
    EXPECT_EQ(view.bytesGathered, length > 4000) << length;
    EXPECT_EQ(view.replySegments, length > 4000 ? 3u : 1u) << length;
  }
}

TEST_F(NdrCall, ContextHandlesRoundTripThroughTheirSlots) {
  NDR_CCONTEXT context = ndrtest::CallOpenContext(binding_, 21);
  ASSERT_NE(context, nullptr) << "an [out]-only handle gets a new record";
  EXPECT_EQ(context->value, 21u);
  EXPECT_EQ(context->binding, binding_);
  EXPECT_EQ(ndrtest::CallReadContext(binding_, context), 21u);
  // A second open context is needed so that the lost connection below has something to run down.
  NDR_CCONTEXT second = ndrtest::CallOpenContext(binding_, 22);
  ndrtest::CallCloseContext(binding_, &context);
  EXPECT_EQ(context, nullptr) << "a zero value frees the client's record";
  // The closed one is no longer listed: only 22 runs down when the connection goes.
  const int before21 = ndrtest::Rundowns(21);
  // Rundowns are compared as differences, so counts from earlier contexts with the same value do
  // not matter.
  const int before22 = ndrtest::Rundowns(22);
  RpcBindingFree(&binding_);
  // The server notices the lost connection on its own time, so this waits up to five seconds and
  // stops as soon as the count moves.
  for (int i = 0; i < 500 && ndrtest::Rundowns(22) == before22; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ndrtest::Rundowns(22), before22 + 1);
  EXPECT_EQ(ndrtest::Rundowns(21), before21);
  // With its binding gone this context can no longer be closed by a call, so the client's record
  // is freed directly.
  std::free(second);
  // TearDown frees binding_, so it gets a live handle again.
  binding_ = ndrtest::BindNdr(port_);
}

// Hand-written: the Swap request in big-endian order (long 0x01020304, unique
// pointer to L"ab", longs {5, 6}, Pair {-2, 0x0304, 5, 6}).
const Bytes kSwapBigEndian = {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x61, 0x00,
                              0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00,
                              0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFE, 0x03, 0x04, 0x05, 0x06};
const Bytes kInterfaceBytes = {0x9e, 0x8d, 0x7c, 0x6b, 0x45, 0x23, 0xcd, 0x4b,
                               0x9e, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};

// Builds the 52-byte header: word0 at 0, zeros up to 20, the call id at 20, the body length at 24,
// the constant 2 at 28, the interface at 32 and the data representation at 48. A request carries
// the procedure number in word0, a reply its status.
Bytes LongHeader(uint32_t word0, uint32_t callId, uint32_t bodyLength, uint32_t dataRepresentation) {
  Bytes out = rpctest::U32(word0);
  out.resize(20, 0);
  for (const Bytes& part : {rpctest::U32(callId), rpctest::U32(bodyLength), rpctest::U32(2), kInterfaceBytes,
                            rpctest::U32(dataRepresentation)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(NdrCall, TheServerConvertsARequestInTheOtherByteOrder) {
  const int fd = rpctest::RawConnect(port_);
  ASSERT_GE(fd, 0);
  // A data representation of 0x00 announces a big-endian body; the header fields themselves keep
  // their usual order.
  Bytes request = LongHeader(ndrtest::kSwap, 9, static_cast<uint32_t>(kSwapBigEndian.size()), 0x00);
  request.insert(request.end(), kSwapBigEndian.begin(), kSwapBigEndian.end());
  ASSERT_TRUE(rpctest::SendAll(fd, request));
  // The reply should be a 28-byte header and a 40-byte body: the 35 bytes of the request's
  // arguments, one pad byte and the 4-byte sum.
  const Bytes reply = rpctest::ReceiveN(fd, 28 + 40);
  ::close(fd);
  ASSERT_GE(reply.size(), 4u);
  // Checked before the full length, so a refused call shows its status and not just a short reply.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), rpctest::U32(0)) << "status";
  ASSERT_EQ(reply.size(), 68u);
  const Bytes body(reply.begin() + 28, reply.end());
  // The same values with the low byte first, then the pad byte that puts the sum at offset 36,
  // then 5 + 6 = 0x0B.
  const Bytes want = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x03, 0x61, 0x00, 0x62, 0x00, 0x00, 0x00, 0x02, 0x00,
                      0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x04,
                      0x03, 0x05, 0x06, 0x00, 0x0B, 0x00, 0x00, 0x00};
  // Bytes 4 to 7 hold the string's referent. Its value is the server's choice, so the loop skips
  // it and the check below only asks that it is not zero.
  for (size_t i = 0; i < want.size(); ++i)
    if (i < 4 || i >= 8) {
      EXPECT_EQ(body[i], want[i]) << "at " << i;
    }
  EXPECT_NE(body[4] | body[5] | body[6] | body[7], 0) << "the string's referent";
}

TEST_F(NdrCall, TheClientConvertsAReplyInTheOtherByteOrder) {
  // A raw server that answers in big-endian order.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reports it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 1);
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    // The call id and the body length are taken from the client's header, because the reply must
    // echo the first and the second tells how much to drain.
    const Bytes header = rpctest::ReceiveN(fd, 52);
    if (header.size() == 52) {
      const uint32_t callId = header[20] | header[21] << 8 | header[22] << 16 | uint32_t{header[23]} << 24;
      const uint32_t bodyLength = header[24] | header[25] << 8 | header[26] << 16 | uint32_t{header[27]} << 24;
      rpctest::ReceiveN(fd, bodyLength);
      Bytes body = kSwapBigEndian;
      // One pad byte and the big-endian sum 11, which follow the arguments only in a reply.
      body.insert(body.end(), {0x00, 0x00, 0x00, 0x00, 0x0B});
      // The reply uses the long header because that is the one with a data representation field,
      // which tells the client to convert.
      Bytes reply = LongHeader(0, callId, static_cast<uint32_t>(body.size()), 0x00);
      reply.insert(reply.end(), body.begin(), body.end());
      rpctest::SendAll(fd, reply);
    }
    // Waits for the client to close first, so that closing here cannot cut off a reply still being
    // read.
    rpctest::PeerClosed(fd, 5000);
    ::close(fd);
  });
  RPC_BINDING_HANDLE raw = ndrtest::BindNdr(ntohs(address.sin_port));
  ndrtest::SwapArgs in;
  // These inputs differ from the server's fixed answer, so the values checked below can only have
  // come from the reply.
  in.number = 1;
  in.wide = L"zz";
  in.longs = {1};
  ndrtest::SwapArgs out;
  // The status is kept and asserted only after the join: leaving the test with the thread still
  // joinable would terminate the program.
  const RPC_STATUS status = Raised([&] { out = ndrtest::CallSwap(raw, in); });
  // Freed before the join, since the server thread waits up to five seconds for this connection to
  // close.
  RpcBindingFree(&raw);
  server.join();
  ::close(listener);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(out.number, 0x01020304u);
  EXPECT_EQ(out.wide, L"ab");
  EXPECT_EQ(out.longs, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(out.pair.a, -2);
  EXPECT_EQ(out.pair.b, 0x0304);
  EXPECT_EQ(out.pair.c, 5);
  EXPECT_EQ(out.pair.d, 6);
  EXPECT_EQ(out.sum, 11u);
}

// Counterpart to the two tests above: no conversion is needed here, and the values and the sum
// must be the same.
TEST_F(NdrCall, TheSameCallInTheHostsOrderGivesTheSameValues) {
  ndrtest::SwapArgs in;
  in.number = 0x01020304;
  in.wide = L"ab";
  in.longs = {5, 6};
  in.pair = {-2, 0x0304, 5, 6};
  const ndrtest::SwapArgs out = ndrtest::CallSwap(binding_, in);
  EXPECT_EQ(out.number, in.number);
  EXPECT_EQ(out.wide, in.wide);
  EXPECT_EQ(out.longs, in.longs);
  EXPECT_EQ(out.sum, 11u);
}

// Runs a server stub on a body outside any connection; the status it raised.
RPC_STATUS RunServerStub(uint32_t procedure, const uint8_t* data, size_t size) {
  auto* body = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));  // exactly the body: reads past it show
  if (size != 0) std::memcpy(body, data, size);
  RpcCallBuffer reply;
  // Stands in for what a connection would supply: the received body, its size and a buffer for the
  // reply.
  RpcServerRequest request{static_cast<uint32_t>(size), body, &reply};
  RPC_MESSAGE message{};
  // 0x10 marks a little-endian body, so the stub reads it without converting.
  message.DataRepresentation = 0x10;
  message.Buffer = body;
  message.BufferLength = static_cast<uint32_t>(size);
  message.ProcNum = procedure;
  message.RpcInterfaceInformation = &ndrtest::g_ndrInterface;
  message.ReservedForRuntime = &request;
  const RPC_STATUS status =
      Raised([&] { ndrtest::g_ndrInterface.DispatchTable->DispatchTable[procedure](&message); });
  // There is no runtime here to release what the stub attached to the message, so it is deleted
  // whether or not the stub raised.
  delete message.ServerAllocatedData;
  std::free(body);
  return status;
}

TEST(NdrServerStub, ARequestCutAtEveryOffsetIsRefused) {
  Generator generate(7);
  // The generator supplies values for the plain fields; the optional parts are then set by hand so
  // that each is present and gets cut somewhere.
  MirrorArgs in = generate.mirror();
  in.named.name = "name", in.named.wide = L"wide", in.named.value = 9;
  in.narrow = "narrow", in.wide = L"wide";
  in.bytes = {1, 2, 3};
  in.tag = 3, in.armNamed = in.named;
  in.strings = {"one", std::nullopt, "three"};
  in.shortMax = 5, in.shortOffset = 1, in.shorts = {1, 2};
  in.hyper = 5;
  in.blob = {4, 5};
  const Bytes body = ndrtest::MirrorRequestBody(in);
  // The whole body must pass first, otherwise the refusals below would prove nothing about the
  // cuts.
  EXPECT_EQ(RunServerStub(ndrtest::kMirror, body.data(), body.size()), 0u);
  // Runs from the empty body to one byte short. Each prefix has to end in this status, not in
  // success or in a read past the end.
  for (size_t cut = 0; cut < body.size(); ++cut)
    EXPECT_EQ(RunServerStub(ndrtest::kMirror, body.data(), cut), RPC_X_BAD_STUB_DATA) << "cut at " << cut;
}

TEST_F(NdrCall, StringsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  // A binding to a port where nobody listens: refusing first, not failing to connect.
  RPC_BINDING_HANDLE nowhere = ndrtest::BindNdr(1);
  MirrorArgs tooLong;
  tooLong.narrow = std::string(255, 'x');  // 256 with its terminator
  MirrorArgs astral;
  // 0x1F600 does not fit in the 16 bits a wide character has on the wire.
  astral.named.wide = std::wstring(1, static_cast<wchar_t>(0x1F600));
  for (const MirrorArgs* args : {&tooLong, &astral})
    EXPECT_EQ(Raised([&] { ndrtest::CallMirror(nowhere, *args); }), RPC_S_INVALID_ARG);
  RpcBindingFree(&nowhere);
  // The other side of the limit: 254 characters and the terminator make 255, which still fits.
  MirrorArgs fits;
  fits.narrow = std::string(254, 'x');
  EXPECT_TRUE(ndrtest::CallMirror(binding_, fits) == fits);
}

}  // namespace
