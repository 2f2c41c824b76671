#pragma once
// The created time the class-map cache records for a dictionary library: its
// modification time as a count of 100-nanosecond intervals since 1601-01-01
// 00:00:00 UTC, stored as two unsigned 32-bit halves ("LowCreatedTime",
// "HighCreatedTime"). The count is formed in the base library's 64.64 fixed
// point and truncated toward zero, so every build writes the same digits.
#include <cstdint>

#include "zk/qal/AbsTime.h"

struct cfxCacheFileTime {
  uint32_t low = 0;
  uint32_t high = 0;
};

cfxCacheFileTime cfxCacheFileTimeFrom(const zk::qal::AbsTime& modified);
