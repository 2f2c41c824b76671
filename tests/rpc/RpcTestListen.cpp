/*
 * Opens and closes the tests' RPC listener and makes client bindings to it. Interfaces are
 * registered first, then the listener starts and returns the port that a binding needs.
 */
#include "tests/rpc/RpcTestListen.h"

#include "rpc/RpcBinding.h"

namespace rpctest {

uint16_t ListenOnChosenPort() {
  if (RpcServerUseProtseqEp("ncalrpc", 0, "0", nullptr) != RPC_S_OK) return 0;
  if (RpcServerListen(1, 0, 1) != RPC_S_OK) return 0;
  RPC_BINDING_VECTOR* vector = nullptr;
  RpcServerInqBindings(&vector);
  // Endpoint "0" left the choice to the system, so the real port is read back from the first
  // binding.
  const uint16_t port = vector != nullptr && vector->Count >= 1 ? vector->BindingH[0]->port : 0;
  RpcBindingVectorFree(&vector);
  return port;
}

void StopListening() {
  RpcMgmtStopServerListening(nullptr);
  RpcServerUnregisterIf(nullptr, nullptr, 0);
}

RPC_BINDING_HANDLE BindLoopback(const std::string& object, uint16_t port) {
  const std::string text =
      (object.empty() ? std::string() : object + "@") + "ncalrpc:127.0.0.1[" + std::to_string(port) + "]";
  RPC_BINDING_HANDLE binding = nullptr;
  if (RpcBindingFromStringBinding(text.c_str(), &binding) != RPC_S_OK) return nullptr;
  return binding;
}

}  // namespace rpctest
