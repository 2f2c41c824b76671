#pragma once
// One request body through a server interface's dispatch table, as the runtime
// hands a request to a stub. The body sits in an allocation of exactly its
// size, so that a read past it is seen.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rpc/RpcCallBuffer.h"

namespace cfxfuzz {

// The status the stub raised; RPC_S_OK when it raised none (or when there was
// no memory for the body).
inline RPC_STATUS DispatchBody(RPC_SERVER_INTERFACE* interface, uint32_t operation, uint32_t representation,
                               const uint8_t* data, size_t size) {
  auto* body = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (body == nullptr) return RPC_S_OK;
  if (size != 0) std::memcpy(body, data, size);
  RpcCallBuffer reply;
  RpcServerRequest request{static_cast<uint32_t>(size), body, &reply};
  RPC_MESSAGE message{};
  message.DataRepresentation = representation;
  message.Buffer = body;
  message.BufferLength = static_cast<uint32_t>(size);
  message.ProcNum = operation;
  message.RpcInterfaceInformation = interface;
  message.ReservedForRuntime = &request;
  RPC_STATUS status = RPC_S_OK;
  try {
    interface->DispatchTable->DispatchTable[operation](&message);
  } catch (const RpcStatusError& error) {
    status = error.status;
  }
  delete message.ServerAllocatedData;
  std::free(body);
  return status;
}

}  // namespace cfxfuzz
