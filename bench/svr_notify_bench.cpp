// One change buffer reaching ten local reader processes (shared file and named
// events) and two remote ones (the change port on loopback), beside a plain
// program writing the same framed bytes to twelve loopback TCP connections read
// by twelve processes. Both sides use the same reader program (its TCP form for
// the plain side) that keeps nothing; a round delivers a run of buffers and ends
// when every reader has read them all and exited. Reader start-up is off the clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "source/Servers/Out/Server/CcfxRemLocalClientNotifier.h"
#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"

namespace {

constexpr int kLocal = 10;
constexpr int kRemote = 2;
constexpr int kRounds = 5;

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(CFX_NOTIFY_READER)};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(CFX_NOTIFY_READER, argv.data());
    ::_exit(127);
  }
  return pid;
}

bool AllExitedCleanly(const std::vector<pid_t>& pids) {
  bool clean = true;
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return clean;
}

std::string Name(const char* kind, int n) { return std::string("{bench-") + kind + std::to_string(n) + "}"; }

// Ours: the local notifier and the change port, as the dispatch calls them.
double Ours(const std::string& path, const std::vector<unsigned char>& buffer, int messages, bool& ok) {
  CcfxRemLocalClientNotifier local;
  CcfxRemSocketClientNotifierManager remote;
  if (local.CreateSharedMemoryAt(path) != 0 || remote.Listen("127.0.0.1", 0) != 0) {
    ok = false;
    return 0;
  }
  std::vector<pid_t> readers;
  const std::string count = std::to_string(messages);
  for (int i = 0; i < kLocal; ++i) {
    local.AddClient(Name("l", i));
    readers.push_back(Spawn({path, Name("l", i), count, "-"}));
  }
  for (int i = 0; i < kRemote; ++i) {
    remote.Register(Name("r", i), "127.0.0.1");
    readers.push_back(Spawn({"tcp", std::to_string(remote.Port()), Name("r", i), count, "-"}));
  }
  for (int i = 0; i < kRemote; ++i)
    while (!remote.Connected(Name("r", i))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = cfxbench::Seconds([&] {
    for (int m = 0; m < messages; ++m) {
      local.NotifyChanges("", static_cast<uint32_t>(buffer.size()), buffer.data(), false);
      remote.Send("", static_cast<uint32_t>(buffer.size()), buffer.data(), false);
    }
    ok = AllExitedCleanly(readers) && ok;
  });
  return seconds;
}

// The peer: twelve connections, each written the length and the bytes in turn.
double Theirs(const std::vector<unsigned char>& buffer, int messages, bool& ok) {
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listening, 16) != 0 ||
      ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ok = false;
    return 0;
  }
  std::vector<pid_t> readers;
  const std::string count = std::to_string(messages);
  const std::string port = std::to_string(ntohs(address.sin_port));
  for (int i = 0; i < kLocal + kRemote; ++i) readers.push_back(Spawn({"tcp", port, Name("p", i), count, "-"}));
  std::vector<int> streams;
  for (int i = 0; i < kLocal + kRemote; ++i) {
    const int stream = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    unsigned char hello[64];  // the hello, not looked at
    ::recv(stream, hello, sizeof hello, 0);
    streams.push_back(stream);
  }
  const uint32_t size = static_cast<uint32_t>(buffer.size());
  unsigned char header[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                             static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
  const double seconds = cfxbench::Seconds([&] {
    for (int m = 0; m < messages; ++m)
      for (const int stream : streams) {
        size_t sent = 0;
        const size_t total = sizeof header + buffer.size();
        while (sent < total) {
          iovec parts[2];
          int n = 0;
          if (sent < sizeof header) parts[n++] = {header + sent, sizeof header - sent};
          const size_t done = sent > sizeof header ? sent - sizeof header : 0;
          parts[n++] = {const_cast<unsigned char*>(buffer.data()) + done, buffer.size() - done};
          const ssize_t wrote = ::writev(stream, parts, n);
          if (wrote <= 0) {
            ok = false;
            break;
          }
          sent += static_cast<size_t>(wrote);
        }
      }
    ok = AllExitedCleanly(readers) && ok;
  });
  for (const int stream : streams) ::close(stream);
  ::close(listening);
  return seconds;
}

void BM_OneBufferToTwelveReaders(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const int messages = size <= 4096 ? 200 : 10;
  std::vector<unsigned char> buffer(size);
  for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<unsigned char>(i * 13);
  const std::string path = "/tmp/cfxbench" + std::to_string(::getpid()) + ":CFX:EventSharedMemory";
  bool ok = true;
  cfxbench::PairTiming timing;
  for (auto _ : state)
    timing = cfxbench::Interleave(kRounds, [&] { return Ours(path, buffer, messages, ok); },
                                  [&] { return Theirs(buffer, messages, ok); });
  ::unlink(path.c_str());
  if (!ok) state.SkipWithError("a reader did not read every buffer");
  state.counters["notify x"] = timing.ratio;
  state.counters["ours us/buffer"] = timing.ours * 1e6 / messages;
  state.counters["plain us/buffer"] = timing.theirs * 1e6 / messages;
}
BENCHMARK(BM_OneBufferToTwelveReaders)->Arg(1024)->Arg(1500000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
