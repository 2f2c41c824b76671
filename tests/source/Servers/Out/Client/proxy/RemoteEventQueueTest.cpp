// The remote event queue from its creation to its last release: the stream
// it opens from the storage name, what its passes hand the handler from honest,
// vanishing and restarted services, and its release on every thread while its
// listen thread runs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/proxy/cfxRpcRemoteEventQueue.h"
#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"
#include "support/Tracer.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Client/proxy/ChangeStreamPeer.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"

namespace {

using cfxtest::Frame;
using cfxtest::Pattern;
using cfxtest::RawPort;

const cfxtest::Bytes kHelloC1("\x04\x00\x00\x00" "{\x00" "c\x00" "1\x00" "}\x00" "\x00\x00", 14);

std::wstring UrlFor(uint16_t port) { return L"127.0.0.1:51700," + std::to_wstring(port); }

// Records what the queue hands it: "changes <cookie> <bytes...>" or "status <0|1>".
class ChangesRecorder final : public cfxtest::ChangesHandler {
 public:
  HRESULT HandleNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) override {
    Add("changes " + std::to_string(cookie) + " " + cfxtest::Bytes(reinterpret_cast<const char*>(buffer), byteCount));
    return S_OK;
  }
  HRESULT HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) override {
    Add("status " + std::to_string(connected) +
        (completion == nullptr ? " null" : completion == cfxRpcCutOffMark() ? " cut-off" : " wrapper"));
    return S_OK;
  }
  std::vector<std::string> Calls() {
    const std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

std::string Changes(const cfxtest::Bytes& body) { return "changes 4294967295 " + body; }

// Passes until the handler has seen `count` calls or 10 s have passed, then
// one more short pass, so that an extra call shows.
std::vector<std::string> Pump(IcfxRemoteEventQueue* queue, ChangesRecorder& handler, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handler.Calls().size() < count && std::chrono::steady_clock::now() < deadline)
    EXPECT_EQ(queue->WaitForEvents(&handler, 100), 0);
  EXPECT_EQ(queue->WaitForEvents(&handler, 100), 0);
  return handler.Calls();
}

using cfxtest::QueuePtr;

QueuePtr Open(const std::wstring& url, const wchar_t* name = L"{c1}") {
  IcfxRemoteEventQueue* queue = nullptr;
  EXPECT_EQ(CcfxRpcRemoteEventQueue::Create(name, url.c_str(), &queue), S_OK);
  return QueuePtr(queue);
}

class RemoteEventQueue : public ::testing::Test {
 protected:
  void SetUp() override { cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0); }
  void TearDown() override { cfTraceShutdown(); }
};

TEST_F(RemoteEventQueue, HandsOverWholeMessagesThenTellsOfAStreamThatEnded) {
  RawPort service;
  QueuePtr queue = Open(UrlFor(service.Port()));
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(service.Hello(14), kHelloC1);
  service.Write(Frame("first") + Frame(Pattern(3000, 1)), true);
  ChangesRecorder handler;
  EXPECT_EQ(Pump(queue.get(), handler, 2), (std::vector<std::string>{Changes("first"), Changes(Pattern(3000, 1))}));
  // Closed inside a message: what came whole stays, the rest never shows.
  service.Write(Frame("second") + cfxtest::Word(100) + "partial");
  service.Close();
  EXPECT_EQ(Pump(queue.get(), handler, 4),
            (std::vector<std::string>{Changes("first"), Changes(Pattern(3000, 1)), Changes("second"),
                                      "status 0 cut-off"}));
}

TEST_F(RemoteEventQueue, CreateRefusesWhatCannotBeAStreamAndLeavesNothing) {
  uint16_t closed = 0;
  {
    RawPort gone;
    closed = gone.Port();
  }
  struct Case {
    std::wstring url;
    const char* trace;
  } cases[] = {
      {L"127.0.0.1:51700,0", "event port \"0\" refused"},
      {L"127.0.0.1:51700,65536", "event port \"65536\" refused"},
      {L"127.0.0.1:51700,123152", "event port \"123152\" refused"},
      {L"127.0.0.1:51700,x", "event port \"x\" refused"},
      {L"127.0.0.1", "event port \"\" refused"},
      {UrlFor(closed), "connect() errno 111"},
      {L"no-such-host.invalid:51700," + std::to_wstring(closed), "not found"},
  };
  for (const Case& c : cases) {
    IcfxRemoteEventQueue* queue = reinterpret_cast<IcfxRemoteEventQueue*>(0x10);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CcfxRpcRemoteEventQueue::Create(L"{c1}", c.url.c_str(), &queue), CFX_E_TRANSPORT);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(queue, nullptr);
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
  }
  EXPECT_EQ(CcfxRpcRemoteEventQueue::Create(L"{c1}", L"x", nullptr), E_POINTER);
}

