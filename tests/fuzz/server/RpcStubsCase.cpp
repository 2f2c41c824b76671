#include "tests/fuzz/server/RpcStubsCase.h"

#include <cstdlib>
#include <cstring>

#include "rpc/RpcCallBuffer.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"

namespace cfxfuzz {

bool RunRpcStubsCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  RPC_SERVER_INTERFACE* interface = (data[0] & 0x80) != 0 ? cfxRpcBootstrapInterface() : cfxRpcServerInterface();
  const uint32_t operation = data[0] & 0x3F;
  const uint32_t representation = (data[0] & 0x40) != 0 ? 0x00 : 0x10;
  if (operation >= interface->DispatchTable->DispatchTableCount) return true;
  ++data;
  --size;
  // Exactly the body, so a read past it is seen.
  auto* body = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (body == nullptr) return true;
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
  return status == RPC_S_OK || status == RPC_X_BAD_STUB_DATA || status == RPC_S_PROCNUM_OUT_OF_RANGE;
}

}  // namespace cfxfuzz
