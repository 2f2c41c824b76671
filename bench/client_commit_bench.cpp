// Commits through the client configuration of this process against a real
// cfxd, pair by pair in one run at default settings, the same durability on
// both sides (each side's default storage, in the same file system):
// - "commit N x": a commit of N new devices (1, 100, 10,000) through the client
//   configuration beside the in-process library's commit of the same N new
//   devices (target 1.3); the objects are made off the clock ("build ms" shows
//   what making them costs the client, "client cpu ms" the committing thread's
//   own CPU in the commit: the rest of its time is the wire and the service);
// - "modify N x": the same for a new product number set on N devices each side
//   made and committed before (the same 10,000 every round), beside the
//   in-process library's commit of as many modifications (target 1.3);
// - "apply x": a list of 10,000 new devices applied by a second client process
//   as a list received from the service, until its observer was told the last,
//   beside the in-process library's delivery of its commit of 10,000 new
//   devices to its observer, from the commit's return (target 2); "told ms"
//   beside the commits: from a commit's start until the other process's
//   observer (the in-process side's own) was told the last;
// - latency: a commit of one new device, timed from its start until the
//   second client process's observer is told; median and 99th percentile
//   (targets 20 ms and 40 ms).
// The in-process side is another process of this program with a default
// storage of its own; the second client is another process of this program
// connected to the same cfxd. Steady-clock instants are compared across the
// processes (one machine, one monotonic clock).
//
// "where the time goes": one commit of 10,000 new devices (100,000 with
// CFX_BENCH_LARGE=1) split into its steps, beside the storage proxy's and the
// in-process library's commit of as many.
//
// Root only (a private mount namespace names the installation under /etc);
// otherwise the benchmark reports that it was skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/ServiceBenchSetup.h"
#include "bench/ServiceProcess.h"
#include "bench/SideProcess.h"
#include "source/Common/IcfxStorageObserver.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cfxbench::kDeviceClass;
using cfxbench::kProductNumber;

constexpr int kLatencies = 200;

// CPU time of the calling thread, in seconds: what the client itself spends
// in a commit, beside the wall time that includes waiting for the service.
double ThreadCpu() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Counts the additions and the modifications it is told, each kind apart
// (a new object's values come as a modification after its add), and stamps
// the last of each; a waiter asks for a count of one kind and gets the instant
// it was reached.
class CountingObserver final : public IcfxStorageObserver2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (zk::qal::GuidEquals(iid, IID_IUnknown)) *out = static_cast<IcfxStorageObserver*>(this);
    if (zk::qal::GuidEquals(iid, IID_IcfxStorageObserver2)) *out = static_cast<IcfxStorageObserver2*>(this);
    if (*out == nullptr) return E_NOINTERFACE;
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return Told(added_, lastAdded_); }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override {
    return Told(modified_, lastModified_);
  }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnObjectRemovedEx(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT Reserved11() override { return S_OK; }

  // The instant the additions (modifications) since the last wait reached `count`.
  int64_t WaitFor(int32_t count, bool modifications = false) {
    int32_t& told = modifications ? modified_ : added_;
    std::unique_lock<std::mutex> hold(lock_);
    told_.wait(hold, [&] { return told >= count; });
    told -= count;
    return modifications ? lastModified_ : lastAdded_;
  }

  // Forgets the modifications counted so far: those of new objects' values
  // trail their lists' additions.
  void ForgetModifications() {
    std::lock_guard<std::mutex> hold(lock_);
    modified_ = 0;
  }

 private:
  HRESULT Told(int32_t& count, int64_t& last) {
    const int64_t now = Now();
    std::lock_guard<std::mutex> hold(lock_);
    ++count;
    last = now;
    told_.notify_all();
    return S_OK;
  }
  std::mutex lock_;
  std::condition_variable told_;
  int32_t added_ = 0;
  int32_t modified_ = 0;
  int64_t lastAdded_ = 0;
  int64_t lastModified_ = 0;
};

