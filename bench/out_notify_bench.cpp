// A 1 KiB change buffer from the service's write (its change port) to the
// handler of a client's remote event queue, whose pump thread waits as the
// proxy's does (no time-out, the 25 ms poll), beside the same framed bytes
// written on a plain loopback TCP connection to a thread blocked in recv.
// Rounds alternate the two sides; each side's buffers start at random phases
// of the poll. Reports the median and the 99th percentile of each side's
// latency.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/LoopbackPair.h"
#include "source/Servers/Out/Client/proxy/cfxRpcRemoteEventQueue.h"
#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"
#include "tests/source/Servers/Out/Client/proxy/ChangesHandler.h"

namespace {

using Clock = std::chrono::steady_clock;
using cfxbench::Percentile;

constexpr int kRounds = 400;
constexpr size_t kBuffer = 1024;

// Keeps the named events' state files and semaphore sets out of the machine's
// shared directory.
void UsePrivateSharedDirectory() {
  static std::string directory;
  if (!directory.empty()) return;
  std::string pattern = std::filesystem::temp_directory_path().string() + "/cfxbench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  directory = pattern;
  ::setenv("ZKQALTMPSHAREDFILEDIR", pattern.c_str(), 1);
  ::setenv("ZKPUBAPPDATADIR", pattern.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  });
}

// Stamps the arrival of each buffer from the service.
class StampingHandler final : public cfxtest::ChangesHandler {
 public:
  HRESULT HandleNotifyChanges(uint32_t, uint32_t byteCount, const unsigned char*) override {
    if (byteCount == kBuffer) arrived.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    return S_OK;
  }
  std::atomic<int64_t> arrived{0};
};

// The plain side: a loopback connection whose reader thread stamps each whole frame.
class PlainPair {
 public:
  PlainPair() {
    const cfxbench::LoopbackPair pair = cfxbench::ConnectLoopback();
    reader_ = pair.reader;
    writer_ = pair.writer;
    thread_ = std::thread([this] { Read(); });
  }
  ~PlainPair() {
    ::shutdown(reader_, SHUT_RDWR);
    thread_.join();
    ::close(reader_);
    ::close(writer_);
  }
  bool Write(const std::vector<unsigned char>& frame) {
    return ::send(writer_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  std::atomic<int64_t> arrived{0};

 private:
  void Read() {
    std::vector<unsigned char> buffer(4 + kBuffer);
    while (cfxbench::ReadAll(reader_, buffer.data(), buffer.size())) {
      arrived.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
  }
  int reader_ = -1;
  int writer_ = -1;
  std::thread thread_;
};

// Seconds from `start` until `arrived` moves past it (at most 1 s).
double Latency(Clock::time_point start, const std::atomic<int64_t>& arrived) {
  const int64_t from = start.time_since_epoch().count();
  while (arrived.load(std::memory_order_acquire) < from) {
    if (Clock::now() - start > std::chrono::seconds(1)) return 1;
    std::this_thread::yield();
  }
  return std::chrono::duration<double>(Clock::duration(arrived.load() - from)).count();
}

void BM_OneKiBToTheHandlerBesidePlainTcp(benchmark::State& state) {
  UsePrivateSharedDirectory();
  CcfxRemSocketClientNotifierManager notifier;
  if (notifier.Listen("127.0.0.1", 0) != 0 || notifier.Register("{bench}", "127.0.0.1") != S_OK) {
    state.SkipWithError("the change port cannot listen");
    return;
  }
  const std::wstring url = L"127.0.0.1:51700," + std::to_wstring(notifier.Port());
  IcfxRemoteEventQueue* queue = nullptr;
  if (CcfxRpcRemoteEventQueue::Create(L"{bench}", url.c_str(), &queue) != S_OK) {
    state.SkipWithError("the remote queue cannot connect");
    return;
  }
  for (int i = 0; i < 1000 && !notifier.Connected("{bench}"); ++i) ::usleep(1000);
  StampingHandler handler;
  std::thread pump([&] {
    while (queue->WaitForEvents(&handler, -1) == 0) {
    }
  });
  PlainPair plain;
  const std::vector<unsigned char> buffer(kBuffer, 0x5A);
  std::vector<unsigned char> frame = {static_cast<unsigned char>(kBuffer), static_cast<unsigned char>(kBuffer >> 8), 0,
                                      0};
  frame.insert(frame.end(), buffer.begin(), buffer.end());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, 25000);

  std::vector<double> ours, theirs;
  auto oursOnce = [&] {
    ::usleep(static_cast<useconds_t>(phase(random)));
    const Clock::time_point start = Clock::now();
    notifier.Send("", kBuffer, buffer.data(), false);
    ours.push_back(Latency(start, handler.arrived));
  };
  auto theirsOnce = [&] {
    ::usleep(static_cast<useconds_t>(phase(random)));
    const Clock::time_point start = Clock::now();
    plain.Write(frame);
    theirs.push_back(Latency(start, plain.arrived));
  };
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2 == 0) {
        oursOnce();
        theirsOnce();
      } else {
        theirsOnce();
        oursOnce();
      }
    }
  }
  queue->SignalTerminate();
  pump.join();
  queue->Release();
  state.counters["queue median ms"] = Percentile(ours, 0.5) * 1e3;
  state.counters["queue p99 ms"] = Percentile(ours, 0.99) * 1e3;
  state.counters["tcp median ms"] = Percentile(theirs, 0.5) * 1e3;
  state.counters["tcp p99 ms"] = Percentile(theirs, 0.99) * 1e3;
}
BENCHMARK(BM_OneKiBToTheHandlerBesidePlainTcp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
