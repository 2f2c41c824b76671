// Change buffers reaching remote readers over the change port: real reader
// processes on loopback, hellos and length prefixes written by hand, and
// hostile peers (silent, slow, over-long, forged, repeated, from elsewhere).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "tests/source/Servers/Out/Server/NotifyReaderProcess.h"
#include "tests/source/Servers/Out/Server/SilentHellos.h"

namespace {

using namespace svrtest;
using namespace std::chrono_literals;

// A peer of the test's own on loopback, from the address given (a peer
// address has only a few hellos pending at once).
struct Peer {
  explicit Peer(uint16_t port, uint32_t from = INADDR_LOOPBACK) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  }
  ~Peer() { ::close(fd); }
  bool Send(const Bytes& bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the service closed the connection within `wait`.
  bool Closed(std::chrono::milliseconds wait) const {
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(wait.count())) <= 0) return false;
    unsigned char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  bool StillOpen() const {
    unsigned char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  int fd = -1;
};

// The hello as a client writes it: u32 count, UTF-16LE units, u16 0.
Bytes Hello(const std::string& name, uint32_t count) {
  Bytes bytes = {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
                 static_cast<unsigned char>(count >> 16), static_cast<unsigned char>(count >> 24)};
  for (char c : name) bytes.insert(bytes.end(), {static_cast<unsigned char>(c), 0});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}
Bytes Hello(const std::string& name) { return Hello(name, static_cast<uint32_t>(name.size())); }

// More than the loopback's socket buffers hold (a few MiB), cheaply filled.
Bytes Large(uint32_t seed) {
  Bytes bytes(16 * 1024 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i >> 8) * 31 + i + seed);
  return bytes;
}

