// The client configuration of this process reading a real cfxd's configuration
// of 100,000 objects (CFX_BENCH_OBJECTS; tests/.../ReadConfiguration.h), pair by
// pair in one run at default settings:
// - "cached get x": GetObject of an object the configuration holds beside the
//   in-process library's GetObject of the same object (target 2);
// - "uncached get x": GetObject of an object in neither of this process's
//   caches (the configuration's proxies, the storage proxy's replies) that the
//   service holds (the storage proxy read it before the round, then its
//   replies were dropped): one call to the service, beside a plain loopback
//   TCP ping-pong of a request and a reply of the same sizes with a process of
//   its own, as cfxd is (target 2). Beside it, as the breakdown: "warm proxy x"
//   the storage proxy's own call for such objects; "proxy building us" (and its
//   processor time) the configuration's share when the storage proxy answers
//   from its reply cache; "cold get x" / "proxy alone x" the configuration's and
//   the storage proxy's call for objects nobody has read, which the service
//   first loads from its file;
// - "enumeration x": every object enumerated in batches of 1000 (the client's
//   enumeration that pulls the service's batches) beside the in-process
//   library's enumeration of the same objects (target 2), once the objects are
//   held on both sides; "first pass x" the first enumeration of each, which
//   brings every object from its file (and, for the client, over the wire).
// The in-process side is another process of this program with a storage of its
// own, filled the same way, that times its half on request.
//
// Root only (a private mount namespace names the installation under /etc);
// otherwise the benchmark reports that it was skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/PingPong.h"
#include "bench/ServiceBenchSetup.h"
#include "bench/ServiceProcess.h"
#include "bench/SideProcess.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/IcfxClient.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr int kRounds = 15;
constexpr int kCachedPerRound = 20000;
constexpr int kUncachedPerRound = 300;
constexpr int kEnumRounds = 5;
constexpr uint32_t kBatch = 1000;

enum Request : int32_t { kCachedGets = 1, kEnumeration = 2 };

uint32_t Objects() { return static_cast<uint32_t>(cfxbench::ObjectCount(100000)); }

// An object that is not removed, from index `i` on.
uint32_t Present(uint32_t i) {
  while (readtest::IsRemoved(i % Objects())) ++i;
  return i % Objects();
}

// Every object of `configuration` in batches; the count seen. The client walks
// the service's enumeration batch by batch (its read-now enumeration asks for
// each object's body on its own); the in-process library has one enumeration.
uint32_t EnumerateAll(IcfxConfiguration* configuration, bool client) {
  IcfxEnumObject* objects = nullptr;
  if (client) {
    IcfxEnumStorage* storage = nullptr;
    IUnknown* made = nullptr;
    if (configuration->QueryInterface(IID_IcfxEnumStorage, reinterpret_cast<void**>(&storage)) != S_OK ||
        storage->EnumObjects(nullptr, 0, &made) != S_OK ||
        made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects)) != S_OK)
      std::abort();
    made->Release();
    storage->Release();
  } else {
    IcfxFastStorage* fast = nullptr;
    if (configuration->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast)) != S_OK ||
        fast->EnumObjects(nullptr, &objects) != S_OK)
      std::abort();
    fast->Release();
  }
  std::vector<IcfxObject*> batch(kBatch, nullptr);
  uint32_t seen = 0;
  for (;;) {
    uint32_t fetched = 0;
    const HRESULT result = objects->Next(kBatch, batch.data(), &fetched);
    if (FAILED(result)) std::abort();
    for (uint32_t k = 0; k < fetched; ++k) batch[k]->Release();
    seen += fetched;
    if (result != S_OK || fetched == 0) break;
  }
  objects->Release();
  return seen;
}

double CachedGets(IcfxConfiguration* configuration, const cfxID& id, int count) {
  return cfxbench::Seconds([&] {
    for (int i = 0; i < count; ++i) {
      IcfxObject* object = nullptr;
      if (configuration->GetObject(id, &object) != S_OK) std::abort();
      object->Release();
    }
  });
}

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool FreshVarLocal() { return ::mount("tmpfs", "/var/local", "tmpfs", 0, "size=64m") == 0; }

