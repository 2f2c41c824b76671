#pragma once
// COrbFileView: a read-only map of a database file that this process alone may
// change (its writer holds the file's lock), through which reads that the block
// cache misses copy the file's bytes without a system call. The map is made at the
// first read, reaches past the file's length (so that a growing file is seldom
// mapped again) and is made again larger when a read lies beyond it.
//
// Invariant: only bytes below the length the caller names are touched; the caller
// names the length its own writes and resizes gave the file, so every touched page
// lies inside the file and no read can fault past its end. Where nothing can be
// mapped (a platform without maps, an address space too full), read answers false
// and the caller reads as before.
#include <cstdint>

#include "objectdb/file/OrbPlatformFile.h"

class COrbFileView {
 public:
  COrbFileView() = default;
  ~COrbFileView() { drop(); }
  COrbFileView(const COrbFileView&) = delete;
  COrbFileView& operator=(const COrbFileView&) = delete;

  // Copies length bytes at offset of the file open as handle, whose length is
  // fileLength, into buffer; false, with nothing copied, when no map can serve them.
  bool read(OrbFileHandle handle, void* buffer, uint32_t offset, uint32_t length, uint32_t fileLength);
  // Unmaps the file (before its handle closes); the next read may map it again.
  void drop();

 private:
  const unsigned char* fBase = nullptr;
  uint64_t fCapacity = 0;
  bool fRefused = false;  // a map failed: this open reads without one
};
