// The file functions over POSIX: descriptors opened close-on-exec, interrupted
// calls retried, the writer's lock a lock of an open file description in a
// private lock file beside the database.
//
// A lock of an open file description meets every other description's, this
// process's own included, and a query reports its holder as no process (l_pid
// -1): only this process's own record of the writer's locks it holds tells a
// lock of its own from another process's.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "objectdb/file/OrbPlatformFile.h"

const char* const kOrbMsgGetLength = "Failed to seek to the end of the file!";
const char* const kOrbMsgSetLength = "Failed to ftruncate file in OrbSetFileLength!";
const char* const kOrbMsgFlush = "File flush buffer failed";

namespace {

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int32_t Opened(int fd, OrbFileHandle& out) {
  if (fd < 0) return errno;
  out = fd;
  return 0;
}

int Fd(OrbFileHandle handle) { return static_cast<int>(handle); }

}  // namespace

int32_t OrbFileOpen(const char* path, OrbFileAccess access, uint32_t flags, OrbFileHandle& out) {
  int mode = access == OrbFileAccess::kRead ? O_RDONLY : access == OrbFileAccess::kWrite ? O_WRONLY : O_RDWR;
  if ((flags & kOrbOpenNoFollow) != 0) mode |= O_NOFOLLOW;
  if ((flags & kOrbOpenNoBlock) != 0) mode |= O_NONBLOCK;
  return Opened(OpenRetrying(path, mode), out);
}

int32_t OrbFileCreateNew(const char* path, OrbFileHandle& out) {
  return Opened(OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644), out);
}

