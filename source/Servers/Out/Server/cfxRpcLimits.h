#pragma once
// What the service allows each connection and what it knows of each caller.
// Every bound has one name here; a call beyond it is refused with the answer
// beside it, never cut short or queued.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "source/Servers/Out/Interface/cfxNotifyChannel.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"

// Connected contexts at once; one more is refused with CFX_E_SERVERBUSY.
inline constexpr uint32_t kCfxMaxContexts = 2048;
// Contexts one connection may hold at once; one more: CFX_E_SERVERBUSY.
inline constexpr uint32_t kCfxMaxContextsPerConnection = 64;
// Contexts one peer (a local user, or a remote address: cfxPeer.h) may hold
// at once, so that no one peer takes them all; one more: CFX_E_SERVERBUSY.
// The last kCfxReservedContexts places go only to peers that hold fewer than
// kCfxReservedContextsPerPeer, so however many peers sit at their caps, others
// are still served.
inline constexpr uint32_t kCfxMaxContextsPerPeer = 256;
inline constexpr uint32_t kCfxReservedContexts = 1024;
inline constexpr uint32_t kCfxReservedContextsPerPeer = 16;
// Users one context may register (distinct IDs); one more: CFX_E_SERVERBUSY.
inline constexpr uint32_t kCfxMaxUsersPerContext = 64;
// Client-transaction groups one context may use (its users' groups and the
// groups it began transactions in), and grants it may hold (nested ones
// included); one more: CFX_E_SERVERBUSY. The service's record of a group is
// dropped when the last context that used it ends and it holds no transaction.
inline constexpr uint32_t kCfxMaxGroupsPerContext = 64;
inline constexpr uint32_t kCfxMaxGrantsPerContext = 1024;
// The longest user or group name in characters: E_INVALIDARG above it.
inline constexpr uint32_t kCfxMaxRegisteredName = 256;
// Live enumerators of one context (clones included); one more: CFX_E_SERVERBUSY.
inline constexpr uint32_t kCfxMaxEnumeratorsPerContext = 256;
// Enumeration handles: a number of 1..kCfxEnumHandleRange with the top bit
// set, so that a handle never equals a server cookie (which is positive) nor
// the failed-creation mark 0xBADCBADC; both kinds share the RPC layer's list.
inline constexpr uint32_t kCfxEnumHandleTag = 0x80000000u;
inline constexpr uint32_t kCfxEnumHandleRange = 0x0FFFFFFFu;
// Enumeration handles one connection may hold listed at once (those whose
// context ended included, until destroyed or the connection closes); one more:
// CFX_E_SERVERBUSY.
inline constexpr uint32_t kCfxMaxEnumHandlesPerConnection = kCfxMaxContextsPerConnection * kCfxMaxEnumeratorsPerContext;
// The longest client name in characters (a GUID in its braced text form).
inline constexpr uint32_t kCfxMaxClientName = 38;
// The most created objects a commit's reply carries.
inline constexpr uint32_t kCfxMaxChangedObjects = 10000;
// The reply bodies the service keeps for every client (READS.md), with an
// entry's own bookkeeping counted: past it, the least recently used go.
inline constexpr uint32_t kCfxMaxKeptBodyBytes = 16u << 20;
// The most kept bodies a commit reads anew, of the objects it changed, before it
// lets readers of the storage go on.
inline constexpr uint32_t kCfxMaxRenewedBodies = 1024;
// kCfxMaxMessageLength, which the client's readers share.
// Bytes of change messages a remote reader's stream may hold unsent beyond the
// message it is taking; a reader whose stream would hold more is cut off.
inline constexpr uint64_t kCfxMaxRemoteBacklogBytes = 32u << 20;
// How late other readers' news may grow while the local delivery waits for one
// reader: past it that reader is cut off, unless it was signalled less than
// kCfxReaderGrace ago (so a reader that answers at once is never cut). Under a
// second, so that the others' news, told just after the cut, comes within one.
inline constexpr std::chrono::milliseconds kCfxReaderLagBound{900};
inline constexpr std::chrono::milliseconds kCfxReaderGrace{250};

// Client versions up to this one are held in the service while the
// configuration loads; later ones are told to retry.
inline constexpr uint32_t kCfxHeldClientVersion = 0x30000;
inline constexpr uint32_t kCfxServerVersion = 0x30000;
// A held client polls for the end of the load this often, at most this many times.
inline constexpr uint32_t kCfxLoadPollMilliseconds = 500;
inline constexpr uint32_t kCfxLoadPolls = 180;

// Mode bit of a client that reached the service from another machine.
inline constexpr uint32_t kCfxModeRemote = 0x10000;

// Bit of a user's flags that, with a group name, makes its changes carry the
// group and a change number.
inline constexpr uint32_t kCfxUserGrouped = 0x1000;

// What the RPC layer tells of the caller that made a context: its address,
// whether that address is this machine's, (for a local caller) its user ID
// as the kernel reports it for the socket, and the RPC connection it came on
// (0 when it came on none). A remote caller has no user ID.
struct CcfxRpcCaller {
  std::string peerAddress;
  bool local = true;
  uid_t user = 0;
  bool userKnown = false;
  uint64_t connection = 0;
};
