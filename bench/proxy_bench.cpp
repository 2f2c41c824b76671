// The storage proxy of this process against a real cfxd, pair by pair in one
// run:
// - "cached get x": GetObject answered from the reply cache beside GetObject
//   of an in-process server configuration over a storage of its own (target 2).
// - "uncached get x": GetObject with the cache emptied first, one call to the
//   service, beside a plain loopback TCP ping-pong of a request and a reply of
//   the same sizes with a process of its own, as cfxd is (target 2). Beside it,
//   for reference, the same ratio against a peer thread of this process.
// - delivery: each commit of this process's proxy timed until another
//   process's proxy hands it to its observer, and until this process's other
//   observer hears it (the in-process side); median and 99th percentile of
//   each (target for the other process: 20 ms and 40 ms). The commit's own
//   time (its syncs) is in both; beside them, the commit's time and what the
//   other process's delivery takes after the commit has returned.
//
// Root only (a private mount namespace names the installation under /etc);
// otherwise the benchmark reports that it was skipped.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRegistrar.h"
#include "bench/BenchRounds.h"
#include "bench/PingPong.h"
#include "bench/BenchRow.h"
#include "bench/ServiceBenchSetup.h"
#include "bench/ServiceProcess.h"
#include "bench/StorageBenchAccess.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using cfxbench::kDeviceClass;
using cfxbench::kProductNumber;

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 2000;
constexpr int kUncachedCallsPerRound = 500;
constexpr int kDeliveries = 200;
constexpr GUID kObject = {0x5e7e0100, 0x1234, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};

CcfxRpcStorageProxy* OpenProxy() {
  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) != S_OK) return nullptr;
  cfxStartupOptions options = cfxShortStartupOptions(url, 0);
  IcfxRemoteStorage* storage = nullptr;
  const HRESULT result = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
  cfxFree(url);
  return result == S_OK ? static_cast<CcfxRpcStorageProxy*>(storage) : nullptr;
}

using clienttest::Commit;

// Calls `arrived` on the pump thread for every buffer.
class Observer final : public IcfxRemoteStorageObserver {
 public:
  explicit Observer(std::function<void()> arrived) : arrived_(std::move(arrived)) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(uint32_t, const unsigned char*) override {
    arrived_();
    return S_OK;
  }
  HRESULT NotifyDisconnected() override { return S_OK; }
  HRESULT NotifyConnected() override { return S_OK; }

 private:
  std::function<void()> arrived_;
};

uint32_t AddObserver(CcfxRpcStorageProxy* proxy, Observer* observer) {
  IcfxRemoteStorageMonitor* monitor = nullptr;
  uint32_t cookie = 0xFFFFFFFF;
  if (proxy->QueueAddObserver(0, observer, &monitor) != S_OK || monitor->Wait(&cookie) != S_OK) std::abort();
  monitor->Release();
  return cookie;
}

// The other process: a proxy of its own whose observer writes one byte to the
// pipe per buffer; "ready" is the first byte. Run from main, after every
// library's statics are made.
[[noreturn]] void RunObserverProcess(int out) {
  CcfxRpcStorageProxy* proxy = OpenProxy();
  if (proxy == nullptr) std::_Exit(1);
  Observer observer([out] {
    const char byte = 1;
    if (::write(out, &byte, 1) != 1) std::_Exit(1);
  });
  AddObserver(proxy, &observer);
  const char ready = 0;
  if (::write(out, &ready, 1) != 1) std::_Exit(1);
  for (;;) ::pause();  // ended by SIGTERM
}

struct Setup {
  bool ok = false;
  std::string directory;
  pid_t service = -1;
  CcfxRpcStorageProxy* proxy = nullptr;

