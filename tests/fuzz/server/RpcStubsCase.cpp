/*
 * Sends a raw body through DispatchBody to the stub that the first byte selects and accepts only
 * three statuses. An empty input passes.
 */
#include "tests/fuzz/server/RpcStubsCase.h"

#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/fuzz/rpc/DispatchBody.h"

namespace cfxfuzz {

bool RunRpcStubsCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  // A first byte of 0xC5 means the bootstrap interface, operation 5 and representation 0x00.
  RPC_SERVER_INTERFACE* interface = (data[0] & 0x80) != 0 ? cfxRpcBootstrapInterface() : cfxRpcServerInterface();
  const uint32_t operation = data[0] & 0x3F;
  const uint32_t representation = (data[0] & 0x40) != 0 ? 0x00 : 0x10;
  // DispatchBody indexes the table without a bound check, so the operation must be checked here.
  if (operation >= interface->DispatchTable->DispatchTableCount) return true;
  const RPC_STATUS status = DispatchBody(interface, operation, representation, data + 1, size - 1);
  return status == RPC_S_OK || status == RPC_X_BAD_STUB_DATA || status == RPC_S_PROCNUM_OUT_OF_RANGE;
}

}  // namespace cfxfuzz
