#pragma once
// CcfxOrbCacheGrace: for one scope, lets the engine's object cache grow past its
// limit by as much again, so that taking back a change that failed for want of cache
// (the records a failed copy or clone made) cannot itself fail for the same want and
// leave records behind; or, given a floor, raises a smaller limit to that floor, for
// work that must finish at any setting. At the end the limit is restored and the
// cache recycled down to it as far as it can be; what cannot be freed yet is freed
// by later use.
//
// Locking: the caller holds the process-wide database mutex for the scope (the cache
// settings are the engine's process-wide state). Scopes nest.
#include <cstdint>

#include "objectdb/schema/OrbRecyclable.h"

class CcfxOrbCacheGrace {
 public:
  CcfxOrbCacheGrace() : size_(COrbRecyclable::GetCacheSize()) {
    // A size of 0 is no limit.
    if (size_ > 0) COrbRecyclable::SetCacheSize(size_ <= INT32_MAX / 2 ? size_ * 2 : INT32_MAX, -1);
  }
  struct Floor {
    int32_t bytes;
  };
  explicit CcfxOrbCacheGrace(Floor floor) : size_(COrbRecyclable::GetCacheSize()) {
    if (size_ > 0 && size_ < floor.bytes) COrbRecyclable::SetCacheSize(floor.bytes, -1);
  }
  ~CcfxOrbCacheGrace() {
    if (size_ <= 0) return;
    try {
      COrbRecyclable::SetCacheSize(size_, -1);
    } catch (int32_t) {
      // The limit is back; only the recycling down to it fell short.
    }
  }
  CcfxOrbCacheGrace(const CcfxOrbCacheGrace&) = delete;
  CcfxOrbCacheGrace& operator=(const CcfxOrbCacheGrace&) = delete;

 private:
  int32_t size_;
};
