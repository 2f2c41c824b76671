// Calls through the marshalling engine beside the same bytes through
// hand-written byte-copying stubs, pair by pair in interleaved rounds of one
// run: twenty mixed arguments beside their bytes copied in and out by
// hand-written stubs, and a 1 MiB byte array (sent from the caller's memory,
// used in place by the server) beside the transport's own gather of the same
// bytes to a server that reads 16 of them. The server is a child process.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchRounds.h"
#include "rpc/NdrInline.h"
#include "rpc/Rpc.h"
#include "rpc/RpcBinding.h"
#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcNdr.h"

namespace {

using ndr::SizeU32;
using ndr::WriteU32;
using ndr::ReadU32;

// Types: 0 unique pointer to a narrow string, 4 to a wide string, 8 to a
// hyper, 12 a plain structure {long, short, small, small}, 22 a byte array
// counted by the stub.
const uint8_t kTypes[] = {0x12, 0x08, 0x22, 0x5C, 0x12, 0x08, 0x25, 0x5C, 0x12, 0x08, 0x0B, 0x5C,
                          0x15, 0x03, 0x08, 0x00, 0x08, 0x06, 0x02, 0x02, 0x5B, 0x5C,
                          0x1B, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x5B};
constexpr uint16_t kNarrow = 0, kWide = 4, kHyper = 8, kPair = 12, kBytes = 22;

struct Pair {
  int32_t a;
  int16_t b;
  uint8_t c, d;
};

// Twenty arguments: eight longs, four narrow and two wide strings, two
// structures, two byte arrays and two hypers.
struct Mixed {
  uint32_t longs[8];
  const char* narrow[4];
  const wchar_t* wide[2];
  Pair pairs[2];
  uint32_t counts[2];
  const uint8_t* bytes[2];
  const uint64_t* hypers[2];
};

void EmitMixed(MIDL_STUB_MESSAGE& s, const Mixed& m, bool sizing, const uint8_t* start) {
  for (uint32_t v : m.longs) sizing ? SizeU32(s) : WriteU32(s, start, v);
  for (const char* text : m.narrow)
    sizing ? NdrPointerBufferSize(&s, text, kTypes + kNarrow) : NdrPointerMarshall(&s, text, kTypes + kNarrow);
  for (const wchar_t* text : m.wide)
    sizing ? NdrPointerBufferSize(&s, text, kTypes + kWide) : NdrPointerMarshall(&s, text, kTypes + kWide);
  for (const Pair& pair : m.pairs)
    sizing ? NdrSimpleStructBufferSize(&s, &pair, kTypes + kPair) : NdrSimpleStructMarshall(&s, &pair, kTypes + kPair);
  for (int i = 0; i < 2; ++i) {
    s.MaxCount = m.counts[i];
    sizing ? NdrConformantArrayBufferSize(&s, m.bytes[i], kTypes + kBytes)
           : NdrConformantArrayMarshall(&s, m.bytes[i], kTypes + kBytes);
  }
  for (const uint64_t* hyper : m.hypers)
    sizing ? NdrPointerBufferSize(&s, hyper, kTypes + kHyper) : NdrPointerMarshall(&s, hyper, kTypes + kHyper);
}

RPC_SERVER_INTERFACE g_interface;
const MIDL_STUB_DESC& Desc() {
  static const MIDL_STUB_DESC desc = {&g_interface, std::malloc, std::free, nullptr, kTypes, 1, 0x10001, 0, 1};
  return desc;
}

uint8_t* Reply(RPC_MESSAGE* message, MIDL_STUB_MESSAGE& s, uint32_t length) {
  message->BufferLength = length;
  if (I_RpcGetBuffer(message) != RPC_S_OK) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  s.Buffer = static_cast<uint8_t*>(message->Buffer);
  return s.Buffer;
}

// 0: the hand-written peer: copies the request out and answers its first 16
// bytes (or fewer).
void CopyStub(RPC_MESSAGE* message) {
  thread_local std::vector<uint8_t> copy;
  copy.assign(static_cast<uint8_t*>(message->Buffer), static_cast<uint8_t*>(message->Buffer) + message->BufferLength);
  const uint32_t length = message->BufferLength < 16 ? message->BufferLength : 16;
  message->BufferLength = length;
  if (I_RpcGetBuffer(message) != RPC_S_OK) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  std::memcpy(message->Buffer, copy.data(), length);
}

// 1: the twenty arguments through the engine; answers the sum of the longs.
void MixedStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  NdrServerInitializeNew(message, &s, &Desc());
  uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += ReadU32(s);
  void* v = nullptr;
  for (int i = 0; i < 4; ++i) v = nullptr, NdrPointerUnmarshall(&s, &v, kTypes + kNarrow, 0);
  for (int i = 0; i < 2; ++i) v = nullptr, NdrPointerUnmarshall(&s, &v, kTypes + kWide, 0);
  for (int i = 0; i < 2; ++i) v = nullptr, NdrSimpleStructUnmarshall(&s, &v, kTypes + kPair, 0);
  for (int i = 0; i < 2; ++i) v = nullptr, NdrConformantArrayUnmarshall(&s, &v, kTypes + kBytes, 0);
  for (int i = 0; i < 2; ++i) v = nullptr, NdrPointerUnmarshall(&s, &v, kTypes + kHyper, 0);
  const uint8_t* start = Reply(message, s, 4);
  WriteU32(s, start, sum);
}

