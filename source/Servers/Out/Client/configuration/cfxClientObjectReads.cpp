/*
 * Answers typed reads of one attribute value by comparing its type with the type asked for, then
 * copying out of the matching payload member. Scalar reads call Fits directly. Number and GUID
 * arrays share ReadBlock, which is handed a block already picked from the payload, while string
 * arrays have their own path because each element needs its own allocation. No state is kept
 * between calls.
 */
#include "source/Servers/Out/Client/configuration/cfxClientObjectReads.h"

#include <algorithm>
#include <cstring>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxValueBlocks.h"

namespace {

// The value's check for a read of `type`, with the i32/u32 exchange.
HRESULT Fits(const CcfxValue* value, cfxAttributeType type, cfxAttributeType twin) {
  if (value == nullptr) return CFX_E_NOATTRIBUTE;
  // Passing cfxUnspecifiedType as the twin turns the exchange off. Testing for it explicitly keeps
  // a value whose own type is unspecified from matching through the twin.
  return value->type == type || (twin != cfxUnspecifiedType && value->type == twin) ? S_OK : CFX_E_TYPEMISMATCH;
}

// The block comes from the caller before the type is known, so its contents mean nothing until
// Fits has passed. With 5 elements held, wanted 3 copies 3 and wanted 8 copies 5, and both answer
// S_OK; a short read shows only in fetched.
template <class T>
HRESULT ReadBlock(const CcfxValue* value, const cfxCountedBlock<T>& block, cfxAttributeType type,
                  cfxAttributeType twin, uint32_t wanted, T* items, uint32_t* fetched) {
  if (fetched == nullptr) return E_POINTER;
  *fetched = 0;
  const HRESULT result = Fits(value, type, twin);
  if (FAILED(result)) return result;
  const uint32_t count = cfxHeldCount(block);
  if (wanted == 0) {
    *fetched = count;
    return S_OK;
  }
  if (items == nullptr) return E_POINTER;
  const uint32_t n = std::min(wanted, count);
  // memcpy needs valid pointers even for zero bytes, so an empty block is skipped instead of
  // relying on its items pointer.
  if (n != 0) std::memcpy(static_cast<void*>(items), block.items, n * sizeof(T));
  *fetched = n;
  return S_OK;
}

// i32 and u32 blocks have the same layout: the other one is read as bits.
template <class T>
const cfxCountedBlock<T>& IntegerBlock(const CcfxValue* value);
// The element type of the read picks the member, not the type of the value. An i32 array holding
// -1 therefore reads as 4294967295 through the u32 overload.
template <>
const cfxCountedBlock<int32_t>& IntegerBlock(const CcfxValue* value) {
  return value->payload.i32Array;
}
template <>
const cfxCountedBlock<uint32_t>& IntegerBlock(const CcfxValue* value) {
  return value->payload.u32Array;
}

}  // namespace

HRESULT cfxReadValue(const CcfxValue* value, int32_t* out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT result = Fits(value, cfxI32Type, cfxU32Type);
  if (SUCCEEDED(result)) *out = value->payload.i32;
  return result;
}

HRESULT cfxReadValue(const CcfxValue* value, uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT result = Fits(value, cfxU32Type, cfxI32Type);
  if (SUCCEEDED(result)) *out = value->payload.u32;
  return result;
}

HRESULT cfxReadValue(const CcfxValue* value, double* out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT result = Fits(value, cfxF64Type, cfxUnspecifiedType);
  if (SUCCEEDED(result)) *out = value->payload.f64;
  return result;
}

HRESULT cfxReadValue(const CcfxValue* value, GUID* out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT result = Fits(value, cfxGuidType, cfxUnspecifiedType);
  if (SUCCEEDED(result)) *out = value->payload.guid != nullptr ? *value->payload.guid : kCfxNilID;
  return result;
}

HRESULT cfxReadValue(const CcfxValue* value, wchar_t** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const HRESULT result = Fits(value, cfxStringType, cfxUnspecifiedType);
  if (FAILED(result)) return result;
  return cfxDuplicateString2(value->payload.string, out);
}

HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, int32_t* items, uint32_t* fetched) {
  // One arm is a temporary, so the reference binds to a temporary block and extends its life to
  // the end of the function. The empty block stands in for a null value, which ReadBlock refuses
  // before it looks at the block.
  const auto& block = value != nullptr ? IntegerBlock<int32_t>(value) : cfxCountedBlock<int32_t>{};
  return ReadBlock(value, block, cfxI32ArrayType, cfxU32ArrayType, wanted, items, fetched);
}

HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, uint32_t* items, uint32_t* fetched) {
  const auto& block = value != nullptr ? IntegerBlock<uint32_t>(value) : cfxCountedBlock<uint32_t>{};
  return ReadBlock(value, block, cfxU32ArrayType, cfxI32ArrayType, wanted, items, fetched);
}

HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, double* items, uint32_t* fetched) {
  // With no twin type to exchange with, the member is named directly instead of going through
  // IntegerBlock.
  const auto block = value != nullptr ? value->payload.f64Array : cfxCountedBlock<double>{};
  return ReadBlock(value, block, cfxF64ArrayType, cfxUnspecifiedType, wanted, items, fetched);
}

HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, GUID* items, uint32_t* fetched) {
  const auto block = value != nullptr ? value->payload.guidArray : cfxCountedBlock<GUID>{};
  return ReadBlock(value, block, cfxGuidArrayType, cfxUnspecifiedType, wanted, items, fetched);
}

HRESULT cfxReadArray(const CcfxValue* value, uint32_t wanted, wchar_t** items, uint32_t* fetched) {
  if (fetched == nullptr) return E_POINTER;
  *fetched = 0;
  // This is the null check as well as the type check, so it has to come before the payload is
  // touched below.
  const HRESULT result = Fits(value, cfxStringArrayType, cfxUnspecifiedType);
  if (FAILED(result)) return result;
  const cfxCountedBlock<wchar_t*>& block = value->payload.stringArray;
  const uint32_t count = cfxHeldCount(block);
  if (wanted == 0) {
    *fetched = count;
    return S_OK;
  }
  if (items == nullptr) return E_POINTER;
  const uint32_t n = std::min(wanted, count);
  const HRESULT copied = cfxCopyStrings(block.items, n, items);
  if (FAILED(copied)) return copied;
  *fetched = n;
  // With 5 strings held, wanted 8 copies 5 and answers S_FALSE, while wanted 5 answers S_OK. An
  // empty array gives S_FALSE with fetched 0.
  return n < wanted ? S_FALSE : S_OK;
}

HRESULT cfxCopyStrings(wchar_t* const* from, uint32_t n, wchar_t** to) {
  for (uint32_t i = 0; i < n; ++i) {
    to[i] = nullptr;
    const HRESULT copied = cfxDuplicateString2(from[i], &to[i]);
    if (FAILED(copied)) {
      // Undoes the copies below the one that failed: if index 2 fails, entries 0 and 1 are freed
      // and set to null so the caller cannot free them again.
      for (uint32_t j = 0; j < i; ++j) {
        cfxFree(to[j]);
        to[j] = nullptr;
      }
      return copied;
    }
  }
  return S_OK;
}
