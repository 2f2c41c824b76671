#pragma once
// CcfxRpcManager: puts one of the service's interfaces on its protocol
// sequences and endpoints (server settings of index 3) and publishes it at the
// service locator; takes it down again.
//
// Kept true: a registration that fails undoes itself (the interface is
// unregistered and the binding vector is null), so FinalizeServer of a failed
// or skipped registration is a no-op. Statuses are the runtime's, or the
// settings' HRESULT when they cannot be read. The locator's answer to a
// publish or a withdrawal is traced only: a service runs without one.
#include <string>

#include "rpc/Rpc.h"
#include "zk/qal/String.h"

class CcfxRpcManager {
 public:
  // The main interface on the local protocol sequence and endpoint (a
  // non-empty `endpoint` replaces the setting) and, when remote access is on
  // and the storage is not offline, on the remote one too.
  static RPC_STATUS InitializeServer(RPC_SERVER_INTERFACE* interface, const zk::qal::String& endpoint, bool offline,
                                     RPC_BINDING_VECTOR** bindings);
  // The bootstrap interface on "ncacn_ip_tcp" at the bootstrap endpoint, only
  // when remote access is on and the storage is not offline (else 0 and a
  // null vector).
  static RPC_STATUS InitializeBootstrapServer(RPC_SERVER_INTERFACE* interface, bool offline,
                                              RPC_BINDING_VECTOR** bindings);
  // Unregisters the interface from the runtime and the locator and frees the
  // vector; a null vector is 0 at once.
  static RPC_STATUS FinalizeServer(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR** bindings);
  // Withdraws the interface from the locator while its endpoints still exist:
  // once listening stops the runtime frees them and refuses the vector (87),
  // so FinalizeServer alone could not reach the locator any more. Traced only.
  static void Withdraw(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR* bindings);
  // Why listening failed with `status` (the runtime's errno of a failed bind
  // or listen), in words: the addresses and ports of the endpoints the
  // settings give (as for InitializeServer), each another process listens on
  // named with that process where it can be seen.
  static std::string ListenFailureText(const zk::qal::String& endpoint, bool offline, RPC_STATUS status);
};
