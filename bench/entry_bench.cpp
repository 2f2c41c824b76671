// The client library's entry against a real cfxd, pair by pair in one run:
// - "shared open x": a shared open of "localhost" through libcfx, which finds
//   the registered configuration (one is held open), and its release, beside
//   the same open through a direct call of the loaded libcfxout's entry
//   (target 2);
// - a private open and release (connect, register, observer) through libcfx,
//   printed beside an open and release of the default storage through the
//   in-process library, in another process with a fresh default storage of
//   its own (the service holds its storage's writer lock).
//
// Root only (a private mount namespace names the installation under /etc);
// otherwise the benchmark reports that it was skipped.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchRounds.h"
#include "bench/PrivateEtc.h"
#include "bench/ServiceProcess.h"
#include "bench/SideProcess.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 15;
constexpr int kSharedOpensPerRound = 2000;
constexpr int kPrivateOpensPerRound = 20;

using GetConfiguration = HRESULT (*)(const wchar_t*, uint32_t, IcfxConfiguration**);
using GetConfiguration2 = HRESULT (*)(cfxStartupOptions*, IcfxConfiguration**);

void Link(const char* file, const std::string& directory) {
  fs::create_symlink(file, directory + "/" + fs::path(file).filename().string());
}

void* Symbol(void* library, const char* name) {
  void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
  if (symbol == nullptr) std::abort();
  return symbol;
}

// The in-process side's process: on each request (a count) it opens and
// releases the default storage through libcfx with the in-process library
// that many times, and answers the seconds it took. Run from main.
[[noreturn]] void RunInProcessSide(int in, int out) {
  void* entry = ::dlopen(CFX_ENTRY_LIBRARY, RTLD_NOW | RTLD_LOCAL);  // its loader finds libcfxin by /etc
  const auto get = reinterpret_cast<GetConfiguration2>(Symbol(entry, "cfxGetConfigurationEx"));
  auto openAndRelease = [&] { cfxbench::OpenInProcessOrExit(get)->Release(); };
  openAndRelease();  // the storage made and loaded once, off the clock
  int32_t count = 0;
  while (::read(in, &count, sizeof count) == sizeof count) {
    const double seconds = cfxbench::Seconds([&] {
      for (int32_t i = 0; i < count; ++i) openAndRelease();
    });
    if (::write(out, &seconds, sizeof seconds) != sizeof seconds) std::_Exit(1);
  }
  std::_Exit(0);
}

[[maybe_unused]] const bool g_inProcessSide = [] {
  const char* fds = std::getenv("CFX_BENCH_INPROCESS_FDS");
  if (fds == nullptr) return false;
  int in = -1, out = -1;
  if (std::sscanf(fds, "%d %d", &in, &out) != 2) std::_Exit(1);
  RunInProcessSide(in, out);
}();

bool FreshVarLocal() {
  if (::mount("tmpfs", "/var/local", "tmpfs", 0, "size=64m") == 0) return true;
  std::fprintf(stderr, "entry_bench: no /var/local of its own\n");
  return false;
}

struct Setup {
  bool ok = false;
  std::string directory;
  pid_t service = -1;
  pid_t inProcess = -1;
  int toInProcess = -1;
  int fromInProcess = -1;
  void* entry = nullptr;
  GetConfiguration get = nullptr;
  GetConfiguration2 direct = nullptr;
  IcfxConfiguration* held = nullptr;

