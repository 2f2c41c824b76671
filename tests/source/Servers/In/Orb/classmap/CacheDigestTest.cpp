// The cache digest file: written whole with the store's file mode, read back only
// when complete.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "tests/common/TestDir.h"

namespace {

// Walks one digest through absent, written, damaged and blocked states. Each step builds on the
// file the step before it left on disk, so the order matters.
TEST(CacheDigest, WrittenWholeAndReadOnlyWhenComplete) {
  const std::string base = cfxtest::TestDir() + "/config3";
  // The map is given the .cfx storage name, and the digest is looked for beside it under the same
  // base with .cf5 in place of that ending.
  const std::wstring storage = std::wstring(base.begin(), base.end()) + L".cfx";
  const std::string digestPath = base + ".cf5";
  CcfxOrbClassMap map;
  ASSERT_EQ(map.SetCacheFileNames(storage.c_str()), S_OK);

  // A non-null junk value, so that the null check below proves the failing call cleared the
  // pointer itself.
  uint8_t* digest = reinterpret_cast<uint8_t*>(1);
  EXPECT_FALSE(map.ChecksumFileExists());
  EXPECT_EQ(map.GetChecksumForCacheFile(&digest), E_FAIL);
  EXPECT_EQ(digest, nullptr);

  const uint8_t written[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(map.WriteCacheChecksum(written), S_OK);
  EXPECT_TRUE(map.ChecksumFileExists());
  struct stat status {};
  ASSERT_EQ(::stat(digestPath.c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_size, 16);
  ASSERT_EQ(map.GetChecksumForCacheFile(&digest), S_OK);
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(std::memcmp(digest, written, 16), 0);
  // The caller owns the returned buffer and frees it with the array form.
  delete[] digest;

  // Short, and longer than a digest: only the first 16 bytes of a long file count.
  for (const std::string& content : {std::string(15, 'a'), std::string(0, 'a'), std::string(17, 'b')}) {
    SCOPED_TRACE(content.size());
    std::ofstream(digestPath, std::ios::binary | std::ios::trunc) << content;
    digest = nullptr;
    const HRESULT hr = map.GetChecksumForCacheFile(&digest);
    // Lengths 15 and 0 give E_FAIL and a null pointer, and 17 gives S_OK and a buffer; delete[] on
    // null does nothing, so one release serves all three.
    EXPECT_EQ(hr, content.size() >= 16 ? S_OK : E_FAIL);
    EXPECT_EQ(digest != nullptr, hr == S_OK);
    delete[] digest;
  }

  // A directory in the digest's place is not a digest file.
  std::remove(digestPath.c_str());
  // The digest file has to be gone first, since mkdir fails on a name that exists.
  ASSERT_EQ(::mkdir(digestPath.c_str(), 0755), 0);
  EXPECT_FALSE(map.ChecksumFileExists());
  EXPECT_EQ(map.WriteCacheChecksum(written), E_FAIL);
  ::rmdir(digestPath.c_str());
}

// Both files of a corrupt cache must leave their names: the text survives under the dated name,
// while the digest is only checked to be gone.
TEST(CacheDigest, CorruptCacheQuarantinedUnderTheDatedName) {
  const std::string base = cfxtest::TestDir() + "/quarantine";
  const std::wstring storage = std::wstring(base.begin(), base.end()) + L".cfx";
  CcfxOrbClassMap map;
  ASSERT_EQ(map.SetCacheFileNames(storage.c_str()), S_OK);
  EXPECT_EQ(map.RenameCorruptCacheFile(), S_OK);  // nothing there yet

  std::ofstream(base + ".cfd") << "[{broken";
  const uint8_t bytes[16] = {};
  // A digest must exist before the rename, or its absence afterwards would prove nothing.
  ASSERT_EQ(map.WriteCacheChecksum(bytes), S_OK);
  char date[16];
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // Local date as underscore, month, day, year: 31 December 2024 gives _12312024, nine characters
  // and a terminator in the 16 bytes.
  std::strftime(date, sizeof date, "_%m%d%Y", &local);
  EXPECT_EQ(map.RenameCorruptCacheFile(), S_OK);
  struct stat status {};
  EXPECT_NE(::stat((base + ".cfd").c_str(), &status), 0);
  EXPECT_NE(::stat((base + ".cf5").c_str(), &status), 0);
  std::ifstream bad(base + ".cfd" + date + ".bad");
  std::string text;
  std::getline(bad, text);
  EXPECT_EQ(text, "[{broken");
}

}  // namespace
