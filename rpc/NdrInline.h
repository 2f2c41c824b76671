#pragma once
// The u32 values a stub writes and reads in line, between the engine's passes:
// aligned to 4 from the body's start, as the engine aligns its own.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rpc/Rpc.h"
#include "rpc/RpcStatus.h"

namespace ndr {

inline void SizeU32(MIDL_STUB_MESSAGE& s) { s.BufferLength = ((s.BufferLength + 3) & ~3u) + 4; }

// `start` is the body's first byte.
inline void WriteU32(MIDL_STUB_MESSAGE& s, const uint8_t* start, uint32_t value) {
  while ((s.Buffer - start) % 4 != 0) *s.Buffer++ = 0;
  std::memcpy(s.Buffer, &value, 4);
  s.Buffer += 4;
}

// Raises 1783 when the value would pass the body's end.
inline uint32_t ReadU32(MIDL_STUB_MESSAGE& s) {
  const size_t pad = (4 - static_cast<size_t>(s.Buffer - s.BufferStart) % 4) % 4;
  if (s.Buffer == nullptr || static_cast<size_t>(s.BufferEnd - s.Buffer) < pad + 4) RpcRaiseException(RPC_X_BAD_STUB_DATA);
  s.Buffer += pad;
  uint32_t value;
  std::memcpy(&value, s.Buffer, 4);
  s.Buffer += 4;
  return value;
}

}  // namespace ndr
