#pragma once
// Writing database files as programs of older versions wrote them.
#include <cstdint>
#include <memory>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFormatMgr.h"

namespace orbtest {

// Formats of one version and layout for every request, while it is in place.
class FixedFormats : public COrbFormatMgr {
 public:
  FixedFormats(uint32_t version, bool versions)
      : COrbFormatMgr(0, 0, Unregistered{}), fVersion(version), fVersions(versions), fSaved(FFormatMgr) {
    FFormatMgr = this;
  }
  ~FixedFormats() override { FFormatMgr = fSaved; }
  std::unique_ptr<COrbFormat> getFormat(COrbStream*, bool, uint32_t, uint32_t userFormat) override {
    return std::make_unique<COrbFormat>(userFormat, fVersion, fVersions, true, true, true, 16, 8, 4, 4, 4);
  }

 private:
  uint32_t fVersion;
  bool fVersions;
  COrbFormatMgr* fSaved;
};

// Gives a file written under FixedFormats(version, true) the header that version
// wrote: from the long header on, the format record's two set flags stored as IDs.
inline void AsWrittenBy(std::vector<unsigned char>& bytes, uint32_t version) {
  if (version < kOrbLongHeaderVersion) return;
  // After header length, versions flag, index count, ID, tag and entry sizes.
  const size_t flags = 30 + 11;
  const unsigned char old[] = {0, 0, 0, 1, 0xFF, 0, 0, 0, 1};
  for (size_t i = 0; i < sizeof old; ++i) bytes[flags + i] = old[i];
}

// Makes a journal that this version wrote while its block was being filled (no
// seal yet) into what versions that kept a marker beside the journal wrote: word 0
// names the block from its start, and the block's salt word is 0. Their marker, not
// a seal, told whether the block counted.
inline void AsWrittenByMarkerVersions(std::vector<unsigned char>& journal) {
  const unsigned char named[] = {0, 0, 0, 8, 0, 0, 0, 0};
  for (size_t i = 0; i < sizeof named && i < journal.size(); ++i) journal[i] = named[i];
  for (size_t i = 12; i < 16 && i < journal.size(); ++i) journal[i] = 0;
}

// The version a file's header names (bytes 20 to 23, big-endian).
inline uint32_t FileVersion(const std::vector<unsigned char>& bytes) {
  return bytes.size() < 24 ? 0
                           : uint32_t(bytes[20]) << 24 | uint32_t(bytes[21]) << 16 | uint32_t(bytes[22]) << 8 | bytes[23];
}

}  // namespace orbtest
