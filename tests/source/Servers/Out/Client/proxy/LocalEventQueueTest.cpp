// The local change-notification queue against the service's own writer
// (in-process), against a raw writer that breaks the rules, and against
// whatever a local user may leave at the shared file's name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/proxy/cfxRpcLocalEventQueue.h"
#include "source/Servers/Out/Interface/cfxNotifyChannel.h"
#include "source/Servers/Out/Server/CcfxRemLocalClientNotifier.h"
#include "support/Tracer.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"
#include "tests/source/Servers/Out/Client/FailureTrace.h"
#include "tests/source/Servers/Out/Server/NotifyReaderProcess.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using namespace std::chrono_literals;
using svrtest::Bytes;
using svrtest::Pattern;
using svrtest::SharedName;
using clienttest::TraceOf;
using zk::qal::osdep::NamedEvent;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string ClientName() {
  static int next = 0;
  return "{q" + std::to_string(::getpid()) + "-" + std::to_string(++next) + "}";
}

std::wstring OfflineUrl(const SharedName& name) { return L"CFXOFFLINESTORAGE=" + name.storage; }

// Keeps every buffer the pump hands over.
class Collector final : public cfxtest::ChangesHandler {
 public:
  HRESULT HandleNotifyChanges(uint32_t cookie, uint32_t size, const unsigned char* buffer) override {
    if (cookie == kCfxServerChangesCookie) {
      std::unique_lock<std::mutex> held(holdLock);
      if (holding) ++heldCalls;
      holdChanged.notify_all();
      holdChanged.wait(held, [&] { return !holding; });
    }
    const std::lock_guard<std::mutex> hold(lock);
    if (cookie != kCfxServerChangesCookie) {
      queued.emplace_back(cookie, Bytes(buffer, buffer + size));
      order.push_back("queued");
      return S_OK;
    }
    messages.emplace_back(buffer, buffer + size);
    order.push_back("service");
    arrived.notify_all();
    return S_OK;
  }
  HRESULT HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper*) override {
    const std::lock_guard<std::mutex> hold(lock);
    statuses.push_back(connected);
    arrived.notify_all();
    return S_OK;
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return arrived.wait_for(hold, 20s, [&] { return messages.size() >= count; });
  }
  std::vector<Bytes> Messages() {
    const std::lock_guard<std::mutex> hold(lock);
    return messages;
  }
  // While on, the pump waits in each message from the service, as behind a
  // slow observer.
  void Hold(bool on) {
    const std::lock_guard<std::mutex> held(holdLock);
    holding = on;
    holdChanged.notify_all();
  }
  // Until the pump waits in a held message.
  bool WaitHeld() {
    std::unique_lock<std::mutex> held(holdLock);
    return holdChanged.wait_for(held, 20s, [&] { return heldCalls > 0; });
  }

  CcfxRpcLocalEventQueue* queue = nullptr;
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<Bytes> messages;  // from the service
  std::mutex holdLock;
  std::condition_variable holdChanged;
  bool holding = false;
  int heldCalls = 0;  // messages the pump waited in
  std::vector<std::pair<uint32_t, Bytes>> queued;  // by client threads
  std::vector<std::string> order;                  // "service" or "queued", as handed over
  std::vector<BOOL> statuses;
};

// A local queue and its pump thread. The pump holds its own reference and lets
// it go last, on its own thread, after the test has let go of the other.
struct PumpedQueue {
  PumpedQueue(const std::string& clientName, const std::wstring& url) : client(clientName) {
    IcfxRemoteEventQueue* made = nullptr;
    created = CcfxRpcLocalEventQueue::Create(Wide(client).c_str(), url.c_str(), &made);
    if (FAILED(created)) return;
    queue = made;
    handler.queue = static_cast<CcfxRpcLocalEventQueue*>(made);
    made->AddRef();
    pump = std::thread([this, made, released = testReleased.get_future()]() mutable {
      HRESULT hr = 0;
      while ((hr = made->WaitForEvents(&handler, -1)) == 0) {
      }
      ended.set_value(hr);
      released.wait();
      made->Release();
    });
  }
  ~PumpedQueue() {
    if (queue == nullptr) return;
    if (!terminated) queue->SignalTerminate();
    Release();
    pump.join();
  }
  // The pump's last result, once it ended.
  HRESULT Ended(std::chrono::seconds within = 20s) {
    auto result = ended.get_future();
    terminated = true;
    return result.wait_for(within) == std::future_status::ready ? result.get() : E_FAIL;  // still running
  }
  void Release() {
    if (queue == nullptr) return;
    queue->Release();
    queue = nullptr;
    testReleased.set_value();
  }

