// The latency of one 1 KiB change buffer from the service's write (its local
// notifier) to the handler through the client's local queue, beside a raw
// loopback TCP one-way message of the same bytes read by a blocked thread.
// Each round sends one message on each side, alternating which goes first,
// after a random pause, so that a message meets the queue's 25 ms poll at any
// phase. Reports each side's median and 99th percentile.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/LoopbackPair.h"
#include "source/Servers/Out/Client/proxy/cfxRpcLocalEventQueue.h"
#include "source/Servers/Out/Server/CcfxRemLocalClientNotifier.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"

namespace {

using Clock = std::chrono::steady_clock;
using cfxbench::Percentile;
using cfxbench::ReadAll;

constexpr uint32_t kSize = 1024;
constexpr int kMessages = 200;

// Wakes the bench when the pump hands a buffer over.
class Arrival final : public cfxtest::ChangesHandler {
 public:
  HRESULT HandleNotifyChanges(uint32_t, uint32_t size, const unsigned char*) override {
    const std::lock_guard<std::mutex> hold(lock);
    at = Clock::now();
    ok = ok && size == kSize;
    ++count;
    arrived.notify_all();
    return S_OK;
  }
  Clock::time_point Wait(int n) {
    std::unique_lock<std::mutex> hold(lock);
    arrived.wait(hold, [&] { return count >= n; });
    return at;
  }
  std::mutex lock;
  std::condition_variable arrived;
  Clock::time_point at;
  int count = 0;
  bool ok = true;
};

void BM_OneKiBBufferToTheHandler(benchmark::State& state) {
  const std::string storage = "cfxbench" + std::to_string(::getpid());
  const std::wstring wideStorage(storage.begin(), storage.end());
  const std::wstring url = L"CFXOFFLINESTORAGE=" + wideStorage;
  const std::string client = "{bench-queue-" + std::to_string(::getpid()) + "}";
  CcfxRemLocalClientNotifier notifier;
  if (notifier.CreateSharedMemory(zk::qal::String(wideStorage.c_str()), false, nullptr) != 0 ||
      notifier.AddClient(client) != S_OK) {
    state.SkipWithError("no shared file");
    return;
  }
  const std::wstring wideClient(client.begin(), client.end());
  IcfxRemoteEventQueue* queue = nullptr;
  if (CcfxRpcLocalEventQueue::Create(wideClient.c_str(), url.c_str(), &queue) != S_OK) {
    state.SkipWithError("no queue");
    return;
  }
  Arrival handler;
  std::thread pump([&] {
    while (queue->WaitForEvents(&handler, -1) == 0) {
    }
  });

  // The plain side: a loopback TCP stream and a reader blocked in recv.
  const auto [reader, writer] = cfxbench::ConnectLoopback();
  std::atomic<int64_t> tcpArrival{0};
  std::atomic<int> tcpCount{0};
  std::thread tcpReader([&] {
    std::vector<unsigned char> message(4 + kSize);
    while (ReadAll(reader, message.data(), message.size())) {
      tcpArrival = Clock::now().time_since_epoch().count();
      ++tcpCount;
    }
  });

  std::vector<unsigned char> buffer(kSize);
  for (uint32_t i = 0; i < kSize; ++i) buffer[i] = static_cast<unsigned char>(i * 13);
  std::vector<unsigned char> framed(4 + kSize);
  framed[0] = kSize & 0xFF;
  framed[1] = (kSize >> 8) & 0xFF;
  std::copy(buffer.begin(), buffer.end(), framed.begin() + 4);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause(0, 30000);  // microseconds

  std::vector<double> ours, plain;
  const auto local = [&](int n) {
    const auto start = Clock::now();
    notifier.NotifyChanges("", kSize, buffer.data(), false);
    ours.push_back(std::chrono::duration<double, std::milli>(handler.Wait(n) - start).count());
  };
  const auto tcp = [&](int n) {
    const auto start = Clock::now();
    if (::send(writer, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
      handler.ok = false;
    while (tcpCount.load() < n) std::this_thread::yield();
    plain.push_back(std::chrono::duration<double, std::milli>(Clock::duration(tcpArrival.load()) -
                                                              start.time_since_epoch())
                        .count());
  };
  for (auto _ : state) {
    for (int n = 1; n <= kMessages; ++n) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      if (n % 2 == 0) {
        local(n);
        tcp(n);
      } else {
        tcp(n);
        local(n);
      }
    }
  }
  queue->SignalTerminate();
  pump.join();
  ::unlink(static_cast<CcfxRpcLocalEventQueue*>(queue)->SharedFilePath().c_str());
  queue->Release();
  ::shutdown(writer, SHUT_RDWR);
  tcpReader.join();
  ::close(writer);
  ::close(reader);
  if (!handler.ok) state.SkipWithError("a buffer went wrong");
  state.counters["queue median ms"] = Percentile(ours, 0.5);
  state.counters["queue p99 ms"] = Percentile(ours, 0.99);
  state.counters["tcp median ms"] = Percentile(plain, 0.5);
  state.counters["tcp p99 ms"] = Percentile(plain, 0.99);
}
BENCHMARK(BM_OneKiBBufferToTheHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
