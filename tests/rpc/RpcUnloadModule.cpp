// A library that carries the runtime as the store's libraries do: set up when
// it is loaded, torn down when it is unloaded (libcfxutils's own load file,
// built into this module beside this one).
#include <cstdint>

#include "rpc/Rpc.h"
#include "tests/rpc/RpcTestServer.h"

// Listens on a port of its own and calls itself there, on the calling thread
// and through a receive thread: an echo and a context kept. Leaves the server
// listening; the port, 0 on failure.
extern "C" uint16_t RpcUnloadModuleServe() {
  const uint16_t port = rpctest::StartServer();
  if (port == 0) return 0;
  for (const bool receiveThreads : {false, true}) {
    rpctest::ClientMode mode(receiveThreads);
    RPC_BINDING_HANDLE binding = rpctest::Bind(port);
    if (binding == nullptr) return 0;
    bool served = false;
    try {
      const rpctest::Bytes bytes(9000, 7);
      served = rpctest::Call(binding, rpctest::kEcho, bytes) == bytes &&
               rpctest::Call(binding, rpctest::kMakeContext, rpctest::U32(3)) == rpctest::U32(3);
    } catch (const RpcStatusError&) {
    }
    RpcBindingFree(&binding);
    if (!served) return 0;
  }
  return port;
}