  std::string client;
  HRESULT created = E_FAIL;
  IcfxRemoteEventQueue* queue = nullptr;
  Collector handler;
  std::thread pump;
  std::promise<HRESULT> ended;
  std::promise<void> testReleased;
  bool terminated = false;
};

// The service's notifier on a region of its own, serving one client whose
// local queue is pumped.
struct ServedQueue {
  // The test fails at the first step that does not succeed.
  void Start(std::chrono::seconds readerDeadline) {
    notifier.SetReaderDeadline(readerDeadline);
    ASSERT_EQ(notifier.CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << notifier.FailureText();
    ASSERT_EQ(notifier.AddClient(client), S_OK);
    pumped.emplace(client, OfflineUrl(name));
    ASSERT_EQ(pumped->created, S_OK);
  }

  SharedName name;
  CcfxRemLocalClientNotifier notifier;
  const std::string client = ClientName();
  std::optional<PumpedQueue> pumped;
};

TEST(LocalEventQueue, BuffersFromTheServiceArriveWholeChunkByChunk) {
  ServedQueue served;
  ASSERT_NO_FATAL_FAILURE(served.Start(10s));
  PumpedQueue& pumped = *served.pumped;
  EXPECT_EQ(pumped.handler.queue->SharedFilePath(), served.name.path);
  NamedEvent clientReady(Wide(cfxNotifyEventName(served.client, "ClientReady")).c_str(), true, true);

  // One chunk, two (the second of one byte), a short one, a long one.
  const uint32_t sizes[] = {kCfxNotifyChunkData, kCfxNotifyChunkData + 1, 100, 1500000};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const Bytes sent = Pattern(sizes[i], static_cast<uint32_t>(i));
    std::vector<std::string> cutOff;
    ASSERT_EQ(served.notifier.NotifyChanges(served.client, sizes[i], sent.data(), false, &cutOff), S_OK);
    EXPECT_TRUE(cutOff.empty()) << "client-ready missing after a chunk of message " << i;
    ASSERT_TRUE(pumped.handler.WaitFor(i + 1)) << "message " << i;
    EXPECT_TRUE(pumped.handler.Messages()[i] == sent) << "message " << i;
    EXPECT_TRUE(clientReady.wait(5000)) << "message " << i;
  }
  ASSERT_EQ(pumped.queue->SignalTerminate(), S_OK);
  EXPECT_EQ(pumped.Ended(), 1);
}

