// Client bindings and the client call path: connect, send the request under the
// call's deadline, and read the reply on the calling thread (one call at a time
// per binding) or, with receive threads on, wait for the binding's receiver to
// file it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "rpc/RpcBinding.h"
#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcLocator.h"
#include "rpc/RpcReceiver.h"
#include "rpc/RpcStringBinding.h"

namespace {

std::atomic<uint32_t> g_callId{0};

constexpr uint32_t kConnectLimitMs = 300000;
// A blocking first receive runs the binding's whole time-out: used only when the
// send took less than this of the call's deadline.
constexpr uint64_t kBlockingSlackMs = 50;

uint32_t NextCallId() {
  for (;;) {
    const uint32_t id = g_callId.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id != 0) return id;
  }
}

// Holds sendLock. A receiver ends on the shutdown and is joined before the
// socket closes, so it never reads a descriptor number reused meanwhile.
void Disconnect(RpcBinding& binding) {
  if (binding.fd >= 0) binding.net->shutdown(binding.fd, SHUT_RDWR);
  RpcJoinReceiver(binding);
  std::lock_guard hold(binding.fdLock);
  if (binding.fd >= 0) binding.net->close(binding.fd);
  binding.fd = -1;
  binding.inputBegin = binding.inputEnd = 0;
}