  Setup() {
    directory = fs::temp_directory_path().string() + "/entry_bench.XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr || !cfxbench::EnterPrivateEtc(directory)) {
      std::fprintf(stderr, "entry_bench: no private /etc\n");
      return;
    }
    // The default storage lives at a fixed path there: never the machine's own.
    if (!FreshVarLocal()) return;
    for (const char* file : {CFX_IN_LIBRARY, CFX_DB_LIBRARY, CFX_UTILS_LIBRARY, CFX_SVR_LIBRARY, CFX_OUT_LIBRARY,
                             CFX_ENTRY_LIBRARY})
      Link(file, directory);
    fs::create_directories(directory + "/DataDictionaries");
    Link(CFX_DD_LIBRARY, directory + "/DataDictionaries");
    for (const char* sub : {"/data/cfx/Data", "/own/cfx/Data", "/shared", "/tmp"})
      fs::create_directories(directory + sub);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (directory + "/shared").c_str(), 1);
    ::setenv("TMPDIR", (directory + "/tmp").c_str(), 1);
    startInProcessSide();
    ::setenv("ZKPUBAPPDATADIR", (directory + "/data/").c_str(), 1);
    service = cfxbench::StartService(directory, 'E');
    entry = ::dlopen((directory + "/libcfx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    get = reinterpret_cast<GetConfiguration>(Symbol(entry, "cfxGetConfiguration"));
    // The first open retries while the service loads its storage; it keeps
    // the registry entry the shared opens find.
    const HRESULT opened = get(L"localhost", 0, &held);
    if (opened != S_OK) {
      std::fprintf(stderr, "entry_bench: the first open answered 0x%08x\n", static_cast<unsigned>(opened));
      return;
    }
    void* out = ::dlopen((directory + "/libcfxout.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    direct = reinterpret_cast<GetConfiguration2>(Symbol(out, "cfxGetConfiguration2"));
    ok = true;
  }

  // Another process of this program, its data directory its own.
  void startInProcessSide() {
    // A default storage of its own, beside the one the service holds.
    if (!cfxbench::StartSide("CFX_BENCH_INPROCESS_FDS", directory + "/own/", FreshVarLocal, inProcess,
                             toInProcess, fromInProcess))
      std::abort();
  }

  double inProcessSeconds(int32_t count) {
    double seconds = 0;
    if (::write(toInProcess, &count, sizeof count) != sizeof count ||
        ::read(fromInProcess, &seconds, sizeof seconds) != sizeof seconds)
      std::abort();
    return seconds;
  }

  ~Setup() {
    if (held != nullptr) held->Release();
    if (toInProcess >= 0) ::close(toInProcess);
    if (inProcess > 0) ::waitpid(inProcess, nullptr, 0);
    cfxbench::StopService(service, 'E');
    ::umount2("/var/local", MNT_DETACH);
    ::umount2("/etc", MNT_DETACH);
    ::umount2((directory + "/ns").c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

bool Skipped(benchmark::State& state, bool ok) {
  return cfxbench::Skipped(state, ok, "no private mount namespace for /etc here (needs root), or cfxd did not serve");
}

void BM_SharedOpen(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s.ok)) return;
  auto throughEntry = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kSharedOpensPerRound; ++i) {
        IcfxConfiguration* c = nullptr;
        if (s.get(L"localhost", 0, &c) != S_OK) std::abort();
        c->Release();
      }
    });
  };
  auto direct = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kSharedOpensPerRound; ++i) {
        cfxStartupOptions options = cfxShortStartupOptions(L"localhost", 0);
        IcfxConfiguration* c = nullptr;
        if (s.direct(&options, &c) != S_OK) std::abort();
        c->Release();
      }
    });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, throughEntry, direct);
  state.counters["shared open x"] = timing.ratio;
  state.counters["libcfx us"] = timing.ours * 1e6 / kSharedOpensPerRound;
  state.counters["direct us"] = timing.theirs * 1e6 / kSharedOpensPerRound;
}
BENCHMARK(BM_SharedOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrivateOpen(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s.ok)) return;
  auto remote = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kPrivateOpensPerRound; ++i) {
        IcfxConfiguration* c = nullptr;
        if (s.get(L"localhost", CFX_MODE_PRIVATE, &c) != S_OK) std::abort();
        c->Release();
      }
    });
  };
  auto inProcess = [&] { return s.inProcessSeconds(kPrivateOpensPerRound); };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, remote, inProcess);
  state.counters["private open x"] = timing.ratio;
  state.counters["private open ms"] = timing.ours * 1e3 / kPrivateOpensPerRound;
  state.counters["in-process open ms"] = timing.theirs * 1e3 / kPrivateOpensPerRound;
}
BENCHMARK(BM_PrivateOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
