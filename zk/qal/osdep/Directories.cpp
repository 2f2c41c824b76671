#include "zk/qal/osdep/Directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/NoSpace.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"
#include "zk/qal/osdep/RegularFile.h"

namespace zk::qal::osdep {

namespace {

constexpr mode_t kSharedDirectoryMode = 01777;
constexpr uint32_t kRootLevelMode = 0755;
constexpr int kAccessRetries = 3;

String AbsoluteFromEnvironment(const char* variable, const wchar_t* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return String(value);
  return String(fallback);
}

String GetSharedDirectory() {
  return AbsoluteFromEnvironment("ZKQALTMPSHAREDFILEDIR", L"/var/tmp/torvane/shared");
}

void CheckComponent(const String& name) {
  if (name.empty() || name.find(L'/') != String::npos || name.containsNull() ||
      name.find(String(L"..")) != String::npos || name.compare(L".") == 0) {
    ZK_QAL_THROW(exception::InvalidArgument2, ANSIString("unusable shared file name"));
  }
}

constexpr int kLevelFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Descriptor {
  explicit Descriptor(int opened) : fd(opened) {}
  ~Descriptor() {
    if (fd != -1) ::close(fd);
  }
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  int fd;
};

// Where a walk over directory levels reports its refusals, and what it does
// with a level that is missing.
struct Walk {
  const char* where;  // the throw site's file name
  std::string_view path;
  mode_t mode;        // exact mode of a level this walk makes
  bool create;
};

std::string LevelMessage(const Walk& walk, std::size_t end, const char* why) {
  return "directory " + std::string(walk.path.substr(0, end)) + " " + why;
}

// The level cannot be used as a directory: a link, another kind of file, or
// one that cannot be opened (error from errno unless given).
[[noreturn]] void RefuseNotDirectory(const Walk& walk, std::size_t end, const char* why, int error = ENOTDIR) {
  exception::ThrowAt<PosixError>(walk.where, 30, ANSIString(LevelMessage(walk, end, why).c_str()), error);
}

// The level is a directory that someone else could redirect.
[[noreturn]] void RefuseUntrusted(const Walk& walk, std::size_t end, const char* why) {
  exception::ThrowAt<PosixError>(walk.where, 31, ANSIString(LevelMessage(walk, end, why).c_str()), EPERM);
}

// A level this process did not make must be a directory that only root or
// this user can redirect: owned by one of them, and sticky when every user
// may write to it, so nobody else can swap what lies below. (A group that may
// write to a root-owned level, as staff may to /var/local, is one the
// administrator trusts.)
void CheckFoundLevel(int fd, const Walk& walk, std::size_t end) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) RefuseNotDirectory(walk, end, "is not a directory");
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) RefuseUntrusted(walk, end, "belongs to another user");
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0)
    RefuseUntrusted(walk, end, "is writable by every user and not sticky");
}

// Opens the level that ends at path[end], named `name` below `parent`, making
// it when missing and the walk creates; -1 when it is missing otherwise.
Descriptor OpenLevel(int parent, const std::string& name, const Walk& walk, std::size_t end) {
  Descriptor level(detail::RetryOnEintr([&] { return ::openat(parent, name.c_str(), kLevelFlags); }));
  bool made = false;
  if (level.fd == -1 && errno == ENOENT) {
    if (!walk.create) return level;
    made = detail::RetryOnEintr([&] { return ::mkdirat(parent, name.c_str(), 0700); }) == 0;
    if (!made && IsNoSpace(errno)) {
      const std::string_view above = walk.path.substr(0, walk.path.rfind('/', end - 1));
      exception::ThrowAt<PosixError>(walk.where, 38, ANSIString(NoSpaceText(std::string(above)).c_str()), errno);
    }
    if (!made && errno != EEXIST)
      ZK_QAL_THROW(exception::AccessDenied, String(std::string(walk.path.substr(0, end)).c_str()));
    level = Descriptor(detail::RetryOnEintr([&] { return ::openat(parent, name.c_str(), kLevelFlags); }));
  }
  if (level.fd == -1) {
    if (errno == ELOOP || errno == ENOTDIR) RefuseNotDirectory(walk, end, "is a link or not a directory");
    RefuseNotDirectory(walk, end, "cannot be opened", errno);
  }
  struct stat info;
  // Only a directory this process made and still owns gets the walk's mode;
  // one made by someone else in the meantime is checked like any other.
  if (made && ::fstat(level.fd, &info) == 0 && info.st_uid == ::geteuid()) {
    if (detail::RetryOnEintr([&] { return ::fchmod(level.fd, walk.mode); }) != 0)
      exception::ThrowAt<PosixError>(walk.where, 37, errno);
    return level;
  }
  CheckFoundLevel(level.fd, walk, end);
  return level;
}

// Nobody but root can replace the root. The first level is opened by its
// absolute name, every further one from the level above it, so no link
// anywhere on the path is followed and every check applies to the directory
// actually used. False when a level is missing and the walk does not create.
bool WalkLevels(const Walk& walk) {
  const std::string_view path = walk.path;
  if (path.empty() || path.front() != '/') RefuseNotDirectory(walk, path.size(), "is not an absolute path");
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return true;
  std::size_t end = std::min(path.find('/', start), path.size());
  Descriptor level = OpenLevel(AT_FDCWD, std::string(path.substr(0, end)), walk, end);
  for (start = end + 1; level.fd != -1 && start < path.size(); start = end + 1) {
    end = std::min(path.find('/', start), path.size());
    if (end > start) level = OpenLevel(level.fd, std::string(path.substr(start, end - start)), walk, end);
  }
  return level.fd != -1;
}