void Release(RpcBinding* binding) {
  if (binding->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  RpcCloseRecord(*binding);
  delete binding;
}

RPC_STATUS Resolve(RpcBinding& binding, in_addr& address) {
  const char* name = binding.address[0] != '\0' ? binding.address : "localhost";
  if (::inet_pton(AF_INET, name, &address) == 1) return RPC_S_OK;
  if (std::strcmp(name, "localhost") == 0) {
    address.s_addr = htonl(INADDR_LOOPBACK);
    return RPC_S_OK;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (binding.net->getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
    return RPC_S_CLIENT_SETUP_FAILED;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  binding.net->freeaddrinfo(found);
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS RpcBindingConnect(RpcBinding& binding) {
  if (binding.stop.load()) return RPC_S_CONNECT_CANCELLED;
  uint16_t port = binding.port;
  if (binding.lookup || port == 0) {
    if (const RPC_STATUS status = RpcLocatorLookupInterface(binding.address, binding.objectUuid, port);
        status != RPC_S_OK)
      return status;
  }
  const RpcSocketFunctions& net = *binding.net;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (const RPC_STATUS status = Resolve(binding, peer.sin_addr); status != RPC_S_OK) return status;
  const int fd = net.socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return RPC_S_CLIENT_SETUP_FAILED;
  const int on = 1;
  if (net.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      net.setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    net.close(fd);
    return RPC_S_CLIENT_SETUP_FAILED;
  }
  RpcPlainLoopback(net, fd, peer.sin_addr);
  RpcDrainWake(binding);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  RPC_STATUS status = RPC_S_OK;
  if (net.connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      status = RPC_S_CONNECT_FAILED;
    } else {
      const uint32_t limit = binding.timeoutMs != 0 && binding.timeoutMs <= kConnectLimitMs ? binding.timeoutMs
                                                                                            : kConnectLimitMs;
      const uint64_t deadline = RpcNowMs() + limit;
      for (;;) {
        const uint64_t now = RpcNowMs();
        if (now >= deadline) {
          status = RPC_S_CONNECT_FAILED;
          break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {binding.wakeRead, POLLIN, 0}};
        const int n = net.poll(fds, 2, static_cast<int>(deadline - now));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          status = RPC_S_CONNECT_FAILED;
          break;
        }
        if (n == 0) continue;
        if (fds[1].revents != 0) {
          RpcDrainWake(binding);
          status = RPC_S_CONNECT_CANCELLED;
          break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
          status = RPC_S_CONNECT_FAILED;
        break;
      }
    }
  }
  sockaddr_in confirmed{};
  socklen_t length = sizeof confirmed;
  if (status == RPC_S_OK && net.getpeername(fd, reinterpret_cast<sockaddr*>(&confirmed), &length) != 0)
    status = RPC_S_CONNECT_FAILED;
  if (status != RPC_S_OK) {
    net.close(fd);
    return status;
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  {
    std::lock_guard hold(binding.fdLock);
    binding.fd = fd;
  }
  binding.receiveTimeoutMs = 0;  // a new socket waits without limit
  binding.inputBegin = binding.inputEnd = 0;
  if (RpcReceiveThreadsOn() && !RpcStartReceiver(binding)) {
    Disconnect(binding);
    return RPC_S_THREAD_NOT_STARTED;
  }
  return RPC_S_OK;
}

namespace {

// True when the socket's next read would tell its end (a peek takes nothing).
bool PeerEnded(RpcBinding& binding) {
  char byte;
  const ssize_t n = binding.net->recv(binding.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A connection the peer closed while idle is made anew before the next request.
void ReconnectIfClosed(RpcBinding& binding) {
  if (binding.fd < 0) return;
  if (binding.thread.started()) {
    // Its receiver tells when the connection failed, but may not have read the
    // peer's close yet: the socket is asked too.
    if (!RpcReceiverServing(binding) || PeerEnded(binding)) Disconnect(binding);
    return;
  }
  if (binding.inputBegin < binding.inputEnd) return;
  if (PeerEnded(binding)) Disconnect(binding);
}

// The reply's first byte is awaited in a blocking receive bounded by the
// socket's receive time-out, kept equal to the binding's time-out. False when it
// cannot be set: then every wait polls.
bool ApplyReceiveTimeout(RpcBinding& binding) {
  if (binding.receiveTimeoutMs == binding.timeoutMs) return true;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(binding.timeoutMs / 1000);
  limit.tv_usec = static_cast<suseconds_t>(binding.timeoutMs % 1000 * 1000);
  if (binding.net->setsockopt(binding.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  binding.receiveTimeoutMs = binding.timeoutMs;
  return true;
}

// Points the stub at the reply's body (which it then owns) and raises the
// reply's status unless it is 0.
uint8_t* TakeReply(MIDL_STUB_MESSAGE& stub, const RpcHeader& header, uint8_t* body) {
  RPC_MESSAGE& message = *stub.RpcMsg;
  message.Buffer = body;
  message.BufferLength = header.bodyLength;
  message.DataRepresentation = header.longForm ? header.dataRepresentation : kRpcDataRepresentation;
  message.ProcNum = header.word0;
  stub.Buffer = stub.BufferStart = body;
  stub.BufferLength = header.bodyLength;
  stub.BufferEnd = body != nullptr ? body + header.bodyLength : nullptr;
  const RPC_STATUS status = header.word0;
  if (status == RPC_S_OK) return body;
  if (status == RPC_S_PROCNUM_OUT_OF_RANGE || status == RPC_S_UNKNOWN_IF || status == RPC_S_INTERNAL_ERROR ||
      status == RPC_S_SERVER_TOO_BUSY)
    RpcRaiseException(status);
  RpcRaiseException(RPC_S_CALL_FAILED);
}

RpcCallBuffer* CallBufferOf(const MIDL_STUB_MESSAGE* stub) {
  return static_cast<RpcCallBuffer*>(stub->RpcMsg->ReservedForRuntime);
}

// Sends the request; 0 or 1722. With a receiver the call is pending from before
// its request goes out (`pending` is set then). Holds sendLock.
RPC_STATUS SendRequest(RpcBinding& binding, RPC_MESSAGE& message, RpcCallBuffer& buffer,
                       std::optional<RpcPendingCall>& pending) {
  RpcHeader header;
  header.word0 = message.ProcNum;
  if (const auto* interface = static_cast<const RPC_SERVER_INTERFACE*>(message.RpcInterfaceInformation))
    header.interfaceId = interface->InterfaceId.SyntaxGUID;
  header.callId = message.CallId;
  header.bodyLength = message.BufferLength;
  uint8_t bytes[kRpcLongHeader];
  const size_t headerLength = RpcEncodeHeader(header, true, bytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (binding.fd < 0 && RpcBindingConnect(binding) != RPC_S_OK) return RPC_S_SERVER_UNAVAILABLE;
    pending.reset();
    if (binding.thread.started()) {
      pending.emplace(binding, message.CallId);
      if (!RpcPendingAdd(*pending)) {  // the connection failed just now
        Disconnect(binding);
        continue;
      }
    }
    bool complete = false;
    const long sent = buffer.send(binding, bytes, headerLength, message.BufferLength, complete);
    if (complete) return RPC_S_OK;
    const int error = errno;
    if (pending) RpcPendingRemove(*pending);
    Disconnect(binding);
    // Part of it went (the stream cannot be trusted again), the call's time is
    // up, or the binding is being freed.
    if (sent > 0 || error == ETIMEDOUT || error == ECANCELED) break;
  }
  return RPC_S_SERVER_UNAVAILABLE;
}

}  // namespace

extern "C" {

RPC_STATUS RpcBindingFromStringBinding(RPC_CCSTR text, RPC_BINDING_HANDLE* out) {
  if (out == nullptr) return RPC_S_INVALID_ARG;
  RpcStringBindingParts parts;
  if (const RPC_STATUS status = RpcParseStringBinding(text, parts); status != RPC_S_OK) return status;
  auto* binding = new (std::nothrow) RpcBinding;
  if (binding == nullptr) return RPC_S_OUT_OF_MEMORY;
  if (!RpcOpenWakePipe(*binding)) {
    delete binding;
    return RPC_S_OUT_OF_MEMORY;
  }
  binding->port = parts.port;
  binding->lookup = parts.port == 0;
  std::memcpy(binding->address, parts.address.c_str(), parts.address.size() + 1);
  std::memcpy(binding->objectUuid, parts.objectUuid.c_str(), parts.objectUuid.size() + 1);
  *out = binding;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBinding(RPC_BINDING_HANDLE binding, RPC_CSTR* text) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  if (text == nullptr) return RPC_S_INVALID_ARG;
  const std::string result = std::string(binding->objectUuid) + "@ncacn_ip_tcp:" + binding->address;
  auto* copy = static_cast<char*>(std::malloc(result.size() + 1));
  if (copy == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::memcpy(copy, result.c_str(), result.size() + 1);
  *text = copy;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingServerFromClient(RPC_BINDING_HANDLE serverCall, RPC_BINDING_HANDLE* out) {
  if (serverCall == nullptr) return RPC_S_INVALID_BINDING;
  if (out == nullptr) return RPC_S_INVALID_ARG;
  if (serverCall->kind != RpcBinding::Kind::kConnection || serverCall->fd < 0) return RPC_S_CANNOT_SUPPORT;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (serverCall->net->getpeername(serverCall->fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return static_cast<RPC_STATUS>(errno);
  auto* binding = new (std::nothrow) RpcBinding;
  if (binding == nullptr || !RpcOpenWakePipe(*binding)) {
    delete binding;
    return RPC_S_OUT_OF_MEMORY;
  }
  ::inet_ntop(AF_INET, &peer.sin_addr, binding->address, sizeof binding->address);
  std::memcpy(binding->objectUuid, serverCall->objectUuid, sizeof binding->objectUuid);
  binding->lookup = true;
  *out = binding;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr || *binding == nullptr) return RPC_S_OK;
  RpcBinding* record = *binding;
  *binding = nullptr;
  RpcStopBinding(*record);
  Release(record);  // a call still returning frees it last
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE binding, int32_t value) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  RpcApplyTimeout(*binding, value);
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtInqComTimeout(RPC_BINDING_HANDLE binding, int32_t* value) {
  if (binding == nullptr) return RPC_S_INVALID_BINDING;
  if (value == nullptr) return RPC_S_INVALID_ARG;
  *value = binding->timeoutLevel;
  return RPC_S_OK;
}

RPC_STATUS RpcEnableClientReceiveThreads(int32_t on) {
  RpcSetReceiveThreads(on != 0);
  return RPC_S_OK;
}

void NdrClientInitializeNew(RPC_MESSAGE* message, MIDL_STUB_MESSAGE* stub, const MIDL_STUB_DESC* desc,
                            uint32_t procedure) {
  *message = RPC_MESSAGE{};
  message->ProcNum = procedure;
  message->DataRepresentation = kRpcDataRepresentation;
  message->RpcInterfaceInformation = desc->RpcInterfaceInformation;
  *stub = MIDL_STUB_MESSAGE{};
  stub->RpcMsg = message;
  stub->IsClient = 1;
  stub->pfnAllocate = desc->pfnAllocate;
  stub->pfnFree = desc->pfnFree;
  stub->StubDesc = desc;
  RpcCallBuffer* buffer = RpcTakeCallBuffer();
  if (buffer == nullptr) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  message->ReservedForRuntime = buffer;
}

uint8_t* NdrGetBuffer(MIDL_STUB_MESSAGE* stub, uint32_t length, RPC_BINDING_HANDLE binding) {
  RPC_MESSAGE& message = *stub->RpcMsg;
  message.Buffer = nullptr;
  if (binding == nullptr) RpcRaiseException(RPC_S_INVALID_BINDING);
  // The call holds the binding until NdrFreeBuffer, so a free from another
  // thread cancels it but never frees the record under it.
  binding->references.fetch_add(1, std::memory_order_relaxed);
  message.Handle = binding;
  {
    std::lock_guard hold(binding->sendLock);
    if (binding->fd < 0) {
      const RPC_STATUS status = RpcBindingConnect(*binding);
      if (status == RPC_S_UNKNOWN_IF) RpcRaiseException(RPC_S_UNKNOWN_IF);
      if (status != RPC_S_OK) RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
    }
  }
  uint8_t* body = CallBufferOf(stub)->allocateBody(length);
  if (body == nullptr && length != 0) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  message.Buffer = body;
  message.BufferLength = length;
  stub->Buffer = stub->BufferStart = body;
  stub->BufferLength = length;
  stub->BufferEnd = body != nullptr ? body + length : nullptr;
  return body;
}

uint8_t* NdrSendReceive(MIDL_STUB_MESSAGE* stub, uint8_t* position) {
  RPC_MESSAGE& message = *stub->RpcMsg;
  RpcCallBuffer& buffer = *CallBufferOf(stub);
  RpcBinding& binding = *message.Handle;
  if (position != nullptr) buffer.zeroTail(position);
  message.BufferLength = stub->BufferLength;
  message.CallId = NextCallId();
  std::unique_lock hold(binding.sendLock);
  if (binding.stop.load()) RpcRaiseException(RPC_S_CALL_FAILED);
  // One deadline for the whole call: the send, the reply and stale replies.
  const uint64_t start = RpcNowMs();
  const uint64_t deadline = binding.timeoutMs != 0 ? start + binding.timeoutMs : 0;
  binding.sendDeadlineMs = deadline;
  ReconnectIfClosed(binding);
  std::optional<RpcPendingCall> pending;
  if (SendRequest(binding, message, buffer, pending) != RPC_S_OK) RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
  if (pending) {
    hold.unlock();
    if (!RpcPendingWait(*pending, deadline)) RpcRaiseException(RPC_S_CALL_FAILED);  // a late reply is dropped
    if (pending->outcome != RPC_S_OK) RpcRaiseException(RPC_S_CALL_FAILED);
    return TakeReply(*stub, pending->header, pending->body);
  }
  // The first wait is a blocking receive bounded by the socket's receive
  // time-out (the binding's); only when the send left that whole time.
  bool blockingFirst = ApplyReceiveTimeout(binding) && RpcNowMs() - start < kBlockingSlackMs;
  for (;;) {
    if (blockingFirst && binding.stop.load()) RpcRaiseException(RPC_S_CALL_FAILED);  // no shutdown may follow
    RpcMessageReader reader;
    const int outcome = RpcReadMessage(binding, reader, deadline, true, blockingFirst);
    blockingFirst = false;  // a stale reply took the first wait; the rest poll to the deadline
    if (outcome != 0) {
      // A time-out before any byte of a reply keeps the connection: the late reply
      // is skipped by its call ID. Anything else leaves the stream unusable.
      if (!(outcome == kRpcIoTimeout && !reader.started())) Disconnect(binding);
      RpcRaiseException(RPC_S_CALL_FAILED);
    }
    if (reader.header().callId != message.CallId) {
      std::free(reader.takeBody());  // a late reply of an earlier call
      continue;
    }
    hold.unlock();
    return TakeReply(*stub, reader.header(), reader.takeBody());
  }
}

void NdrFreeBuffer(MIDL_STUB_MESSAGE* stub) {
  RPC_MESSAGE& message = *stub->RpcMsg;
  auto* buffer = static_cast<RpcCallBuffer*>(message.ReservedForRuntime);
  if (message.Buffer != nullptr && (buffer == nullptr || message.Buffer != buffer->body())) std::free(message.Buffer);
  message.Buffer = nullptr;
  RpcReturnCallBuffer(buffer);
  message.ReservedForRuntime = nullptr;
  stub->Buffer = stub->BufferStart = stub->BufferEnd = nullptr;
  if (message.Handle != nullptr) Release(message.Handle);
  message.Handle = nullptr;
}

}  // extern "C"
