#pragma once
// What the engine's passes share: the outgoing call buffer of a stub message,
// allocation, the server's record of allocated blocks, and the wrapper that
// turns whatever escapes a routine into one status.
#include <cstdint>
#include <new>

#include "rpc/NdrFormat.h"
#include "rpc/RpcCallBuffer.h"
#include "rpc/RpcLimits.h"
#include "rpc/RpcNdr.h"

namespace ndr {

// Client: the request's call buffer; server: the reply's. Null when the stub
// message has none.
RpcCallBuffer* OutgoingBuffer(const MIDL_STUB_MESSAGE* stub);
// Server: the request body arguments may point into.
const RpcServerRequest* Request(const MIDL_STUB_MESSAGE* stub);
// True when `p` lies in the body being unmarshalled (never to be freed).
bool InBody(const MIDL_STUB_MESSAGE* stub, const void* p);

// Memory from the stub's allocate routine (at least one byte); raises 14 on null.
void* Allocate(MIDL_STUB_MESSAGE* stub, uint64_t size);
// Server: keeps the block for release after the reply.
void Keep(MIDL_STUB_MESSAGE* stub, void* block);

// Runs one engine routine: a raised status passes through, a failed allocation
// becomes 14 and anything else 1766.
template <class F>
void Guard(F&& body) {
  try {
    body();
  } catch (const RpcStatusError&) {
    throw;
  } catch (const std::bad_alloc&) {
    RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  } catch (...) {
    RpcRaiseException(RPC_S_INTERNAL_ERROR);
  }
}

// The memory a structure or a base-type array sits in.
struct Enclosing {
  const uint8_t* memory = nullptr;     // null at the top level: counts come from the stub
  const uint8_t* structure = nullptr;  // its format
};

}  // namespace ndr
