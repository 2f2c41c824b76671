// RPC calls beside a raw loopback TCP ping-pong of the same bytes between two
// processes, pair by pair in interleaved rounds of one run: 16 bytes each way,
// a 1 MiB request with a 16-byte reply, and eight clients on eight connections
// beside eight raw pairs. The server (RPC and raw) is a child process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/BenchRounds.h"
#include "bench/Placement.h"
#include "rpc/Rpc.h"
#include "rpc/RpcBinding.h"
#include "rpc/RpcCallBuffer.h"

namespace {

// Operation 0 answers the first 16 bytes of its request.
void FirstBytesStub(RPC_MESSAGE* message) {
  const uint32_t length = message->BufferLength < 16 ? message->BufferLength : 16;
  const void* request = message->Buffer;
  uint8_t head[16];
  std::memcpy(head, request, length);
  message->BufferLength = length;
  if (I_RpcGetBuffer(message) != RPC_S_OK) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  std::memcpy(message->Buffer, head, length);
}

RPC_DISPATCH_FUNCTION g_stubs[1] = {FirstBytesStub};
RPC_DISPATCH_TABLE g_table = {1, g_stubs, 0};
RPC_SERVER_INTERFACE g_interface = {
    sizeof(RPC_SERVER_INTERFACE), {{0x6c1d0b2a, 0x77aa, 0x4e21, {0x91, 0x3c, 0x5b, 0x0f, 0x42, 0x11, 0x9e, 0x70}}, 1, 0},
    {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0},
    &g_table, 0, nullptr, nullptr, nullptr, 0};
const MIDL_STUB_DESC g_desc = {&g_interface, std::malloc, std::free, nullptr, nullptr, 1, 0x10001, 0, 1};

bool ReadAll(int fd, void* data, size_t length) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, bytes + done, length - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
bool WriteAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The raw peer: per connection, a u32 length and that many bytes in, 16 bytes out.
void RawConnection(int fd) {
  std::vector<uint8_t> buffer;
  for (;;) {
    uint32_t length = 0;
    if (!ReadAll(fd, &length, 4)) break;
    buffer.resize(length);
    if (!ReadAll(fd, buffer.data(), length)) break;
    if (!WriteAll(fd, buffer.data(), 16)) break;
  }
  ::close(fd);
}

// The raw pair's sockets get the options the runtime gives its own on both
// ends (no buffer sizes: both keep the system's), the plain congestion control
// of loopback connections included. CFX_BENCH_RAW_SYSTEM_CC=1 leaves the raw
// pair on the system's congestion control instead.
void SameOptionsAsTheRuntime(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const char* system = std::getenv("CFX_BENCH_RAW_SYSTEM_CC");
  if (system == nullptr || system[0] != '1') {
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    RpcPlainLoopback(RpcSystemSocketFunctions(), fd, loopback);
  }
}

struct Peer {
  uint16_t rpcPort = 0;
  uint16_t rawPort = 0;
};

Peer StartPeer() {
  int ports[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ports) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The peer ends with the bench.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) std::_Exit(0);
    ::close(ports[0]);
    cfxbench::PlaceServerSide();
    RPC_BINDING_VECTOR* vector = nullptr;
    if (RpcServerRegisterIf(&g_interface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEp("ncalrpc", 0, "0", nullptr) != RPC_S_OK || RpcServerListen(1, 0, 1) != RPC_S_OK ||
        RpcServerInqBindings(&vector) != RPC_S_OK || vector->Count != 1) {
      std::fprintf(stderr, "rpc_bench: the server did not start\n");
      std::_Exit(1);
    }
    Peer peer;
    peer.rpcPort = vector->BindingH[0]->port;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    peer.rawPort = ntohs(address.sin_port);
    WriteAll(ports[1], &peer, sizeof peer);
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      SameOptionsAsTheRuntime(fd);
      std::thread(RawConnection, fd).detach();
    }
  }
  ::close(ports[1]);
  Peer peer;
  if (!ReadAll(ports[0], &peer, sizeof peer)) {
    std::fprintf(stderr, "rpc_bench: no server\n");
    std::abort();
  }
  ::close(ports[0]);
  return peer;
}

const Peer& ThePeer() {
  static const Peer peer = StartPeer();  // the child lives as long as the bench
  return peer;
}

int RawConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  SameOptionsAsTheRuntime(fd);
  return fd;
}

