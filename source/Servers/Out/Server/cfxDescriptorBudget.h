#pragma once
// The descriptors the service needs at its caps, and the caps that fit the
// descriptors it got. The figures are measured (service/README.md says how):
// a connection holds its socket and its wake pipe, a local context its two
// named events (a remote one its change stream), and the rest of the service
// stays within kCfxDescriptorsBeside. A service whose limit cannot hold the
// named caps lowers its totals in proportion before it listens, so that a cap
// refuses (CFX_E_SERVERBUSY, answered) before the descriptors run out; the
// reserved places shrink with the totals, the per-peer caps stay. The change
// port's pending hellos (a descriptor each) shrink in the same proportion, so
// that a flood of them never takes what local clients need.
#include <cstdint>

#include "rpc/RpcLimits.h"
#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"

inline constexpr uint32_t kCfxDescriptorsPerConnection = 3;
inline constexpr uint32_t kCfxDescriptorsPerContext = 2;
// Everything else: the idle service's 26 (its storage's files, listening
// sockets, pipes and traces), the change port's pending hellos
// (kCfxMaxPendingHellos), and room for files being exported, imported or
// backed up.
inline constexpr uint32_t kCfxDescriptorsBeside = 384;
// Refusals being answered hold a connection's descriptors too.
inline constexpr uint32_t kCfxDescriptorsAtCaps =
    kCfxDescriptorsBeside + kCfxDescriptorsPerConnection * (kRpcMaxConnections + kRpcMaxRefusals) +
    kCfxDescriptorsPerContext * kCfxMaxContexts;
// Below these the service is not worth running; a limit that cannot hold
// even them still answers every create it cannot serve CFX_E_SERVERBUSY.
inline constexpr uint32_t kCfxFewestConnections = 16;
inline constexpr uint32_t kCfxFewestContexts = 32;
// Enough for a few peers at their caps: a newer connection takes a silent
// one's place, so even few places keep the port open to honest hellos.
inline constexpr uint32_t kCfxFewestPendingHellos = 16;

struct CfxServiceCaps {
  uint32_t connections = kRpcMaxConnections;
  uint32_t contexts = kCfxMaxContexts;
  uint32_t hellos = kCfxMaxPendingHellos;
};

// The totals that `limit` open descriptors hold: the named caps when it holds
// kCfxDescriptorsAtCaps, else all lowered in the same proportion.
constexpr CfxServiceCaps cfxCapsForDescriptors(uint64_t limit) {
  if (limit >= kCfxDescriptorsAtCaps) return {};
  const uint64_t fixed = kCfxDescriptorsBeside + uint64_t{kCfxDescriptorsPerConnection} * kRpcMaxRefusals;
  const uint64_t room = limit > fixed ? limit - fixed : 0;
  const uint64_t full = uint64_t{kCfxDescriptorsPerConnection} * kRpcMaxConnections +
                        uint64_t{kCfxDescriptorsPerContext} * kCfxMaxContexts;
  const auto scaled = [&](uint64_t cap, uint32_t fewest) {
    const uint64_t fits = cap * room / full;
    return static_cast<uint32_t>(fits > fewest ? fits : fewest);
  };
  return {scaled(kRpcMaxConnections, kCfxFewestConnections), scaled(kCfxMaxContexts, kCfxFewestContexts),
          scaled(kCfxMaxPendingHellos, kCfxFewestPendingHellos)};
}