// `count` new devices in `configuration`'s pending list, not committed.
void MakeDevices(IcfxConfiguration* configuration, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    IcfxObject* made = nullptr;
    if (configuration->CreateInstance(kDeviceClass, 1, &made) != S_OK) std::abort();
    made->SetU32(kProductNumber, static_cast<uint32_t>(i));
    made->Release();
  }
}

// Words a side reads besides a count of new devices: a count with kModify asks
// for that many of its held devices modified and committed; kHold asks it to
// make and commit the devices it holds for that, then forget the modifications
// its observer was told meanwhile.
constexpr int32_t kModify = 0x40000000;
constexpr int32_t kHold = 0x20000000;
constexpr int32_t kHeld = 10000;

// `count` new devices committed in `configuration` and held, for the
// modification rounds.
std::vector<IcfxObject*> HeldDevices(IcfxConfiguration* configuration, int32_t count) {
  std::vector<IcfxObject*> devices;
  for (int32_t i = 0; i < count; ++i) {
    IcfxObject* made = nullptr;
    if (configuration->CreateInstance(kDeviceClass, 1, &made) != S_OK) std::abort();
    made->SetU32(kProductNumber, static_cast<uint32_t>(i));
    devices.push_back(made);
  }
  if (configuration->Commit(0, nullptr) != S_OK) std::abort();
  return devices;
}

// A new product number on the first `count` of `devices`, not committed.
void ModifyDevices(const std::vector<IcfxObject*>& devices, int32_t count) {
  static uint32_t round = 0;
  ++round;
  for (int32_t i = 0; i < count; ++i)
    if (devices[static_cast<size_t>(i)]->SetU32(kProductNumber, (round << 16) + static_cast<uint32_t>(i)) != S_OK)
      std::abort();
}

// Lets the modifications of the held devices' values reach `observer`, then
// forgets them.
void SettleModifications(CountingObserver& observer) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  observer.ForgetModifications();
}

bool FreshVarLocal() { return ::mount("tmpfs", "/var/local", "tmpfs", 0, "size=256m") == 0; }

bool WriteAll(int fd, const void* data, size_t size) { return ::write(fd, data, size) == static_cast<ssize_t>(size); }
bool ReadAll(int fd, void* data, size_t size) { return ::read(fd, data, size) == static_cast<ssize_t>(size); }

// What the in-process side answers for a commit of N new devices.
struct InProcessTiming {
  double build = 0;   // making the objects
  double commit = 0;  // the commit call
  double told = 0;    // from the commit's start until its observer was told the last
  double delivery = 0;  // from the commit's return until its observer was told the last
};

// The in-process side: a default storage of its own through libcfx's
// in-process open, one observer; answers each count with its timing.
[[noreturn]] void RunInProcessSide(int in, int out) {
  IcfxConfiguration* configuration = cfxbench::OpenInProcessOrExit(CFX_ENTRY_LIBRARY);
  CountingObserver observer;
  if (configuration->AddObserver(0xFFFFFFFF, cfxID{}, &observer) != S_OK) std::_Exit(1);
  const char ready = 1;
  if (!WriteAll(out, &ready, 1)) std::_Exit(1);
  int32_t count = 0;
  std::vector<IcfxObject*> held;
  while (ReadAll(in, &count, sizeof count)) {
    InProcessTiming timing;
    if (count == kHold) {
      held = HeldDevices(configuration, kHeld);
      observer.WaitFor(kHeld);
      SettleModifications(observer);
      if (!WriteAll(out, &timing, sizeof timing)) std::_Exit(1);
      continue;
    }
    const bool modify = (count & kModify) != 0;
    count &= ~kModify;
    timing.build = cfxbench::Seconds([&] {
      if (modify)
        ModifyDevices(held, count);
      else
        MakeDevices(configuration, count);
    });
    const int64_t start = Now();
    if (configuration->Commit(0, nullptr) != S_OK) std::abort();
    const int64_t returned = Now();
    const int64_t last = observer.WaitFor(count, modify);
    timing.commit = static_cast<double>(returned - start) * 1e-9;
    timing.told = static_cast<double>(last - start) * 1e-9;
    timing.delivery = static_cast<double>(last - returned) * 1e-9;
    if (!WriteAll(out, &timing, sizeof timing)) std::_Exit(1);
  }
  configuration->RemoveObserver(&observer);
  for (IcfxObject* device : held) device->Release();
  std::_Exit(0);
}

