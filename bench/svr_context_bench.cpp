// The service's context beside the configuration it serves, pair by pair in
// interleaved rounds of one run:
// - "read x": 1,000 objects read through a context as one multi-object reply
//   (each body in full: the context's sent set is emptied before each round)
//   beside the configuration's GetObjects and a Save of each object into one
//   stream; target 1.2.
// - "commit x": a commit of 1,000 changes through a context (the reply, the
//   change list applied to the context and queued for the others) beside
//   CommitChanges of the same list on the configuration, with 1 and 16
//   contexts connected; target 1.3.
// Both sides commit to the same file at the same durability.
//
// The runtime loader finds libcfxin through a fixed path under /etc: the run
// makes a private mount namespace in which an overlay names a temporary
// directory (root only; otherwise the benchmark reports that it was skipped).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/ServiceBenchSetup.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"

namespace {

constexpr int kRounds = 7;
// A read round is short, so a disturbed one weighs more: more rounds.
constexpr int kReadRounds = 21;
constexpr uint32_t kObjects = 1000;
int32_t Connect(int n) {
  const std::wstring name = L"{bench-" + std::to_wstring(n) + L"}";
  return cfxbench::ConnectInProcess(name.c_str());
}

struct Setup {
  bool ok = false;
  std::string directory;
  std::shared_ptr<CcfxRpcContext> context;
  std::vector<int32_t> others;
  uint32_t user = 0;
  std::vector<cfxID> ids;
  std::vector<cfxID> classes;

  Setup() {
    if (!cfxbench::EnterInstallation("svr_context_bench", directory)) return;
    CcfxRpcContextManager::Initialize();
    CcfxRpcContextManager::Instance()->GetServerContext(Connect(0), context);
    cfxID userID{};
    userID.Data1 = 1;
    context->RegisterUser(userID, L"bench", nullptr, 0, &user);
    ids = cfxbench::MakeDevices(context->GetConfiguration(), kObjects);
    classes.assign(ids.size(), cfxbench::kDeviceClass);
    ok = true;
  }
  ~Setup() {
    context.reset();
    if (ok) CcfxRpcContextManager::Uninitialize();
    cfxbench::LeaveInstallation(directory);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_ReadThroughAContext(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  IcfxFastStorage* fast = nullptr;
  if (s.context->GetConfiguration()->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast)) != S_OK)
    std::abort();
  auto throughContext = [&] {
    s.context->ForgetObjects(s.ids);
    return cfxbench::Seconds([&] {
      unsigned char* buffer = nullptr;
      uint32_t size = 0;
      if (s.context->GetObjects(s.user, kObjects, s.ids.data(), s.classes.data(), &buffer, &size) != S_OK) std::abort();
      std::free(buffer);
    });
  };
  auto direct = [&] {
    return cfxbench::Seconds([&] {
      std::vector<IcfxObject*> objects(kObjects, nullptr);
      if (fast->GetObjects(kObjects, s.ids.data(), s.classes.data(), objects.data()) != S_OK) std::abort();
      CcfxOutputStream stream;
      for (IcfxObject* object : objects) cfxbench::SaveAndRelease(object, stream);
      benchmark::DoNotOptimize(stream.Data());
    });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kReadRounds, throughContext, direct);
  fast->Release();
  state.counters["read x"] = timing.ratio;
  state.counters["context us"] = timing.ours * 1e6 / kObjects;
  state.counters["configuration us"] = timing.theirs * 1e6 / kObjects;
}
BENCHMARK(BM_ReadThroughAContext)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommitThroughAContext(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  const int contexts = static_cast<int>(state.range(0));
  while (static_cast<int>(s.others.size()) + 1 < contexts) s.others.push_back(Connect(static_cast<int>(s.others.size()) + 1));
  IcfxAtomicCommit* atomic = nullptr;
  if (s.context->GetConfiguration()->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)) != S_OK)
    std::abort();
  uint32_t value = 100000;
  auto list = [&] { return cfxbench::RenumberDevices(s.ids, ++value); };
  auto throughContext = [&] {
    const std::vector<unsigned char> bytes = list();
    return cfxbench::Seconds([&] {
      unsigned char *server = nullptr, *changed = nullptr;
      uint32_t serverSize = 0, number = 0, count = 0, changedSize = 0;
      if (s.context->CommitChanges(s.user, static_cast<uint32_t>(bytes.size()), bytes.data(), &server, &serverSize,
                                   &number, 1, &count, &changed, &changedSize) != S_OK)
        std::abort();
      std::free(server);
      std::free(changed);
    });
  };
  auto direct = [&] {
    const std::vector<unsigned char> bytes = list();
    return cfxbench::Seconds([&] { cfxbench::CommitInProcess(atomic, bytes); });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, throughContext, direct);
  atomic->Release();
  state.counters["commit x"] = timing.ratio;
  state.counters["context ms"] = timing.ours * 1e3;
  state.counters["configuration ms"] = timing.theirs * 1e3;
}
BENCHMARK(BM_CommitThroughAContext)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