// The walk accepts a level every user may write when it is sticky; root's own
// levels must keep everyone but root out.
bool RootsAlone(const String& level) {
  const ANSIString narrow(level);
  const Descriptor opened(detail::RetryOnEintr([&] { return ::open(narrow.c_str(), kLevelFlags); }));
  struct stat info;
  return opened.fd != -1 && ::fstat(opened.fd, &info) == 0 && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

}  // namespace

String GetTempDirectory() {
  const char* value = std::getenv("TMPDIR");
  return String(value != nullptr ? value : "/tmp");
}

String GetPublicAppDataDirectory() {
  return AbsoluteFromEnvironment("ZKPUBAPPDATADIR", L"/var/local/torvane/");
}

ANSIString GetSharedUnixFilePath(const String& kind, const String& name) {
  CheckComponent(kind);
  CheckComponent(name);
  String directory = path::Combine(GetSharedDirectory(), kind);
  path::AddTrailingSeparator(directory);
  CreateSharedUnixDir(directory);
  return ANSIString(path::Combine(directory, name));
}

ANSIString GetRootSharedFilePath(const String& kind, const String& name) {
  CheckComponent(kind);
  CheckComponent(name);
  String shared = GetSharedDirectory();
  path::AddTrailingSeparator(shared);
  CreateSharedUnixDir(shared);
  const String level = path::Combine(shared, kind);
  CreateTrustedDirectory(level, kRootLevelMode);
  if (!RootsAlone(level)) {
    const std::string why = "directory " + std::string(ANSIString(level).c_str()) + " is not root's alone";
    exception::ThrowAt<PosixError>("GetRootSharedFilePath", 32, ANSIString(why.c_str()), EPERM);
  }
  return ANSIString(path::Combine(level, name));
}

ANSIString FindRootSharedFilePath(const String& kind, const String& name) {
  CheckComponent(kind);
  CheckComponent(name);
  const String level = path::Combine(GetSharedDirectory(), kind);
  try {
    if (!IsTrustedDirectory(level) || !RootsAlone(level)) return ANSIString();
  } catch (const PosixError&) {
    return ANSIString();
  }
  return ANSIString(path::Combine(level, name));
}

void CreateSharedUnixDir(const String& directory) {
  const ANSIString narrow(directory);
  WalkLevels({"CreateSharedUnixDir", std::string_view(narrow.c_str(), narrow.size()), kSharedDirectoryMode, true});
}

void CreateTrustedDirectory(const String& directory, uint32_t mode) {
  const ANSIString narrow(directory);
  WalkLevels({"CreateTrustedDirectory", std::string_view(narrow.c_str(), narrow.size()),
              static_cast<mode_t>(mode), true});
}

bool IsTrustedDirectory(const String& directory) {
  const ANSIString narrow(directory);
  return WalkLevels({"IsTrustedDirectory", std::string_view(narrow.c_str(), narrow.size()), 0, false});
}

SharedUnixFile CreateSharedUnixFile(const ANSIString& path, uint32_t createMode) {
  int32_t fd = -1;
  for (int accessRetries = 0; fd == -1;) {
    fd = OpenRegularFile(path.c_str(), O_RDWR | O_CREAT, static_cast<mode_t>(createMode));
    // Root's file, which this user may read but not write.
    if (fd == -1 && errno == EACCES) fd = OpenRegularFile(path.c_str(), O_RDONLY, 0);
    if (fd != -1) break;
    if (errno == EACCES && accessRetries++ < kAccessRetries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (IsNoSpace(errno)) {
      const std::string dir(path.c_str(), std::string_view(path.c_str()).rfind('/'));
      exception::ThrowAt<PosixError>("CreateSharedUnixFile", 58, ANSIString(NoSpaceText(dir).c_str()), errno);
    }
    exception::ThrowAt<PosixError>("CreateSharedUnixFile", errno == EINVAL ? 68 : 58);
  }
  struct stat info;
  const uid_t self = ::geteuid();
  if (::fstat(fd, &info) != 0 || (info.st_uid != self && info.st_uid != 0)) {
    ::close(fd);
    const std::string why = "shared file " + std::string(path.c_str()) + " belongs to another user";
    exception::ThrowAt<PosixError>("CreateSharedUnixFile", 59, ANSIString(why.c_str()), EPERM);
  }
  const bool own = info.st_uid == self;
  // Only a file this user owns, through the descriptor just checked.
  if (own && (info.st_mode & 07777 & ~static_cast<mode_t>(createMode)) != 0 &&
      detail::RetryOnEintr([&] { return ::fchmod(fd, static_cast<mode_t>(createMode)); }) != 0) {
    const int error = errno;
    ::close(fd);
    exception::ThrowAt<PosixError>("CreateSharedUnixFile", 60, error);
  }
  return SharedUnixFile{fd, own};
}

}  // namespace zk::qal::osdep
