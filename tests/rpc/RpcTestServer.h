#pragma once
// A test interface with hand-written stubs that copy bytes in and out of the
// body, a server listening on a port of its own, raw sockets, and a client call.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc/Rpc.h"

namespace rpctest {

using Bytes = std::vector<uint8_t>;

// Operations of the test interface.
enum Operation : uint32_t {
  kEcho = 0,         // the request's bytes back
  kSlow = 1,         // sleeps the u32 ms of the request, then answers its start and end times (u64 ms each)
  kMakeContext = 2,  // keeps a context of the u32 value on this connection (rundown counts it)
  kThrow = 3,        // throws an exception that is not a status
  kBadStub = 4,      // raises 1783
  kWhoAmI = 5,       // answers the connection number (u64) and the peer's port (u16)
  kClose = 6,        // closes its own connection
  kStopListening = 7,  // stops the server's listening; answers the status (u32)
  kOperationCount = 8
};

extern RPC_SERVER_INTERFACE g_interface;
extern const MIDL_STUB_DESC g_stubDesc;
// The interface UUID in text and memory form.
extern const char* const kInterfaceText;

// Rundowns run so far, per context value (values below 64).
extern std::atomic<int> g_rundowns[64];
// kSlow calls begun and ended so far.
extern std::atomic<int> g_slowCalls;
extern std::atomic<int> g_slowCallsEnded;
// Until every kSlow call begun has ended (a stop would wait for them too).
void WaitForSlowCalls();

// The client's two ways of taking replies: on the calling thread, or through a
// receive thread per binding (for bindings connected while it is set). A test
// runs in each; the mode is off again after it.
class ClientMode {
 public:
  explicit ClientMode(bool receiveThreads) { RpcEnableClientReceiveThreads(receiveThreads ? 1 : 0); }
  ~ClientMode() { RpcEnableClientReceiveThreads(0); }
  ClientMode(const ClientMode&) = delete;
  ClientMode& operator=(const ClientMode&) = delete;
};
inline const char* ClientModeName(bool receiveThreads) { return receiveThreads ? "ReceiveThread" : "Synchronous"; }

// Registers the interface and listens on a port the system chose ("ncalrpc",
// 127.0.0.1 only); the port.
uint16_t StartServer();
void StopServer();

// A call through the call path; raises RpcStatusError.
Bytes Call(RPC_BINDING_HANDLE binding, uint32_t operation, const Bytes& request);
RPC_BINDING_HANDLE Bind(uint16_t port);

Bytes U32(uint32_t value);
inline Bytes W(uint32_t value) { return U32(value); }
uint64_t GetU64(const uint8_t* bytes);
uint64_t NowMs();

// A raw TCP socket connected to 127.0.0.1:port (-1 on failure).
int RawConnect(uint16_t port);
bool SendAll(int fd, const Bytes& bytes);
// Reads exactly n bytes within `ms`; fewer when the peer closed or time ran out.
Bytes ReceiveN(int fd, size_t n, int ms = 5000);
// True when the peer closed the connection within `ms`.
bool PeerClosed(int fd, int ms = 5000);
// Polls `done` until it holds or `ms` pass; its last answer.
bool WaitUntil(const std::function<bool()>& done, uint64_t ms = 20000);

}  // namespace rpctest