// Fills the default storage of the data directory in the environment through
// the in-process library in another process, its IDs into `ids`; false when it
// failed.
bool Fill(const std::string& ids) {
  const std::string count = std::to_string(Objects());
  const pid_t filler = ::fork();
  if (filler == 0) {
    ::execl(CFX_FILL_PROGRAM, CFX_FILL_PROGRAM, count.c_str(), ids.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return filler > 0 && ::waitpid(filler, &status, 0) == filler && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<cfxID> ReadIds(const std::string& file) {
  std::vector<cfxID> ids(Objects());
  FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr || std::fread(ids.data(), sizeof(cfxID), ids.size(), in) != ids.size()) ids.clear();
  if (in != nullptr) std::fclose(in);
  return ids;
}

// The in-process side: a default storage of its own, filled as the service's
// was and opened afterwards (its objects are read from the file, as the
// service's are), through libcfx's in-process open; answers each request with
// seconds.
[[noreturn]] void RunInProcessSide(int in, int out) {
  const std::string idsFile = std::string(std::getenv("ZKPUBAPPDATADIR")) + "fill.ids";
  if (!Fill(idsFile)) std::_Exit(1);
  const std::vector<cfxID> ids = ReadIds(idsFile);
  if (ids.empty()) std::_Exit(1);
  IcfxConfiguration* configuration = cfxbench::OpenInProcessOrExit(CFX_ENTRY_LIBRARY);
  const cfxID cached = ids[Present(1)];
  CachedGets(configuration, cached, 1);
  const char ready = 1;
  if (::write(out, &ready, 1) != 1) std::_Exit(1);
  int32_t request = 0;
  while (::read(in, &request, sizeof request) == sizeof request) {
    double seconds = 0;
    if (request == kCachedGets) seconds = CachedGets(configuration, cached, kCachedPerRound);
    if (request == kEnumeration) seconds = cfxbench::Seconds([&] { EnumerateAll(configuration, false); });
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

struct Setup {
  bool ok = false;
  std::string why = "no private mount namespace for /etc here (needs root)";
  std::string directory;
  pid_t service = -1;
  pid_t inProcess = -1;
  int toInProcess = -1;
  int fromInProcess = -1;
  IcfxConfiguration* configuration = nullptr;
  IcfxRemoteStorage* storage = nullptr;
  std::vector<cfxID> ids;

  Setup() {
    if (!cfxbench::EnterInstallation("client_read_bench", directory) || !FreshVarLocal()) return;
    for (const char* file : {CFX_SVR_LIBRARY, CFX_ENTRY_LIBRARY})
      fs::create_symlink(file, directory + "/" + fs::path(file).filename().string());
    const std::string dictionary = directory + "/DataDictionaries/" + fs::path(CFX_READ_DICTIONARY).filename().string();
    fs::create_symlink(CFX_READ_DICTIONARY, dictionary);
    const std::string name = fs::path(CFX_READ_DICTIONARY).stem().string();
    std::ofstream(directory + "/DataDictionaries/" + name + ".cfr")
        << "[TESSELComponents]\n" << name << " = \"" << name << "\"\n[" << name << "]\nIdentifier = \""
        << readtest::kDictionaryIdentifier << "\"\nFileName = \"" << dictionary << "\"\nSchemaVersion = 1\n";
    why = "the fill failed";
    if (!Fill(directory + "/fill.ids")) return;
    ids = ReadIds(directory + "/fill.ids");
    why = "the in-process side did not start";
    if (ids.empty() || !startInProcessSide()) return;
    service = cfxbench::StartService(directory, 'R');
    wchar_t* url = nullptr;
    why = "no configuration of the service";
    if (cfxGetLocalConfigurationURL(&url) != S_OK) return;
    cfxStartupOptions options = cfxShortStartupOptions(url, CFX_MODE_PRIVATE);
    // The first open retries while the service loads its storage.
    const HRESULT proxy = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
    CZKComObject<CcfxClientConfiguration>* made = nullptr;
    HRESULT opened = CZKComObject<CcfxClientConfiguration>::CreateInstance(&made);
    if (opened == S_OK) {
      configuration = static_cast<IcfxConfiguration6*>(made);
      configuration->AddRef();
      opened = made->Initialize(&options);
    }
    cfxFree(url);
    ok = opened == S_OK && proxy == S_OK;
  }

  // Another process of this program, with a data directory and /var/local of its own.
  bool startInProcessSide() {
    return cfxbench::StartSide("CFX_BENCH_INPROCESS_FDS", directory + "/own/", FreshVarLocal, inProcess,
                               toInProcess, fromInProcess) &&
           cfxbench::SideReady(fromInProcess);
  }

  double inProcessSeconds(Request request) {
    double seconds = 0;
    const int32_t asked = request;
    if (::write(toInProcess, &asked, sizeof asked) != sizeof asked ||
        ::read(fromInProcess, &seconds, sizeof seconds) != sizeof seconds)
      std::abort();
    return seconds;
  }

  ~Setup() {
    if (configuration != nullptr) configuration->Release();
    if (storage != nullptr) storage->Release();
    if (toInProcess >= 0) ::close(toInProcess);
    if (inProcess > 0) ::waitpid(inProcess, nullptr, 0);
    cfxbench::StopService(service, 'R');
    ::umount2("/var/local", MNT_DETACH);
    cfxbench::LeaveInstallation(directory);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

bool Skipped(benchmark::State& state, const Setup& s) { return cfxbench::Skipped(state, s.ok, s.why.c_str()); }

void BM_CachedGetObject(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  const cfxID id = s.ids[Present(1)];
  CachedGets(s.configuration, id, 1);
  auto ours = [&] { return CachedGets(s.configuration, id, kCachedPerRound); };
  auto inProcess = [&] { return s.inProcessSeconds(kCachedGets); };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, ours, inProcess);
  state.counters["cached get x"] = timing.ratio;
  state.counters["client ns"] = timing.ours * 1e9 / kCachedPerRound;
  state.counters["in-process ns"] = timing.theirs * 1e9 / kCachedPerRound;
}
BENCHMARK(BM_CachedGetObject)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UncachedGetObject(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  // The reply's size for an object of the set: its body through the proxy.
  unsigned char* body = nullptr;
  uint32_t size = 0;
  if (s.storage->GetObject(0, &s.ids[Present(0)], &body, &size) != S_OK) std::abort();
  cfxFree(body);
  // The request header (operation, object fields, call, length, version,
  // interface, representation), the context handle, the identity and the
  // object's ID; the reply header, its length and the body.
  const size_t request = 52 + 20 + 4 + 16;
  const size_t reply = 28 + 4 + size;
  cfxbench::PingPong peer(request, Bytes(reply, 7), cfxbench::PingPong::Peer::kProcess);
  const Bytes sent(request, 3);
  Bytes echoed;
  // The next `kUncachedPerRound` objects nobody has read, from `*next` on.
  auto fresh = [&](uint32_t* next) {
    std::vector<cfxID> round;
    for (int i = 0; i < kUncachedPerRound; ++i) {
      *next = Present(*next);
      round.push_back(s.ids[(*next)++]);
    }
    return round;
  };
  auto proxyReads = [&](const std::vector<cfxID>& round) {
    for (const cfxID& id : round) {
      unsigned char* got = nullptr;
      uint32_t n = 0;
      if (s.storage->GetObject(0, &id, &got, &n) != S_OK) std::abort();
      cfxFree(got);
    }
  };
  auto configurationReads = [&](const std::vector<cfxID>& round) {
    for (const cfxID& id : round) {
      IcfxObject* object = nullptr;
      if (s.configuration->GetObject(id, &object) != S_OK) std::abort();
      object->Release();
    }
  };
  // Loads the round's objects into the service and leaves them in neither of
  // this process's caches.
  auto warmService = [&](const std::vector<cfxID>& round) {
    proxyReads(round);
    static_cast<IcfxBufferCache*>(static_cast<CcfxRpcStorageProxy*>(s.storage)->CacheForTest())->FlushCache();
  };
  // Each kind of read has a range of the set of its own (past the two read above);
  // the ranges (kRounds * kUncachedPerRound objects each) stay apart from about
  // 40,000 objects on.
  uint32_t nextWarm = 2, nextWarmProxy = Objects() / 4, nextCold = Objects() / 2, nextColdProxy = Objects() * 3 / 4;
  auto warm = [&] {
    const std::vector<cfxID> round = fresh(&nextWarm);
    warmService(round);
    return cfxbench::Seconds([&] { configurationReads(round); });
  };
  auto warmProxy = [&] {
    const std::vector<cfxID> round = fresh(&nextWarmProxy);
    warmService(round);
    return cfxbench::Seconds([&] { proxyReads(round); });
  };
  // What the configuration adds without the wire: the storage proxy answers
  // from its reply cache, filled before the round.
  // Its processor time beside the wall time tells work from waiting.
  uint32_t nextBuild = Objects() / 8;
  std::vector<double> buildCpu;
  auto build = [&] {
    const std::vector<cfxID> round = fresh(&nextBuild);
    proxyReads(round);
    const double cpu = ThreadCpuSeconds();
    const double wall = cfxbench::Seconds([&] { configurationReads(round); });
    buildCpu.push_back(ThreadCpuSeconds() - cpu);
    return wall;
  };
  auto cold = [&] {
    const std::vector<cfxID> round = fresh(&nextCold);
    return cfxbench::Seconds([&] { configurationReads(round); });
  };
  auto coldProxy = [&] {
    const std::vector<cfxID> round = fresh(&nextColdProxy);
    return cfxbench::Seconds([&] { proxyReads(round); });
  };
  auto pingPong = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kUncachedPerRound; ++i) peer.Call(sent, echoed);
    });
  };
  cfxbench::PairTiming timing, warmProxyTiming, buildTiming, coldTiming, coldProxyTiming;
  for (auto _ : state) {
    timing = cfxbench::Interleave(kRounds, warm, pingPong);
    warmProxyTiming = cfxbench::Interleave(kRounds, warmProxy, pingPong);
    buildTiming = cfxbench::Interleave(kRounds, build, pingPong);
    coldTiming = cfxbench::Interleave(kRounds, cold, pingPong);
    coldProxyTiming = cfxbench::Interleave(kRounds, coldProxy, pingPong);
  }
  auto us = [](double seconds) { return seconds * 1e6 / kUncachedPerRound; };
  state.counters["uncached get x"] = timing.ratio;
  state.counters["warm proxy x"] = warmProxyTiming.ratio;
  state.counters["cold get x"] = coldTiming.ratio;
  state.counters["proxy alone x"] = coldProxyTiming.ratio;
  state.counters["client us"] = us(timing.ours);
  state.counters["warm proxy us"] = us(warmProxyTiming.ours);
  state.counters["proxy building us"] = us(buildTiming.ours);
  std::sort(buildCpu.begin(), buildCpu.end());
  state.counters["proxy building cpu us"] = buildCpu.empty() ? 0 : us(buildCpu[buildCpu.size() / 2]);
  state.counters["cold client us"] = us(coldTiming.ours);
  state.counters["cold proxy us"] = us(coldProxyTiming.ours);
  state.counters["ping-pong us"] = us(timing.theirs);
  state.counters["reply bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_UncachedGetObject)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Enumeration(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  uint32_t seen = 0;
  // The first pass brings every body; the rounds after it find the objects
  // held and the service sends their IDs only.
  const double first = cfxbench::Seconds([&] { seen = EnumerateAll(s.configuration, true); });
  const double inProcessFirst = s.inProcessSeconds(kEnumeration);
  auto ours = [&] { return cfxbench::Seconds([&] { seen = EnumerateAll(s.configuration, true); }); };
  auto inProcess = [&] { return s.inProcessSeconds(kEnumeration); };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kEnumRounds, ours, inProcess);
  state.counters["enumeration x"] = timing.ratio;
  state.counters["client ms"] = timing.ours * 1e3;
  state.counters["client first ms"] = first * 1e3;
  state.counters["in-process first ms"] = inProcessFirst * 1e3;
  state.counters["first pass x"] = first / inProcessFirst;
  state.counters["in-process ms"] = timing.theirs * 1e3;
  state.counters["objects"] = seen;
}
BENCHMARK(BM_Enumeration)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