CcfxClientConfiguration* OpenClient(const wchar_t* name) {
  wchar_t* url = nullptr;
  if (cfxGetLocalConfigurationURL(&url) != S_OK) return nullptr;
  cfxStartupOptions options = cfxShortStartupOptions(url, 0);
  options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CLIENTNAME;
  options.mode = CFX_MODE_PRIVATE;
  std::wstring copy = name;
  options.clientName = copy.data();
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  HRESULT opened = CZKComObject<CcfxClientConfiguration>::CreateInstance(&made);
  if (opened == S_OK) {
    static_cast<IcfxConfiguration6*>(made)->AddRef();
    opened = made->Initialize(&options);
  }
  cfxFree(url);
  if (opened == S_OK) return made;
  if (made != nullptr) static_cast<IcfxConfiguration6*>(made)->Release();
  return nullptr;
}

// The second client: a configuration on the same service with one observer;
// answers each count with the instant its observer was told the last (of
// that many modifications for a count with kModify; kHold: forgets the
// modifications told so far, after a while to let them come). A
// negative count -N comes with a list's bytes, which it applies as a list
// received from the service, answering the nanoseconds until its observer was
// told the last of N.
[[noreturn]] void RunSecondClient(int in, int out) {
  CcfxClientConfiguration* configuration = OpenClient(L"benchB");
  if (configuration == nullptr) std::_Exit(2);
  CountingObserver observer;
  if (configuration->AddObserver(0xFFFFFFFF, cfxID{}, &observer) != S_OK) std::_Exit(3);
  const char ready = 1;
  if (!WriteAll(out, &ready, 1)) std::_Exit(1);
  int32_t count = 0;
  while (ReadAll(in, &count, sizeof count)) {
    int64_t answer = 0;
    if (count == kHold) {
      SettleModifications(observer);
    } else if (count >= 0) {
      answer = observer.WaitFor(count & ~kModify, (count & kModify) != 0);
    } else {
      uint32_t size = 0;
      if (!ReadAll(in, &size, sizeof size)) std::_Exit(1);
      std::vector<unsigned char> bytes(size);
      for (size_t got = 0; got < size;) {
        const ssize_t n = ::read(in, bytes.data() + got, size - got);
        if (n <= 0) std::_Exit(1);
        got += static_cast<size_t>(n);
      }
      const int64_t start = Now();
      if (configuration->NotifyChanges(size, bytes.data()) != S_OK) std::_Exit(4);
      answer = observer.WaitFor(-count) - start;
    }
    if (!WriteAll(out, &answer, sizeof answer)) std::_Exit(1);
  }
  configuration->RemoveObserver(&observer);
  static_cast<IcfxConfiguration6*>(configuration)->Release();
  std::_Exit(0);
}

// Another process of this program in the role `role`; false when it did not
// report ready. Given `data`, it gets that data directory and a /var/local of its own.
bool StartSide(const char* role, const std::string& data, pid_t& pid, int& to, int& from) {
  return cfxbench::StartSide(role, data, FreshVarLocal, pid, to, from) && cfxbench::SideReady(from);
}

