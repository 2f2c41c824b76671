// Wake-up latency of a named event across two processes, against a pipe
// ping-pong between the same two processes (the kernel's cheapest cross-process
// wake-up); compare the round trips of one run. The round trip through waits
// over several events (as the client's change queues wait, polling every
// 25 ms) shows that a set wakes such a wait at once, not at its next poll.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zk/qal/osdep/NamedEvent.h"
#include "zk/qal/osdep/WaitForMultiple.h"

namespace {

using zk::qal::String;
using zk::qal::osdep::NamedEvent;

constexpr uint32_t kQueuePollMs = 25;

// The echo process: exec'd from the benchmark so that it shares no open file
// with it. Runs before main and never returns.
const bool g_echo = [] {
  const char* mode = std::getenv("CFX_BENCH_ECHO");
  if (mode == nullptr) return false;
  NamedEvent ping(String("bench_ping"), false, false), pong(String("bench_pong"), false, false);
  NamedEvent stop(String("bench_stop"), true, false);
  if (mode[0] == 'm') {
    NamedEvent* events[] = {&stop, &ping};
    while (zk::qal::osdep::WaitForMultiple(2, events, false, zk::qal::osdep::kWaitNoLimit, kQueuePollMs) == 1)
      pong.set();
  } else {
    while (!stop.isSet())
      if (ping.wait(100)) pong.set();
  }
  std::_Exit(0);
}();

// mode "1": the echo waits on the ping alone; "m": over several events.
pid_t StartEcho(const char* mode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_BENCH_ECHO", mode, 1);
    ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

// Keeps the benchmark's state files and semaphore sets out of the machine's
// shared directory; the echo process inherits the setting.
std::string g_sharedDirectory;

void UsePrivateSharedDirectory() {
  if (!g_sharedDirectory.empty()) return;
  std::string pattern = std::filesystem::temp_directory_path().string() + "/cfxbench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  g_sharedDirectory = pattern;
  ::setenv("ZKQALTMPSHAREDFILEDIR", pattern.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_sharedDirectory, ignored);
  });
}

void BM_NamedEventRoundTrip(benchmark::State& state) {
  UsePrivateSharedDirectory();
  NamedEvent ping(String("bench_ping"), false, false), pong(String("bench_pong"), false, false);
  NamedEvent stop(String("bench_stop"), true, false);
  stop.reset();
  const pid_t echo = StartEcho("1");
  ping.set();
  pong.wait(NamedEvent::kInfinite);  // the echo process is up
  for (auto _ : state) {
    ping.set();
    pong.wait(NamedEvent::kInfinite);
  }
  stop.set();
  ::waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_NamedEventRoundTrip)->UseRealTime();

void BM_WaitForMultipleRoundTrip(benchmark::State& state) {
  UsePrivateSharedDirectory();
  NamedEvent ping(String("bench_ping"), false, false), pong(String("bench_pong"), false, false);
  NamedEvent stop(String("bench_stop"), true, false);
  stop.reset();
  const pid_t echo = StartEcho("m");
  NamedEvent* events[] = {&stop, &pong};
  auto roundTrip = [&] {
    ping.set();
    return zk::qal::osdep::WaitForMultiple(2, events, false, zk::qal::osdep::kWaitNoLimit, kQueuePollMs) == 1;
  };
  roundTrip();  // the echo process is up
  for (auto _ : state) {
    if (!roundTrip()) {
      state.SkipWithError("the echo process stopped");
      break;
    }
  }
  stop.set();
  ::waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_WaitForMultipleRoundTrip)->UseRealTime();

void BM_PipeRoundTrip(benchmark::State& state) {
  int there[2], back[2];
  if (::pipe(there) != 0 || ::pipe(back) != 0) return state.SkipWithError("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(there[1]);  // so that the parent's close ends the loop
    ::close(back[0]);
    char byte;
    while (::read(there[0], &byte, 1) == 1 && ::write(back[1], &byte, 1) == 1) {
    }
    std::_Exit(0);
  }
  ::close(there[0]);
  ::close(back[1]);
  char byte = 'x';
  for (auto _ : state) {
    if (::write(there[1], &byte, 1) != 1 || ::read(back[0], &byte, 1) != 1) {
      state.SkipWithError("pipe round trip failed");
      break;
    }
  }
  ::close(there[1]);
  ::waitpid(pid, nullptr, 0);
  ::close(back[0]);
}
BENCHMARK(BM_PipeRoundTrip)->UseRealTime();

}  // namespace
