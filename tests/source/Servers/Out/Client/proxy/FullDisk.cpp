// A full disk for one process, preloaded into it (LD_PRELOAD): while the file
// CFX_FULL_DISK_CONTROL exists, writes, growth and syncs of files under the
// directory CFX_FULL_DISK_DIR fail with ENOSPC; everything else goes through.
// A shrinking ftruncate still succeeds, as on a real full disk. The real calls
// are the next definitions in the search order (dlsym RTLD_NEXT), a sanitizer's
// wrappers included.
//
// Both the plain and the 64-bit offset names are defined: the 32-bit target's
// callers are built with 64-bit file offsets and call the latter.
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// True when the disk is full for the file open as `fd`.
bool Full(int fd) {
  const char* control = std::getenv("CFX_FULL_DISK_CONTROL");
  const char* dir = std::getenv("CFX_FULL_DISK_DIR");
  if (control == nullptr || dir == nullptr || *dir == '\0' || ::access(control, F_OK) != 0) return false;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t length = std::strlen(dir);
  return std::strncmp(path, dir, length) == 0 && (path[length] == '\0' || path[length] == '/' || dir[length - 1] == '/');
}

template <class Function>
Function* Real(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Fails the call as a full disk would when `full`, or hands it to the real one.
#define CFX_FULL_OR_REAL(full, type, name, ...)  \
  do {                                          \
    if (full) {                                 \
      errno = ENOSPC;                           \
      return -1;                                \
    }                                           \
    static type* const real = Real<type>(name); \
    return real(__VA_ARGS__);                   \
  } while (0)

// Only a growth needs room.
bool Grows(int fd, off64_t length) {
  struct stat64 now {};
  return ::fstat64(fd, &now) != 0 || length > now.st_size;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::write), "write", fd, data, size);
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::pwrite), "pwrite", fd, data, size, at);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::pwrite64), "pwrite64", fd, data, size, at);
}
ssize_t writev(int fd, const iovec* parts, int count) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::writev), "writev", fd, parts, count);
}
ssize_t pwritev(int fd, const iovec* parts, int count, off_t at) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::pwritev), "pwritev", fd, parts, count, at);
}
ssize_t pwritev64(int fd, const iovec* parts, int count, off64_t at) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::pwritev64), "pwritev64", fd, parts, count, at);
}
int fsync(int fd) { CFX_FULL_OR_REAL(Full(fd), decltype(::fsync), "fsync", fd); }
int fdatasync(int fd) { CFX_FULL_OR_REAL(Full(fd), decltype(::fdatasync), "fdatasync", fd); }
int fallocate(int fd, int mode, off_t at, off_t length) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::fallocate), "fallocate", fd, mode, at, length);
}
int fallocate64(int fd, int mode, off64_t at, off64_t length) {
  CFX_FULL_OR_REAL(Full(fd), decltype(::fallocate64), "fallocate64", fd, mode, at, length);
}
// posix_fallocate answers its error instead of setting errno.
int posix_fallocate(int fd, off_t at, off_t length) {
  if (Full(fd)) return ENOSPC;
  static auto* const real = Real<decltype(::posix_fallocate)>("posix_fallocate");
  return real(fd, at, length);
}
int posix_fallocate64(int fd, off64_t at, off64_t length) {
  if (Full(fd)) return ENOSPC;
  static auto* const real = Real<decltype(::posix_fallocate64)>("posix_fallocate64");
  return real(fd, at, length);
}
int ftruncate(int fd, off_t length) {
  CFX_FULL_OR_REAL(Full(fd) && Grows(fd, length), decltype(::ftruncate), "ftruncate", fd, length);
}
int ftruncate64(int fd, off64_t length) {
  CFX_FULL_OR_REAL(Full(fd) && Grows(fd, length), decltype(::ftruncate64), "ftruncate64", fd, length);
}

}  // extern "C"
