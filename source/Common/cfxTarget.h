#pragma once
// CFX_TARGET_LAYOUT is 1 when building for the 32-bit ARM target, where the
// records that cross interfaces have their fixed sizes and offsets; the host
// build has 8-byte pointers and checks none of them.
#if defined(__arm__) && !defined(__aarch64__)
#define CFX_TARGET_LAYOUT 1
#else
#define CFX_TARGET_LAYOUT 0
#endif
