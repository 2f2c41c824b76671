#pragma once
// Who is calling, as the connection shows it: a caller is local only when its
// address is on the loopback net or is the address it reached the service on;
// a local caller's user is the owner of its socket as the kernel tells it
// (cfxSocketOwner.h), never its own claim. The per-peer caps count callers by
// their peer key: one for each local user, one shared by every local caller
// whose user cannot be told, one for each remote address. The kernel is asked
// once per connection, when the runtime admits it (cfxConnectionPeerKey);
// its contexts read the user from that key.
#include <netinet/in.h>

#include <cstdint>

#include "source/Servers/Out/Server/cfxRpcLimits.h"

// `connectionKey`: the key the runtime found for the caller's connection; 0
// (none found) asks the kernel now.
CcfxRpcCaller cfxCallerFromAddresses(const sockaddr_in& peer, const sockaddr_in& local, uint64_t connectionKey = 0);

// Never 0.
uint64_t cfxPeerKey(const CcfxRpcCaller& caller);

// The RPC runtime's per-peer key of a new connection (RpcServerSetPeerKey).
uint64_t cfxConnectionPeerKey(const sockaddr_in* peer, const sockaddr_in* local);
