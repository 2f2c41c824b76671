/*
 * Provides the allocator and the wide-string copies built on it. Blocks for text are obtained
 * through AllocateChars, which checks the size before cfxAlloc sees it, and released through
 * cfxFree. The exported string functions report a failed allocation and change the caller's
 * variables only after the new block is filled, while cfxCopyString just returns null.
 */
#include "source/Common/cfxMemory.h"

#include <cstdint>
#include <cwchar>

#include "source/Common/cfxComponent2.h"
#include "source/Common/cfxTestPoint.h"
#include "zk/qal/Memory.h"

namespace {

constexpr size_t kGrowthStep = 360;

// A block of `count` wide characters, or null when its byte size does not fit
// the allocator's 32-bit signed size.
wchar_t* AllocateChars(size_t count) {
  // Compares by division, so the multiplication below can neither wrap nor exceed the signed
  // 32-bit size.
  if (count > static_cast<size_t>(INT32_MAX) / sizeof(wchar_t)) return nullptr;
  return static_cast<wchar_t*>(cfxAlloc(static_cast<int32_t>(count * sizeof(wchar_t))));
}

void FreeOwned(wchar_t*& text) {
  cfxFree(text);
  text = nullptr;
}

}  // namespace

extern "C" void* cfxAlloc(int32_t size) {
  if (size < 0) return nullptr;
  return zk::qal::AllocateMemoryNoThrow(static_cast<size_t>(size));
}

extern "C" void cfxFree(void* block) { zk::qal::FreeMemory(block); }

extern "C" HRESULT cfxDuplicateString2(const wchar_t* s, wchar_t** copy) {
  static constexpr char kSignature[] = "HRESULT cfxDuplicateString2(const wchar_t*, wchar_t**)";
  if (s == nullptr || copy == nullptr) return E_POINTER;
  const size_t length = std::wcslen(s);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  wchar_t* block = AllocateChars(length + 1);
  if (block == nullptr) return cfxOutOfMemory(kSignature);
  std::wmemcpy(block, s, length + 1);
  *copy = block;
  return S_OK;
}

extern "C" HRESULT cfxAppendString2(wchar_t** text, const wchar_t* s, size_t* capacity) {
  static constexpr char kSignature[] = "HRESULT cfxAppendString2(wchar_t**, const wchar_t*, size_t*)";
  if (text == nullptr || *text == nullptr || s == nullptr || capacity == nullptr) return E_POINTER;
  const size_t used = std::wcslen(*text);
  const size_t added = std::wcslen(s);
  const size_t need = used + added + 1;
  if (need < *capacity) {
    std::wmemcpy(*text + used, s, added + 1);
    return S_OK;
  }
  // Reached when need is at least the capacity, so the subtraction cannot wrap. With capacity 360
  // and need 401, 41 / 360 + 1 gives one step and a capacity of 720; need equal to the capacity
  // also adds one step.
  const size_t grown = *capacity + ((need - *capacity) / kGrowthStep + 1) * kGrowthStep;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  wchar_t* block = grown > *capacity ? AllocateChars(grown) : nullptr;
  if (block == nullptr) return cfxOutOfMemory(kSignature);
  std::wmemcpy(block, *text, used);
  std::wmemcpy(block + used, s, added + 1);
  // The old block is freed only after both copies, so a failure above leaves the caller's text
  // intact.
  cfxFree(*text);
  *text = block;
  *capacity = grown;
  return S_OK;
}

extern "C" HRESULT cfxutilsFreeComponent2(cfxComponent2* record) {
  if (record == nullptr) return S_OK;
  FreeOwned(record->name);
  FreeOwned(record->fileName);
  // The type must be checked first: these fields share storage with plain numbers in other
  // component types, and freeing one would pass a number to cfxFree as a pointer. Cleared pointers
  // make a second call on the record harmless.
  if (record->type == kCfxDataDictionaryComponent) {
    FreeOwned(record->secondFileName);
    FreeOwned(record->prefix);
    FreeOwned(record->extraText);
  } else if (record->type == kCfxResourceExpertComponent) {
    FreeOwned(record->pnp);
  }
  return S_OK;
}

wchar_t* cfxCopyString(const wchar_t* s) {
  if (s == nullptr) return nullptr;
  const size_t length = std::wcslen(s);
  wchar_t* block = AllocateChars(length + 1);
  if (block != nullptr) std::wmemcpy(block, s, length + 1);
  return block;
}