// 2: a byte array through the engine; answers whether it was used in place
// (u32) and 12 of its bytes.
void ArrayStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE s;
  NdrServerInitializeNew(message, &s, &Desc());
  void* array = nullptr;
  NdrConformantArrayUnmarshall(&s, &array, kTypes + kBytes, 0);
  const auto* bytes = static_cast<const uint8_t*>(array);
  const uint32_t inPlace = bytes >= s.BufferStart && bytes < s.BufferEnd ? 1 : 0;
  uint8_t* out = Reply(message, s, 16);
  std::memcpy(out, &inPlace, 4);
  std::memcpy(out + 4, bytes, s.MaxCount < 12 ? s.MaxCount : 12);
}

// 3: the transport alone: answers the request's first 16 bytes, copying nothing else.
void FirstBytesStub(RPC_MESSAGE* message) {
  uint8_t head[16];
  const uint32_t length = message->BufferLength < 16 ? message->BufferLength : 16;
  std::memcpy(head, message->Buffer, length);
  message->BufferLength = length;
  if (I_RpcGetBuffer(message) != RPC_S_OK) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  std::memcpy(message->Buffer, head, length);
}

RPC_DISPATCH_FUNCTION g_stubs[4] = {CopyStub, MixedStub, ArrayStub, FirstBytesStub};
RPC_DISPATCH_TABLE g_table = {4, g_stubs, 0};

