// Readers beside committers against one real cfxd: CFX_BENCH_READERS reader
// processes (32 unless set) read devices through storage proxies of their own
// (each read reaches the service: the proxy's replies are dropped after it),
// while CFX_BENCH_COMMITTERS committer processes (4 unless set) commit new
// product numbers of eight devices at a time, as fast as the service takes
// them. Rounds with the committers running and rounds without alternate in
// one run; the counters are the medians over the pairs (with their spread):
// - "throughput x": reads per second with committers over reads per second
//   without (target at least 0.9);
// - "p99 x": the 99th-percentile read latency with committers over without
//   (target at most 2); "p99 us" and "alone p99 us" the latencies themselves;
// - "bad reads": reads that returned a value that was never committed, or one
//   older than a commit its committer had been told of before the read began
//   (must be 0). Each device belongs to one committer, whose values for it
//   only grow; the committers publish, in a shared file, the value they are
//   committing and the last one they were told committed, and a read is good
//   when its value lies between the told value before it and the committing
//   value after it.
// Beside them, where the processor time goes, per read: "reader cpu us" (the
// reader processes, their notification threads included) and "service cpu us"
// (cfxd, commits included), with committers and "alone"; "committer cores" the
// share of a core the committer processes took.
// CFX_BENCH_OBJECTS sets the number of devices (1,024), CFX_BENCH_ROUND_MS the
// round's length (1,000 ms). With CFX_BENCH_SERVICE_CPU the service runs on
// that CPU and the readers and committers share the CPUs taskset gave; on a
// machine with few cores the readers are bound by the CPU they share, so the
// ratios, not the absolute rates, are the result.
//
// Root only (a private mount namespace names the installation under /etc);
// otherwise the benchmark reports that it was skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/ServiceBenchSetup.h"
#include "bench/ServiceProcess.h"
#include "bench/SideProcess.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/cfxClientValues.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kPairs = 5;
constexpr uint32_t kPerCommit = 8;
constexpr uint32_t kSourceCookie = 0xFFFFFFFE;
constexpr int kFirstReaderUser = 61000;
constexpr int kReadersPerUser = 8;

int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}
uint32_t Devices() { return static_cast<uint32_t>(cfxbench::ObjectCount(1024)); }
int Readers() { return Setting("CFX_BENCH_READERS", 32); }
int Committers() { return Setting("CFX_BENCH_COMMITTERS", 4); }
int RoundMs() { return Setting("CFX_BENCH_ROUND_MS", 1000); }

// What the committers publish for each device, in a file every process maps.
struct Published {
  std::atomic<uint32_t> committing;  // the value being committed, or the last one
  std::atomic<uint32_t> told;        // the last value its committer was told committed
};

// Readers map it read-only (they run as other users).
Published* MapPublished(const std::string& file, bool create, bool write = true) {
  const int fd = ::open(file.c_str(), (create ? O_CREAT | O_TRUNC : 0) | (write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0644);
  const size_t bytes = sizeof(Published) * Devices();
  if (fd < 0 || (create && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)) std::abort();
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) std::abort();
  return static_cast<Published*>(mapped);
}

std::string DataDir() { return std::getenv("ZKPUBAPPDATADIR"); }

std::vector<cfxID> ReadIds() {
  std::vector<cfxID> ids(Devices());
  FILE* in = std::fopen((DataDir() + "devices.ids").c_str(), "rb");
  if (in == nullptr || std::fread(ids.data(), sizeof(cfxID), ids.size(), in) != ids.size()) std::abort();
  std::fclose(in);
  return ids;
}

// A storage proxy of the service the settings name.
IcfxRemoteStorage* OpenProxy() {
  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) != S_OK) std::abort();
  cfxStartupOptions options = cfxShortStartupOptions(url, CFX_MODE_PRIVATE);
  IcfxRemoteStorage* storage = nullptr;
  const HRESULT made = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
  cfxFree(url);
  if (made != S_OK) std::abort();
  return storage;
}

// The device's product number in a reply body (0 when it has none); false
// when the body is not an object's.
bool ProductNumber(const unsigned char* body, uint32_t size, uint32_t* value) {
  CcfxInputStream in(size, body);
  uint32_t version = 0;
  GUID id{}, klass{};
  int32_t key = 0;
  if (in.ReadU32(&version) != S_OK || in.ReadGuid(&id) != S_OK || in.ReadGuid(&klass) != S_OK ||
      in.ReadI32(&key) != S_OK)
    return false;
  CcfxClientValues values;
  if (FAILED(values.Load(in, "read_commit_bench"))) return false;
  const CcfxValue* found = values.Find(cfxbench::kProductNumber);
  *value = found != nullptr ? found->payload.u32 : 0;
  return true;
}

