#pragma once
// cfxStartupOptions: the record every get-configuration, open-storage and
// create-storage entry point takes. The caller owns it and every string it
// points to. A field is valid only when its flag is set; implementationName and
// rtTarget are read only from records whose size is at least 60 (a smaller
// size is an older, shorter record).
//
// Target layout: fifteen 32-bit fields, 60 bytes.
#include <cstddef>
#include <cstdint>

#include "source/Common/cfxTarget.h"

inline constexpr uint32_t kCfxStartupOptionsSize = 60;

// Bits of flags.
inline constexpr uint32_t CFX_STARTUP_NAME = 0x1;
inline constexpr uint32_t CFX_STARTUP_MODE = 0x2;
inline constexpr uint32_t CFX_STARTUP_IMPLEMENTATION = 0x8;
inline constexpr uint32_t CFX_STARTUP_USERNAME = 0x10;
inline constexpr uint32_t CFX_STARTUP_CLIENTNAME = 0x20;
inline constexpr uint32_t CFX_STARTUP_CACHESIZES = 0x40;
// A named (non-default) storage is checked for schema changes when it opens.
inline constexpr uint32_t CFX_STARTUP_CHECKSCHEMA = 0x80;
inline constexpr uint32_t CFX_STARTUP_RTTARGET = 0x100;

// Bits of mode.
inline constexpr uint32_t CFX_MODE_PRIVATE = 0x800;  // a configuration of the caller's own
// A facade marks its client transactions' changes with the client name.
inline constexpr uint32_t CFX_MODE_CLIENTGROUP = 0x1000;
inline constexpr uint32_t CFX_MODE_SERVER = 0x8000;  // the caller is the out-of-process server

struct cfxStartupOptions {
  uint32_t size;
  uint32_t flags;
  wchar_t* storageName;  // null or empty: the default storage
  uint32_t mode;
  uint32_t reserved1;
  wchar_t* implementationName;  // short library name, e.g. "cfxin"
  wchar_t* userName;
  wchar_t* clientName;
  uint32_t cacheSizes[2];  // object-cache limit, flush percentage
  uint32_t reserved2;
  uint32_t rtTarget;
  uint32_t reserved3[3];
};

// The record of the entry points that take a name and a mode: size 60, flags
// CFX_STARTUP_NAME | CFX_STARTUP_MODE, the name and the mode; nothing else is set.
inline cfxStartupOptions cfxShortStartupOptions(const wchar_t* name, uint32_t mode) {
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = CFX_STARTUP_NAME | CFX_STARTUP_MODE;
  options.storageName = const_cast<wchar_t*>(name);
  options.mode = mode;
  return options;
}

#if CFX_TARGET_LAYOUT
static_assert(sizeof(cfxStartupOptions) == kCfxStartupOptionsSize);
static_assert(offsetof(cfxStartupOptions, implementationName) == 20 &&
              offsetof(cfxStartupOptions, cacheSizes) == 32 && offsetof(cfxStartupOptions, rtTarget) == 44);
#endif
