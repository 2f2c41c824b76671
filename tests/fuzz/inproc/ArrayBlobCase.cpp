/*
 * Puts the input into a blob and checks the array readers against counts worked out here from the
 * raw bytes: four numeric element types by NumbersHold, strings by StringsHold. The same blob
 * serves all the checks in turn.
 */
#include "tests/fuzz/inproc/ArrayBlobCase.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/objects/cfxOrbArray.h"
#include "support/ComBase.h"

namespace cfxfuzz {
namespace {

template <class T>
bool NumbersHold(EOrbBlob& blob, size_t size) {
  // Trailing bytes short of an element are dropped: 10 bytes of int32_t give n = 2, tried with
  // capacities 1 and 3, which must yield counts 1 and 2.
  const uint32_t n = uint32_t(size / sizeof(T));
  if (cfxBlobCount(blob, sizeof(T)) != n) return false;
  // One element short of the whole array, then room for one more than there is.
  for (uint32_t capacity : {n > 0 ? n - 1 : 0u, n + 1}) {
    std::vector<T> out(capacity + 1);
    uint32_t count = 0xFFFFFFFF;
    if (cfxBlobToArray<T>(blob, capacity, out.data(), count) != S_OK) return false;
    if (count != (capacity < n ? capacity : n)) return false;
    if (count != 0 && std::memcmp(out.data(), blob.getBlob(), count * sizeof(T)) != 0) return false;
  }
  return true;
}

bool StringsHold(EOrbBlob& blob, const uint8_t* data, size_t size) {
  const uint32_t strings = cfxBlobCount(blob, 0);
  const size_t units = size / sizeof(wchar_t);
  // Copied because the input need not be aligned for wchar_t.
  std::vector<wchar_t> copy(units);
  if (units != 0) std::memcpy(copy.data(), data, units * sizeof(wchar_t));
  size_t zeros = 0;
  size_t end = 0;
  for (size_t i = 0; i < units; ++i)
    if (copy[i] == L'\0') {
      ++zeros;
      // For the units a, 0, b this ends with zeros = 1 and end = 2: one string, and the b after
      // the last zero is not expected back.
      end = i + 1;
    }
  if (strings != zeros) return false;
  std::vector<wchar_t*> out(strings + 1, nullptr);
  uint32_t count = 0;
  if (cfxBlobToArray<wchar_t*>(blob, strings + 1, out.data(), count) != S_OK || count != strings) return false;
  EOrbBlob again;
  const bool wrote = cfxBlobFromArray(again, count, out.data()) == S_OK;
  // Freed before wrote is tested, so a failed write does not leak the strings.
  for (uint32_t i = 0; i < count; ++i) cfxFree(out[i]);
  if (!wrote) return false;
  const size_t expected = end * sizeof(wchar_t);
  if (size_t(again.getLength() > 0 ? again.getLength() : 0) != expected) return false;
  return expected == 0 || std::memcmp(again.getBlob(), copy.data(), expected) == 0;
}

}  // namespace

bool RunArrayBlobCase(const uint8_t* data, size_t size) {
  // Keeps the size well inside int32_t, which createBlob is given.
  if (size > (1u << 20)) return true;
  EOrbBlob blob;
  if (size != 0) blob.createBlob(data, int32_t(size));
  return NumbersHold<int32_t>(blob, size) && NumbersHold<uint32_t>(blob, size) && NumbersHold<double>(blob, size) &&
         NumbersHold<GUID>(blob, size) && StringsHold(blob, data, size);
}

}  // namespace cfxfuzz
