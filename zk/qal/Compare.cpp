/*
 * Compares texts unit by unit after mapping each unit to an unsigned 32-bit value, either
 * unchanged or upper-cased. The range forms share one loop that takes the mapping as an argument,
 * while the zero-terminated forms walk until a difference or a terminator. A tag value of the
 * character type selects how a mismatch becomes a result.
 */
#include "zk/qal/Compare.h"

#include <cctype>
#include <cstddef>
#include <cwctype>

namespace zk::qal {

namespace {

struct Exact {
  uint32_t operator()(char c) const { return static_cast<unsigned char>(c); }
  uint32_t operator()(wchar_t c) const { return static_cast<uint32_t>(c); }
};
struct Upper {
  uint32_t operator()(char c) const {
    // toupper is defined only for unsigned char values and EOF, so the cast must come first: byte
    // 0xE9 goes in as 233, not -23.
    return static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
  }
  uint32_t operator()(wchar_t c) const {
    return static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c)));
  }
};

// Narrow units differ by their difference; wide units by the sign only.
int32_t Difference(uint32_t a, uint32_t b, char) {
  // Both values are at most 255 here, so the subtraction cannot overflow.
  return static_cast<int32_t>(a) - static_cast<int32_t>(b);
}
// Equal units would give 1, so callers must rule out equality first.
int32_t Difference(uint32_t a, uint32_t b, wchar_t) { return a < b ? -1 : 1; }

int32_t Remaining(std::ptrdiff_t a, std::ptrdiff_t b) {
  const std::ptrdiff_t d = a - b;
  // Clamping keeps the sign right where a plain cast of a 64-bit difference could flip it.
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}

template <class C, class Map>
int32_t CompareRanges(const C* a, const C* aLast, const C* b, const C* bLast, Map map) {
  for (; a != aLast && b != bLast; ++a, ++b) {
    const uint32_t x = map(*a), y = map(*b);
    if (x != y) return Difference(x, y, C());
  }
  return Remaining(aLast - a, bLast - b);
}

template <class C>
const C* OrEmpty(const C* text) {
  static const C empty[1] = {};
  return text != nullptr ? text : empty;
}

}  // namespace

int32_t Compare(const char* a, const char* b) {
  a = OrEmpty(a);
  b = OrEmpty(b);
  // Testing one terminator is enough: a shorter second text stops the loop by mismatch. "ab"
  // against "abc" stops at 0 and 'c', giving -99.
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return Difference(Exact()(*a), Exact()(*b), char());
}

int32_t Compare(const wchar_t* a, const wchar_t* b) {
  a = OrEmpty(a);
  b = OrEmpty(b);
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b ? 0 : Difference(Exact()(*a), Exact()(*b), wchar_t());
}

int32_t Compare(const char* aFirst, const char* aLast, const char* bFirst, const char* bLast) {
  return CompareRanges(aFirst, aLast, bFirst, bLast, Exact());
}

int32_t Compare(const wchar_t* aFirst, const wchar_t* aLast, const wchar_t* bFirst,
                const wchar_t* bLast) {
  return CompareRanges(aFirst, aLast, bFirst, bLast, Exact());
}

int32_t CompareNoCase(const char* a, const char* b) {
  a = OrEmpty(a);
  b = OrEmpty(b);
  for (;; ++a, ++b) {
    const uint32_t x = Upper()(*a), y = Upper()(*b);
    if (x != y) return Difference(x, y, char());
    if (*a == 0) return 0;
  }
}

int32_t CompareNoCase(const wchar_t* a, const wchar_t* b) {
  a = OrEmpty(a);
  b = OrEmpty(b);
  for (; *a != 0 && *b != 0; ++a, ++b) {
    const uint32_t x = Upper()(*a), y = Upper()(*b);
    if (x != y) return Difference(x, y, wchar_t());
  }
  // At least one unit is zero here, so the text that ended first orders first.
  return *a == *b ? 0 : Difference(Exact()(*a), Exact()(*b), wchar_t());
}

int32_t CompareNoCase(const char* aFirst, const char* aLast, const char* bFirst,
                      const char* bLast) {
  return CompareRanges(aFirst, aLast, bFirst, bLast, Upper());
}

int32_t CompareNoCase(const wchar_t* aFirst, const wchar_t* aLast, const wchar_t* bFirst,
                      const wchar_t* bLast) {
  return CompareRanges(aFirst, aLast, bFirst, bLast, Upper());
}

}  // namespace zk::qal
