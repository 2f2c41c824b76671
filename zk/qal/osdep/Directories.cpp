#include "zk/qal/osdep/Directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/DirectoryOperations.h"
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
  if (!path::IsDirectory(directory)) {
    String withSeparator(directory);
    path::AddTrailingSeparator(withSeparator);
    path::CreateDirectory(withSeparator, kSharedDirectoryMode);
  }
  if (!path::IsDirectory(directory)) exception::ThrowAt<PosixError>("CreateSharedUnixDir", 30, ENOTDIR);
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