int32_t OrbFileCreateReplacing(const char* path, OrbFileHandle& out) {
  int32_t error = OrbFileCreateNew(path, out);
  if (error != EEXIST) return error;
  // Only a plain file is replaced: a link or anything else planted at the name
  // stays, and the create fails.
  struct stat info;
  if (::lstat(path, &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EEXIST;
  if (::unlink(path) != 0 && errno != ENOENT) return errno;
  return OrbFileCreateNew(path, out);
}

int32_t OrbFileCreateEmpty(const char* path, OrbFileHandle& out) {
  return Opened(OpenRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644), out);
}

int32_t OrbFileCreateTemporary(std::string& pattern, OrbFileHandle& out) {
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  if (::fchmod(fd, 0644) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(pattern.c_str());
    return error;
  }
  out = fd;
  return 0;
}

namespace {

// The writer's locks this process holds: the lock file's descriptor, and the
// device and inode of the file it stands for. A forked child shares them (it
// shares the descriptions) until it closes them.
struct OwnLocks {
  std::mutex lock;
  std::map<int, std::pair<dev_t, ino_t>> byDescriptor;
  std::atomic<bool> any{false};  // byDescriptor is not empty: only then does a close look in it
};

OwnLocks& Own() {
  static auto* own = new OwnLocks;  // outlives every static user
  return *own;
}

// Records the writer's lock that fd now holds on the file; under Own().lock.
bool Record(int fd, const struct stat& file) {
  OwnLocks& own = Own();
  try {
    own.byDescriptor[fd] = {file.st_dev, file.st_ino};
  } catch (...) {
    return false;
  }
  own.any.store(true, std::memory_order_release);
  return true;
}

// Whether one of this process's descriptors holds the writer's lock of the
// file in the lock file `lockFile` (a descriptor closed behind this module's
// back and taken up by another file does not count); under Own().lock.
bool HeldHere(const struct stat& file, const struct stat& lockFile) {
  const OwnLocks& own = Own();
  for (const auto& [fd, key] : own.byDescriptor) {
    struct stat open {};
    if (key.first == file.st_dev && key.second == file.st_ino && ::fstat(fd, &open) == 0 &&
        open.st_dev == lockFile.st_dev && open.st_ino == lockFile.st_ino)
      return true;
  }
  return false;
}

int32_t CloseDescriptor(int fd) {
  // A close interrupted by a signal has closed the descriptor all the same.
  return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

}  // namespace

int32_t OrbFileClose(OrbFileHandle handle) {
  if (OwnLocks& own = Own(); own.any.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> hold(own.lock);
    if (own.byDescriptor.erase(Fd(handle)) != 0) {
      own.any.store(!own.byDescriptor.empty(), std::memory_order_release);
      // Let go under the record's lock, as it was taken: the look for a writer
      // elsewhere never meets one of this process's locks unrecorded.
      return CloseDescriptor(Fd(handle));
    }
  }
  return CloseDescriptor(Fd(handle));
}

int32_t OrbFileLength(OrbFileHandle handle, uint64_t& length) {
  const off_t end = ::lseek(Fd(handle), 0, SEEK_END);
  if (end < 0) return errno;
  length = static_cast<uint64_t>(end);
  return 0;
}

int32_t OrbFileIsRegular(OrbFileHandle handle, bool& regular) {
  struct stat info;
  if (::fstat(Fd(handle), &info) != 0) return errno;
  regular = S_ISREG(info.st_mode);
  return 0;
}

int32_t OrbFileRead(OrbFileHandle handle, void* buffer, uint32_t length, uint64_t offset, uint32_t& got) {
  auto* out = static_cast<unsigned char*>(buffer);
  got = 0;
  while (got < length) {
    const ssize_t n = ::pread(Fd(handle), out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  return 0;
}

int32_t OrbFileMapRead(OrbFileHandle handle, uint64_t length, const unsigned char*& at) {
  if (length == 0 || static_cast<uint64_t>(static_cast<size_t>(length)) != length) return EINVAL;
  void* map = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, Fd(handle), 0);
  if (map == MAP_FAILED) return errno;
  at = static_cast<const unsigned char*>(map);
  return 0;
}

void OrbFileUnmap(const unsigned char* at, uint64_t length) {
  ::munmap(const_cast<unsigned char*>(at), static_cast<size_t>(length));
}

int32_t OrbFileWrite(OrbFileHandle handle, const void* buffer, uint32_t length, uint64_t offset) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    errno = 0;
    const ssize_t n = ::pwrite(Fd(handle), in + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errno != 0 ? errno : EIO;
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

int32_t OrbFileResize(OrbFileHandle handle, uint64_t from, uint64_t length) {
  int result;
  if (length > from) {
    do {
      result = ::fallocate(Fd(handle), 0, static_cast<off_t>(from), static_cast<off_t>(length - from));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  }
  do {
    result = ::ftruncate(Fd(handle), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int32_t OrbFileSyncData(OrbFileHandle handle) {
  int result;
  do {
    result = ::fdatasync(Fd(handle));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int32_t OrbFileSync(OrbFileHandle handle) {
  int result;
  do {
    result = ::fsync(Fd(handle));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

namespace {

// The writer's lock file of a file: beside it, private to the writer's user.
std::string LockFileOf(const char* path) { return std::string(path) + ".lock"; }

struct flock WriteLockOfByte(off_t at) {
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = at;
  byte.l_len = 1;
  return byte;
}

// The byte of the lock file that stands for one file (its inode): a file made anew
// under the name is another file, with a lock of its own.
struct flock LockByteOf(const struct stat& file) {
  return WriteLockOfByte(static_cast<off_t>(static_cast<uint64_t>(file.st_ino) & 0x3FFFFFFFFFFFFFFFull));
}

// The gate's byte: above every byte an inode's number names (they are masked
// to 62 bits).
constexpr off_t kGateByte = off_t{1} << 62;

// Takes the byte given (of the file's inode, or the gate's) in the lock file of
// path for this open description, at once.
int32_t LockByte(const char* path, const struct stat* file, OrbFileHandle& lock, bool& busy) {
  busy = false;
  lock = kOrbNoFile;
  const std::string lockPath = LockFileOf(path);
  const int fd = OpenRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errno;
  int32_t error = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) error = errno;
  if (error == 0 && !S_ISREG(info.st_mode)) error = EINVAL;
  if (error == 0 && (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) error = EPERM;
  if (error == 0) {
    struct flock byte = file != nullptr ? LockByteOf(*file) : WriteLockOfByte(kGateByte);
    // A writer's lock is taken and recorded in one step under the record's
    // lock: the look for a writer elsewhere never meets it unrecorded.
    std::unique_lock<std::mutex> recording;
    if (file != nullptr) recording = std::unique_lock<std::mutex>(Own().lock);
    int result;
    do {
      result = ::fcntl(fd, F_OFD_SETLK, &byte);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      if (file != nullptr && !Record(fd, *file)) {
        // Unrecorded, the lock would pass for another process's.
        ::close(fd);
        return ENOMEM;
      }
      lock = fd;
      return 0;
    }
    error = errno;
    busy = error == EAGAIN || error == EACCES;
  }
  ::close(fd);
  return error;
}

}  // namespace

int32_t OrbFileLockForWriting(OrbFileHandle handle, const char* path, OrbFileHandle& lock, bool& busy) {
  busy = false;
  lock = kOrbNoFile;
  struct stat file {};
  if (::fstat(Fd(handle), &file) != 0) return errno;
  return LockByte(path, &file, lock, busy);
}

int32_t OrbFileTakeWriterGate(const char* path, OrbFileHandle& gate, bool& busy) {
  return LockByte(path, nullptr, gate, busy);
}

bool OrbFileOpenForWriting(const char* path) {
  struct stat file {};
  if (::stat(path, &file) != 0) return false;
  const int fd = OpenRetrying(LockFileOf(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool held = false;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    struct flock byte = LockByteOf(file);
    // Asked and looked up under the record's lock, under which this process's
    // writer's locks are taken and let go: a lock the query meets is one of the
    // record's, or another process's (exclusive, it is not both).
    const std::lock_guard<std::mutex> hold(Own().lock);
    held = ::fcntl(fd, F_OFD_GETLK, &byte) == 0 && byte.l_type != F_UNLCK && !HeldHere(file, info);
  }
  ::close(fd);
  return held;
}

bool OrbFileStillNamed(OrbFileHandle handle, const char* path) {
  struct stat held, named;
  if (::fstat(Fd(handle), &held) != 0 || ::stat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int32_t OrbDirectoryLock(const char* directory, OrbFileHandle& out, bool& busy) {
  busy = false;
  const int fd = OpenRetrying(directory, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    busy = error == EWOULDBLOCK;
    ::close(fd);
    return error;
  }
  out = fd;
  return 0;
}

int32_t OrbDirectorySync(const char* directory) {
  const int fd = OpenRetrying(directory, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return errno;
  const int32_t error = OrbFileSync(fd);
  ::close(fd);
  return error == EINVAL ? 0 : error;
}

int32_t OrbFileReplace(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }

int32_t OrbFileMove(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int32_t OrbFileLink(const char* path, const char* second, bool& noLinks) {
  noLinks = false;
  if (::link(path, second) == 0) return 0;
  const int error = errno;
  noLinks = error == EPERM || error == ENOTSUP || error == EMLINK || error == EXDEV;
  return error;
}

int32_t OrbFileDelete(const char* path) { return ::unlink(path) == 0 ? 0 : errno; }

bool OrbFileExistsAt(const char* path) {
  const bool found = path != nullptr && path[0] != '\0' && ::access(path, F_OK) == 0;
  errno = 0;
  return found;
}

bool OrbFileMissing(int32_t code) { return code == ENOENT; }

const int32_t kOrbFileNotFound = ENOENT;

uint32_t OrbProcessID() { return uint32_t(::getpid()); }

int64_t OrbPhysicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return int64_t(pages) * pageSize;
}

bool OrbNarrowPathText(const wchar_t* path, char* out, size_t size) {
  if (size == 0) return false;
  size_t n = 0;
  for (; path[n] != L'\0'; ++n) {
    if (n + 1 >= size || static_cast<uint32_t>(path[n]) > 0xFF) return false;
    out[n] = static_cast<char>(static_cast<unsigned char>(path[n]));
  }
  out[n] = '\0';
  return true;
}

bool OrbWidenPathText(const char* path, wchar_t* out, size_t size) {
  if (size == 0) return false;
  size_t n = 0;
  for (; path[n] != '\0'; ++n) {
    if (n + 1 >= size) return false;
    out[n] = static_cast<wchar_t>(static_cast<unsigned char>(path[n]));
  }
  out[n] = L'\0';
  return true;
}
