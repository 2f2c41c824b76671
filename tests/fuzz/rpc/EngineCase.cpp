#include "tests/fuzz/rpc/EngineCase.h"

#include <cstdlib>
#include <cstring>

#include "rpc/RpcCallBuffer.h"
#include "tests/rpc/NdrTestStubs.h"

namespace cfxfuzz {

bool RunRpcEngineCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const uint32_t procedure = (data[0] & 1) != 0 ? ndrtest::kSwap : ndrtest::kMirror;
  const uint32_t representation = (data[0] & 2) != 0 ? 0x00 : 0x10;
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
  message.ProcNum = procedure;
  message.RpcInterfaceInformation = &ndrtest::g_ndrInterface;
  message.ReservedForRuntime = &request;
  RPC_STATUS status = 0;
  try {
    ndrtest::g_ndrInterface.DispatchTable->DispatchTable[procedure](&message);
  } catch (const RpcStatusError& error) {
    status = error.status;
  }
  delete message.ServerAllocatedData;
  std::free(body);
  return status == RPC_S_OK || status == RPC_X_BAD_STUB_DATA || status == RPC_S_INVALID_ARG;
}

}  // namespace cfxfuzz