  Setup() {
    if (!cfxbench::EnterInstallation("proxy_bench", directory)) return;
    fs::create_symlink(CFX_SVR_LIBRARY, directory + "/" + fs::path(CFX_SVR_LIBRARY).filename().string());
    service = cfxbench::StartService(directory, 'P');
    proxy = OpenProxy();  // retries while the storage loads
    if (proxy == nullptr) return;
    ok = Commit(proxy, 0xFFFFFFFE, svrtest::ChangeBuffer().Add(kDeviceClass, kObject).Bytes()) == S_OK &&
         Commit(proxy, 0xFFFFFFFE,
                svrtest::ChangeBuffer().ModifyU32(kDeviceClass, kObject, kProductNumber, 1).Bytes()) == S_OK;
  }
  ~Setup() {
    if (proxy != nullptr) static_cast<IcfxRemoteStorage*>(proxy)->Release();
    cfxbench::StopService(service, 'P');
    cfxbench::LeaveInstallation(directory);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_CachedGetObject(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  // The in-process side: a server configuration over a storage of its own.
  const std::string path = cfxbench::TempPath("proxy_bench.cfx");
  ::unlink(path.c_str());
  TOrbSwizzler<COrbDatabaseBase> database;
  CcfxOrbStorage* storage = cfxbench::OpenBenchStorage(path, CFX_DD_LIBRARY, database);
  cfxbench::BenchRegistrar registrar;
  CcfxCfgConfiguration* configuration = cfxbench::AttachConfiguration(&registrar, storage);
  std::vector<GUID> guids;
  cfxbench::CreateCommitted(*storage, 42, 1, 1, guids);
  auto* inProcess = static_cast<IcfxConfiguration3*>(configuration);

  unsigned char* body = nullptr;
  uint32_t size = 0;
  if (s.proxy->GetObject(0, &kObject, &body, &size) != S_OK) std::abort();
  cfxFree(body);
  auto cached = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kCallsPerRound; ++i) {
        unsigned char* got = nullptr;
        uint32_t n = 0;
        if (s.proxy->GetObject(0, &kObject, &got, &n) != S_OK) std::abort();
        cfxFree(got);
      }
    });
  };
  auto configured = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kCallsPerRound; ++i) {
        IcfxObject* object = nullptr;
        if (inProcess->GetObject(guids[0], &object) != S_OK) std::abort();
        object->Release();
      }
    });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, cached, configured);
  state.counters["cached get x"] = timing.ratio;
  state.counters["proxy us"] = timing.ours * 1e6 / kCallsPerRound;
  state.counters["configuration us"] = timing.theirs * 1e6 / kCallsPerRound;
  cfxbench::EndConfiguration(configuration);
  StorageTestAccess::Pending(*storage)->Clear();
  storage->Release();
  database.clear();
  ::unlink(path.c_str());
}
BENCHMARK(BM_CachedGetObject)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UncachedGetObject(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  auto* cache = static_cast<IcfxBufferCache*>(s.proxy->CacheForTest());
  unsigned char* body = nullptr;
  uint32_t size = 0;
  cache->FlushCache();
  if (s.proxy->GetObject(0, &kObject, &body, &size) != S_OK) std::abort();
  cfxFree(body);
  // The call's sizes on the wire: the request header (operation, object
  // fields, call, length, version, interface, representation), the context
  // handle, the identity and the object's ID; the reply header, its length
  // and the body.
  const size_t request = 52 + 20 + 4 + 16;
  const size_t reply = 28 + 4 + size;
  cfxbench::PingPong peer(request, Bytes(reply, 7), cfxbench::PingPong::Peer::kProcess);
  cfxbench::PingPong threadPeer(request, Bytes(reply, 7));
  const Bytes sent(request, 3);
  Bytes echoed;
  auto proxied = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kUncachedCallsPerRound; ++i) {
        cache->FlushCache();
        unsigned char* got = nullptr;
        uint32_t n = 0;
        if (s.proxy->GetObject(0, &kObject, &got, &n) != S_OK) std::abort();
        cfxFree(got);
      }
    });
  };
  auto pingPong = [&](cfxbench::PingPong& with) {
    return [&] {
      return cfxbench::Seconds([&] {
        for (int i = 0; i < kUncachedCallsPerRound; ++i) with.Call(sent, echoed);
      });
    };
  };
  cfxbench::PairTiming timing, threadTiming;
  for (auto _ : state) {
    timing = cfxbench::Interleave(kRounds, proxied, pingPong(peer));
    threadTiming = cfxbench::Interleave(kRounds, proxied, pingPong(threadPeer));
  }
  state.counters["uncached get x"] = timing.ratio;
  state.counters["proxy us"] = timing.ours * 1e6 / kUncachedCallsPerRound;
  state.counters["ping-pong us"] = timing.theirs * 1e6 / kUncachedCallsPerRound;
  state.counters["x thread peer"] = threadTiming.ratio;
  state.counters["thread ping-pong us"] = threadTiming.theirs * 1e6 / kUncachedCallsPerRound;
  state.counters["reply bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_UncachedGetObject)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeliveryToAnotherProcess(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  int pipe[2];
  if (::pipe(pipe) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    ::setenv("CFX_BENCH_OBSERVER_FD", std::to_string(pipe[1]).c_str(), 1);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) ::_exit(127);
    char* argv[] = {self, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  ::close(pipe[1]);
  char byte = 1;
  if (::read(pipe[0], &byte, 1) != 1 || byte != 0) std::abort();

  std::mutex lock;
  std::condition_variable heard;
  Clock::time_point inProcessAt{};
  bool inProcessHeard = false;
  Observer committer([] {});
  Observer other([&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      inProcessAt = Clock::now();
      inProcessHeard = true;
    }
    heard.notify_all();
  });
  const uint32_t committerCookie = AddObserver(s.proxy, &committer);
  const uint32_t otherCookie = AddObserver(s.proxy, &other);
  std::vector<double> crossMs, inProcessMs, commitMs, afterCommitMs;
  std::mt19937 random(5);
  uint32_t product = 100;
  for (auto _ : state) {
    for (int i = 0; i < kDeliveries; ++i) {
      // A random pause, so that commits meet the queues' polls at any phase.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
      {
        std::lock_guard<std::mutex> guard(lock);
        inProcessHeard = false;
      }
      const auto start = Clock::now();
      if (Commit(s.proxy, committerCookie,
                 svrtest::ChangeBuffer().ModifyU32(kDeviceClass, kObject, kProductNumber, ++product).Bytes()) != S_OK)
        std::abort();
      commitMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (::read(pipe[0], &byte, 1) != 1) std::abort();
      const auto crossAt = Clock::now();
      std::unique_lock<std::mutex> guard(lock);
      heard.wait(guard, [&] { return inProcessHeard; });
      crossMs.push_back(std::chrono::duration<double, std::milli>(crossAt - start).count());
      afterCommitMs.push_back(crossMs.back() - commitMs.back());
      inProcessMs.push_back(std::chrono::duration<double, std::milli>(inProcessAt - start).count());
    }
  }
  state.counters["other process median ms"] = cfxbench::Median(crossMs);
  state.counters["other process p99 ms"] = cfxbench::Percentile(crossMs, 0.99);
  state.counters["in-process median ms"] = cfxbench::Median(inProcessMs);
  state.counters["in-process p99 ms"] = cfxbench::Percentile(inProcessMs, 0.99);
  state.counters["commit median ms"] = cfxbench::Median(commitMs);
  state.counters["commit p99 ms"] = cfxbench::Percentile(commitMs, 0.99);
  state.counters["other process after commit median ms"] = cfxbench::Median(afterCommitMs);
  state.counters["other process after commit p99 ms"] = cfxbench::Percentile(afterCommitMs, 0.99);
  for (const uint32_t cookie : {committerCookie, otherCookie}) {
    IcfxRemoteStorageMonitor* monitor = nullptr;
    if (s.proxy->QueueRemoveObserver(0, cookie, &monitor) == S_OK) {
      monitor->Wait(nullptr);
      monitor->Release();
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ::close(pipe[0]);
}
BENCHMARK(BM_DeliveryToAnotherProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* fd = std::getenv("CFX_BENCH_OBSERVER_FD")) RunObserverProcess(std::atoi(fd));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
