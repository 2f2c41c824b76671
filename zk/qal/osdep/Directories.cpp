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
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep {

namespace {

constexpr mode_t kSharedDirectoryMode = 01777;
constexpr mode_t kSharedFileMode = 0666;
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

// Opens an existing shared file, or creates it and then sets its mode, which
// is safe only because O_EXCL proved the file new. -1 with errno on failure.
int OpenOrCreate(const char* path) {
  for (;;) {
    int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1 || errno != ENOENT) return fd;
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSharedFileMode);
    if (fd != -1) {
      if (detail::RetryOnEintr([&] { return ::fchmod(fd, kSharedFileMode); }) == -1) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;  // EEXIST: another process made it first; open that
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

std::string LevelMessage(std::string_view path, std::size_t end, const char* why) {
  return "shared directory " + std::string(path.substr(0, end)) + " " + why;
}

// The level cannot be used as a directory: a link, another kind of file, or
// one that cannot be opened (error from errno unless given).
[[noreturn]] void RefuseNotDirectory(std::string_view path, std::size_t end, const char* why,
                                     int error = ENOTDIR) {
  exception::ThrowAt<PosixError>("CreateSharedUnixDir", 30, ANSIString(LevelMessage(path, end, why).c_str()),
                                 error);
}

// The level is a directory that someone else could redirect.
[[noreturn]] void RefuseUntrusted(std::string_view path, std::size_t end, const char* why) {
  ZK_QAL_THROW(PosixError, ANSIString(LevelMessage(path, end, why).c_str()), EPERM);
}

// A level this process did not make must be a directory that only root or
// this user can redirect: owned by one of them, and sticky when others may
// write to it, so nobody else can swap what lies below.
void CheckFoundLevel(int fd, std::string_view path, std::size_t end) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) RefuseNotDirectory(path, end, "is not a directory");
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) RefuseUntrusted(path, end, "belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
    RefuseUntrusted(path, end, "is writable by others and not sticky");
}

// Opens the level that ends at path[end], named `name` below `parent`, making
// it when missing.
Descriptor OpenLevel(int parent, const std::string& name, std::string_view path, std::size_t end) {
  Descriptor level(detail::RetryOnEintr([&] { return ::openat(parent, name.c_str(), kLevelFlags); }));
  bool made = false;
  if (level.fd == -1 && errno == ENOENT) {
    made = detail::RetryOnEintr([&] { return ::mkdirat(parent, name.c_str(), 0700); }) == 0;
    if (!made && errno != EEXIST)
      ZK_QAL_THROW(exception::AccessDenied, String(std::string(path.substr(0, end)).c_str()));
    level = Descriptor(detail::RetryOnEintr([&] { return ::openat(parent, name.c_str(), kLevelFlags); }));
  }
  if (level.fd == -1) {
    if (errno == ELOOP || errno == ENOTDIR) RefuseNotDirectory(path, end, "is a link or not a directory");
    RefuseNotDirectory(path, end, "cannot be opened", errno);
  }
  struct stat info;
  // Only a directory this process made and still owns gets the shared mode;
  // one made by someone else in the meantime is checked like any other.
  if (made && ::fstat(level.fd, &info) == 0 && info.st_uid == ::geteuid()) {
    if (detail::RetryOnEintr([&] { return ::fchmod(level.fd, kSharedDirectoryMode); }) != 0)
      exception::ThrowAt<PosixError>("CreateSharedUnixDir", 37, errno);
    return level;
  }
  CheckFoundLevel(level.fd, path, end);
  return level;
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

void CreateSharedUnixDir(const String& directory) {
  const ANSIString narrow(directory);
  const std::string_view path(narrow.c_str(), narrow.size());
  if (path.empty() || path.front() != '/') RefuseNotDirectory(path, path.size(), "is not an absolute path");
  // Nobody but root can replace the root. The first level is opened by its
  // absolute name, every further one from the level above it, so no link
  // anywhere on the path is followed and every check applies to the
  // directory actually used.
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return;
  std::size_t end = std::min(path.find('/', start), path.size());
  Descriptor level = OpenLevel(AT_FDCWD, std::string(path.substr(0, end)), path, end);
  for (start = end + 1; start < path.size(); start = end + 1) {
    end = std::min(path.find('/', start), path.size());
    if (end > start) level = OpenLevel(level.fd, std::string(path.substr(start, end - start)), path, end);
  }
}

int32_t CreateSharedUnixFile(const ANSIString& path) {
  int fd = -1;
  for (int accessRetries = 0;;) {
    fd = OpenOrCreate(path.c_str());
    if (fd != -1) break;
    if (errno == EINTR) continue;
    if (errno == EACCES && accessRetries++ < kAccessRetries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    exception::ThrowAt<PosixError>("CreateSharedUnixFile", 58);
  }
  struct stat info;
  int error = 0;
  if (::fstat(fd, &info) == -1) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  }
  if (error != 0) {
    ::close(fd);
    exception::ThrowAt<PosixError>("CreateSharedUnixFile", 68, error);
  }
  return fd;
}

}  // namespace zk::qal::osdep