struct Setup {
  bool ok = false;
  std::string why = "no private mount namespace for /etc here (needs root)";
  std::string directory;
  pid_t service = -1;
  pid_t inProcess = -1, client = -1;
  int toInProcess = -1, fromInProcess = -1, toClient = -1, fromClient = -1;
  CcfxClientConfiguration* configuration = nullptr;
  std::vector<IcfxObject*> held;  // this process's devices for the modification rounds

  Setup() {
    if (!cfxbench::EnterInstallation("client_commit_bench", directory) || !FreshVarLocal()) return;
    for (const char* file : {CFX_SVR_LIBRARY, CFX_ENTRY_LIBRARY})
      fs::create_symlink(file, directory + "/" + fs::path(file).filename().string());
    why = "the in-process side did not start";
    if (!StartSide("CFX_BENCH_INPROCESS_FDS", directory + "/own/", inProcess, toInProcess, fromInProcess)) return;
    service = cfxbench::StartService(directory, 'K');
    why = "no configuration of the service";
    // The first open retries while the service loads its storage.
    configuration = OpenClient(L"benchA");
    if (configuration == nullptr) return;
    why = "the second client did not start";
    ok = StartSide("CFX_BENCH_CLIENT_FDS", "", client, toClient, fromClient);
    int status = 0;
    if (!ok && client > 0 && ::waitpid(client, &status, 0) == client) {
      why += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
      client = -1;
    }
  }

  InProcessTiming inProcessCommit(int32_t count) {
    InProcessTiming timing;
    if (!WriteAll(toInProcess, &count, sizeof count) || !ReadAll(fromInProcess, &timing, sizeof timing))
      std::abort();
    return timing;
  }

  // The instant the second client's observer was told the last of `count`.
  int64_t clientTold(int32_t count) {
    int64_t last = 0;
    if (!WriteAll(toClient, &count, sizeof count) || !ReadAll(fromClient, &last, sizeof last)) std::abort();
    return last;
  }

  // Nanoseconds the second client took to apply `bytes` (`count` adds).
  int64_t clientApplied(int32_t count, const std::vector<unsigned char>& bytes) {
    const int32_t asked = -count;
    const auto size = static_cast<uint32_t>(bytes.size());
    int64_t took = 0;
    if (!WriteAll(toClient, &asked, sizeof asked) || !WriteAll(toClient, &size, sizeof size) ||
        !WriteAll(toClient, bytes.data(), bytes.size()) || !ReadAll(fromClient, &took, sizeof took))
      std::abort();
    return took;
  }

  // Both sides make and commit the devices the modification rounds change.
  void holdDevices() {
    if (!held.empty()) return;
    held = HeldDevices(configuration, kHeld);
    clientTold(kHeld);
    clientTold(kHold);
    inProcessCommit(kHold);
  }