// A reader: per request (the round's milliseconds), reads random devices
// until the round ends; answers its count of reads, of bad reads, and each
// read's microseconds.
[[noreturn]] void RunReader(int in, int out) {
  const std::vector<cfxID> ids = ReadIds();
  Published* published = MapPublished(DataDir() + "published", false, false);
  IcfxRemoteStorage* storage = OpenProxy();
  auto* cache = static_cast<IcfxBufferCache*>(static_cast<CcfxRpcStorageProxy*>(storage)->CacheForTest());
  std::mt19937 random(static_cast<uint32_t>(::getpid()));
  const char ready = 1;
  if (::write(out, &ready, 1) != 1) std::_Exit(1);
  int32_t ms = 0;
  std::vector<uint32_t> micros;
  while (::read(in, &ms, sizeof ms) == sizeof ms) {
    micros.clear();
    uint32_t bad = 0;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (Clock::time_point now = Clock::now(); now < end;) {
      const uint32_t k = random() % Devices();
      const uint32_t lowest = published[k].told.load(std::memory_order_acquire);
      unsigned char* body = nullptr;
      uint32_t size = 0;
      if (storage->GetObject(0, &ids[k], &body, &size) != S_OK) std::_Exit(1);
      const Clock::time_point read = Clock::now();
      const uint32_t highest = published[k].committing.load(std::memory_order_acquire);
      uint32_t value = 0;
      if (!ProductNumber(body, size, &value) || value < lowest || value > highest) ++bad;
      cfxFree(body);
      cache->FlushCache();
      micros.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(read - now).count()));
      now = Clock::now();
    }
    const uint32_t header[2] = {static_cast<uint32_t>(micros.size()), bad};
    if (::write(out, header, sizeof header) != sizeof header) std::_Exit(1);
    const size_t bytes = micros.size() * sizeof(uint32_t);
    if (bytes != 0 && ::write(out, micros.data(), bytes) != static_cast<ssize_t>(bytes)) std::_Exit(1);
  }
  storage->Release();
  std::_Exit(0);
}

// A committer (its index from the environment): per request, commits until
// the round ends; answers its count of commits.
[[noreturn]] void RunCommitter(int in, int out) {
  const std::vector<cfxID> ids = ReadIds();
  Published* published = MapPublished(DataDir() + "published", false);
  const uint32_t index = static_cast<uint32_t>(std::atoi(std::getenv("CFX_BENCH_COMMITTER")));
  const uint32_t committers = static_cast<uint32_t>(Committers());
  IcfxRemoteStorage* storage = OpenProxy();
  auto* proxy = static_cast<CcfxRpcStorageProxy*>(storage);
  std::vector<uint32_t> own;
  for (uint32_t k = index; k < Devices(); k += committers) own.push_back(k);
  std::mt19937 random(index);
  uint32_t value = 0;
  const char ready = 1;
  if (::write(out, &ready, 1) != 1) std::_Exit(1);
  int32_t ms = 0;
  while (::read(in, &ms, sizeof ms) == sizeof ms) {
    uint32_t commits = 0;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      std::vector<uint32_t> chosen;
      std::vector<cfxID> changed;
      for (uint32_t n = 0; n < kPerCommit && n < own.size(); ++n) {
        const uint32_t k = own[random() % own.size()];
        if (std::find(chosen.begin(), chosen.end(), k) != chosen.end()) continue;
        chosen.push_back(k);
        changed.push_back(ids[k]);
      }
      ++value;
      for (uint32_t k : chosen) published[k].committing.store(value, std::memory_order_release);
      if (clienttest::Commit(proxy, kSourceCookie, cfxbench::RenumberDevices(changed, value)) != S_OK) std::_Exit(1);
      for (uint32_t k : chosen) published[k].told.store(value, std::memory_order_release);
      ++commits;
    }
    if (::write(out, &commits, sizeof commits) != sizeof commits) std::_Exit(1);
  }
  storage->Release();
  std::_Exit(0);
}

struct Side {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};

bool FreshVarLocal() { return ::mount("tmpfs", "/var/local", "tmpfs", 0, "size=64m") == 0; }

