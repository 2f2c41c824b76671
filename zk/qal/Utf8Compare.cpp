/*
 * Orders two UTF-8 ranges by code point, optionally after mapping both sides to upper case, and
 * falls back on the remaining length when one range is a prefix of the other.
 */
#include "zk/qal/CharacterAttributes.h"
#include "zk/qal/StringCodec.h"
#include "zk/qal/Utf8.h"

namespace zk::qal::detail {

namespace {
uint32_t Upper(uint32_t codePoint) {
  static const osdep::CharacterAttributes<wchar_t> classic;
  return static_cast<uint32_t>(classic.toUpper(static_cast<wchar_t>(codePoint)));
}
}  // namespace

int32_t CompareUtf8(const char* a, const char* aEnd, const char* b, const char* bEnd,
                    bool ignoreCase) {
  while (a < aEnd && b < bEnd) {
    uint32_t x, y;
    a = NextUtf8CodePoint(a, aEnd, x);
    b = NextUtf8CodePoint(b, bEnd, y);
    if (ignoreCase) {
      x = Upper(x);
      y = Upper(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  // At least one side is used up here, so the sign tells which has bytes left; the clamp keeps a
  // large difference from changing sign in 32 bits.
  const std::ptrdiff_t left = (aEnd - a) - (bEnd - b);
  return left > INT32_MAX ? INT32_MAX : left < INT32_MIN ? INT32_MIN : static_cast<int32_t>(left);
}

}  // namespace zk::qal::detail
