/*
 * Decodes values one after another from a block of memory the caller owns, copying strings and
 * arrays into newly allocated blocks. Reads get their bytes through Take, which tests that they
 * fit and moves the position. Arrays of fixed-size elements share ReadFixedArray, which reads the
 * count, has Holds compare it with what is left, allocates, and only then takes and decodes the
 * elements. Strings vary in length, so a string array is read one ReadString at a time. The
 * position is the only link between calls, so items must be read in the order they were written.
 */
#include "source/Common/CcfxInputStream.h"

#include <cstring>

#include "source/Common/cfxLittleEndian.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "support/GuidCompare.h"

namespace {

// The 16 bytes of the id plus the 20 that are stepped over; it is the stride between references in
// an array.
constexpr uint32_t kReferenceElementSize = 36;

// The outputs of a failed or empty counted read.
template <class T>
HRESULT Nothing(uint32_t* count, T** items, HRESULT result) {
  *count = 0;
  *items = nullptr;
  // The result passes straight through, so a caller clears both outputs and leaves in one return.
  // S_OK here stands for an empty array.
  return result;
}

}  // namespace

HRESULT CcfxInputStream::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxInputStream))
    return E_NOINTERFACE;
  *out = static_cast<IcfxInputStream*>(this);
  return S_OK;
}

uint32_t CcfxInputStream::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxInputStream::Release() {
  const int32_t left = references_.decrement();
  // The count starts at 0, so even one AddRef and Release pair ends here; only a stream made with
  // new may be counted.
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

void CcfxInputStream::SetBuffer(uint32_t size, const unsigned char* bytes) noexcept {
  size_ = size;
  bytes_ = bytes;
}

const unsigned char* CcfxInputStream::Take(uint32_t n) noexcept {
  // The first test keeps the subtraction from wrapping when SetBuffer attached a shorter buffer:
  // size 10 with position 12 would otherwise seem to leave over four billion bytes. Comparing n
  // with the difference also avoids the sum position_ + n, which could overflow.
  if (position_ > size_ || size_ - position_ < n) return nullptr;
  const unsigned char* at = bytes_ + position_;
  position_ += n;
  return at;
}

bool CcfxInputStream::Holds(uint32_t count, uint32_t elementSize) noexcept {
  const uint32_t left = Remaining();
  // Multiplied in 64 bits: 0x40000000 elements of 4 bytes would come to 0 in 32 bits and seem to
  // fit.
  if (uint64_t{count} * elementSize <= left) return true;
  // The division rounds down to whole elements. With 10 bytes left and elements of 4, it moves
  // past 8 and leaves 2.
  position_ += left / elementSize * elementSize;
  return false;
}

bool CcfxInputStream::SkipString() noexcept {
  const unsigned char* at = Take(4);
  if (at == nullptr) return false;
  const uint32_t units = cfxGetU32(at);
  // Comparing in units rather than bytes means 2 * units cannot overflow once the test has passed.
  // When it fails, the count stays consumed.
  return Remaining() / 2 >= units && Take(2 * units) != nullptr;
}

HRESULT CcfxInputStream::ReadByte(int32_t* value) {
  if (value == nullptr) return E_POINTER;
  // The byte is unsigned, so the value lies between 0 and 255 and is never negative.
  const unsigned char* at = Take(1);
  if (at == nullptr) return E_FAIL;
  *value = *at;
  return S_OK;
}

// Takes 4 bytes whatever the width of long on the platform.
HRESULT CcfxInputStream::ReadULong(uint32_t* value) { return ReadU32(value); }

HRESULT CcfxInputStream::ReadI32(int32_t* value) {
  if (value == nullptr) return E_POINTER;
  const unsigned char* at = Take(4);
  if (at == nullptr) return E_FAIL;
  *value = static_cast<int32_t>(cfxGetU32(at));
  return S_OK;
}

HRESULT CcfxInputStream::ReadU32(uint32_t* value) {
  if (value == nullptr) return E_POINTER;
  const unsigned char* at = Take(4);
  if (at == nullptr) return E_FAIL;
  *value = cfxGetU32(at);
  return S_OK;
}

HRESULT CcfxInputStream::ReadF64(double* value) {
  if (value == nullptr) return E_POINTER;
  const unsigned char* at = Take(8);
  if (at == nullptr) return E_FAIL;
  *value = cfxGetF64(at);
  return S_OK;
}

HRESULT CcfxInputStream::ReadGuid(GUID* value) {
  if (value == nullptr) return E_POINTER;
  const unsigned char* at = Take(16);
  if (at == nullptr) return E_FAIL;
  *value = cfxGetGuid(at);
  return S_OK;
}

HRESULT CcfxInputStream::ReadString(wchar_t** text) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxInputStream::ReadString(wchar_t**)";
  if (text == nullptr) return E_POINTER;
  uint32_t units = 0;
  // Tested before allocating, so a false count costs no memory. With 10 bytes left after the
  // count, 5 units fit and 6 fail.
  if (FAILED(ReadU32(&units)) || Remaining() / 2 < units) return E_FAIL;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  wchar_t* block = cfxAllocElements<wchar_t>(uint64_t{units} + 1);
  if (block == nullptr) return cfxOutOfMemory(kSignature);
  // Cannot come up short after the test above. It comes after the allocation, so running out of
  // memory leaves the position at the first unit.
  const unsigned char* at = Take(2 * units);
  // Each 16-bit unit becomes one wchar_t. Where wchar_t is wider, surrogate pairs stay two
  // elements and are not joined.
  for (uint32_t i = 0; i < units; ++i) block[i] = static_cast<wchar_t>(cfxGetU16(at + 2 * i));
  block[units] = L'\0';
  *text = block;
  return S_OK;
}

