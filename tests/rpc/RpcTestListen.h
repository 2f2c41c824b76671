#pragma once
// The test servers' listening and their clients' bindings: loopback only, on a
// port the system chose.
#include <cstdint>
#include <string>

#include "rpc/Rpc.h"

namespace rpctest {

// Listens ("ncalrpc", 127.0.0.1) for the interfaces registered so far; the
// port, 0 on failure.
uint16_t ListenOnChosenPort();
// Stops listening and unregisters every interface.
void StopListening();
// A binding to 127.0.0.1:port, for the object `object` when it is not empty;
// null on failure.
RPC_BINDING_HANDLE BindLoopback(const std::string& object, uint16_t port);

}  // namespace rpctest