TEST_F(RemoteEventQueue, ReinitializeReachesARestartedServiceWithoutALossReport) {
  auto first = std::make_unique<RawPort>();
  QueuePtr queue = Open(UrlFor(first->Port()));
  ASSERT_NE(queue, nullptr);
  first->Hello(14);
  first->Write(Frame("old"));
  ChangesRecorder handler;
  EXPECT_EQ(Pump(queue.get(), handler, 1), std::vector<std::string>{Changes("old")});
  first->Write(Frame("dropped with the old stream"));
  ::usleep(100000);
  first.reset();  // the service goes away and comes back on another port
  RawPort second;
  ASSERT_EQ(queue->Reinitialize(UrlFor(second.Port()).c_str(), L"{c2}"), S_OK);
  EXPECT_EQ(second.Hello(14), cfxtest::Bytes("\x04\x00\x00\x00" "{\x00" "c\x00" "2\x00" "}\x00" "\x00\x00", 14));
  second.Write(Frame("new"));
  EXPECT_EQ(Pump(queue.get(), handler, 2), (std::vector<std::string>{Changes("old"), Changes("new")}));
  // The requests go on as before.
  ASSERT_EQ(queue->QueueConnectionStatusChange(1, nullptr), S_OK);
  EXPECT_EQ(Pump(queue.get(), handler, 3),
            (std::vector<std::string>{Changes("old"), Changes("new"), "status 1 null"}));
  // A failed reconnection leaves no stream behind, and no loss report either.
  EXPECT_EQ(queue->Reinitialize(L"127.0.0.1:51700,0", L"{c2}"), CFX_E_TRANSPORT);
  EXPECT_EQ(Pump(queue.get(), handler, 3).size(), 3u);
}

TEST_F(RemoteEventQueue, TheServicesNotifierReachesTheHandlerAndItsCutOffIsALoss) {
  CcfxRemSocketClientNotifierManager notifier;
  ASSERT_EQ(notifier.Listen("127.0.0.1", 0), 0);
  ASSERT_EQ(notifier.Register("{c1}", "127.0.0.1"), S_OK);
  QueuePtr queue = Open(UrlFor(notifier.Port()));
  ASSERT_NE(queue, nullptr);
  for (int i = 0; i < 1000 && !notifier.Connected("{c1}"); ++i) ::usleep(10000);
  ASSERT_TRUE(notifier.Connected("{c1}"));
  const cfxtest::Bytes big = Pattern(1536 * 1024, 2);
  for (const cfxtest::Bytes& body : {Pattern(1024, 3), big})
    ASSERT_EQ(notifier.Send("", static_cast<uint32_t>(body.size()),
                            reinterpret_cast<const unsigned char*>(body.data()), false),
              S_OK);
  ChangesRecorder handler;
  EXPECT_EQ(Pump(queue.get(), handler, 2), (std::vector<std::string>{Changes(Pattern(1024, 3)), Changes(big)}));
  notifier.Unregister("{c1}");
  EXPECT_EQ(Pump(queue.get(), handler, 3).back(), "status 0 cut-off");
}

// ---- The service's writer in a process of its own

constexpr char kServiceVariable[] = "CFX_CHANGE_SERVICE";

// The service's change port in a separate process: it listens, writes its port
// to "port-TAG", and once the client's stream is taken sends "one-TAG" and a
// 1.5 MB buffer; then it waits to be killed.
TEST(RemoteEventQueueChild, Service) {
  const char* tag = std::getenv(kServiceVariable);
  if (tag == nullptr) GTEST_SKIP() << "runs only as the service process of the cross-process test";
  CcfxRemSocketClientNotifierManager notifier;
  if (notifier.Listen("127.0.0.1", 0) != 0 || notifier.Register("{c1}", "127.0.0.1") != S_OK) std::_Exit(kChildFailed);
  const std::string port = cfxtest::TestDir() + "/port-" + tag;
  std::ofstream(port + ".new") << notifier.Port();
  if (std::rename((port + ".new").c_str(), port.c_str()) != 0) std::_Exit(kChildFailed);
  for (int i = 0; i < 2000 && !notifier.Connected("{c1}"); ++i) ::usleep(10000);
  const cfxtest::Bytes big = Pattern(1536 * 1024, 6);
  for (const cfxtest::Bytes& body : {cfxtest::Bytes("one-") + tag, big})
    if (notifier.Send("", static_cast<uint32_t>(body.size()), reinterpret_cast<const unsigned char*>(body.data()),
                      false) != S_OK)
      std::_Exit(kChildFailed);
  for (;;) ::pause();
}

uint16_t PortOf(const std::string& tag) {
  const std::string path = cfxtest::TestDir() + "/port-" + tag;
  if (!zk::qal::osdep::test::WaitForFile(path)) return 0;
  int port = 0;
  std::ifstream(path) >> port;
  return static_cast<uint16_t>(port);
}