template <class T, class Decode, class Point>
HRESULT CcfxInputStream::ReadFixedArray(uint32_t* count, T** items, uint32_t elementSize, Decode decode,
                                        Point pointFires, const char* signature) {
  if (count == nullptr || items == nullptr) return E_POINTER;
  uint32_t n = 0;
  if (FAILED(ReadU32(&n))) return Nothing(count, items, E_FAIL);
  if (n == 0) return Nothing(count, items, S_OK);
  // Must come before the allocation and the Take below: it proves that the elements are there and
  // that n * elementSize fits in 32 bits.
  if (!Holds(n, elementSize)) return Nothing(count, items, E_FAIL);
  if (pointFires()) return Nothing(count, items, cfxOutOfMemory(signature));
  T* block = cfxAllocElements<T>(n);
  if (block == nullptr) return Nothing(count, items, cfxOutOfMemory(signature));
  const unsigned char* at = Take(n * elementSize);
  for (uint32_t i = 0; i < n; ++i) block[i] = decode(at + i * elementSize);
  *count = n;
  *items = block;
  return S_OK;
}

// With elements of one byte, a blob whose size is too large consumes everything that is left.
HRESULT CcfxInputStream::ReadBlob(uint32_t* size, unsigned char** bytes) {
  return ReadFixedArray(
      size, bytes, 1, [](const unsigned char* at) { return *at; }, [] { return CFX_TEST_POINT_NT(); },
      "virtual HRESULT CcfxInputStream::ReadBlob(u32*, unsigned char**)");
}

HRESULT CcfxInputStream::ReadReference(cfxReference* reference) {
  if (reference == nullptr) return E_POINTER;
  return ReadGuid(&reference->id);
}

HRESULT CcfxInputStream::ReadI32Array(uint32_t* count, int32_t** items) {
  return ReadFixedArray(
      count, items, 4, [](const unsigned char* at) { return static_cast<int32_t>(cfxGetU32(at)); },
      [] { return CFX_TEST_POINT_NT(); }, "virtual HRESULT CcfxInputStream::ReadI32Array(u32*, i32**)");
}

HRESULT CcfxInputStream::ReadU32Array(uint32_t* count, uint32_t** items) {
  return ReadFixedArray(
      count, items, 4, [](const unsigned char* at) { return cfxGetU32(at); }, [] { return CFX_TEST_POINT_NT(); },
      "virtual HRESULT CcfxInputStream::ReadU32Array(u32*, u32**)");
}

