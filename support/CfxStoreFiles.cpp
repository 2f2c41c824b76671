#include "support/CfxStoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "support/CfxDescriptor.h"
#include "support/CfxFileHelpers.h"
#include "support/Tracer.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/RegularFile.h"

using zk::qal::ANSIString;
using zk::qal::String;
namespace osdep = zk::qal::osdep;

namespace {

constexpr int kMaxQuarantineNames = 1000;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

int SyncDirectory(const std::string& directory) {
  CfxDescriptor dir(osdep::detail::RetryOnEintr(
      [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0) return errno;
  // Some file systems cannot sync a folder (EINVAL): their entries are then as
  // durable as they get.
  return ::fsync(dir.get()) == 0 || errno == EINVAL ? 0 : errno;
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = osdep::detail::RetryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Gives the temporary the old file's owner; only a privileged process can,
// and failing that the content matters more.
void KeepOwner(int fd, const struct stat& old) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0 || (mine.st_uid == old.st_uid && mine.st_gid == old.st_gid)) return;
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) return;
}

void TraceRefusal(const char* what, const String& directory) {
  const std::string text = std::string(what) + " " + ANSIString(directory).c_str();
  cfTraceIfFlagged(text.c_str(), kCfTraceFailure);
}

// Runs a level walk: S_OK or the walk's own answer; E_FAIL with the refusal traced.
template <class Walk>
HRESULT Checked(const String& directory, Walk walk) {
  try {
    return walk();
  } catch (const zk::qal::exception::Exception& error) {
    cfTraceIfFlagged(error.what(), kCfTraceFailure);
    TraceRefusal("Cannot use the folder", directory);
    return E_FAIL;
  }
}

// The names in the folder (a descriptor of it) that do not start with ".",
// sorted; false when it cannot be read.
bool ListEntries(int directory, std::vector<std::string>& names) {
  const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// The entry is reached through an O_PATH descriptor that refused links, so
// its owner can repair even a mode that denies reading, and changed through
// the descriptor's /proc name, which names exactly what was opened.
// The bits a mode may keep: for a file, and for a folder.
struct ModeLimits {
  uint32_t file;
  uint32_t directory;
};

HRESULT SetMode(int at, const char* name, uint32_t mode, bool recursive, const ModeLimits& limits) {
  CfxDescriptor fd(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return E_FAIL;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return E_FAIL;
  if (S_ISLNK(info.st_mode)) return S_OK;
  const bool directory = S_ISDIR(info.st_mode);
  const mode_t bits = static_cast<mode_t>(mode & (directory ? limits.directory : limits.file));
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  HRESULT result = ::chmod(self.c_str(), bits) == 0 ? S_OK : E_FAIL;
  if (!recursive || !directory) return result;
  std::vector<std::string> names;
  if (!ListEntries(fd.get(), names)) return E_FAIL;
  for (const std::string& entry : names) {
    const HRESULT below = SetMode(fd.get(), entry.c_str(), mode, true, limits);
    if (FAILED(below)) return SUCCEEDED(result) ? below : result;
  }
  return result;
}

// Moves `from` to `to` unless `to` exists: 0, EEXIST, or another errno.
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a new link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

bool RemoveIfThere(const String& path) {
  const ANSIString narrow(path);
  return ::unlink(narrow.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

int32_t cfxOpenStoreFile(const std::string& path, int32_t flags) {
  return osdep::OpenRegularFile(path.c_str(), flags, kCfxFileMode);
}

int32_t cfxReadStoreFile(const std::string& path, std::string& bytes, struct stat* info, uint64_t limit) {
  bytes.clear();
  CfxDescriptor fd(cfxOpenStoreFile(path, O_RDONLY));
  if (fd.get() < 0) return errno;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return errno;
  if (static_cast<uint64_t>(status.st_size) > limit) return EFBIG;
  bytes.reserve(static_cast<size_t>(status.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = osdep::detail::RetryOnEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (n < 0) return errno;
    if (n == 0) break;
    if (bytes.size() + static_cast<uint64_t>(n) > limit) return EFBIG;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  if (info != nullptr) *info = status;
  return 0;
}

int32_t cfxReplaceStoreFile(const std::string& path, std::string_view bytes) {
  struct stat old;
  const bool keep = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temp = path + ".XXXXXX";
  CfxDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno;
  int error = ::fchmod(fd.get(), keep ? (old.st_mode & 07777) : kCfxFileMode) == 0 ? 0 : errno;
  if (error == 0 && keep) KeepOwner(fd.get(), old);
  if (error == 0) error = WriteAll(fd.get(), bytes);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (fd.close() != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  return SyncDirectory(DirectoryOf(path));
}

HRESULT cfxMakeStoreDirectory(const String& directory) {
  return Checked(directory, [&] {
    osdep::CreateTrustedDirectory(directory, kCfxDirectoryMode);
    return S_OK;
  });
}

HRESULT cfxFindStoreDirectory(const String& directory) {
  return Checked(directory, [&] { return osdep::IsTrustedDirectory(directory) ? S_OK : S_FALSE; });
}

namespace {

HRESULT SetModeOf(const String& path, uint32_t mode, bool recursive, const ModeLimits& limits) {
  try {
    const ANSIString narrow(path);
    if (narrow.empty()) return E_FAIL;
    return SetMode(AT_FDCWD, narrow.c_str(), mode, recursive, limits);
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

HRESULT cfxSetStoreMode(const String& path, uint32_t mode, bool recursive) {
  return SetModeOf(path, mode, recursive, {kCfxFileMode, kCfxDirectoryMode});
}

HRESULT cfxSetCallerMode(const String& path, uint32_t mode, bool recursive) {
  return SetModeOf(path, mode, recursive, {kCfxCallerModeLimit, kCfxCallerModeLimit});
}

HRESULT cfxQuarantineFile(const String& path) {
  const std::string file = ANSIString(path).c_str();
  const std::string stem = file + ANSIString(cfxFormatDateSuffix()).c_str();
  struct stat info;
  bool moved = ::lstat(file.c_str(), &info) != 0 && errno == ENOENT;
  for (int n = 1; !moved && n <= kMaxQuarantineNames; ++n) {
    const std::string bad = n == 1 ? stem + ".bad" : stem + "_" + std::to_string(n) + ".bad";
    const int error = MoveWithoutReplacing(file, bad);
    if (error == 0 || error == ENOENT) moved = true;
    if (error != 0 && error != EEXIST) break;
  }
  // The digests describe a file that is gone; a new one starts unchecked.
  const bool sides = RemoveIfThere(cfxDigestFilePath(path)) && RemoveIfThere(cfxPendingDigestFilePath(path));
  return moved && sides ? S_OK : E_FAIL;
}

String cfxDigestFilePath(const String& path) {
  const String::size_type dot = path.rfind(L'.');
  String result(path, 0, dot == String::npos ? path.size() : dot);
  result += L".cf5";
  return result;
}

String cfxPendingDigestFilePath(const String& path) {
  String result = cfxDigestFilePath(path);
  result += L".new";
  return result;
}