// Real processes on both ends: a service that dies is a lost connection after
// what it sent whole; its successor is reached by Reinitialize.
TEST_F(RemoteEventQueue, AServiceProcessThatDiesIsALossAndItsSuccessorIsReached) {
  using zk::qal::osdep::test::StartSelf;
  using zk::qal::osdep::test::WaitFor;
  const pid_t first = StartSelf("RemoteEventQueueChild.Service", {{kServiceVariable, "a"}});
  const uint16_t firstPort = PortOf("a");
  ASSERT_NE(firstPort, 0);
  QueuePtr queue = Open(UrlFor(firstPort));
  ASSERT_NE(queue, nullptr);
  ChangesRecorder handler;
  const cfxtest::Bytes big = Pattern(1536 * 1024, 6);
  EXPECT_EQ(Pump(queue.get(), handler, 2), (std::vector<std::string>{Changes("one-a"), Changes(big)}));
  ::kill(first, SIGKILL);
  EXPECT_EQ(WaitFor(first), 128 + SIGKILL);
  EXPECT_EQ(Pump(queue.get(), handler, 3).back(), "status 0 cut-off");

  const pid_t second = StartSelf("RemoteEventQueueChild.Service", {{kServiceVariable, "b"}});
  const uint16_t secondPort = PortOf("b");
  ASSERT_NE(secondPort, 0);
  ASSERT_EQ(queue->Reinitialize(UrlFor(secondPort).c_str(), L"{c1}"), S_OK);
  const std::vector<std::string> calls = Pump(queue.get(), handler, 5);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{Changes("one-b"), Changes(big)}));
  queue.reset();
  ::kill(second, SIGKILL);
  EXPECT_EQ(WaitFor(second), 128 + SIGKILL);
}

// A service that stops inside a message holds neither the pump nor the last release.
TEST_F(RemoteEventQueue, ThePumpEndsOnTerminateWhileAServiceHoldsAMessageHalfSent) {
  RawPort service;
  QueuePtr queue = Open(UrlFor(service.Port()));
  ASSERT_NE(queue, nullptr);
  service.Hello(14);
  service.Write(Frame("whole") + cfxtest::Word(1000) + "ten bytes.");
  ChangesRecorder handler;
  HRESULT last = 0;
  std::thread pump([&] {
    while ((last = queue->WaitForEvents(&handler, -1)) == 0) {
    }
  });
  ::usleep(200000);
  ASSERT_EQ(queue->SignalTerminate(), S_OK);
  pump.join();
  EXPECT_EQ(last, 1);
  EXPECT_EQ(handler.Calls(), std::vector<std::string>{Changes("whole")});
  queue.reset();  // the listen thread is still inside the message
}

// The queue owns the listen thread: its last release may come on any thread,
// the pump's own included, with the stream open, ended or half-read.
TEST_F(RemoteEventQueue, TheLastReleaseOnEveryThread) {
  enum Last { kCreator, kPump, kOther };
  enum Stream { kOpen, kEnded, kHalf };
  for (const Last last : {kCreator, kPump, kOther}) {
    for (const Stream stream : {kOpen, kEnded, kHalf}) {
      SCOPED_TRACE("last " + std::to_string(last) + " stream " + std::to_string(stream));
      RawPort service;
      IcfxRemoteEventQueue* queue = nullptr;
      ASSERT_EQ(CcfxRpcRemoteEventQueue::Create(L"{c1}", UrlFor(service.Port()).c_str(), &queue), S_OK);
      service.Hello(14);
      service.Write(Frame("m"));
      if (stream == kHalf) service.Write(cfxtest::Word(50) + "x");
      if (stream == kEnded) service.Close();
      ChangesRecorder handler;
      std::atomic<bool> stop{false};
      std::atomic<bool> otherGo{false};
      queue->AddRef();  // the pump's
      std::thread pump([&] {
        HRESULT result = 0;
        while (result == 0) {
          if (stop) queue->SignalTerminate();
          result = queue->WaitForEvents(&handler, 20);
        }
        queue->Release();
      });
      std::thread other;
      if (last == kOther) {
        queue->AddRef();
        other = std::thread([&otherGo, queue] {
          while (!otherGo) std::this_thread::yield();
          queue->Release();
        });
      }
      // The message first, however loaded the machine: then the release.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (handler.Calls().empty() && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
      if (last == kPump) queue->Release();  // the pump's release is then the last
      stop = true;
      pump.join();
      if (last != kPump) queue->Release();
      otherGo = true;
      if (other.joinable()) other.join();
      const std::vector<std::string> calls = handler.Calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front(), Changes("m"));
    }
  }
}

}  // namespace