bool ReadAll(int fd, void* data, size_t length) {
  auto* bytes = static_cast<uint8_t*>(data);
  for (size_t done = 0; done < length;) {
    const ssize_t n = ::recv(fd, bytes + done, length - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint16_t StartPeer() {
  g_interface = {sizeof(RPC_SERVER_INTERFACE),
                 {{0x7d2e1c3b, 0x88bb, 0x4f32, {0xa2, 0x4d, 0x6c, 0x1f, 0x53, 0x22, 0xaf, 0x81}}, 1, 0},
                 {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0},
                 &g_table, 0, nullptr, nullptr, nullptr, 0};
  int ports[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ports) != 0) std::abort();
  if (::fork() == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) std::_Exit(0);
    RPC_BINDING_VECTOR* vector = nullptr;
    if (RpcServerRegisterIf(&g_interface, nullptr, nullptr) != RPC_S_OK ||
        RpcServerUseProtseqEp("ncalrpc", 0, "0", nullptr) != RPC_S_OK || RpcServerListen(1, 0, 1) != RPC_S_OK ||
        RpcServerInqBindings(&vector) != RPC_S_OK || vector->Count != 1)
      std::_Exit(1);
    const uint16_t port = vector->BindingH[0]->port;
    if (::write(ports[1], &port, 2) != 2) std::_Exit(1);
    for (;;) ::pause();
  }
  ::close(ports[1]);
  uint16_t port = 0;
  if (!ReadAll(ports[0], &port, 2)) std::abort();
  ::close(ports[0]);
  return port;
}

RPC_BINDING_HANDLE Bind() {
  static const uint16_t port = StartPeer();
  const std::string text = "ncalrpc:127.0.0.1[" + std::to_string(port) + "]";
  RPC_BINDING_HANDLE binding = nullptr;
  RpcBindingFromStringBinding(text.c_str(), &binding);
  return binding;
}

// The engine's client call: size, get the buffer, marshal, send, read the reply.
template <class Emit, class Read>
void EngineCall(RPC_BINDING_HANDLE binding, uint32_t operation, Emit&& emit, Read&& read) {
  RPC_MESSAGE message;
  MIDL_STUB_MESSAGE s;
  NdrClientInitializeNew(&message, &s, &Desc(), operation);
  s.BufferLength = 0;
  emit(s, true, nullptr);
  uint8_t* start = NdrGetBuffer(&s, s.BufferLength, binding);
  emit(s, false, start);
  NdrSendReceive(&s, s.Buffer);
  read(s);
  NdrFreeBuffer(&s);
}

// The same bytes through the call path alone: copied into the body, or above
// 4000 bytes gathered from the caller's memory, as a hand-written stub does;
// the server copies them out (operation 0) or reads 16 of them (3).
void ByteCall(RPC_BINDING_HANDLE binding, uint32_t operation, const uint8_t* head, uint32_t headLength,
              const uint8_t* array, uint32_t arrayLength) {
  RPC_MESSAGE message;
  MIDL_STUB_MESSAGE s;
  NdrClientInitializeNew(&message, &s, &Desc(), operation);
  auto* buffer = static_cast<RpcCallBuffer*>(message.ReservedForRuntime);
  const bool gather = arrayLength > RpcCallBuffer::kGatherAbove;
  if (gather) {
    buffer->addGatherBytes(arrayLength);
    buffer->registerArray(array);
  }
  uint8_t* body = NdrGetBuffer(&s, headLength + arrayLength, binding);
  std::memcpy(body, head, headLength);
  uint8_t* end = body + headLength;
  if (gather) {
    end = buffer->splitForArray(end, array, arrayLength);
  } else if (arrayLength != 0) {
    std::memcpy(end, array, arrayLength);
    end += arrayLength;
  }
  NdrSendReceive(&s, end);
  benchmark::DoNotOptimize(s.Buffer[0]);
  NdrFreeBuffer(&s);
}

struct MixedData {
  std::string narrow[4] = {"configuration", "device", "Dev1/ai0", "scale-7"};
  std::wstring wide[2] = {L"Measurement", L"Temperature"};
  std::vector<uint8_t> bytes[2] = {std::vector<uint8_t>(32, 1), std::vector<uint8_t>(48, 2)};
  uint64_t hypers[2] = {0x0102030405060708, 42};
  Mixed mixed{};
  MixedData() {
    for (uint32_t i = 0; i < 8; ++i) mixed.longs[i] = i * 7;
    for (int i = 0; i < 4; ++i) mixed.narrow[i] = narrow[i].c_str();
    for (int i = 0; i < 2; ++i) {
      mixed.wide[i] = wide[i].c_str();
      mixed.pairs[i] = {i, 3, 4, 5};
      mixed.counts[i] = static_cast<uint32_t>(bytes[i].size());
      mixed.bytes[i] = bytes[i].data();
      mixed.hypers[i] = &hypers[i];
    }
  }
};

// The request bytes of the mixed call, as the engine writes them.
std::vector<uint8_t> MixedBytes(const Mixed& m) {
  RPC_MESSAGE message{};
  MIDL_STUB_MESSAGE s{};
  RpcCallBuffer buffer;
  message.ReservedForRuntime = &buffer;
  s.RpcMsg = &message;
  s.IsClient = 1;
  EmitMixed(s, m, true, nullptr);
  uint8_t* start = buffer.allocateBody(s.BufferLength);
  s.Buffer = s.BufferStart = start;
  s.BufferEnd = start + s.BufferLength;
  EmitMixed(s, m, false, start);
  return std::vector<uint8_t>(start, s.Buffer);
}

void BM_TwentyMixedArguments(benchmark::State& state) {
  // One connection for both sides: a connection's scheduling mode (which moves
  // a 1 MiB call between about 200 and 450 us here) is then shared.
  RPC_BINDING_HANDLE engine = Bind();
  RPC_BINDING_HANDLE bytes = engine;
  const MixedData data;
  const std::vector<uint8_t> request = MixedBytes(data.mixed);
  uint32_t answer = 0;
  auto engineCall = [&] {
    EngineCall(
        engine, 1, [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t* start) { EmitMixed(s, data.mixed, sizing, start); },
        [&](MIDL_STUB_MESSAGE& s) { answer = ReadU32(s); });
  };
  engineCall();
  ByteCall(bytes, 0, request.data(), static_cast<uint32_t>(request.size()), nullptr, 0);
  constexpr int kCalls = 2000;
  cfxbench::PairTiming timing;
  for (auto _ : state) {
    timing = cfxbench::Interleave(
        15,
        [&] {
          return cfxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i) engineCall();
          });
        },
        [&] {
          return cfxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i)
              ByteCall(bytes, 0, request.data(), static_cast<uint32_t>(request.size()), nullptr, 0);
          });
        });
    state.SetIterationTime(timing.ours);
  }
  benchmark::DoNotOptimize(answer);
  state.counters["engine_us"] = 1e6 * timing.ours / kCalls;
  state.counters["bytes_us"] = 1e6 * timing.theirs / kCalls;
  state.counters["x_bytes"] = timing.ratio;
  state.counters["request_bytes"] = static_cast<double>(request.size());
  RpcBindingFree(&engine);
}

