// The service's interfaces over a real loopback connection, pair by pair in
// interleaved rounds of one run:
// - "get x": GetObject of an object the configuration has cached, through the
//   client library's stub and the service's stubs on the real manager
//   routines, beside a plain loopback TCP ping-pong of the same request and
//   reply bytes (a thread that reads the request and writes the reply); target 2.
// - "commit x": a commit of 1,000 changes sent by a client over the
//   connection beside CommitChanges of the same list on the configuration in
//   the service's process; target 1.3. Both commit to the same file at the
//   same durability.
// The client runs in the benchmark's process, on its own connection: the
// server side runs on the runtime's threads as for a client process.
//
// The runtime loader finds libcfxin through a fixed path under /etc: the run
// makes a private mount namespace in which an overlay names a temporary
// directory (root only; otherwise the benchmark reports that it was skipped).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/PingPong.h"
#include "bench/ServiceBenchSetup.h"
#include "rpc/Rpc.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 2000;
constexpr int kCommitRounds = 15;
constexpr uint32_t kObjects = 1000;

// Messages are built in one allocation of their whole size: GCC 12 reports
// bounds faults that are not there in the growth paths of optimised vectors.
struct Chunk {
  const void* data;
  size_t size;
};
Bytes Join(std::initializer_list<Chunk> chunks) {
  size_t total = 0;
  for (const Chunk& chunk : chunks) total += chunk.size;
  Bytes bytes(total);
  size_t at = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.size != 0) std::memcpy(bytes.data() + at, chunk.data, chunk.size);
    at += chunk.size;
  }
  return bytes;
}
Bytes Request(uint32_t operation, uint32_t callId, const Bytes& body) {
  const uint32_t length = static_cast<uint32_t>(body.size()), version = 2, representation = 0x10;
  const uint8_t zeros[16] = {};
  return Join({{&operation, 4}, {zeros, 16}, {&callId, 4}, {&length, 4}, {&version, 4},
               {&cfxrpc::kServerInterfaceId.SyntaxGUID, 16}, {&representation, 4}, {body.data(), body.size()}});
}

[[noreturn]] void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "svr_rpc_bench: %s failed (%zu bytes)\n", what, size);
  std::abort();
}

struct Setup {
  bool ok = false;
  std::string directory;
  std::shared_ptr<CcfxRpcContext> local;
  uint16_t port = 0;
  RPC_BINDING_HANDLE binding = nullptr;
  NDR_CCONTEXT context = nullptr;
  uint32_t user = 0;
  std::vector<cfxID> ids;

