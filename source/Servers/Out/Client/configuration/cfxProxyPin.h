#pragma once
// The reference counting the object and class proxies share: a proxy holds a
// reference on its configuration only while somebody besides the cache holds
// it (a count above one), and its count changes under the configuration's
// lock, so that the cache's sweep and a caller's AddRef never cross.
//
// `kcfxProxyUnpinned` in the proxy's state word says the configuration's
// reference has been given back, so that it is given back once whoever drops
// the count to one first.
#include <atomic>
#include <cstdint>
#include <optional>

#include "source/Servers/Out/Client/configuration/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/configuration/IcfxClientClassHost.h"
#include "zk/qal/osdep/RecursiveMutex.h"

// `addRef` adds one to the proxy's own count and returns the new count.
template <class AddRef>
int32_t cfxPinningAddRef(IcfxClientClassHost* host, std::atomic<uint32_t>& state, AddRef addRef) {
  if (host == nullptr) return addRef();
  zk::qal::osdep::RecursiveMutexLock lock(host->ProxyLock());
  const int32_t count = addRef();
  if (count == 2) {
    host->Pin();
    state.fetch_and(~kcfxProxyUnpinned);
  }
  return count;
}

// `count` is the proxy's count before the release; `release` takes one off
// (and may destroy the proxy) and returns the new count.
template <class Release>
int32_t cfxPinningRelease(IcfxClientClassHost* host, std::atomic<uint32_t>& state, const int32_t& count,
                          Release release) {
  IcfxClientClassHost* unpinned = nullptr;
  int32_t after = 0;
  {
    std::optional<zk::qal::osdep::RecursiveMutexLock> lock;
    if (host != nullptr) lock.emplace(host->ProxyLock());
    if (count == 2 && (state.fetch_or(kcfxProxyUnpinned) & kcfxProxyUnpinned) == 0) unpinned = host;
    after = release();
  }
  // Outside the configuration's lock, and nothing of the proxy touched after:
  // the configuration's last release destroys its lock and its cache, and
  // with the cache the proxy.
  if (unpinned != nullptr) unpinned->Unpin();
  return after;
}