  ~Setup() {
    for (IcfxObject* device : held) device->Release();
    for (int fd : {toInProcess, toClient})
      if (fd >= 0) ::close(fd);
    for (pid_t pid : {inProcess, client})
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (configuration != nullptr) static_cast<IcfxConfiguration6*>(configuration)->Release();
    cfxbench::StopService(service, 'K');
    ::umount2("/var/local", MNT_DETACH);
    cfxbench::LeaveInstallation(directory);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

bool Skipped(benchmark::State& state, const Setup& s) { return cfxbench::Skipped(state, s.ok, s.why.c_str()); }

// The client's half of a round: `count` new devices made, committed, and the
// second client told; the seconds of each step.
struct ClientTiming {
  double build = 0, commit = 0, told = 0, cpu = 0;
};

ClientTiming ClientCommit(Setup& s, int32_t count, bool modify = false) {
  ClientTiming timing;
  timing.build = cfxbench::Seconds([&] {
    if (modify)
      ModifyDevices(s.held, count);
    else
      MakeDevices(s.configuration, count);
  });
  const double cpu = ThreadCpu();
  const int64_t start = Now();
  if (s.configuration->Commit(0, nullptr) != S_OK) std::abort();
  const int64_t returned = Now();
  timing.cpu = ThreadCpu() - cpu;
  const int64_t told = s.clientTold(modify ? count | kModify : count);
  timing.commit = static_cast<double>(returned - start) * 1e-9;
  timing.told = static_cast<double>(told - start) * 1e-9;
  return timing;
}

// Rounds of commits of `count` changes on both sides: new devices, or
// modifications of held ones.
void CommitPairs(benchmark::State& state, Setup& s, int32_t count, bool modify) {
  const int rounds = count >= 10000 ? 7 : 15;
  std::vector<double> builds, told, inTold, cpu;
  auto ours = [&] {
    const ClientTiming t = ClientCommit(s, count, modify);
    builds.push_back(t.build);
    told.push_back(t.told);
    cpu.push_back(t.cpu);
    return t.commit;
  };
  auto inProcess = [&] {
    const InProcessTiming t = s.inProcessCommit(modify ? count | kModify : count);
    inTold.push_back(t.told);
    return t.commit;
  };
  ours();
  inProcess();
  builds.clear();
  told.clear();
  inTold.clear();
  cpu.clear();
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(rounds, ours, inProcess);
  state.counters[modify ? "modify x" : "commit x"] = timing.ratio;
  state.counters["client ms"] = timing.ours * 1e3;
  state.counters["in-process ms"] = timing.theirs * 1e3;
  state.counters["build ms"] = cfxbench::Median(builds) * 1e3;
  // The committing thread's own CPU in the commit; the rest of "client ms" is
  // the wire and the service.
  state.counters["client cpu ms"] = cfxbench::Median(cpu) * 1e3;
  // From the commit's start until the second client's observer (the in-process
  // side's own observer) was told the last.
  state.counters["told ms"] = cfxbench::Median(told) * 1e3;
  state.counters["in-process told ms"] = cfxbench::Median(inTold) * 1e3;
}

void BM_Commit(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  CommitPairs(state, s, static_cast<int32_t>(state.range(0)), false);
}
BENCHMARK(BM_Commit)->Arg(1)->Arg(100)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommitModify(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  s.holdDevices();
  CommitPairs(state, s, static_cast<int32_t>(state.range(0)), true);
}
BENCHMARK(BM_CommitModify)->Arg(1)->Arg(100)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A list of 10,000 new devices applied in the second client as a list
// received from the service, until its observer was told the last, beside the
// in-process library's delivery of its commit of as many to its observer
// (from the commit's return). The client's list is made in this process's
// configuration, saved and reverted, so its objects are new to the second
// client each round.
void BM_ApplyNotification(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  constexpr int32_t kCount = 10000;
  auto ours = [&] {
    MakeDevices(s.configuration, kCount);
    CcfxOutputStream bytes;
    if (s.configuration->PendingChanges()->Save(&bytes) != S_OK || s.configuration->Revert() != S_OK) std::abort();
    const std::vector<unsigned char> list(bytes.Data(), bytes.Data() + bytes.Size());
    return static_cast<double>(s.clientApplied(kCount, list)) * 1e-9;
  };
  auto inProcess = [&] { return s.inProcessCommit(kCount).delivery; };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(7, ours, inProcess);
  state.counters["apply x"] = timing.ratio;
  state.counters["client apply ms"] = timing.ours * 1e3;
  state.counters["in-process delivery ms"] = timing.theirs * 1e3;
}
BENCHMARK(BM_ApplyNotification)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommitToObserver(benchmark::State& state) {
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  std::vector<double> latencies, commits;
  for (auto _ : state) {
    for (int i = 0; i < kLatencies; ++i) {
      const ClientTiming t = ClientCommit(s, 1);
      latencies.push_back(t.told);
      commits.push_back(t.commit);
    }
  }
  state.counters["median ms"] = cfxbench::Median(latencies) * 1e3;
  state.counters["p99 ms"] = cfxbench::Percentile(latencies, 0.99) * 1e3;
  state.counters["commit ms"] = cfxbench::Median(commits) * 1e3;
  // A late delivery whose commit was as late is the commit's (its syncs).
  state.counters["commit p99 ms"] = cfxbench::Percentile(commits, 0.99) * 1e3;
}
BENCHMARK(BM_CommitToObserver)->Iterations(1)->Unit(benchmark::kMillisecond);

// Where a large commit's time goes: the client making the objects, saving its
// pending list into bytes, the whole commit call (and the committing thread's
// own CPU in it), and the second client told
// the last of them; beside it, the storage proxy's commit of a list of as many
// new devices (the wire and the service: its apply and its syncs) and the
// in-process library's commit (the apply and the syncs alone). 10,000 always,
// 100,000 with CFX_BENCH_LARGE=1.
void BM_WhereTheTimeGoes(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  if (count > 10000 && !cfxbench::LargeRuns()) {
    state.SkipWithError("CFX_BENCH_LARGE=1 runs it");
    return;
  }
  Setup& s = TheSetup();
  if (Skipped(state, s)) return;
  double build = 0, save = 0, commit = 0, cpu = 0, told = 0, proxy = 0, proxyTold = 0;
  InProcessTiming in;
  static uint32_t tag = 0x7500;
  for (auto _ : state) {
    build = cfxbench::Seconds([&] { MakeDevices(s.configuration, count); });
    CcfxOutputStream bytes;
    save = cfxbench::Seconds([&] {
      if (s.configuration->PendingChanges()->Save(&bytes) != S_OK) std::abort();
    });
    cpu = ThreadCpu();
    int64_t start = Now();
    if (s.configuration->Commit(0, nullptr) != S_OK) std::abort();
    commit = static_cast<double>(Now() - start) * 1e-9;
    cpu = ThreadCpu() - cpu;
    told = static_cast<double>(s.clientTold(count) - start) * 1e-9;

    svrtest::ChangeBuffer list;
    ++tag;
    const auto round = static_cast<uint16_t>(tag);
    for (int32_t n = 0; n < count; ++n)
      list.Add(kDeviceClass, GUID{0x75000000u + static_cast<uint32_t>(n), round, 0x4000, {0x80, 7, 5}});
    const std::vector<unsigned char> raw = list.Bytes();
    start = Now();
    if (clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(s.configuration->StorageForTest()), 0xFFFFFFFE, raw) !=
        S_OK)
      std::abort();
    proxy = static_cast<double>(Now() - start) * 1e-9;
    proxyTold = static_cast<double>(s.clientTold(count) - start) * 1e-9;
    in = s.inProcessCommit(count);
  }
  state.counters["build ms"] = build * 1e3;
  state.counters["save ms"] = save * 1e3;
  state.counters["commit ms"] = commit * 1e3;
  state.counters["commit cpu ms"] = cpu * 1e3;
  state.counters["told ms"] = told * 1e3;
  state.counters["proxy commit ms"] = proxy * 1e3;
  state.counters["proxy told ms"] = proxyTold * 1e3;
  state.counters["in-process build ms"] = in.build * 1e3;
  state.counters["in-process commit ms"] = in.commit * 1e3;
  state.counters["in-process told ms"] = in.told * 1e3;
}
BENCHMARK(BM_WhereTheTimeGoes)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The other processes of this program take their role here rather than during
// static initialisation, so that the client library's own statics are made.
int main(int argc, char** argv) {
  for (const char* role : {"CFX_BENCH_INPROCESS_FDS", "CFX_BENCH_CLIENT_FDS"}) {
    const char* fds = std::getenv(role);
    if (fds == nullptr) continue;
    int in = -1, out = -1;
    if (std::sscanf(fds, "%d %d", &in, &out) != 2) return 1;
    if (std::string(role) == "CFX_BENCH_INPROCESS_FDS") RunInProcessSide(in, out);
    RunSecondClient(in, out);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