  Setup() {
    if (!cfxbench::EnterInstallation("svr_rpc_bench", directory)) return;
    CcfxRpcContextManager::Initialize();
    CcfxRpcContextManager::Instance()->GetServerContext(cfxbench::ConnectInProcess(L"{bench-local}"), local);
    ids = cfxbench::MakeDevices(local->GetConfiguration(), kObjects);
    port = svrtest::StartRpcServer();
    if (port == 0) std::abort();
    binding = svrtest::BindTo(port);
    uint32_t version = 0, change = 0;
    if (svrtest::CallCreate(binding, L"{bench-client}", 0, 0x40000, &version, &context) != S_OK ||
        svrtest::CallRegisterUser(binding, context, cfxID{}, L"bench", L"", 0, &user, &change) != S_OK)
      std::abort();
    ok = true;
  }
  ~Setup() {
    if (ok) {
      svrtest::CallDestroy(binding, &context);
      RpcBindingFree(&binding);
      svrtest::StopRpcServer();
    }
    local.reset();
    if (ok) CcfxRpcContextManager::Uninitialize();
    cfxbench::LeaveInstallation(directory);
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_GetObjectOverTheWire(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  const cfxID& object = s.ids[kObjects / 2];
  Bytes got;
  // Read once: the configuration holds it from here on.
  if (svrtest::CallGetOne(s.binding, cfxrpc::kGetObject, s.context, s.user, object, got) != S_OK) Fail("read", 0);

  // The same request and its reply as bytes, taken from the service on a
  // connection of their own (a cookie counts only where it was made).
  svrtest::RawSession raw(s.port);
  // The name's count, its five units, zeros to a multiple of 4, mode, client version.
  const uint8_t name[12] = {5, '{', 0, 'r', 0, 'a', 0, 'w', 0, '}', 0, 0};
  const uint32_t mode = 0, clientVersion = 0x40000;
  const Bytes created = raw.Call(cfxrpc::kServerInterfaceId.SyntaxGUID, cfxrpc::kCreate, 1,
                                 Join({{name, 12}, {&mode, 4}, {&clientVersion, 4}}));
  if (created.size() != 56) Fail("create", created.size());
  const uint8_t* slot = created.data() + 32;  // the handle as it came
  // The global user ID, then the names "u" and "g" (length 2, count 1, a unit, padding), flags.
  const uint8_t global[16] = {};
  const uint8_t names[16] = {2, 0, 0, 0, 1, 'u', 0, 0, 2, 0, 0, 0, 1, 'g', 0, 0};
  const uint32_t flags = 0;
  const Bytes registered = raw.Call(cfxrpc::kServerInterfaceId.SyntaxGUID, cfxrpc::kRegisterUser, 2,
                                    Join({{slot, 20}, {global, 16}, {names, 16}, {&flags, 4}}));
  if (registered.size() != 40) Fail("registration", registered.size());
  const Bytes body = Join({{slot, 20}, {registered.data() + 28, 4}, {&object, sizeof object}});
  const Bytes request = Request(cfxrpc::kGetObject, 3, body);
  const Bytes reply = raw.Call(cfxrpc::kServerInterfaceId.SyntaxGUID, cfxrpc::kGetObject, 3, body);
  // The body may carry up to 7 zero bytes of slack after its array.
  if (reply.size() < 28 + 4 + got.size() + 8) Fail("reply", reply.size());

  cfxbench::PingPong peer(request.size(), reply);
  auto overTheWire = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kCallsPerRound; ++i) {
        unsigned char* buffer = nullptr;
        uint32_t size = 0;
        if (cfxRpcServerGetObject(s.context, s.user, &object, &buffer, &size) != S_OK || size != got.size())
          std::abort();
        cfxRpcFreeBuffer(buffer);
      }
    });
  };
  Bytes echoed;
  auto pingPong = [&] {
    return cfxbench::Seconds([&] {
      for (int i = 0; i < kCallsPerRound; ++i) peer.Call(request, echoed);
    });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kRounds, overTheWire, pingPong);
  state.counters["get x"] = timing.ratio;
  state.counters["rpc us"] = timing.ours * 1e6 / kCallsPerRound;
  state.counters["ping-pong us"] = timing.theirs * 1e6 / kCallsPerRound;
  state.counters["reply bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_GetObjectOverTheWire)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommitOverTheWire(benchmark::State& state) {
  Setup& s = TheSetup();
  if (cfxbench::Skipped(state, s.ok)) return;
  IcfxAtomicCommit* atomic = nullptr;
  if (s.local->GetConfiguration()->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)) != S_OK)
    std::abort();
  uint32_t value = 100000;
  auto list = [&] { return cfxbench::RenumberDevices(s.ids, ++value); };
  auto overTheWire = [&] {
    const Bytes bytes = list();
    return cfxbench::Seconds([&] {
      const svrtest::CommitResult r = svrtest::CallCommit(s.binding, s.context, s.user, bytes, true);
      if (r.result != S_OK) std::abort();
    });
  };
  auto inProcess = [&] {
    const Bytes bytes = list();
    return cfxbench::Seconds([&] { cfxbench::CommitInProcess(atomic, bytes); });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) timing = cfxbench::Interleave(kCommitRounds, overTheWire, inProcess);
  atomic->Release();
  state.counters["commit x"] = timing.ratio;
  state.counters["rpc ms"] = timing.ours * 1e3;
  state.counters["configuration ms"] = timing.theirs * 1e3;
}
BENCHMARK(BM_CommitOverTheWire)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
