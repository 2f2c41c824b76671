// Whole-file copies of the class map: the prebuilt offline cache over the cache
// ini, and the libraries and registry of a successful open into the "Last"
// folder, from which a later downgrade loads them. A copy is made beside its
// target and renamed over it, so a stop midway leaves the old file or the new
// one: a torn library in "Last" would make the next downgrade fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "source/Servers/In/Orb/cfxFileAccess.h"
#include "source/Utilities/cfxSettings.h"
#include "support/CcfIniMgr.h"
#include "support/CfxStoreFiles.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Directories.h"

namespace {

constexpr const char kRegistryFile[] = "/var/local/torvane/cfx/Data/cfx.cfr";
constexpr uint32_t kLibraryMode = 0755;

void TraceFailure(const char* text) { cfTraceIfFlagged(text, kCfTraceFailure); }

std::string Narrow(const wchar_t* text) {
  return std::string(zk::qal::ANSIString(zk::qal::String(text == nullptr ? L"" : text)).c_str());
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The folder, made with the store's directory mode when missing.
bool EnsureDirectory(const std::string& path) { return SUCCEEDED(cfxMakeStoreDirectory(zk::qal::String(path.c_str()))); }

}  // namespace

HRESULT cfxSetFullFileAccess(const zk::qal::String& path) { return cfxSetStoreMode(path, 0777, false); }

bool CcfxOrbClassMap::CopyFileReplacing(const char* source, const char* target, bool overwrite, uint32_t mode) {
  if (!overwrite && Exists(target)) return false;
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string temporary = std::string(target) + ".XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      TraceFailure("Failed to read from file while copying");
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  ok = ok && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), target) != 0) {
    if (std::remove(temporary.c_str()) != 0 && errno != ENOENT)
      TraceFailure("Insufficient privilege to delete corrupted file.");
    return false;
  }
  return true;
}

HRESULT CcfxOrbClassMap::CopyOfflineCache(const zk::qal::String& source, const zk::qal::String& target,
                                          bool waitForSource) {
  try {
    const CcfIniMgr targetLock(zk::qal::ANSIString(target), true, nullptr, false, false);
    // A read-only store only takes the file's lock: made and dropped, it waits
    // until no writer holds the source.
    if (waitForSource) CcfIniMgr(zk::qal::ANSIString(source), true, nullptr, false, false);
    if (CopyFileReplacing(zk::qal::ANSIString(source).c_str(), zk::qal::ANSIString(target).c_str(), true, 0644))
      return S_OK;
    cfTraceIfFlagged("Failed to read from cfc cache file while copying", kCfTraceFailure);
    return E_FAIL;
  } catch (...) {
    cfTraceIfFlagged("Caught os exception when copying to cache file", kCfTraceFailure);
    return E_FAIL;
  }
}

HRESULT CcfxOrbClassMap::UpdateLastFolder(const cfxStartupOptions* options) {
  const bool named = options != nullptr && (options->flags & CFX_STARTUP_NAME) != 0 &&
                     options->storageName != nullptr && options->storageName[0] != L'\0';
  if (named && !cfxIsDefaultStorage(options->storageName)) return S_OK;

  std::string folder(zk::qal::ANSIString(zk::qal::osdep::GetPublicAppDataDirectory()).c_str());
  if (folder.empty()) return E_FAIL;
  if (folder.back() != '/') folder += '/';
  for (const char* level : {"cfx/", "DataDictionaries/", "Last/"}) {
    folder += level;
    if (!EnsureDirectory(folder)) return E_FAIL;
  }
  lastFolderPath = zk::qal::String(folder.c_str());

  HRESULT result = S_OK;
  bool handled = false;
  for (const auto& [id, record] : registeredDictionaries) {
    if (!record->copyToLast) continue;
    handled = true;
    const std::string source = Narrow(record->libraryPath);
    const size_t slash = source.rfind('/');
    const std::string target = folder + (slash == std::string::npos ? source : source.substr(slash + 1));
    // The old copy goes only once the new one is in place: a failed copy must not
    // leave the next downgrade without any previous library.
    if (!CopyFileReplacing(source.c_str(), target.c_str(), true, kLibraryMode)) {
      char text[1200];
      std::snprintf(text, sizeof text, "Failed to copy dictionary %s to location %s", source.c_str(),
                    target.c_str());
      TraceFailure(text);
      if (Exists(source)) result = E_FAIL;
      continue;
    }
    const std::string previous = Narrow(record->previousPath);
    if (!previous.empty() && previous != target && std::remove(previous.c_str()) != 0 && errno != ENOENT) {
      TraceFailure("Insufficient privilege to delete file in the Last dictionary folder.");
      return E_FAIL;
    }
  }
  if (handled) {
    const std::string target = folder + "cfx.cfr";
    if (!CopyFileReplacing(kRegistryFile, target.c_str(), true, 0644)) {
      std::printf("Failed to read from cfr file when trying to copy it\n");
      char text[1200];
      std::snprintf(text, sizeof text, "Failed to copy file from %s to location %s", kRegistryFile, target.c_str());
      TraceFailure(text);
      result = E_FAIL;
    }
  }
  return result;
}