bool ReadAll(int fd, void* into, size_t bytes) {
  auto* p = static_cast<char*>(into);
  while (bytes > 0) {
    const ssize_t got = ::read(fd, p, bytes);
    if (got <= 0) return false;
    p += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

// Processor seconds the process has used so far (user and system, its threads
// together), from /proc; 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
  FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (in == nullptr) return 0;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  const char* after = read ? std::strrchr(line, ')') : nullptr;
  unsigned long user = 0, system = 0;
  // Fields 3 to 13 come before utime and stime.
  if (after == nullptr || std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                                      &system) != 2)
    return 0;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += CpuSeconds(pid);
  return sum;
}

struct Round {
  double readsPerSecond = 0;
  double p99 = 0;
  uint32_t bad = 0;
  uint32_t commits = 0;
  // Processor time per read: of the readers, of the service; share of the
  // round the committers' processes ran.
  double readerCpuUs = 0;
  double serviceCpuUs = 0;
  double committerShare = 0;
};

struct Setup {
  bool ok = false;
  std::string why = "no private mount namespace for /etc here (needs root)";
  std::string directory;
  pid_t service = -1;
  std::vector<Side> readers, committers;

  Setup() {
    if (!cfxbench::EnterInstallation("read_commit_bench", directory) || !FreshVarLocal()) return;
    fs::create_symlink(CFX_SVR_LIBRARY, directory + "/" + fs::path(CFX_SVR_LIBRARY).filename().string());
    service = cfxbench::StartService(directory, 'W');
    why = "the devices could not be made";
    if (!MakeDevices()) return;
    why = "a reader or committer did not start";
    // The service lets one user hold a quarter of its connections: the
    // readers run as users of their own, kReadersPerUser to each.
    ::chmod(directory.c_str(), 0755);
    for (const char* shared : {"/shared", "/tmp"}) ::chmod((directory + shared).c_str(), 01777);
    for (int i = 0; i < Readers(); ++i) {
      ::setenv("CFX_BENCH_READER_USER", std::to_string(kFirstReaderUser + i / kReadersPerUser).c_str(), 1);
      if (!Start("CFX_BENCH_READER_FDS", readers)) return;
    }
    for (int i = 0; i < Committers(); ++i) {
      ::setenv("CFX_BENCH_COMMITTER", std::to_string(i).c_str(), 1);
      if (!Start("CFX_BENCH_COMMITTER_FDS", committers)) return;
    }
    ok = true;
  }

  bool Start(const char* role, std::vector<Side>& into) {
    Side side;
    if (!cfxbench::StartSide(role, std::string(), nullptr, side.pid, side.to, side.from)) return false;
    into.push_back(side);
    return cfxbench::SideReady(side.from);
  }

