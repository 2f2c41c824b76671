#pragma once
// Length-prefixed wide strings: one block from AllocateMemory holding a 32-bit
// character count, the characters and a 0 terminator. Callers hold the address
// of the first character, so a handle is also a zero-terminated wide text; the
// count lies in the 4 bytes before it. A null handle stands for no string.
#include <cstdint>

namespace zk::qal {

// A new block of `count` characters copied from `source` (left for the caller
// to fill when `source` is null), always terminated. Null when the size
// overflows 32 bits or memory runs out; never throws.
wchar_t* AllocPrefixedString(const wchar_t* source, uint32_t count) noexcept;
// Null for a null source.
wchar_t* AllocPrefixedString(const wchar_t* source) noexcept;
void FreePrefixedString(wchar_t* handle) noexcept;           // null is ignored
uint32_t PrefixedStringLength(const wchar_t* handle) noexcept;  // 0 for null

}  // namespace zk::qal