void BM_OneMiBArray(benchmark::State& state) {
  // One connection for both sides: a connection's scheduling mode (which moves
  // a 1 MiB call between about 200 and 450 us here) is then shared.
  RPC_BINDING_HANDLE engine = Bind();
  RPC_BINDING_HANDLE bytes = engine;
  const std::vector<uint8_t> array(1u << 20, 0x5A);
  const auto length = static_cast<uint32_t>(array.size());
  uint32_t inPlace = 0;
  bool gathered = false;
  auto engineCall = [&] {
    EngineCall(
        engine, 2,
        [&](MIDL_STUB_MESSAGE& s, bool sizing, const uint8_t*) {
          s.MaxCount = length;
          sizing ? NdrConformantArrayBufferSize(&s, array.data(), kTypes + kBytes)
                 : NdrConformantArrayMarshall(&s, array.data(), kTypes + kBytes);
          if (!sizing) {
            for (const auto& segment : static_cast<RpcCallBuffer*>(s.RpcMsg->ReservedForRuntime)->segments())
              gathered |= segment.data == array.data();
          }
        },
        [&](MIDL_STUB_MESSAGE& s) { std::memcpy(&inPlace, s.Buffer, 4); });
  };
  const uint8_t count[4] = {0x00, 0x00, 0x10, 0x00};  // 1 MiB, little-endian
  engineCall();
  ByteCall(bytes, 3, count, 4, array.data(), length);
  constexpr int kCalls = 40;
  cfxbench::PairTiming timing;
  for (auto _ : state) {
    timing = cfxbench::Interleave(
        15,
        [&] {
          return cfxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i) engineCall();
          });
        },
        [&] {
          return cfxbench::Seconds([&] {
            for (int i = 0; i < kCalls; ++i) ByteCall(bytes, 3, count, 4, array.data(), length);
          });
        });
    state.SetIterationTime(timing.ours);
  }
  state.counters["engine_us"] = 1e6 * timing.ours / kCalls;
  state.counters["transport_us"] = 1e6 * timing.theirs / kCalls;
  state.counters["x_transport"] = timing.ratio;
  // Bytes of the array copied on each side: 0 when sent from its memory and used in place.
  state.counters["client_copied"] = gathered ? 0 : length;
  state.counters["server_copied"] = inPlace != 0 ? 0 : length;
  RpcBindingFree(&engine);
}

BENCHMARK(BM_TwentyMixedArguments)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMiBArray)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
