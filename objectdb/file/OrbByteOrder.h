#pragma once
// Byte order of the database file. Numbers and marks are big-endian; enumerations,
// wide characters and long doubles are little-endian (the target's own order). Every
// value is assembled byte by byte, so the file form never depends on the host.
// A wide character takes the platform's wchar_t width (4 bytes on Linux, 2 on
// Windows); the x86 real-time build (Windows) stores a long double in the big-endian
// 80-bit form of OrbExtendedDouble.h, the Linux build as an 8-byte double and two
// bytes that carry nothing.
#include <cstdint>

#ifdef _WIN32
inline constexpr bool kOrbExtendedLongDouble = true;
#else
inline constexpr bool kOrbExtendedLongDouble = false;
#endif

// Plain byte reversals; source and destination may be the same place.
void OrbSwapShortArray(const void* source, void* destination, int32_t byteCount);
void OrbSwap4(const void* source, void* destination);
void OrbSwap8(const void* source, void* destination);
void OrbSwap8Double(const void* source, void* destination);
void OrbSwap10(const void* source, void* destination);

inline void OrbPutBE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void OrbPutBE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void OrbPutBE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}
inline void OrbPutLE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void OrbPutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void OrbPutLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t OrbGetBE16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t OrbGetBE32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t OrbGetBE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint16_t OrbGetLE16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t OrbGetLE32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t OrbGetLE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
