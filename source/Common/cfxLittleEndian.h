/*
 * Stores and reads fixed-size numbers and GUIDs as bytes, lowest byte first. The integer functions
 * use shifts instead of memory casts, so neither alignment nor processor order matters; the double
 * and GUID functions build on them. There are no bounds checks: the caller must provide as many
 * bytes as the value occupies.
 */
#pragma once
// Little-endian numbers in unaligned byte buffers, the byte order of every
// object-buffer item whatever the processor's own order.
#include <cstdint>
#include <cstring>

#include "support/ComBase.h"

inline void cfxPutU16(unsigned char* at, uint16_t value) noexcept {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

inline void cfxPutU32(unsigned char* at, uint32_t value) noexcept {
  // Byte i receives bits 8*i to 8*i+7, so 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void cfxPutU64(unsigned char* at, uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint16_t cfxGetU16(const unsigned char* at) noexcept {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

inline uint32_t cfxGetU32(const unsigned char* at) noexcept {
  uint32_t value = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one.
  for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

inline uint64_t cfxGetU64(const unsigned char* at) noexcept {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

inline void cfxPutF64(unsigned char* at, double value) noexcept {
  uint64_t bits;
  // Copies the bit pattern rather than converting the number, so cfxGetF64 gets back the same
  // bits.
  std::memcpy(&bits, &value, sizeof bits);
  cfxPutU64(at, bits);
}

inline double cfxGetF64(const unsigned char* at) noexcept {
  const uint64_t bits = cfxGetU64(at);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Data1, Data2 and Data3 in little-endian order, then the eight bytes: 16 bytes.
inline void cfxPutGuid(unsigned char* at, const GUID& guid) noexcept {
  cfxPutU32(at, guid.Data1);
  cfxPutU16(at + 4, guid.Data2);
  cfxPutU16(at + 6, guid.Data3);
  std::memcpy(at + 8, guid.Data4, 8);
}

inline GUID cfxGetGuid(const unsigned char* at) noexcept {
  GUID guid;
  guid.Data1 = cfxGetU32(at);
  guid.Data2 = cfxGetU16(at + 4);
  guid.Data3 = cfxGetU16(at + 6);
  std::memcpy(guid.Data4, at + 8, 8);
  return guid;
}
