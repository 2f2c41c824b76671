#pragma once
// Types of the engine's tests: their memory layouts (fixed-width members; the
// sizes the format gives hold on the 32-bit target) and one type format
// string written for them, the same bytes on every build.
#include <cstdint>
#include <vector>

namespace ndrtest {

struct Pair {  // 0x15
  int32_t a;
  int16_t b;
  uint8_t c;
  uint8_t d;
};
static_assert(sizeof(Pair) == 8);

struct Named {  // 0x16: a narrow, a wide string and a long behind unique pointers
  uint32_t id;
  char* name;
  wchar_t* wide;
  uint32_t* value;
};

struct Blob {  // 0x16: a byte array counted by its first member
  uint32_t count;
  uint8_t* data;
};

struct Choice {  // 0x2A: 1 a long, 2 a Pair, 3 a Named
  int32_t tag;
  union {
    uint32_t number;
    Pair pair;
    Named named;
  } arm;
};

struct Holder {  // 0x16 with a Named behind a complex pointer (nesting)
  uint32_t depth;
  Holder* next;
};

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(Named) == 16 && sizeof(Blob) == 8 && sizeof(Choice) == 20 && sizeof(Holder) == 8,
              "the layouts the format strings give");
#endif

// Offsets into Types() of each format.
struct Offsets {
  uint16_t narrowPointer, widePointer, refLong, uniqueHyper, enumPointer;
  uint16_t narrowString, wideString;
  uint16_t pair, pairPointer, bytes, longs, wideChars, shortsVarying, smallFixed, smallVarying;
  uint16_t named, namedPointer, blob, blobPointer, choice, choicePointer, strings, stringsPointer;
  uint16_t holder, holderPointer, longPointerPointer, context, longType, wrappedPointer;
};
const std::vector<uint8_t>& Types();
const Offsets& At();
inline const uint8_t* Format(uint16_t offset) { return Types().data() + offset; }

}  // namespace ndrtest
