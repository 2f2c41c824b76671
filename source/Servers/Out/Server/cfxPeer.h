#pragma once
// Who is calling, as the connection shows it: a caller is local only when its
// address is on the loopback net or is the address it reached the service on;
// a local caller's user is the owner of its socket in the kernel's tables
// (cfxSocketOwner.h), never its own claim. The per-peer caps count callers by
// their peer key: one for each local user, one shared by every local caller
// whose user cannot be told, one for each remote address.
#include <netinet/in.h>

#include <cstdint>

#include "source/Servers/Out/Server/cfxRpcLimits.h"

CcfxRpcCaller cfxCallerFromAddresses(const sockaddr_in& peer, const sockaddr_in& local);

// Never 0.
uint64_t cfxPeerKey(const CcfxRpcCaller& caller);

// The RPC runtime's per-peer key of a new connection (RpcServerSetPeerKey).
uint64_t cfxConnectionPeerKey(const sockaddr_in* peer, const sockaddr_in* local);
