// The remote queue's end of the change stream: where it connects, the hello
// it sends, and what it makes of honest and hostile streams, with a raw writer
// in the service's place (it decodes nothing) and with the service's own
// socket notifier.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcChangesListener.h"
#include "source/Servers/Out/Client/proxy/cfxRemoteEventAddress.h"
#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"
#include "source/Servers/Out/Interface/cfxNotifyChannel.h"
#include "support/Tracer.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/proxy/ChangeStreamPeer.h"

namespace {

using cfxtest::Frame;
using cfxtest::Pattern;
using cfxtest::RawPort;
using cfxtest::Word;
using zk::qal::osdep::Event;

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// What a taker has seen: whole messages in order, and how often the stream
// was said to have ended.
struct Seen {
  std::vector<cfxtest::Bytes> messages;
  int ends = 0;
};

// Takes from the listener each time its event is set, until `messages`
// messages (and `ends` end reports) are in or 10 s have passed, then once more
// after a short quiet time, so that a late extra shows.
Seen Collect(CcfxRpcChangesListener& listener, Event& data, size_t messages, int ends) {
  Seen seen;
  auto take = [&] {
    bool ended = false;
    for (auto& m : listener.Take(ended))
      seen.messages.emplace_back(reinterpret_cast<const char*>(m.bytes.get()), m.length);
    seen.ends += ended ? 1 : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((seen.messages.size() < messages || seen.ends < ends) && std::chrono::steady_clock::now() < deadline) {
    data.wait(100);
    take();
  }
  data.wait(50);
  take();
  return seen;
}

class ChangesListener : public ::testing::Test {
 protected:
  void SetUp() override { cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0); }
  void TearDown() override { cfTraceShutdown(); }

  Event data_{false, false};
};

// ---- Where the stream is

TEST(EventAddress, ThePortTextOfEachFormOfStorageName) {
  struct Case {
    const wchar_t* url;
    const wchar_t* host;
    const wchar_t* port;
  } cases[] = {
      {L"10.1.2.3:51700,57001,62602", L"10.1.2.3", L"57001"},  // three values: the second
      {L"10.1.2.3:51700,57001", L"10.1.2.3", L"57001"},        // two: the second
      {L"host:1,a,b,c", L"host", L"a,b"},                      // between the first and the last
      {L"host:51700", L"host", L"57616"},                      // one: the setting's default
      {L"host", L"host", L""},                                 // no ':' at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cfxEventHost(c.url), c.host) << Narrow(c.url);
    EXPECT_EQ(cfxEventPortText(c.url), c.port);
  }
  const std::string data = cfxtest::TestDir() + "/data/cfx/Data";
  std::filesystem::create_directories(data);
  cfxtest::WriteBytes(data + "/tessel.ini", "[STORAGE]\nRemoteEventPort3 = 50123\n");
  EXPECT_EQ(cfxEventPortText(L"host:51700"), L"50123");
  EXPECT_EQ(cfxEventPortText(L"host:51700,57001"), L"57001");
}

TEST(EventAddress, APortIsOneTo65535InDigitsNeverCut) {
  struct Case {
    const wchar_t* text;
    int port;  // -1: refused
  } cases[] = {{L"1", 1},   {L"57616", 57616}, {L"65535", 65535}, {L"0", -1},   {L"65536", -1},
               {L"122152", -1} /* 57616 + 65536 */, {L"", -1},       {L"-1", -1},  {L" 80", -1},
               {L"80x", -1}, {L"0x50", -1},         {L"000080", -1}};
  for (const Case& c : cases) {
    uint16_t port = 7;
    const bool ok = cfxParseEventPort(c.text, port);
    EXPECT_EQ(ok ? port : -1, c.port) << Narrow(c.text);
  }
}

// ---- The hello

TEST(ChangeHello, GoldenBytes) {
  struct Case {
    std::wstring name;
    cfxtest::Bytes bytes;
  } cases[] = {
      {L"ab", cfxtest::Bytes("\x02\x00\x00\x00" "a\x00" "b\x00" "\x00\x00", 10)},
      {L"", cfxtest::Bytes("\x00\x00\x00\x00" "\x00\x00", 6)},
      // Outside the basic plane: a surrogate pair, counted as two units.
      {L"\U0001F600", cfxtest::Bytes("\x02\x00\x00\x00" "\x3D\xD8" "\x00\xDE" "\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> hello = CfxEncodeHello(c.name);
    EXPECT_EQ(cfxtest::Bytes(hello.begin(), hello.end()), c.bytes) << Narrow(c.name.c_str());
  }
}

// ---- Honest streams

TEST_F(ChangesListener, SendsItsHelloAndTakesWholeMessagesFromAStreamSentOneByteAtATime) {
  RawPort service;
  CcfxRpcChangesListener listener(data_);
  ASSERT_EQ(listener.Open("127.0.0.1", service.Port(), L"{c1}"), S_OK);
  EXPECT_EQ(service.Hello(14), cfxtest::Bytes("\x04\x00\x00\x00" "{\x00" "c\x00" "1\x00" "}\x00" "\x00\x00", 14));
  const std::vector<cfxtest::Bytes> sent = {"x", Pattern(1024, 1), Pattern(3000, 2)};
  for (const cfxtest::Bytes& body : sent) service.Write(Frame(body), true);
  const Seen seen = Collect(listener, data_, sent.size(), 0);
  EXPECT_EQ(seen.messages, sent);
  EXPECT_EQ(seen.ends, 0);
}

TEST_F(ChangesListener, ReachesTheServiceByName) {
  RawPort service;
  CcfxRpcChangesListener listener(data_);
  ASSERT_EQ(listener.Open("localhost", service.Port(), L"{c1}"), S_OK);
  EXPECT_EQ(service.Hello(14).size(), 14u);
}

// ---- Hostile and vanishing services

TEST_F(ChangesListener, ABadStreamEndsAfterWhatCameWholeAndSaysSoOnce) {
  struct Case {
    const char* what;
    cfxtest::Bytes tail;         // written after two honest messages, then the connection closes
    const char* trace;  // expected in the failure trace
  } cases[] = {
      {"closed inside a length", cfxtest::Bytes("\x05\x00", 2), "inside a length word"},
      {"closed inside a message", Word(10) + "12345", "inside a message (5 of 10 bytes)"},
      {"length 0", Word(0) + "more", "length of 0 refused"},
      {"length 0xFFFFFFFF", Word(0xFFFFFFFFu) + "more", "length of 4294967295 refused"},
      {"above the maximum", Word(kCfxMaxMessageLength + 1) + "more", "length of 268435457 refused"},
      {"garbage", "GET / HTTP/1.0\r\n\r\n", "length of 542393671 refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPort service;
    CcfxRpcChangesListener listener(data_);
    testing::internal::CaptureStderr();
    ASSERT_EQ(listener.Open("127.0.0.1", service.Port(), L"{c1}"), S_OK);
    service.Hello(14);
    service.Write(Frame("first") + Frame(Pattern(2000, 3)) + c.tail);
    service.Close();
    const Seen seen = Collect(listener, data_, 2, 1);
    listener.Stop();
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen.messages, (std::vector<cfxtest::Bytes>{"first", Pattern(2000, 3)}));
    EXPECT_EQ(seen.ends, 1);
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
  }
}

TEST_F(ChangesListener, StopIsNoEndAndOpenReachesARestartedService) {
  CcfxRpcChangesListener listener(data_);
  {
    RawPort first;
    ASSERT_EQ(listener.Open("127.0.0.1", first.Port(), L"{c1}"), S_OK);
    first.Hello(14);
    first.Write(Frame("one"));
    EXPECT_EQ(Collect(listener, data_, 1, 0).messages, std::vector<cfxtest::Bytes>{"one"});
    first.Write(Frame("never taken"));
    data_.wait(5000);
    listener.Stop();
    listener.Stop();
    bool ended = true;
    EXPECT_TRUE(listener.Take(ended).empty());  // dropped by the stop
    EXPECT_FALSE(ended);
  }
  RawPort second;
  ASSERT_EQ(listener.Open("127.0.0.1", second.Port(), L"{c2}"), S_OK);
  EXPECT_EQ(second.Hello(14), cfxtest::Bytes("\x04\x00\x00\x00" "{\x00" "c\x00" "2\x00" "}\x00" "\x00\x00", 14));
  second.Write(Frame("two"));
  const Seen seen = Collect(listener, data_, 1, 0);
  EXPECT_EQ(seen.messages, std::vector<cfxtest::Bytes>{"two"});
  EXPECT_EQ(seen.ends, 0);
  // Opening again over a live stream stops it first, without an end report.
  RawPort third;
  ASSERT_EQ(listener.Open("127.0.0.1", third.Port(), L"{c3}"), S_OK);
  EXPECT_EQ(Collect(listener, data_, 0, 0).ends, 0);
}

TEST_F(ChangesListener, AServiceThatCannotBeReachedIsATransportFailure) {
  uint16_t closed = 0;
  {
    RawPort gone;
    closed = gone.Port();
  }
  struct Case {
    const char* host;
    uint16_t port;
    const char* trace;
  } cases[] = {
      {"127.0.0.1", closed, "connect() errno 111 converted to CFX_E_TRANSPORT"},
      {"no-such-host.invalid", 57616, "host \"no-such-host.invalid\" not found"},
  };
  for (const Case& c : cases) {
    CcfxRpcChangesListener listener(data_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(listener.Open(c.host, c.port, L"{c1}"), CFX_E_TRANSPORT) << c.host;
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
  }
}

// ---- The service's own writer

// A length alone allocates nothing beyond a first block; the body grows as
// its bytes come, doubling up to the length.
TEST(ChangeFrameReader, ABodysMemoryFollowsItsBytes) {
  CfxChangeFrameReader reader;
  const cfxtest::Bytes word = Word(200u * 1024 * 1024);
  size_t room = 0;
  std::memcpy(reader.Room(room), word.data(), 4);
  ASSERT_EQ(reader.Took(4), CfxChangeFrameReader::Step::kMore);
  EXPECT_EQ(reader.Capacity(), 0u) << "nothing for the length alone";
  std::vector<uint32_t> capacities;
  for (uint32_t fed = 0; fed < 3 * kCfxFirstBodyBlock;) {
    ASSERT_NE(reader.Room(room), nullptr);
    ASSERT_EQ(reader.Took(room), CfxChangeFrameReader::Step::kMore);
    fed += static_cast<uint32_t>(room);
    if (capacities.empty() || capacities.back() != reader.Capacity()) capacities.push_back(reader.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{kCfxFirstBodyBlock, 2 * kCfxFirstBodyBlock, 4 * kCfxFirstBodyBlock}));

  // A short message gets its length, and leaves whole.
  CfxChangeFrameReader small;
  const cfxtest::Bytes frame = Frame(Pattern(3000, 7));
  size_t at = 0;
  CfxChangeFrameReader::Step step = CfxChangeFrameReader::Step::kMore;
  while (step == CfxChangeFrameReader::Step::kMore) {
    unsigned char* into = small.Room(room);
    ASSERT_NE(into, nullptr);
    std::memcpy(into, frame.data() + at, room);
    at += room;
    step = small.Took(room);
  }
  ASSERT_EQ(step, CfxChangeFrameReader::Step::kMessage);
  EXPECT_EQ(small.Capacity(), 3000u);
  const CfxChangeFrameReader::Message message = small.TakeMessage();
  EXPECT_EQ(cfxtest::Bytes(reinterpret_cast<const char*>(message.bytes.get()), message.length), Pattern(3000, 7));
}

// A taker that does not keep up: the listener holds at most its bound and the
// message after it, reads nothing more (TCP holds the service back: its last
// frames cannot go), and reads on once the messages are taken; every message
// arrives whole and in order.
TEST_F(ChangesListener, ABacklogIsBoundedAndHoldsTheServiceBack) {
  constexpr uint32_t kBound = 64 * 1024;
  constexpr size_t kFrame = 256 * 1024;
  constexpr int kFrames = 64;  // 16 MiB: more than loopback buffers take
  RawPort service;
  CcfxRpcChangesListener listener(data_, kBound);
  ASSERT_EQ(listener.Open("127.0.0.1", service.Port(), L"{c1}"), S_OK);
  service.Hello(14);
  std::atomic<int> sent{0};
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      service.Write(Frame(Pattern(kFrame, i)));
      ++sent;
    }
  });
  // Untaken, it stops at the bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listener.HeldBytesForTest() < kBound && std::chrono::steady_clock::now() < deadline) data_.wait(100);
  EXPECT_GE(listener.HeldBytesForTest(), kBound);
  EXPECT_LE(listener.HeldBytesForTest(), kBound + kFrame);
  EXPECT_LT(sent.load(), kFrames) << "the service was not held back";
  // Taken, it reads on to the end.
  std::vector<size_t> order;
  uint64_t mostHeld = 0;
  while (order.size() < static_cast<size_t>(kFrames) && std::chrono::steady_clock::now() < deadline) {
    mostHeld = std::max(mostHeld, listener.HeldBytesForTest());
    bool ended = false;
    for (auto& m : listener.Take(ended)) {
      const cfxtest::Bytes body(reinterpret_cast<const char*>(m.bytes.get()), m.length);
      EXPECT_EQ(body, Pattern(kFrame, static_cast<int>(order.size()))) << "message " << order.size();
      order.push_back(order.size());
    }
    EXPECT_FALSE(ended);
    if (order.size() < static_cast<size_t>(kFrames)) data_.wait(100);
  }
  listener.Stop();  // a writer still blocked ends with the connection
  writer.join();
  EXPECT_EQ(order.size(), static_cast<size_t>(kFrames));
  EXPECT_LE(mostHeld, kBound + kFrame);
  EXPECT_EQ(sent.load(), kFrames);
}

TEST_F(ChangesListener, TheServicesNotifierReachesItWholeAndItsDropIsAnEnd) {
  CcfxRemSocketClientNotifierManager notifier;
  ASSERT_EQ(notifier.Listen("127.0.0.1", 0), 0);
  ASSERT_EQ(notifier.Register("{c1}", "127.0.0.1"), S_OK);
  CcfxRpcChangesListener listener(data_);
  ASSERT_EQ(listener.Open("127.0.0.1", notifier.Port(), L"{c1}"), S_OK);
  for (int i = 0; i < 1000 && !notifier.Connected("{c1}"); ++i) ::usleep(10000);
  ASSERT_TRUE(notifier.Connected("{c1}"));
  const std::vector<cfxtest::Bytes> sent = {"a", Pattern(1024, 4), Pattern(1536 * 1024, 5)};
  for (const cfxtest::Bytes& body : sent)
    ASSERT_EQ(notifier.Send("", static_cast<uint32_t>(body.size()),
                            reinterpret_cast<const unsigned char*>(body.data()), false),
              S_OK);
  Seen seen = Collect(listener, data_, sent.size(), 0);
  EXPECT_EQ(seen.messages, sent);
  EXPECT_EQ(seen.ends, 0);
  notifier.Unregister("{c1}");
  seen = Collect(listener, data_, 0, 1);
  EXPECT_TRUE(seen.messages.empty());
  EXPECT_EQ(seen.ends, 1);
}

}  // namespace
