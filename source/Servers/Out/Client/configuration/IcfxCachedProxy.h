#pragma once
// What the client object cache needs of the object and class proxies it keeps:
// their reference count and their state word. The proxies themselves are the
// configuration's; the cache only holds one reference on each it keeps.
//
// Internal to the client library: never handed out, never queried for.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

// State bits of the object and class proxies: the last reload from the service
// failed; refresh from the service before the next use; the proxy has given
// back its reference on the configuration.
inline constexpr uint32_t kcfxProxyGone = 0x1;
inline constexpr uint32_t kcfxProxyStale = 0x2;
inline constexpr uint32_t kcfxProxyUnpinned = 0x4;

// The object cache's marks on an object proxy: it is the one mapped under its
// ID; its ID is among the cache's trim candidates.
inline constexpr uint32_t kcfxCacheMapped = 0x1;
inline constexpr uint32_t kcfxCacheCandidate = 0x2;

class IcfxCachedProxy : public IUnknown {
 public:
  // The current count; only meaningful while no other thread adds or releases.
  virtual uint32_t ReferenceCount() const = 0;
  virtual void SetStateBits(uint32_t bits) = 0;

 protected:
  ~IcfxCachedProxy() = default;
};

class IcfxCachedObject : public IcfxCachedProxy {
 public:
  virtual cfxID CachedID() const = 0;
  // The object cache's marks on the proxy (kcfxCacheMapped, kcfxCacheCandidate):
  // set and cleared by the cache alone, under its owner's lock.
  virtual uint32_t CacheMarks() const = 0;
  virtual void SetCacheMarks(uint32_t marks) = 0;

 protected:
  ~IcfxCachedObject() = default;
};

class IcfxCachedClass : public IcfxCachedProxy {
 public:
  // Set while the cache holds the proxy, so that it knows not to outlive the configuration.
  virtual void SetHeldByCache(bool held) = 0;

 protected:
  ~IcfxCachedClass() = default;
};
