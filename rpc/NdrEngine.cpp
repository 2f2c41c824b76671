// The engine's shared helpers.
#include "rpc/NdrEngine.h"

#include <cstring>

#include "rpc/RpcLimits.h"

namespace ndr {

// The runtime pointer means different things on the two sides: the buffer itself on a client, and
// on a server the request, whose reply is the outgoing buffer. IsClient must be right before the
// cast.
RpcCallBuffer* OutgoingBuffer(const MIDL_STUB_MESSAGE* stub) {
  if (stub->RpcMsg == nullptr || stub->RpcMsg->ReservedForRuntime == nullptr) return nullptr;
  if (stub->IsClient != 0) return static_cast<RpcCallBuffer*>(stub->RpcMsg->ReservedForRuntime);
  return static_cast<const RpcServerRequest*>(stub->RpcMsg->ReservedForRuntime)->reply;
}

const RpcServerRequest* Request(const MIDL_STUB_MESSAGE* stub) {
  if (stub->IsClient != 0 || stub->RpcMsg == nullptr) return nullptr;
  return static_cast<const RpcServerRequest*>(stub->RpcMsg->ReservedForRuntime);
}

bool InBody(const MIDL_STUB_MESSAGE* stub, const void* p) {
  const auto* at = static_cast<const uint8_t*>(p);
  // Both ranges exclude their end. The request's body is tested too, so a pointer into it is
  // recognised even when the stub's buffer is another one.
  if (stub->BufferStart != nullptr && at >= stub->BufferStart && at < stub->BufferEnd) return true;
  const RpcServerRequest* request = Request(stub);
  return request != nullptr && request->body != nullptr && at >= request->body &&
         at < request->body + request->bodyLength;
}

void* Allocate(MIDL_STUB_MESSAGE* stub, uint64_t size) {
  if (size > kRpcMaxMessageLength * uint64_t{4}) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  // An empty request still asks for one byte, so a null answer can be treated as a failure.
  void* block = stub->pfnAllocate(size == 0 ? 1 : static_cast<size_t>(size));
  if (block == nullptr) RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  return block;
}

void Keep(MIDL_STUB_MESSAGE* stub, void* block) {
  RPC_MESSAGE* message = stub->RpcMsg;
  if (message->ServerAllocatedData == nullptr) {
    message->ServerAllocatedData = new (std::nothrow) tRpcServerAllocatedData(stub->pfnFree);
    if (message->ServerAllocatedData == nullptr) {
      // The block is in no list yet, so it would leak if the exception left it behind.
      stub->pfnFree(block);
      RpcRaiseException(RPC_S_OUT_OF_MEMORY);
    }
  }
  message->ServerAllocatedData->add(block);
}

}  // namespace ndr