  // The devices, numbered 0, and their IDs in the data folder's file.
  bool MakeDevices() {
    IcfxRemoteStorage* storage = OpenProxy();
    std::vector<cfxID> ids;
    svrtest::ChangeBuffer adds;
    for (uint32_t n = 0; n < Devices(); ++n) {
      ids.push_back(GUID{0x5e000000u + n, 0x1234, 0x4000, {0x80, 3, 7}});
      adds.Add(cfxbench::kDeviceClass, ids.back());
    }
    auto* proxy = static_cast<CcfxRpcStorageProxy*>(storage);
    const bool made = clienttest::Commit(proxy, kSourceCookie, adds.Bytes()) == S_OK &&
                      clienttest::Commit(proxy, kSourceCookie, cfxbench::RenumberDevices(ids, 0)) == S_OK;
    storage->Release();
    FILE* out = std::fopen((DataDir() + "devices.ids").c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(ids.data(), sizeof(cfxID), ids.size(), out) == ids.size();
    if (out != nullptr) std::fclose(out);
    MapPublished(DataDir() + "published", true);
    return made && written;
  }

  Round Run(bool withCommitters) {
    const int32_t ms = RoundMs();
    std::vector<pid_t> readerPids, committerPids;
    for (const Side& r : readers) readerPids.push_back(r.pid);
    for (const Side& c : committers) committerPids.push_back(c.pid);
    const double readerCpu = CpuSeconds(readerPids), serviceCpu = CpuSeconds(service),
                 committerCpu = CpuSeconds(committerPids);
    if (withCommitters)
      for (const Side& c : committers)
        if (::write(c.to, &ms, sizeof ms) != sizeof ms) std::abort();
    for (const Side& r : readers)
      if (::write(r.to, &ms, sizeof ms) != sizeof ms) std::abort();
    Round round;
    std::vector<double> micros;
    for (const Side& r : readers) {
      uint32_t header[2] = {};
      if (!ReadAll(r.from, header, sizeof header)) std::abort();
      std::vector<uint32_t> got(header[0]);
      if (!got.empty() && !ReadAll(r.from, got.data(), got.size() * sizeof(uint32_t))) std::abort();
      micros.insert(micros.end(), got.begin(), got.end());
      round.bad += header[1];
    }
    if (withCommitters)
      for (const Side& c : committers) {
        uint32_t commits = 0;
        if (!ReadAll(c.from, &commits, sizeof commits)) std::abort();
        round.commits += commits;
      }
    round.readsPerSecond = static_cast<double>(micros.size()) * 1000.0 / ms;
    const double reads = std::max<double>(1, static_cast<double>(micros.size()));
    round.readerCpuUs = (CpuSeconds(readerPids) - readerCpu) * 1e6 / reads;
    round.serviceCpuUs = (CpuSeconds(service) - serviceCpu) * 1e6 / reads;
    round.committerShare = (CpuSeconds(committerPids) - committerCpu) * 1000.0 / ms;
    round.p99 = micros.empty() ? 0 : cfxbench::Percentile(micros, 0.99);
    return round;
  }

  ~Setup() {
    for (auto* sides : {&readers, &committers})
      for (const Side& side : *sides) {
        ::close(side.to);
        ::waitpid(side.pid, nullptr, 0);
      }
    cfxbench::StopService(service, 'W');
    ::umount2("/var/local", MNT_DETACH);
    cfxbench::LeaveInstallation(directory);
  }
};

void BM_ReadsBesideCommits(benchmark::State& state) {
  static Setup s;
  if (cfxbench::Skipped(state, s.ok, s.why.c_str())) return;
  s.Run(false);  // every reader's connection and the service's caches warm
  std::vector<double> throughput, p99, with99, alone99, withRate, aloneRate, commits;
  std::vector<double> readerCpu, aloneReaderCpu, serviceCpu, aloneServiceCpu, committerShare;
  uint32_t bad = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      Round with, alone;
      if (pair % 2 == 0) {
        with = s.Run(true);
        alone = s.Run(false);
      } else {
        alone = s.Run(false);
        with = s.Run(true);
      }
      bad += with.bad + alone.bad;
      throughput.push_back(with.readsPerSecond / alone.readsPerSecond);
      p99.push_back(with.p99 / alone.p99);
      with99.push_back(with.p99);
      alone99.push_back(alone.p99);
      withRate.push_back(with.readsPerSecond);
      aloneRate.push_back(alone.readsPerSecond);
      commits.push_back(with.commits * 1000.0 / RoundMs());
      readerCpu.push_back(with.readerCpuUs);
      aloneReaderCpu.push_back(alone.readerCpuUs);
      serviceCpu.push_back(with.serviceCpuUs);
      aloneServiceCpu.push_back(alone.serviceCpuUs);
      committerShare.push_back(with.committerShare);
    }
  }
  auto spread = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
  };
  state.counters["throughput x"] = cfxbench::Median(throughput);
  state.counters["throughput spread"] = spread(throughput);
  state.counters["p99 x"] = cfxbench::Median(p99);
  state.counters["p99 spread"] = spread(p99);
  state.counters["p99 us"] = cfxbench::Median(with99);
  state.counters["alone p99 us"] = cfxbench::Median(alone99);
  state.counters["reads/s"] = cfxbench::Median(withRate);
  state.counters["alone reads/s"] = cfxbench::Median(aloneRate);
  state.counters["commits/s"] = cfxbench::Median(commits);
  state.counters["readers"] = Readers();
  state.counters["reader cpu us"] = cfxbench::Median(readerCpu);
  state.counters["alone reader cpu us"] = cfxbench::Median(aloneReaderCpu);
  state.counters["service cpu us"] = cfxbench::Median(serviceCpu);
  state.counters["alone service cpu us"] = cfxbench::Median(aloneServiceCpu);
  state.counters["committer cores"] = cfxbench::Median(committerShare);
  state.counters["bad reads"] = bad;
}
BENCHMARK(BM_ReadsBesideCommits)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A reader or committer runs its role here, after every library of the
// program was set up (the client runtime's statics among them).
int main(int argc, char** argv) {
  const char* reader = std::getenv("CFX_BENCH_READER_FDS");
  const char* committer = std::getenv("CFX_BENCH_COMMITTER_FDS");
  if (const char* fds = reader != nullptr ? reader : committer) {
    int in = -1, out = -1;
    if (std::sscanf(fds, "%d %d", &in, &out) != 2) return 1;
    if (reader != nullptr) {
      const uid_t user = static_cast<uid_t>(std::atoi(std::getenv("CFX_BENCH_READER_USER")));
      if (::setgid(user) != 0 || ::setuid(user) != 0) return 1;
      RunReader(in, out);
    }
    RunCommitter(in, out);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