// Eight threads queue while the service delivers; the pump hands everything
// over once, each thread's in its order.
TEST(LocalEventQueue, ThreadsQueueingWhileTheServiceDeliversLoseNothing) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kEach = 100;
  constexpr uint32_t kDeliveries = 20;
  ServedQueue served;
  ASSERT_NO_FATAL_FAILURE(served.Start(10s));
  PumpedQueue& pumped = *served.pumped;

  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pumped, t] {
      for (uint32_t i = 0; i < kEach; ++i)
        EXPECT_EQ(pumped.queue->QueueNotifyChanges(t, sizeof i, reinterpret_cast<const unsigned char*>(&i)), S_OK);
    });
  }
  for (uint32_t d = 0; d < kDeliveries; ++d) {
    const Bytes sent = Pattern(1000 + d, d);
    std::vector<std::string> cutOff;
    ASSERT_EQ(
        served.notifier.NotifyChanges(served.client, static_cast<uint32_t>(sent.size()), sent.data(), false, &cutOff),
        S_OK);
    EXPECT_TRUE(cutOff.empty());
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(pumped.handler.WaitFor(kDeliveries));
  for (int tries = 0; tries < 400; ++tries) {
    {
      const std::lock_guard<std::mutex> hold(pumped.handler.lock);
      if (pumped.handler.queued.size() == kThreads * kEach) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  const std::lock_guard<std::mutex> hold(pumped.handler.lock);
  ASSERT_EQ(pumped.handler.queued.size(), kThreads * kEach);
  uint32_t next[kThreads] = {};
  for (const auto& [thread, bytes] : pumped.handler.queued) {
    uint32_t number = 0;
    ASSERT_EQ(bytes.size(), sizeof number);
    std::memcpy(&number, bytes.data(), sizeof number);
    EXPECT_EQ(number, next[thread]++) << "thread " << thread;
  }
  for (uint32_t d = 0; d < kDeliveries; ++d) EXPECT_TRUE(pumped.handler.messages[d] == Pattern(1000 + d, d)) << d;
}

// A handler may take longer over a message than the service waits for a
// reader (a long list applied, a slow observer): the queue's reader takes the
// next messages off the region meanwhile, so it is not cut off and nothing is
// lost. Only a reader that holds its bound stops taking, and the service's
// budget then cuts it off.
TEST(LocalEventQueue, AHandlerSlowerThanTheServicesBudgetIsCutOffOnlyAtTheHeldBound) {
  constexpr uint32_t kMessages = 6;
  constexpr uint32_t kSize = 3000;
  const struct {
    const char* what;
    uint64_t bound;
    bool cutOff;
  } cases[] = {{"within the bound", kCfxHeldChangeBytes, false}, {"held up to the bound", 2 * kSize - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServedQueue served;
    ASSERT_NO_FATAL_FAILURE(served.Start(2s));
    PumpedQueue& pumped = *served.pumped;
    pumped.handler.queue->SetHeldBoundForTest(c.bound);
    pumped.handler.Hold(true);
    std::vector<std::string> cutOff;
    for (uint32_t i = 0; i < kMessages; ++i) {
      const Bytes sent = Pattern(kSize, i);
      ASSERT_EQ(served.notifier.NotifyChanges(served.client, kSize, sent.data(), false, &cutOff), S_OK);
    }
    EXPECT_EQ(cutOff, c.cutOff ? std::vector<std::string>{served.client} : std::vector<std::string>{});
    pumped.handler.Hold(false);
    if (c.cutOff) continue;
    ASSERT_TRUE(pumped.handler.WaitFor(kMessages));
    for (uint32_t i = 0; i < kMessages; ++i) EXPECT_TRUE(pumped.handler.Messages()[i] == Pattern(kSize, i)) << i;
    const std::lock_guard<std::mutex> hold(pumped.handler.lock);
    EXPECT_TRUE(pumped.handler.statuses.empty());
  }
}

// Writes chunks the way the service does, but whatever lengths the test asks.
class RawWriter {
 public:
  RawWriter(const SharedName& name, const std::string& client)
      : dataAvailable_(Wide(cfxNotifyEventName(client, "DataAvailable")).c_str(), true, false),
        clientReady_(Wide(cfxNotifyEventName(client, "ClientReady")).c_str(), true, true) {
    file_ = ::open(name.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    EXPECT_GE(file_, 0);
    EXPECT_EQ(::flock(file_, LOCK_EX), 0) << "held as the service holds it";
    EXPECT_EQ(::ftruncate(file_, kCfxNotifyRegionSize), 0);
    void* view = ::mmap(nullptr, kCfxNotifyRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, file_, 0);
    EXPECT_NE(view, MAP_FAILED);
    view_ = static_cast<unsigned char*>(view);
  }
  ~RawWriter() {
    ::munmap(view_, kCfxNotifyRegionSize);
    ::close(file_);
  }
  // One chunk: the length word, then `size` bytes of data (at most the window).
  // True when the reader answered it with client-ready.
  bool Chunk(uint32_t word, uint32_t size, unsigned char fill = 'x') { return Put(word, size, fill) && Answered(); }
  // The chunk written and signalled, not yet answered.
  bool Put(uint32_t word, uint32_t size, unsigned char fill = 'x') {
    if (!clientReady_.wait(5000)) return false;
    std::memcpy(view_, &word, sizeof word);
    std::memset(view_ + sizeof word, fill, size);
    clientReady_.reset();
    dataAvailable_.set();
    return true;
  }
  bool Answered() { return clientReady_.wait(5000); }

 private:
  NamedEvent dataAvailable_;
  NamedEvent clientReady_;
  int file_ = -1;
  unsigned char* view_ = nullptr;
};

// A message the region describes wrongly is dropped whole, every chunk still
// answered, and the channel reported lost: a change was missed. No later chunk
// is read as a message, since a continuation cannot be told from a new one.
TEST(LocalEventQueue, AMessageTheRegionDescribesWronglyIsDroppedWholeAndReported) {
  // Each case's chunks: {length word, data bytes}; the last is refused.
  const struct {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
  } cases[] = {
      {"total 0", {{0, 0}}},
      {"total 0xFFFFFFFF", {{0xFFFFFFFFu, kCfxNotifyChunkData}}},
      {"total above the longest message", {{kCfxMaxMessageLength + 1, kCfxNotifyChunkData}}},
      {"continuation above the rest", {{kCfxNotifyChunkData + 1, kCfxNotifyChunkData}, {2, 2}}},
      {"continuation above the window",
       {{3 * kCfxNotifyChunkData, kCfxNotifyChunkData}, {kCfxNotifyChunkData + 1, kCfxNotifyChunkData}}},
      {"continuation of 0", {{kCfxNotifyChunkData + 5, kCfxNotifyChunkData}, {0, 0}}},
      {"continuation 0xFFFFFFFF", {{kCfxNotifyChunkData + 5, kCfxNotifyChunkData}, {0xFFFFFFFFu, 5}}},
  };
  stubtest::TakeLockdown();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName name;
    const std::string client = ClientName();
    RawWriter writer(name, client);
    PumpedQueue pumped(client, OfflineUrl(name));
    ASSERT_EQ(pumped.created, S_OK);
    const std::string trace = TraceOf([&] {
      for (const auto& [word, size] : c.chunks) EXPECT_TRUE(writer.Chunk(word, size)) << "not answered";
      // Answered, and never read: it may be the rest of the dropped message.
      EXPECT_TRUE(writer.Chunk(5, 5, 'k'));
    });
    {
      std::unique_lock<std::mutex> hold(pumped.handler.lock);
      ASSERT_TRUE(pumped.handler.arrived.wait_for(hold, 20s, [&] { return !pumped.handler.statuses.empty(); }));
    }
    ASSERT_EQ(pumped.queue->SignalTerminate(), S_OK);
    EXPECT_EQ(pumped.Ended(), 1);
    EXPECT_TRUE(pumped.handler.Messages().empty());
    EXPECT_EQ(pumped.handler.statuses, std::vector<BOOL>{0}) << "the loss is told once";
    EXPECT_NE(trace.find("change message dropped"), std::string::npos) << trace;
  }
  EXPECT_FALSE(stubtest::TakeLockdown());
}

// A change this process queued (its own commit) before the service's next
// message came reaches the handler first: change buffers go in the order they
// arrived, whatever their kind.
TEST(LocalEventQueue, ChangesGoInTheOrderTheyArrivedWhateverTheirKind) {
  SharedName name;
  const std::string client = ClientName();
  RawWriter writer(name, client);
  IcfxRemoteEventQueue* queue = nullptr;
  ASSERT_EQ(CcfxRpcLocalEventQueue::Create(Wide(client).c_str(), OfflineUrl(name).c_str(), &queue), S_OK);
  Collector handler;
  handler.queue = static_cast<CcfxRpcLocalEventQueue*>(queue);
  const unsigned char own[] = {'o', 'w', 'n'};
  ASSERT_EQ(queue->QueueNotifyChanges(5, sizeof own, own), S_OK);
  ASSERT_TRUE(writer.Put(6, 6, 't'));  // came after it; both wait for one pass
  EXPECT_EQ(queue->WaitForEvents(&handler, 1000), 0);
  EXPECT_TRUE(writer.Answered());
  EXPECT_EQ(queue->WaitForEvents(&handler, 100), 0);
  EXPECT_EQ(handler.order, (std::vector<std::string>{"queued", "service"}));
  EXPECT_EQ(handler.messages, std::vector<Bytes>{Bytes(6, 't')});
  queue->Release();
}

// A message half read holds up neither the pump's end nor the queue's: its
// reader gives it up when the queue is ended.
TEST(LocalEventQueue, AHalfReadMessageHoldsUpNeitherThePumpNorTheQueuesEnd) {
  SharedName name;
  const std::string client = ClientName();
  RawWriter writer(name, client);
  PumpedQueue pumped(client, OfflineUrl(name));
  ASSERT_EQ(pumped.created, S_OK);
  ASSERT_TRUE(writer.Chunk(kCfxNotifyChunkData + 1, kCfxNotifyChunkData));  // the writer then dies
  HRESULT ended = E_FAIL;
  const std::string trace = TraceOf([&] {
    ASSERT_EQ(pumped.queue->SignalTerminate(), S_OK);
    ended = pumped.Ended();
  });
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(pumped.handler.Messages().empty());
  EXPECT_NE(trace.find("ends before its last chunk"), std::string::npos) << trace;
}

// A service that dies, or cuts this client off, between two chunks: the pump
// gives the message up and reports the channel lost instead of waiting for ever.
TEST(LocalEventQueue, AMessageWhoseNextChunkNeverComesIsDroppedAndTheChannelReportedLost) {
  SharedName name;
  const std::string client = ClientName();
  RawWriter writer(name, client);
  PumpedQueue pumped(client, OfflineUrl(name));
  ASSERT_EQ(pumped.created, S_OK);
  pumped.handler.queue->SetContinuationLimit(200ms);
  const std::string trace = TraceOf([&] {
    ASSERT_TRUE(writer.Chunk(kCfxNotifyChunkData + 1, kCfxNotifyChunkData));  // the writer then dies
    std::unique_lock<std::mutex> hold(pumped.handler.lock);
    ASSERT_TRUE(pumped.handler.arrived.wait_for(hold, 20s, [&] { return !pumped.handler.statuses.empty(); }));
  });
  EXPECT_EQ(pumped.handler.statuses, std::vector<BOOL>{0});
  EXPECT_TRUE(pumped.handler.Messages().empty());
  EXPECT_NE(trace.find("no next chunk in time"), std::string::npos) << trace;
  // A late continuation is answered and never read as a message of its own.
  EXPECT_TRUE(writer.Chunk(5, 5, 'k'));
  EXPECT_TRUE(pumped.handler.Messages().empty());
  EXPECT_EQ(pumped.handler.statuses, std::vector<BOOL>{0});
}

// Each connection has a name of its own, under which the service delivers,
// and a service started again makes a region of its own: a queue
// reinitialised for the next connection hears it once, and nothing of the old
// channel reaches the handler any more (the service sends to both names while
// the old connection is still recorded). A name that cannot be served leaves
// the queue as it was.
TEST(LocalEventQueue, AReinitialisedQueueHearsTheNextConnectionAndTheNextService) {
  SharedName name;
  const std::string first = ClientName();
  auto service = std::make_unique<CcfxRemLocalClientNotifier>();
  ASSERT_EQ(service->CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << service->FailureText();
  ASSERT_EQ(service->AddClient(first), S_OK);
  PumpedQueue pumped(first, OfflineUrl(name));
  ASSERT_EQ(pumped.created, S_OK);
  EXPECT_EQ(pumped.queue->Reinitialize(L"CFXOFFLINESTORAGE=no/such", Wide(ClientName()).c_str()), CFX_E_TRANSPORT);
  const Bytes one = Pattern(10, 1);
  ASSERT_EQ(service->NotifyChanges(first, 10, one.data(), false, nullptr), S_OK);
  ASSERT_TRUE(pumped.handler.WaitFor(1)) << "the failed reinitialisation changed nothing";
  std::vector<Bytes> expected{one};

  const struct {
    const char* what;
    bool restart;
  } steps[] = {{"a reconnection to the same service", false}, {"a service started again", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint32_t seed = static_cast<uint32_t>(expected.size()) + 1;
    if (step.restart) {
      service = std::make_unique<CcfxRemLocalClientNotifier>();
      ASSERT_EQ(service->CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << service->FailureText();
    } else {
      // The reader waits for room on the old channel, behind a pump held in
      // one message with another taken: it meets the next buffer there too.
      pumped.handler.queue->SetHeldBoundForTest(1);
      pumped.handler.Hold(true);
      const Bytes held = Pattern(10, 100);
      const Bytes taken = Pattern(10, 101);
      ASSERT_EQ(service->NotifyChanges(first, 10, held.data(), false, nullptr), S_OK);
      ASSERT_TRUE(pumped.handler.WaitHeld());
      ASSERT_EQ(service->NotifyChanges(first, 10, taken.data(), false, nullptr), S_OK);
      std::this_thread::sleep_for(100ms);  // the reader takes it (the outcome is the same if not)
      expected.push_back(held);            // already with the handler; `taken` is not
    }
    const std::string next = ClientName();
    ASSERT_EQ(service->AddClient(next), S_OK);
    ASSERT_EQ(pumped.queue->Reinitialize(OfflineUrl(name).c_str(), Wide(next).c_str()), S_OK);
    const Bytes sent = Pattern(3000, seed);
    std::vector<std::string> cutOff;
    ASSERT_EQ(service->NotifyChanges(next, 3000, sent.data(), false, &cutOff), S_OK);
    EXPECT_TRUE(cutOff.empty());
    pumped.handler.Hold(false);
    pumped.handler.queue->SetHeldBoundForTest(kCfxHeldChangeBytes);
    expected.push_back(sent);
    ASSERT_TRUE(pumped.handler.WaitFor(expected.size()));
    EXPECT_TRUE(pumped.handler.Messages().back() == sent);
    if (!step.restart) {
      const std::lock_guard<std::mutex> hold(pumped.handler.lock);
      EXPECT_TRUE(pumped.handler.statuses.empty()) << "the service is still there";
    }
  }
  // Whatever the reader took before this last buffer came is handed over before it.
  const Bytes last = Pattern(10, 99);
  ASSERT_EQ(service->NotifyChanges(std::string(), 10, last.data(), false, nullptr), S_OK);
  expected.push_back(last);
  ASSERT_TRUE(pumped.handler.WaitFor(expected.size()));
  const std::vector<Bytes> messages = pumped.handler.Messages();
  std::string shown;
  for (const Bytes& message : messages) shown += " " + std::to_string(message.size()) + "/" + std::to_string(message[0]);
  EXPECT_TRUE(messages == expected) << "handed over (size/first byte):" << shown;
}

// The service behind the channel ends: its region removed by a service started
// again, or its process gone with its lock. The handler hears it once, while
// the pump waits with nothing delivered.
TEST(LocalEventQueue, TheServicesEndIsHeardOnceWhileThePumpWaits) {
  const struct {
    const char* what;
    bool removeRegion;
  } cases[] = {{"the region removed", true}, {"the service gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedName name;
    const std::string client = ClientName();
    auto service = std::make_unique<CcfxRemLocalClientNotifier>();
    ASSERT_EQ(service->CreateSharedMemory(name.storage.c_str(), false, nullptr), 0) << service->FailureText();
    ASSERT_EQ(service->AddClient(client), S_OK);
    PumpedQueue pumped(client, OfflineUrl(name));
    ASSERT_EQ(pumped.created, S_OK);
    if (c.removeRegion) {
      ASSERT_EQ(::unlink(name.path.c_str()), 0);
    } else {
      service.reset();
    }
    {
      std::unique_lock<std::mutex> hold(pumped.handler.lock);
      ASSERT_TRUE(pumped.handler.arrived.wait_for(hold, 20s, [&] { return !pumped.handler.statuses.empty(); }));
    }
    // Told once: more checks pass while the queue is asked to end.
    ASSERT_EQ(pumped.queue->SignalTerminate(), S_OK);
    EXPECT_EQ(pumped.Ended(), 1);
    EXPECT_EQ(pumped.handler.statuses, std::vector<BOOL>{0});
  }
}

TEST(LocalEventQueue, AGrowthThatFailsReportsAndEndsThePumpButAnswersTheChunk) {
  SharedName name;
  const std::string client = ClientName();
  RawWriter writer(name, client);
  PumpedQueue pumped(client, OfflineUrl(name));
  ASSERT_EQ(pumped.created, S_OK);
  stubtest::TakeLockdown();
  stubtest::ArmPointsOf("cfxRpcLocalEventQueue");
  EXPECT_TRUE(writer.Chunk(10, 10));
  const HRESULT ended = pumped.Ended();
  stubtest::ArmPointsOf("");
  EXPECT_EQ(ended, E_OUTOFMEMORY);
  EXPECT_TRUE(stubtest::TakeLockdown());
  EXPECT_TRUE(pumped.handler.Messages().empty());
}

TEST(LocalEventQueue, OnlyTheServicesRegularFileOfTheRegionsSizeIsMappedAndItsModeStays) {
  const auto makeFile = [](const std::string& path, off_t size, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  };
  SharedName target;
  makeFile(target.path, kCfxNotifyRegionSize, 0600);

  const struct {
    const char* what;
    std::function<bool(const std::string&)> plant;  // false: cannot be made here
    const char* reason;
  } cases[] = {
      {"nothing", [](const std::string&) { return true; }, "failed to create file descriptor"},
      {"a short file", [&](const std::string& p) { makeFile(p, 4096, 0644); return true; }, "shorter than the region"},
      {"a link to a good file", [&](const std::string& p) { return ::symlink(target.path.c_str(), p.c_str()) == 0; },
       "failed to create file descriptor"},
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, "not a regular file"},
      {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, "not a regular file"},
      {"another user's file",
       [&](const std::string& p) {
         makeFile(p, kCfxNotifyRegionSize, 0644);
         return ::chown(p.c_str(), 65534, 65534) == 0;
       },
       "owned by another user"},
  };
  for (const auto& c : cases) {
    SharedName name;
    if (!c.plant(name.path)) {
      std::printf("skipped \"%s\": cannot be made by this user (%s)\n", c.what, std::strerror(errno));
      continue;
    }
    IcfxRemoteEventQueue* queue = reinterpret_cast<IcfxRemoteEventQueue*>(&queue);
    HRESULT hr = S_OK;
    const std::string trace = TraceOf([&] {
      hr = CcfxRpcLocalEventQueue::Create(Wide(ClientName()).c_str(), OfflineUrl(name).c_str(), &queue);
    });
    EXPECT_EQ(hr, CFX_E_TRANSPORT) << c.what;
    EXPECT_EQ(queue, nullptr) << c.what;
    EXPECT_NE(trace.find(c.reason), std::string::npos) << c.what << ": " << trace;
    EXPECT_NE(trace.find("converted to CFX_E_TRANSPORT"), std::string::npos) << c.what;
  }

  // The file is taken as it is, never made writable.
  SharedName good;
  makeFile(good.path, kCfxNotifyRegionSize, 0600);
  IcfxRemoteEventQueue* queue = nullptr;
  ASSERT_EQ(CcfxRpcLocalEventQueue::Create(Wide(ClientName()).c_str(), OfflineUrl(good).c_str(), &queue), S_OK);
  queue->Release();
  struct stat found{};
  ASSERT_EQ(::stat(good.path.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(target.path.c_str(), &found), 0);
  EXPECT_EQ(found.st_mode & 07777, 0600u);
}

}  // namespace
