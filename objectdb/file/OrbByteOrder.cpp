/*
 * Reverses the byte order of values, whatever the host's own order, so the caller decides when a
 * swap is needed. Applying the same swap twice restores the value.
 */
#include "objectdb/file/OrbByteOrder.h"

#include <algorithm>
#include <cstring>

namespace {

// Reverses n bytes; a temporary keeps an overlapping source intact.
void reverseBytes(const void* source, void* destination, int n) {
  // Sixteen bytes is the limit for n; the largest caller passes 10.
  unsigned char tmp[16];
  std::memcpy(tmp, source, static_cast<size_t>(n));
  std::reverse(tmp, tmp + n);
  std::memcpy(destination, tmp, static_cast<size_t>(n));
}

}  // namespace

void OrbSwapShortArray(const void* source, void* destination, int32_t byteCount) {
  const auto* s = static_cast<const unsigned char*>(source);
  auto* d = static_cast<unsigned char*>(destination);
  for (int32_t i = 0; i + 1 < byteCount; i += 2) {
    // Both bytes are read before either is written, so an array can be swapped in place. An odd
    // last byte is not copied.
    unsigned char lo = s[i], hi = s[i + 1];
    d[i] = hi;
    d[i + 1] = lo;
  }
}

void OrbSwap4(const void* source, void* destination) { reverseBytes(source, destination, 4); }
void OrbSwap8(const void* source, void* destination) { reverseBytes(source, destination, 8); }
void OrbSwap8Double(const void* source, void* destination) {
  reverseBytes(source, destination, 8);
}
void OrbSwap10(const void* source, void* destination) { reverseBytes(source, destination, 10); }
