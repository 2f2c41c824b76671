#pragma once
// COrbFileView: a read-only map of a database file that this process alone may
// change (its writer holds the file's lock), through which the block cache takes
// the file's bytes without a system call or a copy. The map is made at the first
// use, reaches past the file's length (so that a growing file is seldom mapped
// again) and is made again larger when a use lies beyond it; earlier maps stay
// until drop, since cached blocks may still show their bytes.
//
// Invariant: only bytes below the length the caller names are handed out; the
// caller names the length its own writes and resizes gave the file, so every page
// handed out lies inside the file and no read of it can fault past its end. Where
// nothing can be mapped (a platform without maps, an address space too full), at
// answers null and the caller reads as before.
#include <cstdint>
#include <utility>
#include <vector>

#include "objectdb/file/OrbPlatformFile.h"

class COrbFileView {
 public:
  COrbFileView() = default;
  ~COrbFileView() { drop(); }
  COrbFileView(const COrbFileView&) = delete;
  COrbFileView& operator=(const COrbFileView&) = delete;

  // Where the length bytes at offset of the file open as handle, whose length is
  // fileLength, lie in the map; null when no map can show them. They stay readable
  // until drop and show the file's bytes as its writes change them.
  const unsigned char* at(OrbFileHandle handle, uint32_t offset, uint32_t length, uint32_t fileLength);
  // Unmaps the file (once no cached block shows its bytes, before the handle
  // closes); the next use may map it again.
  void drop();

 private:
  const unsigned char* fBase = nullptr;
  uint64_t fCapacity = 0;
  std::vector<std::pair<const unsigned char*, uint64_t>> fRetired;  // earlier, smaller maps
  bool fRefused = false;  // a map failed: this open reads without one
};
