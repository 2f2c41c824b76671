#include "source/Utilities/cfxValidatedIni.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "support/CcfIniMgr.h"
#include "support/CfxFileHelpers.h"
#include "support/Md5.h"
#include "support/Tracer.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/FileOperations.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace osdep = zk::qal::osdep;
namespace path = zk::qal::osdep::path;

namespace {

constexpr char kSignature[] = "HRESULT CfxjarOpenIniWithValidation(const wchar_t*, CcfIniMgr**)";
constexpr uint32_t kDigestSize = zk::qal::kMd5Size;
constexpr mode_t kFileMode = 0644;

int OpenForReading(const char* file) {
  return osdep::detail::RetryOnEintr([&] { return ::open(file, O_RDONLY | O_CLOEXEC); });
}

// The side file's digest: S_OK with exactly 16 bytes, S_FALSE when it cannot be
// opened, E_FAIL when it holds any other number of bytes or cannot be read.
HRESULT ReadDigestFile(const ANSIString& side, uint8_t digest[kDigestSize]) {
  const int fd = OpenForReading(side.c_str());
  if (fd < 0) return S_FALSE;
  uint8_t bytes[kDigestSize + 1];
  size_t got = 0;
  HRESULT result = S_OK;
  while (got < sizeof bytes) {
    const ssize_t n = osdep::detail::RetryOnEintr([&] { return ::read(fd, bytes + got, sizeof bytes - got); });
    if (n < 0) result = E_FAIL;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (result != S_OK || got != kDigestSize) return E_FAIL;
  std::memcpy(digest, bytes, kDigestSize);
  return S_OK;
}

// Whether the file can be read whole and its digest differs from `expected`:
// only then is it a file that its owner did not last save.
bool DigestDiffers(const ANSIString& file, const uint8_t expected[kDigestSize]) {
  const int fd = OpenForReading(file.c_str());
  if (fd < 0) return false;
  zk::qal::Md5 md5;
  uint8_t chunk[4096];
  bool readable = true;
  for (;;) {
    const ssize_t n = osdep::detail::RetryOnEintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (n < 0) readable = false;
    if (n <= 0) break;
    md5.update(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  uint8_t digest[kDigestSize];
  md5.finish(digest);
  return readable && std::memcmp(digest, expected, kDigestSize) != 0;
}

// Moves the file aside under its dated ".bad" name and removes its side file.
// Failures are traced; what could not be moved stays.
void Quarantine(const String& file) {
  try {
    if (path::IsFile(file)) {
      String bad = file;
      bad += cfxFormatDateSuffix();
      bad += L".bad";
      path::Rename(file, bad);
    }
    const String side = CcfIniMgr::DigestFilePath(file);
    if (path::IsFile(side)) path::RemoveFile(side, path::kRemoveStrict);
  } catch (const osdep::OSException&) {
    cfTraceIfFlagged("Insufficient privilege to delete cache file", kCfTraceFailure);
  } catch (...) {
    cfTraceIfFlagged("Bad error trying to delete cache file", kCfTraceFailure);
  }
}

// A new manager of the file, or null when it rejected the file.
std::unique_ptr<CcfIniMgr> TryOpen(const ANSIString& file, const uint8_t* digest, bool escapeValues) {
  try {
    return std::make_unique<CcfIniMgr>(file, false, digest, false, escapeValues);
  } catch (int32_t) {
    return nullptr;
  }
}

HRESULT Open(const wchar_t* path, bool escapeValues, CcfIniMgr** manager) {
  const String file(path);
  const ANSIString narrow(file);
  if (!path::IsAbsolute(file)) return E_FAIL;
  // Held until the manager holds the lock itself (the lock is recursive).
  const CcfIniMgr lock(narrow, true, nullptr, false, false);

  uint8_t digest[kDigestSize];
  const HRESULT digestResult = ReadDigestFile(ANSIString(CcfIniMgr::DigestFilePath(file)), digest);
  if (digestResult == E_FAIL) Quarantine(file);
  const uint8_t* expected = digestResult == S_OK ? digest : nullptr;

  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  std::unique_ptr<CcfIniMgr> opened = TryOpen(narrow, expected, escapeValues);
  if (opened == nullptr) {
    // An unparsable file is already quarantined by the manager; a mismatching
    // one is left to us.
    if (expected != nullptr && DigestDiffers(narrow, expected)) Quarantine(file);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    opened = TryOpen(narrow, nullptr, escapeValues);
    if (opened == nullptr) return E_FAIL;
  }
  *manager = opened.release();
  return digestResult == E_FAIL ? E_FAIL : S_OK;
}

}  // namespace

HRESULT CfxjarOpenIniWithValidation(const wchar_t* path, CcfIniMgr** manager) {
  return cfx::utils::OpenValidatedIni(path, false, manager);
}

namespace cfx::utils {

HRESULT OpenValidatedIni(const wchar_t* path, bool escapeValues, CcfIniMgr** manager) {
  if (manager == nullptr) return E_POINTER;
  *manager = nullptr;
  if (path == nullptr) return E_POINTER;
  try {
    return Open(path, escapeValues, manager);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (...) {
    // The named lock could not be had (its shared directory or lock file).
    return E_FAIL;
  }
}

HRESULT ReplaceDigestFile(const String& path, const uint8_t digest[16]) {
  const ANSIString side(CcfIniMgr::DigestFilePath(path));
  std::string temp = std::string(side.c_str()) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  bool written = ::fchmod(fd, kFileMode) == 0;
  for (size_t done = 0; written && done < kDigestSize;) {
    const ssize_t n = osdep::detail::RetryOnEintr([&] { return ::write(fd, digest + done, kDigestSize - done); });
    if (n <= 0) written = false;
    else done += static_cast<size_t>(n);
  }
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temp.c_str(), side.c_str()) != 0) {
    ::unlink(temp.c_str());
    return E_FAIL;
  }
  // Makes the rename durable. Should it still be lost, the old side file stays
  // whole, and a digest that no longer matches only quarantines the file.
  const String directory = path::GetDirectory(String(side));
  const int dir = OpenForReading(ANSIString(directory).c_str());
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return S_OK;
}

HRESULT SaveWithDigest(const String& path, CcfIniMgr& manager, const char* savedPoint, const char* digestPoint) {
  try {
    if (!path::IsFile(CcfIniMgr::DigestFilePath(path))) {
      uint8_t zeros[kDigestSize];
      std::memset(zeros, '0', sizeof zeros);
      if (FAILED(ReplaceDigestFile(path, zeros))) return E_FAIL;
    }
    uint8_t* computed = nullptr;
    const HRESULT checksum = manager.GetChecksum(&computed);
    const std::unique_ptr<uint8_t[]> digest(computed);
    if (savedPoint != nullptr) cfxTestHook(savedPoint);
    if (FAILED(checksum)) return checksum;
    if (FAILED(ReplaceDigestFile(path, digest.get()))) return E_FAIL;
    if (digestPoint != nullptr) cfxTestHook(digestPoint);
    return S_OK;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace cfx::utils