RPC_BINDING_HANDLE Bind(uint16_t port) {
  const std::string text = "ncalrpc:127.0.0.1[" + std::to_string(port) + "]";
  RPC_BINDING_HANDLE binding = nullptr;
  RpcBindingFromStringBinding(text.c_str(), &binding);
  return binding;
}

// As a stub sends an array: above 4000 bytes from the caller's memory.
void RpcCall(RPC_BINDING_HANDLE binding, const std::vector<uint8_t>& request) {
  RPC_MESSAGE message;
  MIDL_STUB_MESSAGE stub;
  NdrClientInitializeNew(&message, &stub, &g_desc, 0);
  const auto length = static_cast<uint32_t>(request.size());
  auto* buffer = static_cast<RpcCallBuffer*>(message.ReservedForRuntime);
  const bool gather = length > RpcCallBuffer::kGatherAbove;
  if (gather) {
    buffer->addGatherBytes(length);
    buffer->registerArray(request.data());
  }
  uint8_t* body = NdrGetBuffer(&stub, length, binding);
  uint8_t* end = body + length;
  if (gather) {
    end = buffer->splitForArray(body, request.data(), length);
  } else {
    std::memcpy(body, request.data(), length);
  }
  NdrSendReceive(&stub, end);
  benchmark::DoNotOptimize(stub.Buffer[0]);
  NdrFreeBuffer(&stub);
}

// The length and the bytes in one system call, as the runtime sends header and body.
void RawCall(int fd, const std::vector<uint8_t>& request, uint8_t* reply) {
  auto length = static_cast<uint32_t>(request.size());
  iovec pieces[2] = {{&length, 4}, {const_cast<uint8_t*>(request.data()), request.size()}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (sent >= 4 && static_cast<size_t>(sent) < request.size() + 4)
    WriteAll(fd, request.data() + (sent - 4), request.size() + 4 - static_cast<size_t>(sent));
  ReadAll(fd, reply, 16);
}

// `calls` calls of `size` bytes on each of `clients` connections, RPC beside raw.
void Compare(benchmark::State& state, size_t size, int clients, int calls, int rounds) {
  const Peer& peer = ThePeer();
  std::vector<RPC_BINDING_HANDLE> bindings;
  std::vector<int> raws;
  const std::vector<uint8_t> request(size, 0x5a);
  for (int c = 0; c < clients; ++c) {
    bindings.push_back(Bind(peer.rpcPort));
    raws.push_back(RawConnect(peer.rawPort));
    RpcCall(bindings.back(), request);  // connected and warm
  }
  auto run = [&](const std::function<void(int)>& client) {
    return cfxbench::Seconds([&] {
      std::vector<std::thread> threads;
      for (int c = 1; c < clients; ++c) threads.emplace_back(client, c);
      client(0);
      for (auto& thread : threads) thread.join();
    });
  };
  cfxbench::PairTiming timing;
  for (auto _ : state) {
    timing = cfxbench::Interleave(
        rounds,
        [&] {
          return run([&](int c) {
            for (int i = 0; i < calls; ++i) RpcCall(bindings[c], request);
          });
        },
        [&] {
          return run([&](int c) {
            uint8_t reply[16];
            for (int i = 0; i < calls; ++i) RawCall(raws[c], request, reply);
          });
        });
    state.SetIterationTime(timing.ours);
  }
  const double total = static_cast<double>(calls) * clients;
  state.counters["rpc_us"] = 1e6 * timing.ours / total * clients;
  state.counters["raw_us"] = 1e6 * timing.theirs / total * clients;
  state.counters["x_raw"] = timing.ratio;
  state.counters["calls_per_s_x_raw"] = timing.ratio > 0 ? 1 / timing.ratio : 0;
  for (auto& binding : bindings) RpcBindingFree(&binding);
  for (int fd : raws) ::close(fd);
}

void BM_Rpc16BytesEachWay(benchmark::State& state) { Compare(state, 16, 1, 2000, 15); }
void BM_Rpc1MiBRequest(benchmark::State& state) { Compare(state, 1u << 20, 1, 40, 15); }
void BM_RpcEightClients(benchmark::State& state) { Compare(state, 16, 8, 1000, 11); }

BENCHMARK(BM_Rpc16BytesEachWay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rpc1MiBRequest)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RpcEightClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
