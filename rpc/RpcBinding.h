#pragma once
// The one record behind RPC_BINDING_HANDLE: a client binding, a server endpoint
// or an accepted server connection, and the transport operations on it.
//
// Keeps true: the socket and the wake pipe are changed only by the thread that
// owns the record's role (a client binding's caller under sendLock, an
// endpoint's starter and stopper, a connection's pool); the wake pipe lets
// another thread end a wait on the socket without touching the socket itself.
// A client binding's stop flag, once set by its free, stays set: every wait of
// the call path (connect, send, reply) watches the wake pipe and ends on it, and
// the pipe is no longer drained; the free also shuts the socket down (under
// fdLock, which every change of a client's socket holds) for a blocking
// receive. A client binding lives while its handle or a call holds it.
#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcSocketFunctions.h"
#include "rpc/RpcThread.h"
#include "rpc/RpcWire.h"

struct RpcBinding {
  enum class Kind : uint8_t { kClient, kEndpoint, kConnection };
  Kind kind = Kind::kClient;
  const RpcSocketFunctions* net = RpcCurrentSocketFunctions();
  uint16_t port = 0;  // host order; 0: to be looked up (client) or chosen (endpoint)
  uint32_t transportIndex = 0;
  int fd = -1;
  int wakeRead = -1;  // a pipe: nothing outside the process can reach it
  int wakeWrite = -1;
  bool lookup = false;
  bool loopback = false;
  char address[128] = {};
  char objectUuid[128] = {};
  std::mutex sendLock;  // client: one call at a time, send to reply (with a receiver: the send only)
  std::mutex fdLock;    // client: held to change fd, and by a free that shuts it down
  std::atomic<uint32_t> references{1};  // client: its handle and each call in progress
  uint64_t sendDeadlineMs = 0;          // client: when the request's send gives up (0: never)
  bool receiving = false;               // client: its receiver serves the connection (pending-map lock)
  int32_t timeoutLevel = 5;
  uint32_t timeoutMs = 300000;  // 0: none
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> listenerState{0};  // endpoint: 0 starting, 1 listening, 2 failed
  RpcThread thread;                        // endpoint: its listener "RPC L"; client: its receiver "RPC C"
  std::atomic<uint64_t> calls{0};          // endpoint: calls that parked the reader role
  std::atomic<bool> watcherIdle{false};    // endpoint: the listener sleeps without watching
  uint64_t connectionId = 0;               // connection: unique in the process, never reused
  uint64_t peerKey = 0;                    // connection: its peer key, set before its first request is read
  uint32_t receiveTimeoutMs = UINT32_MAX;  // client: the socket's receive time-out; MAX: not set
  // Bytes read past the message that was taken; the next reader starts here.
  std::vector<uint8_t> input;
  size_t inputBegin = 0;
  size_t inputEnd = 0;
};

// Outcomes of the socket operations below.
inline constexpr int kRpcIoCancelled = -2;  // woken, or the peer closed
inline constexpr int kRpcIoError = -3;
inline constexpr int kRpcIoTimeout = -4;
inline constexpr int kRpcIoTooLong = -5;  // a body over kRpcMaxMessageLength
inline constexpr int kRpcIoOverBudget = -6;  // the bodies being served would pass their budget

// The time-out of a level (0 to 10, 10: none) or milliseconds; above 1800000 ms
// 60000 ms is used.
uint32_t RpcTimeoutMs(int32_t value);
void RpcApplyTimeout(RpcBinding& binding, int32_t value);

bool RpcOpenWakePipe(RpcBinding& binding);
void RpcWake(RpcBinding& binding);
void RpcDrainWake(RpcBinding& binding);
// Once a client binding is stopped its wake stays: every later wait ends too.
// Closes the wake pipe, then shuts the socket down both ways and closes it.
void RpcCloseRecord(RpcBinding& binding);

// Sends all bytes of the pieces, in order, as one gathered write continued
// after partial sends (EINTR retried); the pieces are used up on the way. The
// count, or -1 with errno when nothing more could be sent (`sent` holds what
// went). One system call per message where the socket takes it: pieces cut to
// a fixed size each cost a round through the stack and a wake of the reader.
// A client binding's send waits for room only until its sendDeadlineMs (then
// ETIMEDOUT) and ends when the binding is stopped (ECANCELED). A server
// connection's send waits for room until RpcMessageDeadlineMs() has passed
// since its last byte went (then ETIMEDOUT): a peer that stops reading holds it
// that long, however the bytes before trickled.
long RpcSocketSendAll(RpcBinding& binding, iovec* pieces, size_t count, size_t& sent);

// Loopback connections leave the system's congestion control for the plain
// one: with nothing to congest, a pacing one only spreads a large message out
// over timer ticks (a call several times slower, by chance per connection).
void RpcPlainLoopback(const RpcSocketFunctions& net, int fd, const in_addr& peer);

// Reads one message into `reader` (which must be fresh). The wait for its first
// byte ends at `firstByteDeadlineMs` (0: none; a steady-clock time in ms); once
// begun, the message fails when no byte arrives for RpcMessageDeadlineMs() (and
// at the first deadline, when `strictDeadline` is set). With
// `blockingFirst`, the first byte is awaited in a blocking receive: the caller
// bounds it (a server's shutdown, a client's receive time-out equal to its
// deadline). 0 when the message is complete, kRpcIo* otherwise, or the
// reader's failure.
int RpcReadMessage(RpcBinding& binding, RpcMessageReader& reader, uint64_t firstByteDeadlineMs,
                   bool strictDeadline, bool blockingFirst);

uint64_t RpcNowMs();

// Connects a client binding (asking the locator when it has no port): 0, 1759
// or 87 from the lookup, 50 (socket set-up or host lookup failed), 111 (refused
// or timed out), 125 (woken through the wake pipe, or the binding is stopped) or
// 155 (receive threads are on and its receiver cannot start). Holds sendLock.
RPC_STATUS RpcBindingConnect(RpcBinding& binding);

// How long bytes may stop moving: kRpcMessageDeadlineMs, or the process's
// environment "CFX_TEST_RPC_DEADLINE_MS" (read once; tests of whole processes
// shorten it there), or the test seam's value.
uint32_t RpcMessageDeadlineMs();
// Test seam: the deadline of this process (0 restores its setting).
void RpcSetMessageDeadlineForTest(uint32_t ms);
// A positive decimal number from the environment, else `fallback`.
uint64_t RpcSettingFromEnvironment(const char* name, uint64_t fallback);
