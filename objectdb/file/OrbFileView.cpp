#include "objectdb/file/OrbFileView.h"

#include <cstring>

namespace {

// Room for the file to grow into before it is mapped again: twice its length, in
// whole mebibytes, at least 16 MiB.
uint64_t CapacityFor(uint64_t length) {
  constexpr uint64_t kStep = uint64_t(1) << 20;
  const uint64_t wanted = length * 2 > 16 * kStep ? length * 2 : 16 * kStep;
  return (wanted + kStep - 1) / kStep * kStep;
}

}  // namespace

bool COrbFileView::read(OrbFileHandle handle, void* buffer, uint32_t offset, uint32_t length, uint32_t fileLength) {
  const uint64_t end = uint64_t(offset) + length;
  if (end > fileLength || fRefused) return false;
  if (end > fCapacity) {
    drop();
    const uint64_t capacity = CapacityFor(fileLength);
    if (OrbFileMapRead(handle, capacity, fBase) != 0) {
      fBase = nullptr;
      fRefused = true;
      return false;
    }
    fCapacity = capacity;
  }
  std::memcpy(buffer, fBase + offset, length);
  return true;
}

void COrbFileView::drop() {
  if (fBase != nullptr) OrbFileUnmap(fBase, fCapacity);
  fBase = nullptr;
  fCapacity = 0;
  fRefused = false;
}
