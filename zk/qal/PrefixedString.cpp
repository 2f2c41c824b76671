/*
 * Allocates, frees and measures strings whose handle points just past a 4-byte count. Allocation
 * sizes the block with checked arithmetic and returns the address after the count; freeing and
 * measuring step back the same distance to reach the block. A non-null handle must therefore be
 * exactly the pointer that AllocPrefixedString returned.
 */
#include "zk/qal/PrefixedString.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "zk/qal/Exception.h"
#include "zk/qal/Memory.h"
#include "zk/qal/SafeInteger.h"

namespace zk::qal {

static_assert(sizeof(wchar_t) == sizeof(uint32_t), "wide units are 32 bits");

namespace {
constexpr uint32_t kHeader = sizeof(uint32_t);

char* BlockOf(const wchar_t* handle) {
  return reinterpret_cast<char*>(const_cast<wchar_t*>(handle)) - kHeader;
}
}  // namespace

wchar_t* AllocPrefixedString(const wchar_t* source, uint32_t count) noexcept {
  try {
    // Count, characters and terminator.
    const uint32_t units = SafeInteger::add(count, 1);
    // For 3 characters: 4 units, 16 bytes, 20 with the count. A count above 0x3FFFFFFD overflows
    // and ends as null.
    const uint32_t bytes = SafeInteger::add(SafeInteger::multiply(units, sizeof(wchar_t)), kHeader);
    char* block = static_cast<char*>(AllocateMemory(bytes));
    std::memcpy(block, &count, kHeader);
    auto* text = reinterpret_cast<wchar_t*>(block + kHeader);
    if (source != nullptr) std::memcpy(text, source, count * sizeof(wchar_t));
    text[count] = 0;
    return text;
  } catch (const exception::OutOfRange&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

wchar_t* AllocPrefixedString(const wchar_t* source) noexcept {
  if (source == nullptr) return nullptr;
  const std::size_t length = std::wcslen(source);
  // Rejected here because the cast below would silently cut the length to 32 bits.
  if (length > UINT32_MAX) return nullptr;
  return AllocPrefixedString(source, static_cast<uint32_t>(length));
}

void FreePrefixedString(wchar_t* handle) noexcept {
  if (handle != nullptr) FreeMemory(BlockOf(handle));
}

uint32_t PrefixedStringLength(const wchar_t* handle) noexcept {
  if (handle == nullptr) return 0;
  uint32_t count;
  std::memcpy(&count, BlockOf(handle), kHeader);
  return count;
}

}  // namespace zk::qal
