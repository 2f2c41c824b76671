/*
 * Serves a small set of operations through hand-written stubs and drives them from the client
 * side, through the RPC call path or as raw bytes on a socket. The dispatch table picks a stub by
 * operation number; a stub that answers copies what it needs from the message buffer and hands its
 * bytes to Reply. Stubs run on the server's threads, so the counters they share with the tests are
 * atomic. Nothing here resets those counters, so a test compares with an earlier count or uses a
 * context value of its own.
 */
#include "tests/rpc/RpcTestServer.h"

#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "rpc/RpcBinding.h"
#include "rpc/RpcContextList.h"
#include "tests/rpc/RpcTestListen.h"

namespace rpctest {

const char* const kInterfaceText = "5a6b7c8d-1234-4abc-8def-0123456789ab";
std::atomic<int> g_rundowns[64];
std::atomic<int> g_slowCalls{0};
std::atomic<int> g_slowCallsEnded{0};

namespace {

// BufferLength is set first because I_RpcGetBuffer sizes the reply buffer by it. Callers pass
// bytes of their own, not a view into the request, since message->Buffer changes here.
void Reply(RPC_MESSAGE* message, const Bytes& bytes) {
  message->BufferLength = static_cast<uint32_t>(bytes.size());
  if (const RPC_STATUS status = I_RpcGetBuffer(message); status != RPC_S_OK) RpcRaiseException(status);
  if (!bytes.empty()) std::memcpy(message->Buffer, bytes.data(), bytes.size());
}

Bytes Request(RPC_MESSAGE* message) {
  const auto* body = static_cast<const uint8_t*>(message->Buffer);
  return Bytes(body, body + message->BufferLength);
}

// Reads the low byte first: 2c 01 00 00 gives 300. A body under four bytes raises a status instead
// of being read past its end; extra bytes are ignored.
uint32_t GetU32(const Bytes& bytes) {
  if (bytes.size() < 4) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void PutU64(Bytes& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Rundown(void* context) {
  // The context pointer carries the number itself and is not an address to follow. Values of 64
  // and up are not counted, which keeps the index inside the array.
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  if (value < 64) ++g_rundowns[value];
}

void EchoStub(RPC_MESSAGE* message) {
  MIDL_STUB_MESSAGE stub;
  NdrServerInitializeNew(message, &stub, &g_stubDesc);
  Reply(message, Request(message));
}

void SlowStub(RPC_MESSAGE* message) {
  const uint32_t ms = GetU32(Request(message));
  const uint64_t start = NowMs();
  // Counted only once the request has parsed, so a malformed one never leaves WaitForSlowCalls
  // waiting for its end.
  ++g_slowCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  Bytes out;
  PutU64(out, start);
  PutU64(out, NowMs());
  Reply(message, out);
  ++g_slowCallsEnded;
}

void MakeContextStub(RPC_MESSAGE* message) {
  const uint32_t value = GetU32(Request(message));
  uint64_t connection = 0;
  RpcServerCallConnectionId(message->Handle, &connection);
  uint8_t record[kRpcServerContextRecord] = {};
  // Rundown gets this value back as its context pointer; the zeroed record leaves the pointer's
  // upper bytes 0.
  std::memcpy(record + 8, &value, 4);
  RpcContextListAdd(connection, record, Rundown);
  Reply(message, U32(value));
}

void ThrowStub(RPC_MESSAGE*) { throw std::runtime_error("not a status"); }
void BadStub(RPC_MESSAGE*) { RpcRaiseException(RPC_X_BAD_STUB_DATA); }

void WhoAmIStub(RPC_MESSAGE* message) {
  uint64_t connection = 0;
  sockaddr_in peer{};
  if (RpcServerCallConnectionId(message->Handle, &connection) != RPC_S_OK ||
      RpcServerCallAddresses(message->Handle, nullptr, &peer) != RPC_S_OK)
    RpcRaiseException(RPC_S_INTERNAL_ERROR);
  Bytes out;
  PutU64(out, connection);
  const uint16_t port = ntohs(peer.sin_port);
  // The port goes low byte first after the eight bytes of the connection number, ten bytes in all.
  out.push_back(static_cast<uint8_t>(port));
  out.push_back(static_cast<uint8_t>(port >> 8));
  Reply(message, out);
}

void CloseStub(RPC_MESSAGE* message) {
  RpcServerCallClose(message->Handle);
  Reply(message, {});
}

void StopListeningStub(RPC_MESSAGE* message) { Reply(message, U32(RpcMgmtStopServerListening(nullptr))); }

// The operation number is the index here, so the order must match the Operation enum: kWhoAmI is 5
// and WhoAmIStub stands at index 5.
RPC_DISPATCH_FUNCTION g_stubs[kOperationCount] = {EchoStub,   SlowStub,  MakeContextStub, ThrowStub,
                                                  BadStub,    WhoAmIStub, CloseStub,      StopListeningStub};
RPC_DISPATCH_TABLE g_table = {kOperationCount, g_stubs, 0};

// Runs while g_interface is being initialized, before main; kInterfaceText points to a literal and
// is ready by then.
UUID InterfaceUuid() {
  UUID uuid{};
  UuidFromString(kInterfaceText, &uuid);
  return uuid;
}

}  // namespace

RPC_SERVER_INTERFACE g_interface = {
    sizeof(RPC_SERVER_INTERFACE),
    {InterfaceUuid(), 1, 0},
    {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0},
    &g_table,
    0,
    nullptr,
    nullptr,
    nullptr,
    0};

const MIDL_STUB_DESC g_stubDesc = {&g_interface, std::malloc, std::free, nullptr, nullptr, 1, 0x10001, 0, 1};

uint64_t NowMs() {
  // The monotonic clock does not jump when the wall time is set, and a forked child's readings
  // compare with its parent's.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint16_t StartServer() {
  RpcServerRegisterIf(&g_interface, nullptr, nullptr);
  return ListenOnChosenPort();
}

void StopServer() { StopListening(); }

// Covers calls already counted as begun; one that has not yet reached SlowStub is not waited for.
void WaitForSlowCalls() {
  while (g_slowCallsEnded.load() < g_slowCalls.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

RPC_BINDING_HANDLE Bind(uint16_t port) { return BindLoopback(kInterfaceText, port); }

Bytes Call(RPC_BINDING_HANDLE binding, uint32_t operation, const Bytes& request) {
  RPC_MESSAGE message;
  MIDL_STUB_MESSAGE stub;
  NdrClientInitializeNew(&message, &stub, &g_stubDesc, operation);
  Bytes reply;
  try {
    uint8_t* body = NdrGetBuffer(&stub, static_cast<uint32_t>(request.size()), binding);
    if (!request.empty()) std::memcpy(body, request.data(), request.size());
    NdrSendReceive(&stub, body != nullptr ? body + request.size() : nullptr);
    // The reply is copied out because NdrFreeBuffer releases the stub's buffer; on a status error
    // the buffer is freed before the exception goes on.
    reply.assign(stub.Buffer, stub.Buffer + stub.BufferLength);
  } catch (const RpcStatusError&) {
    NdrFreeBuffer(&stub);
    throw;
  }
  NdrFreeBuffer(&stub);
  return reply;
}

Bytes U32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// Undoes PutU64 by starting at the highest byte: 01 02 followed by six zeros gives 513.
uint64_t GetU64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

int RawConnect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into a false result instead of a SIGPIPE that would
    // end the process. A partial send continues from where it stopped.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

Bytes ReceiveN(int fd, size_t n, int ms) {
  Bytes out;
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
  while (out.size() < n) {
    const uint64_t now = NowMs();
    if (now >= deadline) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
    uint8_t chunk[4096];
    // Never takes more than is still wanted, so bytes of a following reply stay in the socket for
    // the next read.
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

// Discards whatever arrives while it waits, so replies still needed must be read first. A receive
// error, such as a reset, counts as closed too.
bool PeerClosed(int fd, int ms) {
  const uint64_t deadline = NowMs() + static_cast<uint64_t>(ms);
  for (;;) {
    const uint64_t now = NowMs();
    if (now >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) return false;
    uint8_t chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
}

bool WaitUntil(const std::function<bool()>& done, uint64_t ms) {
  for (const uint64_t end = NowMs() + ms; NowMs() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the time is up, which also means `done` is asked at least once when `ms`
  // is 0.
  return done();
}

}  // namespace rpctest
