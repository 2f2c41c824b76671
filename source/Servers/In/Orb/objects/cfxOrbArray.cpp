/*
 * Moves values between a record's blob and plain arrays. Reads get their bytes from cfxBlobBytes,
 * string reads by way of UnitsOf, which views them as characters. A caller can size its array with
 * cfxBlobCount and then fill it with cfxBlobToArray, which stops at the given capacity. In the
 * other direction cfxBlobFromArray packs strings into one buffer and gives that to the blob.
 */
#include "source/Servers/In/Orb/objects/cfxOrbArray.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "support/ComBase.h"

namespace {

// A negative length counts as empty; cast directly it would become a huge unsigned size.
uint32_t LengthOf(const EOrbBlob& blob) { return blob.getLength() > 0 ? uint32_t(blob.getLength()) : 0u; }

// The string units, null when there are none; CFX_E_DATABASE as cfxBlobBytes.
HRESULT UnitsOf(EOrbBlob& blob, const wchar_t** units) {
  *units = nullptr;
  // One to three bytes hold no whole character, so they succeed with null units. Callers therefore
  // check the pointer as well as the result.
  if (LengthOf(blob) < sizeof(wchar_t)) return S_OK;
  const void* bytes = nullptr;
  const HRESULT read = cfxBlobBytes(blob, &bytes);
  *units = static_cast<const wchar_t*>(bytes);
  return read;
}

}  // namespace

HRESULT cfxBlobBytes(EOrbBlob& blob, const void** bytes) {
  *bytes = nullptr;
  // Empty is settled first, so a null pointer below can only come from a blob that claims to have
  // bytes.
  if (LengthOf(blob) == 0) return S_OK;
  *bytes = blob.getBlob();
  return *bytes != nullptr ? S_OK : CFX_E_DATABASE;
}

uint32_t cfxBlobCount(EOrbBlob& blob, uint32_t elementSize) {
  // Uses the length alone, so a numeric blob whose bytes cannot be read still reports its
  // elements.
  if (elementSize != 0) return LengthOf(blob) / elementSize;
  const wchar_t* units = nullptr;
  if (FAILED(UnitsOf(blob, &units)) || units == nullptr) return 0;
  const uint32_t n = LengthOf(blob) / sizeof(wchar_t);
  uint32_t strings = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (units[i] == L'\0') ++strings;
  return strings;
}

template <class T>
HRESULT cfxBlobToArray(EOrbBlob& blob, uint32_t capacity, T* values, uint32_t& count) {
  count = 0;
  const uint32_t n = LengthOf(blob) / sizeof(T);
  if (capacity == 0 || n == 0) return S_OK;
  const void* bytes = nullptr;
  if (const HRESULT read = cfxBlobBytes(blob, &bytes); FAILED(read)) return read;
  // Set only after the read succeeded, so a failure leaves 0. With 10 bytes of int32_t and a
  // capacity of 5, n is 2 and 8 bytes are copied.
  count = n < capacity ? n : capacity;
  // Whole elements only: the caller's buffer holds count elements, no more.
  std::memcpy(values, bytes, size_t(count) * sizeof(T));
  return S_OK;
}

// The template's body is visible only in this source, so an element type without a line here would
// not link.
template HRESULT cfxBlobToArray<int32_t>(EOrbBlob&, uint32_t, int32_t*, uint32_t&);
template HRESULT cfxBlobToArray<uint32_t>(EOrbBlob&, uint32_t, uint32_t*, uint32_t&);
template HRESULT cfxBlobToArray<double>(EOrbBlob&, uint32_t, double*, uint32_t&);
template HRESULT cfxBlobToArray<GUID>(EOrbBlob&, uint32_t, GUID*, uint32_t&);

template <>
HRESULT cfxBlobToArray<wchar_t*>(EOrbBlob& blob, uint32_t capacity, wchar_t** values, uint32_t& count) {
  static constexpr const char* kSignature = "HRESULT cfxBlobToArray(EOrbBlob&, u32, T*, u32&) [with T = wchar_t*]";
  count = 0;
  if (capacity == 0) return S_OK;
  const wchar_t* units = nullptr;
  if (const HRESULT read = UnitsOf(blob, &units); FAILED(read)) return read;
  if (units == nullptr) return S_OK;
  const uint32_t n = LengthOf(blob) / sizeof(wchar_t);
  // Start of each string that a zero unit ends; units after the last zero
  // belong to no string.
  std::vector<uint32_t> starts;
  // Positions are gathered before any string is copied, so running out of memory here leaves
  // nothing to free. The units a, b, 0, 0, c give starts 0 and 3: "ab" and an empty string, with c
  // left out.
  try {
    uint32_t start = 0;
    for (uint32_t i = 0; i < n && starts.size() < capacity; ++i) {
      if (units[i] != L'\0') continue;
      CFX_TEST_POINT();
      starts.push_back(start);
      start = i + 1;
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  }
  for (uint32_t i = 0; i < starts.size(); ++i) {
    if (FAILED(cfxDuplicateString2(units + starts[i], &values[i]))) {
      // All or nothing: the copies made so far are freed and cleared, and count is still 0.
      for (uint32_t j = 0; j < i; ++j) {
        cfxFree(values[j]);
        values[j] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
  }
  count = uint32_t(starts.size());
  return S_OK;
}

HRESULT cfxBlobFromArray(EOrbBlob& blob, uint32_t count, wchar_t** values) {
  static constexpr const char* kSignature = "HRESULT cfxBlobFromArray(EOrbBlob&, u32, T*) [with T = wchar_t*]";
  if (count == 0) {
    blob.setBlob(nullptr, 0);
    return S_OK;
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // Keeps each length from the measuring pass, so the copying pass need not search for the
  // terminators again.
  auto* lengths = new (std::nothrow) size_t[count];
  if (lengths == nullptr) return cfxOutOfMemory(kSignature);
  // Counted in 64 bits: the total must fit the blob's signed 32-bit length.
  uint64_t units = 0;
  for (uint32_t i = 0; i < count; ++i) {
    lengths[i] = std::wcslen(values[i]);
    units += lengths[i] + 1;
  }
  // With 4-byte characters the limit is 536,870,911 units, terminators included. Up to adoptBlob
  // the blob is untouched, so each failure leaves its old bytes in place.
  if (units * sizeof(wchar_t) > uint64_t(INT32_MAX)) {
    delete[] lengths;
    return cfxOutOfMemory(kSignature);
  }
  auto* bytes = static_cast<wchar_t*>(std::malloc(size_t(units) * sizeof(wchar_t)));
  if (bytes == nullptr) {
    delete[] lengths;
    return cfxOutOfMemory(kSignature);
  }
  wchar_t* at = bytes;
  for (uint32_t i = 0; i < count; ++i) {
    std::wmemcpy(at, values[i], lengths[i]);
    at += lengths[i];
    *at++ = L'\0';
  }
  delete[] lengths;
  // The blob takes over the buffer, which is why only lengths is freed here.
  blob.adoptBlob(bytes, int32_t(units * sizeof(wchar_t)));
  return S_OK;
}
