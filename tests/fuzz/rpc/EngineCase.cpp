/*
 * Sends a raw body through DispatchBody to one of two test stubs and accepts only three statuses.
 * An empty input passes, having no byte to choose with.
 */
#include "tests/fuzz/rpc/EngineCase.h"

#include "tests/fuzz/rpc/DispatchBody.h"
#include "tests/rpc/NdrTestStubs.h"

namespace cfxfuzz {

bool RunRpcEngineCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  // A first byte of 3 picks kSwap with representation 0x00, and 0 picks kMirror with 0x10.
  const uint32_t procedure = (data[0] & 1) != 0 ? ndrtest::kSwap : ndrtest::kMirror;
  const uint32_t representation = (data[0] & 2) != 0 ? 0x00 : 0x10;
  const RPC_STATUS status = DispatchBody(&ndrtest::g_ndrInterface, procedure, representation, data + 1, size - 1);
  return status == RPC_S_OK || status == RPC_X_BAD_STUB_DATA || status == RPC_S_INVALID_ARG;
}

}  // namespace cfxfuzz
