// Twenty-four client processes of one cfxd each commit every 50 ms and hear
// every other's commits, while four more take turns at one client transaction
// (holding it 20 ms, asking every 10 ms). Reports the delivery lag (the last
// commit to the last reader told of it), each commit's delivery (its commit
// to a reader told) at the median and the 99th percentile, the longest wait
// for the client transaction, and the lag as a multiple of the median commit
// call in the same run. Commits run for 3 s, or CFX_BENCH_LAG_SECONDS.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "bench/ServiceProcess.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/PeerOutput.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCommitters = 24;
constexpr int kTransactors = 4;
constexpr uint32_t kPeriodMs = 50;
constexpr char kObject[] = "5e7e0090-0002-4000-8001-020304050607";

using cfxbench::Percentile;
using cfxbench::Spawn;

void BM_DeliveryLag(benchmark::State& state) {
  std::string directory;
  if (!cfxbench::EnterInstallation("notify_lag_bench", directory)) {
    state.SkipWithError("no private mount namespace for /etc here (needs root)");
    return;
  }
  fs::create_symlink(CFX_SVR_LIBRARY, directory + "/" + fs::path(CFX_SVR_LIBRARY).filename().string());
  const pid_t service = cfxbench::StartService(directory, 'L');
  const char* seconds = std::getenv("CFX_BENCH_LAG_SECONDS");
  const uint32_t count = (seconds != nullptr ? std::strtoul(seconds, nullptr, 10) : 3) * 1000 / kPeriodMs;
  const std::string out = directory + "/out";
  fs::create_directories(out);
  for (auto _ : state) {
    // The first clients are told to retry while the service loads its storage.
    const std::string device = out + "/device.log";
    int status = 0;
    for (int attempt = 0; attempt < 600 && cfxtest::ReadBytes(device).find("modify 0x00000000") == std::string::npos;
         ++attempt) {
      if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::waitpid(Spawn(CFX_OUT_CLIENT, {"localhost", "commit", kObject, "1"}, device), &status, 0);
    }
    std::vector<pid_t> peers;
    for (int i = 0; i < kCommitters; ++i)
      peers.push_back(Spawn(CFX_NOTIFY_PEER,
                            {"commit", kObject, std::to_string(i + 1), std::to_string(count), std::to_string(kPeriodMs),
                             std::to_string(count * (kCommitters - 1)), out + "/c" + std::to_string(i)},
                            out + "/c" + std::to_string(i) + ".log"));
    bool ready = true;
    for (int i = 0; i < kCommitters && ready; ++i)
      ready = outtest::WaitForLine(out + "/c" + std::to_string(i), "ready", std::chrono::seconds(120));
    if (!ready) {
      for (const pid_t pid : peers) ::kill(pid, SIGTERM);
      for (const pid_t pid : peers) ::waitpid(pid, &status, 0);
      state.SkipWithError("a client did not get ready");
      break;
    }
    for (int i = 0; i < kTransactors; ++i)
      peers.push_back(Spawn(CFX_NOTIFY_PEER,
                            {"transact", "lag-bench", std::to_string(count * kPeriodMs / 200), "20", "10",
                             out + "/t" + std::to_string(i)},
                            out + "/t" + std::to_string(i) + ".log"));
    for (int i = 0; i < kCommitters; ++i) std::ofstream(out + "/c" + std::to_string(i) + ".go");
    for (const pid_t pid : peers) ::waitpid(pid, &status, 0);

    std::map<uint64_t, uint64_t> committedAt;  // value -> time
    std::vector<double> calls;
    uint64_t lastCommit = 0, lastTold = 0;
    for (int i = 0; i < kCommitters; ++i) {
      uint64_t previous = 0;
      for (const auto& line : outtest::Lines(out + "/c" + std::to_string(i), "commit")) {
        committedAt[line.at(0)] = line.at(2);
        lastCommit = std::max(lastCommit, line.at(2));
        // The call's time is the gap to the last one, less the pause.
        if (previous != 0) calls.push_back((static_cast<double>(line.at(2) - previous) - kPeriodMs * 1e3) / 1e3);
        previous = line.at(2);
      }
    }
    std::vector<double> delivery;
    size_t heard = 0;
    for (int i = 0; i < kCommitters; ++i)
      for (const auto& line : outtest::Lines(out + "/c" + std::to_string(i), "heard")) {
        ++heard;
        lastTold = std::max(lastTold, line.at(1));
        const auto found = committedAt.find(line.at(0));
        if (found != committedAt.end() && line.at(1) >= found->second)
          delivery.push_back(static_cast<double>(line.at(1) - found->second) / 1e3);
      }
    double longestWait = 0;
    for (int i = 0; i < kTransactors; ++i) {
      const auto asked = outtest::Lines(out + "/t" + std::to_string(i), "asked");
      const auto granted = outtest::Lines(out + "/t" + std::to_string(i), "granted");
      for (size_t r = 0; r < std::min(asked.size(), granted.size()); ++r)
        longestWait = std::max(longestWait, static_cast<double>(granted[r].at(0) - asked[r].at(0)) / 1e3);
    }
    const double lag = lastTold > lastCommit ? static_cast<double>(lastTold - lastCommit) / 1e3 : 0;
    const double medianCall = Percentile(calls, 0.5);
    state.counters["commits"] = static_cast<double>(committedAt.size());
    state.counters["told_of_expected"] =
        static_cast<double>(heard) / static_cast<double>(committedAt.size() * (kCommitters - 1));
    state.counters["lag_ms"] = lag;
    state.counters["delivery_p50_ms"] = Percentile(delivery, 0.5);
    state.counters["delivery_p99_ms"] = Percentile(delivery, 0.99);
    state.counters["transaction_wait_max_ms"] = longestWait;
    state.counters["commit_call_p50_ms"] = medianCall;
    state.counters["lag_over_commit_call"] = medianCall > 0 ? lag / medianCall : 0;
  }
  cfxbench::StopService(service, 'L');
  cfxbench::LeaveInstallation(directory);
}
BENCHMARK(BM_DeliveryLag)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
