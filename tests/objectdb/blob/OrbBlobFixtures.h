#pragma once
// Helpers of the blob tests: a journalling file database in the test's directory,
// stand-alone blob objects added, loaded by mark and read back, and byte patterns.
#include <cstdint>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlobObject.h"
#include "tests/objectdb/OrbDatabaseFixture.h"

namespace orbtest {

using ByteVector = std::vector<unsigned char>;

// A path in the test's own directory.
std::string BlobPath(const std::string& name);
// Opens (or makes) a journalling database; null when it does not open.
TOrbSwizzler<COrbDatabaseBase> OpenBlobDatabase(const std::string& path, bool allowNew);
// length bytes that differ with seed and along the run.
ByteVector Pattern(size_t length, uint32_t seed);
// A new stand-alone blob in db holding bytes (added first, then given the bytes).
TOrbSwizzler<COrbBlob> AddBlob(COrbDatabaseBase* db, const ByteVector& bytes);
// The blob object stored at mark, read afresh.
TOrbSwizzler<COrbBlob> LoadBlob(COrbDatabaseBase* db, uint32_t mark);
// The blob's bytes (read from the file when not in memory).
ByteVector BytesOf(EOrbBlob& blob);
// Replaces the blob's bytes (inline: the real-time build's tests share it
// without the rest of this file).
inline void SetBytes(EOrbBlob& blob, const ByteVector& bytes) {
  blob.createBlob(bytes.empty() ? nullptr : bytes.data(), int32_t(bytes.size()));
}

}  // namespace orbtest
