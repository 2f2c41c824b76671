#include "objectdb/file/OrbFileView.h"

namespace {

// Room for the file to grow into before it is mapped again: twice its length, in
// whole mebibytes, at least 16 MiB.
uint64_t CapacityFor(uint64_t length) {
  constexpr uint64_t kStep = uint64_t(1) << 20;
  const uint64_t wanted = length * 2 > 16 * kStep ? length * 2 : 16 * kStep;
  return (wanted + kStep - 1) / kStep * kStep;
}

}  // namespace

const unsigned char* COrbFileView::at(OrbFileHandle handle, uint32_t offset, uint32_t length, uint32_t fileLength) {
  const uint64_t end = uint64_t(offset) + length;
  if (end > fileLength || fRefused) return nullptr;
  if (end > fCapacity) {
    const uint64_t capacity = CapacityFor(fileLength);
    const unsigned char* base = nullptr;
    if (OrbFileMapRead(handle, capacity, base) != 0) {
      fRefused = true;
      return nullptr;
    }
    if (fBase != nullptr) fRetired.emplace_back(fBase, fCapacity);
    fBase = base;
    fCapacity = capacity;
  }
  return fBase + offset;
}

void COrbFileView::drop() {
  if (fBase != nullptr) OrbFileUnmap(fBase, fCapacity);
  for (const auto& [base, capacity] : fRetired) OrbFileUnmap(base, capacity);
  fRetired.clear();
  fBase = nullptr;
  fCapacity = 0;
  fRefused = false;
}
