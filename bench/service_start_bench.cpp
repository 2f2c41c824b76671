// From exec to the default storage loaded: cfxd started until a client's first
// context is made over RPC (the storage of 20,000 objects opened by the
// service at its activation), beside a program exec'd to open the same file
// in-process through libcfx until it holds the configuration. Pairs in
// interleaved rounds of one run; target 1.2. Also reported: SIGTERM to exit of
// cfxd with sixteen clients connected.
//
// Root only (a private mount namespace names the test installation under
// /etc); otherwise the benchmark reports that it was skipped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/ServiceBenchSetup.h"
#include "rpc/Rpc.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"
#include "zk/qal/osdep/SharedLibrary.h"

namespace svrtest {
std::string NonLoopbackAddress() { return std::string(); }
}  // namespace svrtest

namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 5;
using cfxbench::kDeviceClass;
using cfxbench::kProductNumber;

// The default storage through libcfx, in-process (the implementation named:
// the entry library's default is the out-of-process client).
IcfxConfiguration* OpenInProcess(const std::string& directory) {
  using Get = HRESULT (*)(cfxStartupOptions*, IcfxConfiguration**);
  static zk::qal::osdep::SharedLibrary library(zk::qal::String((directory + "/cfx").c_str()), false);
  auto get = reinterpret_cast<Get>(library.getSymbol(zk::qal::ANSIString("cfxGetConfiguration2")));
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_IMPLEMENTATION;
  wchar_t implementation[] = L"cfxin";
  options.implementationName = implementation;
  IcfxConfiguration* configuration = nullptr;
  return SUCCEEDED(get(&options, &configuration)) ? configuration : nullptr;
}

// The in-process side, run in a program exec'd from this one: opens the
// default storage through libcfx, writes one byte to the pipe, ends.
struct InProcessOpener {
  InProcessOpener() {
    const char* fd = std::getenv("CFX_BENCH_OPEN_FD");
    if (fd == nullptr) return;
    IcfxConfiguration* configuration = OpenInProcess(std::getenv("CFX_BENCH_DIR"));
    const char byte = configuration != nullptr ? 1 : 0;
    (void)::write(std::atoi(fd), &byte, 1);
    std::_Exit(0);
  }
} g_opener;

struct Setup {
  bool ok = false;
  std::string directory;
  uint16_t port = 0;

  Setup() {
    if (!cfxbench::EnterInstallation("service_start_bench", directory)) return;
    for (const char* file : {CFX_SVR_LIBRARY, CFX_LIBRARY})
      fs::create_symlink(file, directory + "/" + fs::path(file).filename().string());
    ::setenv("CFX_BENCH_DIR", directory.c_str(), 1);
    port = svrtest::FreePort();
    std::ofstream(directory + "/data/cfx/Data/tessel.ini")
        << "[STORAGE]\nLocalServerEndpoint3 = " << port << "\nEventNameAppend3 = B" << ::getpid() << "\n";
    // The configuration is made in a child: this process must not hold it open.
    const pid_t maker = ::fork();
    if (maker == 0) {
      IcfxConfiguration* configuration = OpenInProcess(directory);
      if (configuration == nullptr) std::_Exit(1);
      const int32_t objects = cfxbench::ObjectCount(20000);
      for (int32_t i = 0; i < objects; ++i) {
        IcfxObject* made = nullptr;
        if (configuration->CreateInstance(kDeviceClass, 1, &made) != S_OK) std::_Exit(1);
        made->SetU32(kProductNumber, static_cast<uint32_t>(i));
        made->Release();
        if ((i + 1) % 1000 == 0 && configuration->Commit(0, nullptr) != S_OK) std::_Exit(1);
      }
      if (configuration->Commit(0, nullptr) != S_OK) std::_Exit(1);
      configuration->Release();
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(maker, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~Setup() {
    ::umount2("/etc", MNT_DETACH);
    ::umount2((directory + "/ns").c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    fs::remove("/tmp/CFX:EventSharedMemoryB" + std::to_string(::getpid()), ignored);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

pid_t StartCfxd() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char program[] = CFX_CFXD;
    char* argv[] = {program, nullptr};
    ::execv(program, argv);
    ::_exit(127);
  }
  return pid;
}

// A context made over RPC: the storage is loaded.
bool Connected(uint16_t port, std::vector<std::pair<RPC_BINDING_HANDLE, NDR_CCONTEXT>>* keep) {
  RPC_BINDING_HANDLE binding = svrtest::BindTo(port);
  NDR_CCONTEXT context = nullptr;
  uint32_t version = 0;
  bool made = false;
  try {
    made = svrtest::CallCreate(binding, L"{bench}", 0, 0x40000, &version, &context) == S_OK;
  } catch (...) {
  }
  if (made && keep != nullptr) {
    keep->push_back({binding, context});
    return true;
  }
  if (made) svrtest::CallDestroy(binding, &context);
  RpcBindingFree(&binding);
  return made;
}

void BM_ExecToLoaded(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("no private mount namespace for /etc here (needs root)");
    return;
  }
  auto service = [&] {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = StartCfxd();
    // Polled as a launching client would; each refused try costs the service a little.
    while (!Connected(s.port, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return seconds;
  };
  auto inProcess = [&] {
    int pipe[2];
    if (::pipe(pipe) != 0) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe[0]);
      ::setenv("CFX_BENCH_OPEN_FD", std::to_string(pipe[1]).c_str(), 1);
      char self[4096] = {};
      if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) ::_exit(127);
      char* argv[] = {self, nullptr};
      ::execv(self, argv);
      ::_exit(127);
    }
    ::close(pipe[1]);
    char byte = 0;
    if (::read(pipe[0], &byte, 1) != 1 || byte != 1) std::abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(pipe[0]);
    ::waitpid(pid, nullptr, 0);
    return seconds;
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, service, inProcess);
  state.counters["exec to loaded x"] = timing.ratio;
  state.counters["cfxd ms"] = timing.ours * 1e3;
  state.counters["in-process ms"] = timing.theirs * 1e3;
}
BENCHMARK(BM_ExecToLoaded)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StopWithSixteenClients(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.ok) {
    state.SkipWithError("no private mount namespace for /etc here (needs root)");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const pid_t pid = StartCfxd();
      std::vector<std::pair<RPC_BINDING_HANDLE, NDR_CCONTEXT>> clients;
      while (clients.size() < 16)
        if (!Connected(s.port, &clients)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      times.push_back(cfxbench::Seconds([&] {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }));
      for (auto& [binding, context] : clients) RpcBindingFree(&binding);
    }
  }
  state.counters["SIGTERM to exit ms"] = cfxbench::Median(times) * 1e3;
}
BENCHMARK(BM_StopWithSixteenClients)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
