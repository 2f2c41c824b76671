/*
 * Derives a caller's identity from its socket addresses and packs it into a 64-bit key: the kind
 * in the upper half, the user ID or IPv4 address in the lower. A key made at admission can later
 * give the user back.
 */
#include "source/Servers/Out/Server/cfxPeer.h"

#include <arpa/inet.h>

#include "source/Servers/Out/Server/cfxSocketOwner.h"

namespace {

// The kinds of key, above any user ID or IPv4 address.
constexpr uint64_t kLocalUser = 1ull << 32;
constexpr uint64_t kLocalUnknown = 2ull << 32;
constexpr uint64_t kRemoteAddress = 3ull << 32;
constexpr uint64_t kKindMask = ~0ull << 32;

}  // namespace

CcfxRpcCaller cfxCallerFromAddresses(const sockaddr_in& peer, const sockaddr_in& local, uint64_t connectionKey) {
  CcfxRpcCaller caller;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr) caller.peerAddress = text;
  const uint32_t address = ntohl(peer.sin_addr.s_addr);
  // Any 127.x.x.x peer is local, as is one whose address equals the service's own end.
  caller.local = (address >> 24) == 127 || peer.sin_addr.s_addr == local.sin_addr.s_addr;
  if (!caller.local) return caller;
  // A nonzero key of unknown user leaves userKnown false without asking the kernel again.
  if (connectionKey == 0) {
    caller.userKnown = CfxLocalSocketOwner(peer, local, caller.user);
  } else if ((connectionKey & kKindMask) == kLocalUser) {
    caller.userKnown = true;
    caller.user = static_cast<uid_t>(connectionKey & 0xFFFFFFFFu);
  }
  return caller;
}

uint64_t cfxPeerKey(const CcfxRpcCaller& caller) {
  // User 1000 gives 0x1000003E8. The kind is at least 1, so no key is 0.
  if (caller.local) return caller.userKnown ? kLocalUser | static_cast<uint32_t>(caller.user) : kLocalUnknown;
  in_addr address{};
  if (::inet_pton(AF_INET, caller.peerAddress.c_str(), &address) != 1) return kRemoteAddress;
  return kRemoteAddress | ntohl(address.s_addr);
}

uint64_t cfxConnectionPeerKey(const sockaddr_in* peer, const sockaddr_in* local) {
  if (peer == nullptr || local == nullptr) return kLocalUnknown;
  return cfxPeerKey(cfxCallerFromAddresses(*peer, *local));
}
