/*
 * Gives the tests blobs in a database file and raw access to that file. A test opens the database
 * first; AddBlob and LoadBlob then tie a blob object to it, and BytesOf fetches bytes to compare
 * with a Pattern. ReadFile and WriteFile go around the database and handle whole files.
 */
#include "tests/objectdb/blob/OrbBlobFixtures.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/common/TestDir.h"

namespace orbtest {

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that does not open reads as no bytes.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string BlobPath(const std::string& name) { return cfxtest::TestDir() + "/" + name; }

TOrbSwizzler<COrbDatabaseBase> OpenBlobDatabase(const std::string& path, bool allowNew) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  if (db->open(COrbString(path.c_str()), kOrbPermReadWrite, allowNew) != 0) return {};
  db->setJournalling(true);
  return db;
}

ByteVector Pattern(size_t length, uint32_t seed) {
  ByteVector bytes(length);
  // i * 131 repeats every 256 bytes in an unsigned char; i >> 9 shifts the run by one every 512,
  // so displaced blocks show. Seed 1 starts at 8, seed 2 at 16.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + seed * 7 + (i >> 9) + seed);
  return bytes;
}

TOrbSwizzler<COrbBlob> AddBlob(COrbDatabaseBase* db, const ByteVector& bytes) {
  TOrbSwizzler<COrbBlob> blob(new COrbBlob);
  blob->setParent(db);
  blob->add(db);
  SetBytes(blob->getBlob(), bytes);
  return blob;
}

TOrbSwizzler<COrbBlob> LoadBlob(COrbDatabaseBase* db, uint32_t mark) {
  TOrbSwizzler<COrbBlob> blob(new COrbBlob);
  blob->setParent(db);
  // The mark must be set before readObject, which is given no other position.
  blob->setMark(mark);
  db->getStream()->readObject(blob, kOrbObjectTag);
  blob->setDirtyBits(0);
  return blob;
}

ByteVector BytesOf(EOrbBlob& blob) {
  const auto* bytes = static_cast<const unsigned char*>(blob.getBlob());
  return bytes != nullptr ? ByteVector(bytes, bytes + blob.getLength()) : ByteVector();
}

}  // namespace orbtest
