// Honest readers of one cfxd beside readers that fall behind. Four client
// processes commit every 50 ms and hear each other's commits while one of
// these runs beside them: nothing (the control), a remote change stream of
// another user that never reads (after one large commit fills its buffers), a
// local client of another user stopped for the whole run, one that runs 50 ms
// every 4.5 s, a peer of another user churning connections (connect, create a
// context, close, as fast as it can). Reports per case the honest readers'
// delivery lag (commit to a reader told of it) at the median, the 99th
// percentile and the maximum, the median commit call as a multiple of the
// control's, and how long a new client of another user waits for its context.
// Stated bounds: lag within 1 s beside each, commits within twice the
// control, a new client served within 1 s. Each case runs 10 s, or
// CFX_BENCH_LAG_SECONDS. Needs root (another user, a private mount namespace).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/ChildProgram.h"
#include "bench/ServiceBenchSetup.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/PeerOutput.h"
#include "tests/source/Servers/Out/Client/proxy/HostilePeers.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kHonest = 4;
constexpr uint32_t kPeriodMs = 50;
constexpr char kObject[] = "5e7e0090-0007-4000-8001-020304050607";
constexpr char kWatched[] = "{5E7E0090-0008-4000-8001-020304050607}";

enum class Beside { kNothing, kMuteStream, kStoppedReader, kBarelyRunning, kChurningPeer };

using cfxbench::Percentile;
using cfxbench::Spawn;

struct Service {
  pid_t pid = -1;
  struct {
    uint16_t local, bootstrap, remote, events;
  } ports{};
};

// cfxd with remote access on, on ports of its own.
Service Start(const std::string& directory) {
  Service service;
  service.ports = {svrtest::FreePort(), svrtest::FreePort(), svrtest::FreePort(), svrtest::FreePort()};
  std::ofstream(directory + "/data/cfx/Data/tessel.ini")
      << "[STORAGE]\nRemoteServerEnabled3 = 1\nEventNameAppend3 = H" << ::getpid()
      << "\nLocalServerEndpoint3 = " << service.ports.local << "\nBootstrapEndpoint3 = " << service.ports.bootstrap
      << "\nRemoteServerEndpoint3 = " << service.ports.remote << "\nRemoteEventPort3 = " << service.ports.events
      << "\n";
  service.pid = Spawn(CFX_CFXD, {}, directory + "/cfxd.log");
  for (int i = 0; i < 600 && !svrtest::Accepts("127.0.0.1", service.ports.local); ++i) std::this_thread::sleep_for(100ms);
  return service;
}

// Another user's peer that connects, asks for a context and closes, again and again.
pid_t Churn(uint16_t port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(outtest::kNobody) != 0 || ::setuid(outtest::kNobody) != 0) ::_exit(90);
    for (uint32_t n = 0;; ++n) {
      const int fd = outtest::ConnectFrom("127.0.0.1", port, 0);
      if (fd < 0) continue;
      outtest::MuteSendAll(fd, outtest::MuteRequest(0, svrtest::CreateBody("{churn-" + std::to_string(n % 1000) + "}",
                                                                            0, 0x40000)));
      unsigned char reply[56];
      (void)::recv(fd, reply, sizeof reply, MSG_WAITALL);
      ::close(fd);
    }
  }
  return pid;
}

// Milliseconds another user's new client waits for its context (and its stream's hello).
double NewClientMs(const Service& service) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t client = outtest::StartMuteStream(service.ports.local, service.ports.events);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  outtest::EndMuteStream(client);
  return client > 0 ? ms : -1;
}