template <class Condition>
bool Within(std::chrono::seconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

TEST(RemoteNotifier, TheHelloIsReadFromItsBytesAndABadOneIsRefused) {
  const struct {
    const char* what;
    Bytes bytes;
    CfxHello state;
    size_t needed;
    std::string name;
  } cases[] = {
      {"nothing yet", {}, CfxHello::kMore, 4, ""},
      {"the count alone", {0x03, 0x00, 0x00, 0x00}, CfxHello::kMore, 12, ""},
      {"whole", {0x03, 0x00, 0x00, 0x00, '{', 0x00, 'a', 0x00, '}', 0x00, 0x00, 0x00}, CfxHello::kDone, 12, "{a}"},
      {"38 units", Hello(std::string(38, 'x')), CfxHello::kDone, 4 + 39 * 2, std::string(38, 'x')},
      {"39 units", {0x27, 0x00, 0x00, 0x00}, CfxHello::kRefused, 4, ""},
      {"count 0x7FFFFFFF", {0xFF, 0xFF, 0xFF, 0x7F}, CfxHello::kRefused, 4, ""},
      {"count 0", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, CfxHello::kRefused, 4, ""},
      {"no terminator", {0x01, 0x00, 0x00, 0x00, 'a', 0x00, 'b', 0x00}, CfxHello::kRefused, 8, ""},
      {"a unit beyond ASCII", {0x01, 0x00, 0x00, 0x00, 0x41, 0x04, 0x00, 0x00}, CfxHello::kRefused, 8, ""},
      {"a NUL inside", {0x02, 0x00, 0x00, 0x00, 'a', 0x00, 0x00, 0x00, 0x00, 0x00}, CfxHello::kRefused, 10, ""},
      {"bytes beyond", {0x01, 0x00, 0x00, 0x00, 'a', 0x00, 0x00, 0x00, 0x99}, CfxHello::kRefused, 8, ""},
  };
  for (const auto& c : cases) {
    size_t needed = 0;
    std::string name;
    EXPECT_EQ(CfxReadHello(c.bytes.data(), c.bytes.size(), needed, name), c.state) << c.what;
    EXPECT_EQ(needed, c.needed) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
  }
}

TEST(RemoteNotifier, ReadersGetEachBufferAsALengthAndItsBytesAndTheOriginatorOnlyWhenAsked) {
  CcfxRemSocketClientNotifierManager manager;
  ASSERT_EQ(manager.Listen("127.0.0.1", 0), 0);
  for (const char* client : {"{r1}", "{r2}", "{origin}"}) ASSERT_EQ(manager.Register(client, "127.0.0.1"), S_OK);
  Reader r1(manager.Port(), "{r1}", 3);
  Reader r2(manager.Port(), "{r2}", 3);
  Reader origin(manager.Port(), "{origin}", 2);
  for (const char* client : {"{r1}", "{r2}", "{origin}"})
    ASSERT_TRUE(Within(60s, [&] { return manager.Connected(client); })) << client;

  const Bytes one = Pattern(1, 1), big = Pattern(1500000, 2), window = Pattern(0xFFFFD, 3);
  std::vector<std::string> cutOff;
  EXPECT_EQ(manager.Send("{origin}", 1, one.data(), true, &cutOff), S_OK);
  EXPECT_EQ(manager.Send("{origin}", 0, one.data(), false, &cutOff), S_OK);  // nothing at all
  EXPECT_EQ(manager.Send("{origin}", big.size(), big.data(), false, &cutOff), S_OK);
  EXPECT_EQ(manager.Send("", window.size(), window.data(), false, &cutOff), S_OK);
  EXPECT_TRUE(cutOff.empty());
  const std::string lengths[] = {std::string("\x01\x00\x00\x00", 4), std::string("\x60\xE3\x16\x00", 4),
                                 std::string("\xFD\xFF\x0F\x00", 4)};
  for (Reader* reader : {&r1, &r2}) {
    ExpectReadAll(*reader);
    EXPECT_TRUE(reader->Headers() == lengths[0] + lengths[1] + lengths[2]) << reader->name;
    EXPECT_TRUE(reader->Data() == AsText(one) + AsText(big) + AsText(window)) << reader->name;
  }
  ExpectReadAll(origin);
  EXPECT_TRUE(origin.Headers() == lengths[1] + lengths[2]);
  EXPECT_TRUE(origin.Data() == AsText(big) + AsText(window));
}

TEST(RemoteNotifier, HostileHellosAreClosedWhileHonestReadersAreServed) {
  CcfxRemSocketClientNotifierManager manager;
  manager.SetDeadlines(3s, 30s);
  ASSERT_EQ(manager.Listen("127.0.0.1", 0), 0);
  for (const char* client : {"{honest}", "{taken}", "{slow}"}) ASSERT_EQ(manager.Register(client, "127.0.0.1"), S_OK);
  ASSERT_EQ(manager.Register("{elsewhere}", "192.0.2.9"), S_OK);
  const uint16_t port = manager.Port();

  // A silent connection does not hold up the hello after it.
  Peer silent(port, 0x7F000006);
  Peer honest(port);
  ASSERT_TRUE(honest.Send(Hello("{honest}")));
  ASSERT_TRUE(Within(30s, [&] { return manager.Connected("{honest}"); }));
  EXPECT_TRUE(silent.StillOpen()) << "the honest hello was read only after the silent one ended";

  Peer huge(port, 0x7F000003), unknown(port, 0x7F000004), forged(port, 0x7F000005), first(port), second(port);
  EXPECT_TRUE(huge.Send({0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_TRUE(unknown.Send(Hello("{nobody}")));
  EXPECT_TRUE(forged.Send(Hello("{elsewhere}")));
  EXPECT_TRUE(first.Send(Hello("{taken}")));
  ASSERT_TRUE(Within(30s, [&] { return manager.Connected("{taken}"); }));
  EXPECT_TRUE(second.Send(Hello("{taken}")));
  // A byte at a time does not stretch the deadline.
  std::atomic<size_t> trickled{0};
  std::thread trickle([&] {
    Peer slow(port);
    for (unsigned char byte : Hello("{slow}")) {
      if (!slow.Send({byte})) return;
      ++trickled;
      std::this_thread::sleep_for(400ms);
    }
  });
  for (const Peer* peer : {&huge, &unknown, &forged, &second, &silent})
    EXPECT_TRUE(peer->Closed(30s)) << "connection " << peer - &huge;
  trickle.join();
  EXPECT_LT(trickled.load(), Hello("{slow}").size());
  EXPECT_FALSE(manager.Connected("{slow}"));
  EXPECT_FALSE(manager.Connected("{elsewhere}"));

  // The honest streams and the first taker are served.
  const Bytes buffer = Pattern(10, 4);
  EXPECT_EQ(manager.Send("", buffer.size(), buffer.data(), false), S_OK);
  for (const Peer* peer : {&honest, &first}) {
    Bytes got(14);
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::recv(peer->fd, got.data() + have, got.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    Bytes expected = {0x0A, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), buffer.begin(), buffer.end());
    EXPECT_EQ(got, expected);
  }
}

// A flood process keeps silent connections open from other addresses, more
// than there are hello places, and opens again each one closed: one address
// fills only its own share, and however many addresses hold however many
// each, an honest reader's hello still finds a place (the oldest silent one)
// and its stream is served, every try, even when it comes a while after its
// connect.
TEST(RemoteNotifier, SilentConnectionsOfOneAddressOrManyCostNoOtherReaderItsStream) {
  const struct {
    const char* what;
    std::vector<uint32_t> addresses;
    size_t perAddress;
  } cases[] = {
      {"one address", {0x7F000002}, 70},  // more than the 64 slots all peers once shared
      {"300 addresses x 1", FloodAddresses(300), 1},
      {"300 addresses x 2", FloodAddresses(300), 2},
      {"300 addresses x 4", FloodAddresses(300), kCfxMaxPendingHellosPerPeer},
  };
  constexpr int kTries = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CcfxRemSocketClientNotifierManager manager;
    manager.SetDeadlines(60s, 30s);  // only a newer connection ends a silent one
    ASSERT_EQ(manager.Listen("127.0.0.1", 0), 0);
    const pid_t flood = StartSilentFlood(manager.Port(), c.addresses, c.perAddress);
    ASSERT_GT(flood, 0);
    int served = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      const std::string name = "{honest-" + std::to_string(attempt) + "}";
      ASSERT_EQ(manager.Register(name, "127.0.0.1"), S_OK);
      Peer honest(manager.Port());
      // As from a loaded machine: the hello comes a while after the connect.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(honest.Send(Hello(name)));
      bool closed = false;
      const bool connected = Within(30s, [&] { return manager.Connected(name) || (closed = !honest.StillOpen()); });
      // The flood goes on while the stream is held.
      closed = closed || honest.Closed(300ms);
      const Bytes buffer = Pattern(64, static_cast<uint32_t>(attempt));
      EXPECT_EQ(manager.Send("", buffer.size(), buffer.data(), false), S_OK);
      Bytes got(4 + buffer.size());
      size_t have = 0;
      const timeval wait{10, 0};
      ::setsockopt(honest.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      while (connected && !closed && have < got.size()) {
        const ssize_t n = ::recv(honest.fd, got.data() + have, got.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      Bytes expected = {64, 0, 0, 0};
      expected.insert(expected.end(), buffer.begin(), buffer.end());
      EXPECT_TRUE(connected && !closed && got == expected)
          << "try " << attempt << (closed ? ": the hello was closed" : connected ? ": no buffer" : ": no stream");
      served += connected && !closed && got == expected ? 1 : 0;
      manager.Unregister(name);
    }
    EndSilentFlood(flood);
    std::printf("%s: an honest reader served %d of %d tries\n", c.what, served, kTries);
    std::fflush(stdout);
  }
}

TEST(RemoteNotifier, AReaderThatTakesNothingIsCutOffAndTheOthersGetTheBuffer) {
  CcfxRemSocketClientNotifierManager manager;
  std::mutex lock;
  std::vector<std::string> late;
  manager.SetCutOffHandler([&](const CfxReaderId& reader) {
    const std::lock_guard<std::mutex> hold(lock);
    late.push_back(reader.name);
  });
  manager.SetDeadlines(10s, 3s);
  ASSERT_EQ(manager.Listen("127.0.0.1", 0), 0);
  for (const char* client : {"{reads}", "{silent}"}) ASSERT_EQ(manager.Register(client, "127.0.0.1"), S_OK);
  Reader reads(manager.Port(), "{reads}", 1);
  Reader silent(manager.Port(), "{silent}", 1, "silent");
  for (const char* client : {"{reads}", "{silent}"})
    ASSERT_TRUE(Within(60s, [&] { return manager.Connected(client); })) << client;
  const Bytes buffer = Large(5);
  std::vector<std::string> cutOff;
  EXPECT_EQ(manager.Send("", buffer.size(), buffer.data(), false, &cutOff), S_OK);
  // The silent reader never takes the buffer: a hand-over that waited for it
  // could only have ended with it cut off. However slow the copy, it returns
  // with the buffer still waiting for that reader, whose deadline starts then.
  EXPECT_TRUE(cutOff.empty());
  {
    const std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(late.empty()) << "handing a buffer over waited for the silent reader";
  }
  EXPECT_GT(manager.BacklogBytes("{silent}"), 0u);
  ExpectReadAll(reads);
  EXPECT_TRUE(reads.Data() == AsText(buffer));
  ASSERT_TRUE(Within(60s, [&] {
    const std::lock_guard<std::mutex> hold(lock);
    return !late.empty();
  })) << "cut off at the send deadline";
  EXPECT_FALSE(manager.Connected("{silent}"));
  {
    const std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(late, std::vector<std::string>{"{silent}"});
  }
  // Above the longest message nothing is sent: every target is cut off.
  const unsigned char byte = 0;
  EXPECT_EQ(manager.Send("", kCfxMaxMessageLength + 1, &byte, false, &cutOff), S_OK);
  EXPECT_EQ(cutOff, std::vector<std::string>{"{reads}"});
}

// Each reader has its own backlog: one that takes nothing is cut off as soon
// as its backlog would pass the bound, while the reader beside it gets all.
TEST(RemoteNotifier, AReaderWhoseBacklogWouldPassTheBoundIsCutOffAtOnce) {
  CcfxRemSocketClientNotifierManager manager;
  manager.SetDeadlines(10s, 120s);
  ASSERT_EQ(manager.Listen("127.0.0.1", 0), 0);
  for (const char* client : {"{reads}", "{silent}"}) ASSERT_EQ(manager.Register(client, "127.0.0.1"), S_OK);
  Reader reads(manager.Port(), "{reads}", 4);
  Reader silent(manager.Port(), "{silent}", 4, "silent");
  for (const char* client : {"{reads}", "{silent}"})
    ASSERT_TRUE(Within(60s, [&] { return manager.Connected(client); })) << client;
  const Bytes buffer = Large(7);  // four pass the bound beyond what the sockets hold
  std::vector<std::string> cutOff;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(manager.Send("", buffer.size(), buffer.data(), false, &cutOff), S_OK);
    // The reader keeps up: its backlog never holds more than one message.
    ASSERT_TRUE(Within(60s, [&] { return manager.BacklogBytes("{reads}") == 0; }));
  }
  EXPECT_EQ(cutOff, std::vector<std::string>{"{silent}"});
  EXPECT_FALSE(manager.Connected("{silent}"));
  ExpectReadAll(reads);
}

TEST(RemoteNotifier, AClientUnregisteredWhileItsBacklogWaitsLeavesNoCutOff) {
  auto manager = std::make_unique<CcfxRemSocketClientNotifierManager>();
  std::atomic<int> late{0};
  manager->SetCutOffHandler([&](const CfxReaderId&) { ++late; });
  manager->SetDeadlines(10s, 1s);
  ASSERT_EQ(manager->Listen("127.0.0.1", 0), 0);
  ASSERT_EQ(manager->Register("{silent}", "127.0.0.1"), S_OK);
  Reader silent(manager->Port(), "{silent}", 1, "silent");
  ASSERT_TRUE(Within(60s, [&] { return manager->Connected("{silent}"); }));
  ASSERT_EQ(manager->Register("{later}", "127.0.0.1"), S_OK);  // its stream has not come
  const Bytes buffer = Large(6);
  std::vector<std::string> cutOff;
  EXPECT_EQ(manager->Send("", buffer.size(), buffer.data(), false, &cutOff), S_OK);
  EXPECT_EQ(manager->BacklogBytes("{later}"), buffer.size() + 4) << "kept for its stream";
  manager->Unregister("{silent}");
  manager->Unregister("{later}");
  EXPECT_EQ(manager->BacklogBytes("{later}"), 0u);
  std::this_thread::sleep_for(1500ms);  // past the send deadline: nothing is left to be late
  EXPECT_TRUE(cutOff.empty());
  EXPECT_EQ(late.load(), 0);
  // The last release while the accept thread waits on a silent connection.
  Peer waiting(manager->Port());
  std::thread last([&] { manager.reset(); });
  last.join();
  EXPECT_TRUE(waiting.Closed(30s));
}
