/*
 * Writes the input as a digest file, has a class map read it, and on success has the map write it
 * again and checks the file on disk. The map is given only the .cfx name, so the case also depends
 * on it looking for the digest under the same base with .cf5. The directory is reused by later
 * cases.
 */
#include "tests/fuzz/inproc/CacheDigestCase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"

namespace cfxfuzz {

namespace {

// One directory for the digest file of every case, made again under a new TMPDIR
// (the test programs give each test its own).
const std::string& CaseDirectory() {
  static std::string tmp;
  static std::string directory;
  const char* now = std::getenv("TMPDIR");
  const std::string current = now != nullptr && now[0] != '\0' ? now : "/tmp";
  if (directory.empty() || current != tmp) {
    tmp = current;
    // mkdtemp fills in the X's in place, so pattern is then the real path; if it fails, the
    // temporary directory itself is used.
    std::string pattern = current + "/cfxdigest.XXXXXX";
    directory = ::mkdtemp(pattern.data()) != nullptr ? pattern : current;
  }
  return directory;
}

}  // namespace

bool RunCacheDigestCase(const uint8_t* data, size_t size) {
  const std::string base = CaseDirectory() + "/config3";
  const std::string digestPath = base + ".cf5";
  {
    // The inner scope closes the file, which flushes the bytes before the map opens it.
    std::ofstream out(digestPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  CcfxOrbClassMap map;
  const std::wstring storage(base.begin(), base.end());
  map.SetCacheFileNames((storage + L".cfx").c_str());
  if (!map.ChecksumFileExists()) return false;
  uint8_t* digest = nullptr;
  const HRESULT hr = map.GetChecksumForCacheFile(&digest);
  bool ok = size >= 16 ? hr == S_OK && digest != nullptr && std::memcmp(digest, data, 16) == 0
                       : hr == E_FAIL && digest == nullptr;
  // A 20-byte input must end as a 16-byte file, which shows that the rewrite replaced the old
  // contents and did not just write over their start.
  if (ok && digest != nullptr) {
    ok = map.WriteCacheChecksum(digest) == S_OK;
    std::ifstream in(digestPath, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = ok && written.size() == 16 && std::memcmp(written.data(), data, 16) == 0;
  }
  delete[] digest;
  std::remove(digestPath.c_str());
  return ok;
}

}  // namespace cfxfuzz