void BM_HonestBesideHostile(benchmark::State& state) {
  const auto beside = static_cast<Beside>(state.range(0));
  std::string directory;
  // Each case enters an installation of its own and leaves it removed: the
  // next one makes its directory where the first did.
  const char* temporary = std::getenv("TMPDIR");
  const std::string before = temporary != nullptr ? temporary : "";
  if (::geteuid() != 0 || !cfxbench::EnterInstallation("hostile_delivery_bench", directory)) {
    state.SkipWithError("needs root: another user and a private mount namespace for /etc");
    return;
  }
  fs::create_symlink(CFX_SVR_LIBRARY, directory + "/" + fs::path(CFX_SVR_LIBRARY).filename().string());
  const Service service = Start(directory);
  const char* seconds = std::getenv("CFX_BENCH_LAG_SECONDS");
  const uint32_t runMs = (seconds != nullptr ? std::strtoul(seconds, nullptr, 10) : 10) * 1000;
  const uint32_t count = runMs / kPeriodMs;
  const std::string out = directory + "/out";
  fs::create_directories(out);
  // The shared levels as the install leaves them, for the watch client of another user.
  for (const char* sub : {"/shared", "/shared/mutex", "/shared/namedEvent", "/tmp"}) {
    fs::create_directories(directory + sub);
    fs::permissions(directory + sub, fs::perms::all | fs::perms::sticky_bit);
  }
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  for (auto _ : state) {
    int status = 0;
    for (const char* device : {kObject, "5e7e0090-0008-4000-8001-020304050607"}) {
      const std::string log = out + "/device.log";
      for (int attempt = 0; attempt < 600 && cfxtest::ReadBytes(log).find("commit 0x00000000") == std::string::npos;
           ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(100ms);
        ::waitpid(Spawn(CFX_OUT_CLIENT, {"localhost", "commit", device, "1"}, log), &status, 0);
      }
      fs::remove(log);
    }
    pid_t hostile = -1;
    bool watch = false;
    if (beside == Beside::kMuteStream) {
      hostile = outtest::StartMuteStream(service.ports.local, service.ports.events);
      ::waitpid(Spawn(CFX_OUT_CLIENT, {"localhost", "commit-many", "9", "100000"}, out + "/bulk.log"), &status, 0);
    } else if (beside == Beside::kStoppedReader || beside == Beside::kBarelyRunning) {
      hostile = outtest::MakeNobodysFile(out, out + "/watch")
                    ? Spawn(CFX_WATCH_CLIENT, {kWatched, "200", out + "/watch"}, out + "/watch.log", outtest::kNobody)
                    : -1;
      watch = outtest::WaitForLine(out + "/watch", "ready", 120s);
    } else if (beside == Beside::kChurningPeer) {
      hostile = Churn(service.ports.local);
    }
    std::vector<pid_t> peers;
    for (int i = 0; i < kHonest; ++i)
      peers.push_back(Spawn(CFX_NOTIFY_PEER,
                            {"commit", kObject, std::to_string(i + 1), std::to_string(count), std::to_string(kPeriodMs),
                             std::to_string(count * (kHonest - 1)), out + "/c" + std::to_string(i)},
                            out + "/c" + std::to_string(i) + ".log"));
    for (int i = 0; i < kHonest; ++i) outtest::WaitForLine(out + "/c" + std::to_string(i), "ready", 120s);
    for (int i = 0; i < kHonest; ++i) std::ofstream(out + "/c" + std::to_string(i) + ".go");
    std::atomic<bool> running{true};
    std::thread pressing([&] {
      if (!watch) return;
      ::kill(hostile, SIGSTOP);
      while (running.load()) {
        std::this_thread::sleep_for(beside == Beside::kBarelyRunning ? 4450ms : 100ms);
        if (beside != Beside::kBarelyRunning) continue;
        ::kill(hostile, SIGCONT);
        std::this_thread::sleep_for(50ms);
        ::kill(hostile, SIGSTOP);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs / 2));
    const double newClient = NewClientMs(service);
    for (const pid_t pid : peers) ::waitpid(pid, &status, 0);
    running = false;
    pressing.join();
    if (watch) {
      ::kill(hostile, SIGCONT);
      std::ofstream(out + "/watch.stop");
      ::waitpid(hostile, &status, 0);
      fs::remove(out + "/watch.stop");
    } else if (hostile > 0) {
      ::kill(hostile, SIGKILL);
      ::waitpid(hostile, &status, 0);
    }

    std::map<uint64_t, uint64_t> committedAt;
    std::vector<double> calls;
    for (int i = 0; i < kHonest; ++i) {
      uint64_t previous = 0;
      for (const auto& line : outtest::Lines(out + "/c" + std::to_string(i), "commit")) {
        committedAt[line.at(0)] = line.at(2);
        if (previous != 0) calls.push_back((static_cast<double>(line.at(2) - previous) - kPeriodMs * 1e3) / 1e3);
        previous = line.at(2);
      }
    }
    std::vector<double> lag;
    size_t heard = 0;
    for (int i = 0; i < kHonest; ++i)
      for (const auto& line : outtest::Lines(out + "/c" + std::to_string(i), "heard")) {
        ++heard;
        const auto found = committedAt.find(line.at(0));
        if (found != committedAt.end() && line.at(1) >= found->second)
          lag.push_back(static_cast<double>(line.at(1) - found->second) / 1e3);
      }
    state.counters["told_of_expected"] =
        static_cast<double>(heard) / static_cast<double>(std::max<size_t>(1, committedAt.size() * (kHonest - 1)));
    state.counters["lag_p50_ms"] = Percentile(lag, 0.5);
    state.counters["lag_p99_ms"] = Percentile(lag, 0.99);
    state.counters["lag_max_ms"] = lag.empty() ? 0 : *std::max_element(lag.begin(), lag.end());
    state.counters["commit_call_p50_ms"] = Percentile(calls, 0.5);
    state.counters["new_client_ms"] = newClient;
  }
  ::kill(service.pid, SIGTERM);
  int status = 0;
  ::waitpid(service.pid, &status, 0);
  cfxbench::LeaveInstallation(directory);
  if (temporary != nullptr) ::setenv("TMPDIR", before.c_str(), 1);
  else ::unsetenv("TMPDIR");
}
BENCHMARK(BM_HonestBesideHostile)
    ->ArgName("beside")
    ->Arg(static_cast<int>(Beside::kNothing))
    ->Arg(static_cast<int>(Beside::kMuteStream))
    ->Arg(static_cast<int>(Beside::kStoppedReader))
    ->Arg(static_cast<int>(Beside::kBarelyRunning))
    ->Arg(static_cast<int>(Beside::kChurningPeer))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
