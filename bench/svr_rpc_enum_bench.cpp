// 100,000 objects walked by a client over a real loopback connection (an
// enumerator of the device class made, read to its end in batches of 256 and
// destroyed through the service's interface) beside the same walk in-process:
// the configuration's enumerator of the same query, fetched 256 at a time,
// each object saved into its batch's stream. Pair by pair in interleaved rounds
// of one run; target 1.5.
//
// Every round sends whole bodies: the context forgets what it sent before each
// round (off the clock), as a fresh client would find it.
//
// The runtime loader finds libcfxin through a fixed path under /etc: the run
// makes a private mount namespace in which an overlay names a temporary
// directory (root only; otherwise the benchmark reports that it was skipped).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/ServiceBenchSetup.h"
#include "rpc/Rpc.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/cfxRpcQuery.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"

namespace {

constexpr int kRounds = 11;
constexpr uint32_t kBatch = 256;

// Every device: version 1, the class, no subclasses, all terms must hold, no terms.
std::vector<uint8_t> DeviceQuery() {
  CcfxOutputStream stream;
  stream.WriteI32(1);
  stream.WriteGuid(cfxbench::kDeviceClass);
  stream.WriteI32(0);
  stream.WriteI32(0);
  stream.WriteU32(0);
  return std::vector<uint8_t>(stream.Data(), stream.Data() + stream.Size());
}

struct Setup {
  bool ok = false;
  std::string directory;
  uint32_t objects = 0;
  std::vector<uint8_t> query = DeviceQuery();
  RPC_BINDING_HANDLE binding = nullptr;
  NDR_CCONTEXT handle = nullptr;
  uint32_t user = 0;
  std::shared_ptr<CcfxRpcContext> context;
  std::vector<cfxID> ids;

  Setup() {
    objects = static_cast<uint32_t>(cfxbench::ObjectCount(100000));
    if (!cfxbench::EnterInstallation("svr_rpc_enum_bench", directory)) return;
    CcfxRpcContextManager::Initialize();
    const uint16_t port = svrtest::StartRpcServer();
    if (port == 0) std::abort();
    binding = svrtest::BindTo(port);
    uint32_t version = 0, change = 0;
    // The configuration loads on the first context; the service answers "retry" meanwhile.
    HRESULT made = CFX_E_RETRY;
    for (int tries = 0; made == CFX_E_RETRY && tries < 6000; ++tries) {
      made = svrtest::CallCreate(binding, L"{bench-walker}", 0, 0x40000, &version, &handle);
      if (made == CFX_E_RETRY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (made != S_OK || svrtest::CallRegisterUser(binding, handle, cfxID{}, L"bench", L"", 0, &user, &change) != S_OK)
      std::abort();
    if (CcfxRpcContextManager::Instance()->GetServerContext(static_cast<int32_t>(handle->value), context) != S_OK)
      std::abort();
    ids = cfxbench::MakeDevices(context->GetConfiguration(), objects);
    ok = true;
  }
  ~Setup() {
    if (ok) {
      svrtest::CallDestroy(binding, &handle);
      RpcBindingFree(&binding);
      svrtest::StopRpcServer();
      context.reset();
      CcfxRpcContextManager::Uninitialize();
    }
    cfxbench::LeaveInstallation(directory);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_WalkOverTheWire(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  IcfxConfiguration* configuration = s.context->GetConfiguration();
  IcfxFastStorage* fast = nullptr;
  if (configuration->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast)) != S_OK) std::abort();
  uint64_t wireBytes = 0, savedBytes = 0;
  auto overTheWire = [&] {
    s.context->ForgetObjects(s.ids);
    uint32_t walked = 0;
    const double seconds = cfxbench::Seconds([&] {
      NDR_CCONTEXT walk = nullptr;
      if (svrtest::CallEnumCreate(s.binding, s.handle, s.user, 1, 0, s.query, &walk) != S_OK) std::abort();
      std::vector<uint8_t> batch;
      HRESULT result = S_OK;
      wireBytes = 0;
      while (result == S_OK) {
        uint32_t fetched = 0;
        result = svrtest::CallEnumNextObject(s.binding, walk, kBatch, &fetched, batch);
        if (FAILED(result)) std::abort();
        walked += fetched;
        wireBytes += batch.size();
      }
      if (svrtest::CallDestroy(s.binding, &walk, cfxrpc::kEnumDestroy) != S_OK) std::abort();
    });
    if (walked != s.objects) std::abort();
    return seconds;
  };
  auto inProcess = [&] {
    uint32_t walked = 0;
    const double seconds = cfxbench::Seconds([&] {
      IcfxQuery* query = nullptr;
      if (cfxReadRpcQuery(configuration, true, static_cast<uint32_t>(s.query.size()), s.query.data(), &query) != S_OK)
        std::abort();
      IcfxEnumObject* walk = nullptr;
      if (fast->EnumObjects(query, &walk) != S_OK) std::abort();
      query->Release();
      std::vector<IcfxObject*> objects(kBatch, nullptr);
      HRESULT result = S_OK;
      savedBytes = 0;
      while (result == S_OK) {
        uint32_t fetched = 0;
        result = walk->Next(kBatch, objects.data(), &fetched);
        if (FAILED(result)) std::abort();
        CcfxOutputStream stream;
        for (uint32_t i = 0; i < fetched; ++i) cfxbench::SaveAndRelease(objects[i], stream);
        walked += fetched;
        savedBytes += stream.Size();
        benchmark::DoNotOptimize(stream.Data());
      }
      walk->Release();
    });
    if (walked != s.objects) std::abort();
    return seconds;
  };
  // One pair off the record: the first walk loads every object into the storage's cache.
  overTheWire();
  inProcess();
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, overTheWire, inProcess);
  fast->Release();
  state.counters["walk x"] = timing.ratio;
  state.counters["wire ms"] = timing.ours * 1e3;
  state.counters["in-process ms"] = timing.theirs * 1e3;
  state.counters["wire MB"] = static_cast<double>(wireBytes) / 1e6;
  state.counters["saved MB"] = static_cast<double>(savedBytes) / 1e6;
}
BENCHMARK(BM_WalkOverTheWire)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