HRESULT CcfxInputStream::ReadF64Array(uint32_t* count, double** items) {
  return ReadFixedArray(
      count, items, 8, [](const unsigned char* at) { return cfxGetF64(at); }, [] { return CFX_TEST_POINT_NT(); },
      "virtual HRESULT CcfxInputStream::ReadF64Array(u32*, f64**)");
}

HRESULT CcfxInputStream::ReadGuidArray(uint32_t* count, GUID** items) {
  if (count == nullptr || items == nullptr) return E_POINTER;
  const uint32_t before = position_;
  uint32_t n = 0;
  // This count is caught here because ReadFixedArray would take it for a real number of elements
  // and fail.
  if (SUCCEEDED(ReadU32(&n)) && n == kCfxTemporaryCount) return Nothing(count, items, S_OK);
  // Goes back so that ReadFixedArray can read the count itself. If the count could not be read, it
  // meets the same failure there and clears the outputs.
  position_ = before;
  return ReadFixedArray(
      count, items, 16, [](const unsigned char* at) { return cfxGetGuid(at); }, [] { return CFX_TEST_POINT_NT(); },
      "virtual HRESULT CcfxInputStream::ReadGuidArray(u32*, GUID**)");
}

HRESULT CcfxInputStream::ReadReferenceArray(uint32_t* count, cfxReference** items) {
  if (count == nullptr || items == nullptr) return E_POINTER;
  const uint32_t before = position_;
  uint32_t n = 0;
  // The count is handed back with a null block, so a caller must check for this value before
  // looping over the items.
  if (SUCCEEDED(ReadU32(&n)) && n == kCfxTemporaryCount) {
    *count = n;
    *items = nullptr;
    return S_OK;
  }
  position_ = before;
  // The 20 bytes after the id carried the writer's own record and mean nothing here.
  return ReadFixedArray(
      count, items, kReferenceElementSize,
      [](const unsigned char* at) {
        // Value-initialised so that the fields other than the id are zero in each element.
        cfxReference reference{};
        reference.id = cfxGetGuid(at);
        return reference;
      },
      [] { return CFX_TEST_POINT_NT(); },
      "virtual HRESULT CcfxInputStream::ReadReferenceArray(u32*, cfxReference**)");
}

HRESULT CcfxInputStream::ReadStringArray(uint32_t* count, wchar_t*** items) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxInputStream::ReadStringArray(u32*, wchar_t***)";
  if (count == nullptr || items == nullptr) return E_POINTER;
  uint32_t n = 0;
  if (FAILED(ReadU32(&n))) return Nothing(count, items, E_FAIL);
  if (n == 0) return Nothing(count, items, S_OK);
  // Every string takes at least its count.
  if (uint64_t{n} * 4 > Remaining()) {
    // The walk only moves the position; the result is E_FAIL in any case. With 4 strings announced
    // and 10 bytes left, a first string of one unit takes 6, and a second announcing 3 units loses
    // only its count.
    for (uint32_t i = 0; i < n && SkipString(); ++i) {
    }
    return Nothing(count, items, E_FAIL);
  }
  if (CFX_TEST_POINT_NT()) return Nothing(count, items, cfxOutOfMemory(kSignature));
  wchar_t** block = cfxAllocElements<wchar_t*>(n);
  if (block == nullptr) return Nothing(count, items, cfxOutOfMemory(kSignature));
  for (uint32_t i = 0; i < n; ++i) {
    // The test above covered only the counts, so a later string can still be too long or fail to
    // allocate.
    const HRESULT result = ReadString(&block[i]);
    if (FAILED(result)) {
      // Only the entries before i are freed: ReadString writes its output on success alone, so
      // block[i] holds nothing.
      for (uint32_t j = 0; j < i; ++j) cfxFree(block[j]);
      cfxFree(block);
      return Nothing(count, items, result);
    }
  }
  *count = n;
  *items = block;
  return S_OK;
}
