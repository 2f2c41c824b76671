#include "objectdb/file/OrbFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"

namespace {

// The errno of a failed call, or EIO when a transfer simply ended early.
int32_t failureCode() { return errno != 0 ? errno : EIO; }

static_assert(kOrbErrInUse == EBUSY);

// Opens are tried again this often when the file is replaced under them.
constexpr int kOpenAttempts = 3;

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The writer's lock file of a file: beside it, private to the writer's user.
std::string LockFileOf(const char* path) { return std::string(path) + ".lock"; }

// The byte of the lock file that stands for one file (its inode): a file made anew
// under the name is another file, with a lock of its own.
struct flock LockByteOf(const struct stat& file, short type) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(static_cast<uint64_t>(file.st_ino) & 0x3FFFFFFFFFFFFFFFull);
  byte.l_len = 1;
  return byte;
}

// Takes the writer's lock of the file at `path`, open as `fd`, and answers the lock
// file's descriptor; or closes fd and fails. The lock is held on a private file
// beside the database (made 0600, never through a link, and refused unless it is
// this user's own regular file that nobody else may open), so another local user
// who can read the database cannot hold it. It is a lock of the lock file's open
// description on the byte of the file's inode: it conflicts with every other
// read-write open of the file, in this process too, and goes with the descriptor's
// last close.
int LockForWriting(int fd, const char* path) {
  const std::string lockPath = LockFileOf(path);
  const int lock = OpenRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  int error = lock < 0 ? errno : 0;
  struct stat info {};
  struct stat file {};
  if (error == 0 && (::fstat(lock, &info) != 0 || ::fstat(fd, &file) != 0)) error = errno;
  if (error == 0 && !S_ISREG(info.st_mode)) error = EINVAL;
  if (error == 0 && (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) error = EPERM;
  if (error != 0) {
    if (lock >= 0) ::close(lock);
    ::close(fd);
    OrbFailure(error, "File lock failed!");
  }
  struct flock byte = LockByteOf(file, F_WRLCK);
  int result;
  do {
    result = ::fcntl(lock, F_OFD_SETLK, &byte);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return lock;
  error = errno;
  ::close(lock);
  ::close(fd);
  if (error == EAGAIN || error == EACCES) OrbFailure(kOrbErrInUse, "File is open for writing elsewhere!");
  OrbFailure(error, "File lock failed!");
}

// Makes the open file length bytes long. Growth takes its blocks at once where the
// file system can (so a full disk fails the resize, before anything is written
// there), and is a plain resize elsewhere; answers 0 or the errno.
int Resize(int fd, off_t from, off_t length) {
  int result;
  if (length > from) {
    do {
      result = ::fallocate(fd, 0, from, length - from);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  }
  do {
    result = ::ftruncate(fd, length);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// Whether the path still names the open file: it may have been renamed over or
// removed between the open and the lock, and a lock on a file no longer named
// guards nothing.
bool StillNamed(int fd, const char* path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(path, &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

void COrbFileStream::observe(OrbFileOp op, uint32_t offset, uint32_t length, const char* message) {
  if (!OrbFileIOObserved()) return;
  const COrbString* spec = getFileSpec();
  OrbFileIOCheck(op, spec != nullptr ? spec->c_str() : "", offset, length, message);
}

COrbFileStream::~COrbFileStream() {
  try {
    close();
  } catch (int32_t) {
  }
  if (fDescriptor != -1) ::close(fDescriptor);
  if (fLockDescriptor != -1) ::close(fLockDescriptor);
}

bool OrbFileOpenForWriting(const char* path) {
  struct stat file {};
  if (::stat(path, &file) != 0) return false;
  const std::string lockPath = LockFileOf(path);
  const int fd = OpenRetrying(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool held = false;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    struct flock byte = LockByteOf(file, F_WRLCK);
    held = ::fcntl(fd, F_OFD_GETLK, &byte) == 0 && byte.l_type != F_UNLCK;
  }
  ::close(fd);
  return held;
}

int32_t COrbFileStream::getClassID() const { return kOrbFileStreamClassID; }

const COrbFileLocation* COrbFileStream::fileLocation() const {
  return dynamic_cast<const COrbFileLocation*>(getLocation());
}

COrbFileLocation* COrbFileStream::fileLocation() {
  if (getLocation() == nullptr) {
    COrbFileLocation location(getType(), 0);
    setLocation(&location);
  }
  return dynamic_cast<COrbFileLocation*>(getLocation());
}

COrbDatabaseBase* COrbFileStream::targetDatabase() const {
  COrbContainerLocation* location = getLocation();
  return location != nullptr ? location->getTargetDatabase(false) : nullptr;
}

uint32_t COrbFileStream::getCreator() const {
  if (getLocation() == nullptr) return COrbContainerStream::getCreator();
  const COrbDatabaseBase* database = targetDatabase();
  return database != nullptr ? database->getCreator() : kOrbSystemTag;
}

uint32_t COrbFileStream::getType() const {
  if (getLocation() == nullptr) return COrbContainerStream::getType();
  const COrbDatabaseBase* database = targetDatabase();
  return database != nullptr ? database->getType() : 0;
}

void COrbFileStream::setCreator(uint32_t creator) {
  if (COrbDatabaseBase* database = targetDatabase()) database->setCreator(creator);
}

void COrbFileStream::setType(uint32_t type) {
  if (getLocation() == nullptr) {
    COrbFileLocation location(type, 0);
    setLocation(&location);
    return;
  }
  getLocation()->setType(type);
  if (COrbDatabaseBase* database = targetDatabase()) database->setType(type);
}

uint32_t COrbFileStream::measure() const {
  off_t end = ::lseek(fDescriptor, 0, SEEK_END);
  if (end < 0) OrbFailure(errno, "Failed to seek to the end of the file!");
  if (end > static_cast<off_t>(UINT32_MAX)) OrbFailOSErr(kOrbErrLimit);
  return static_cast<uint32_t>(end);
}

void COrbFileStream::open(uint32_t permission) {
  int mode;
  switch (permission) {
    case kOrbPermRead:
    case kOrbPermReadAlt: mode = O_RDONLY; break;
    case kOrbPermReadWrite: mode = O_RDWR; break;
    case kOrbPermWrite: mode = O_WRONLY; break;
    default: OrbFailure(EINVAL, "Error, could not understand file open permission string");
  }
  const bool writing = (permission & 0x40000000) != 0;
  setReadOnly(!writing);
  // A journal reached through a planted link would have recovery write, and
  // truncate, whatever the link names.
  if (isJournal()) mode |= O_NOFOLLOW;
  const COrbFileLocation* location = static_cast<const COrbFileStream*>(this)->fileLocation();
  if (location == nullptr) OrbFailure(EINVAL, "File open failed!");
  const char* path = location->getUsableFileSpec("File open failed!");
  int fd;
  for (int attempt = 1;; ++attempt) {
    fd = OpenRetrying(path, mode);
    if (fd < 0) OrbFailure(errno, "File open failed!");
    // A journal is opened only by the database whose writer's lock covers it.
    if (!writing || isJournal()) break;
    const int lock = LockForWriting(fd, path);
    if (StillNamed(fd, path)) {
      fLockDescriptor = lock;
      break;
    }
    ::close(lock);
    ::close(fd);
    if (attempt == kOpenAttempts) OrbFailure(kOrbErrInUse, "File is open for writing elsewhere!");
  }
  fDescriptor = fd;
  // What an earlier writer left may not be on disk yet.
  fUnsynced = writing;
  uint32_t size = measure();
  fLength = size;
  setRealLength(size);
}

void COrbFileStream::close() {
  if (!isOpen()) return;
  COrbContainerStream::close();
  int fd = fDescriptor;
  fDescriptor = -1;
  // The writer's lock goes after the file's last write.
  struct Unlock {
    int& lock;
    ~Unlock() {
      if (lock != -1) ::close(lock);
      lock = -1;
    }
  } unlock{fLockDescriptor};
  if (::close(fd) != 0 && errno != EINTR) OrbFailure(errno, "File close failed!");
}

void COrbFileStream::create() {
  const COrbFileLocation* location = fileLocation();
  if (!isJournal()) {
    location->create(getCreator());
    return;
  }
  // A journal is made only where none exists; whatever stands there, a link
  // included, is not written through.
  // Its bytes and name are made durable before a block of it can count.
  const int fd = OpenRetrying(location->getUsableFileSpec("File create failed!"),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) OrbFailure(errno, "File create failed!");
  if (::close(fd) != 0 && errno != EINTR) OrbFailure(errno, "File close failed!");
}

void COrbFileStream::flush(bool sync) {
  COrbContainerStream::flush(sync);
  // A sync with nothing written since the last one protects nothing. Data and
  // length are what a commit needs durable; times are not (fdatasync).
  if (!sync || !isOpen() || !fUnsynced) return;
  observe(OrbFileOp::kSync, 0, 0, "File flush buffer failed");
  int result;
  do {
    result = ::fdatasync(fDescriptor);
  } while (result != 0 && errno == EINTR);
  if (result != 0) OrbFailure(errno, "File flush buffer failed");
  fUnsynced = false;
}

void COrbFileStream::setLength(uint32_t length, bool really) {
  float maximum = COrbEnvironment::FEnvironment != nullptr
                      ? COrbEnvironment::FEnvironment->getMaxFileLength()
                      : 4294967296.0f;
  if (static_cast<float>(length) > maximum) OrbFailOSErr(kOrbErrLimit);
  // Bytes that the truncation cuts off are not written first: that would only cost
  // space the file system may not have (a rollback on a full disk must not fail).
  if (really && length < getLength()) discardBlocks(length);
  COrbContainerStream::setLength(length, false);
  if (!really) return;
  // The file already has this length: cutting it to the same length changes nothing.
  if (length == getRealLength() && measure() == length) return;
  resize(length);
}

void COrbFileStream::reserveLength(uint32_t length) {
  if (length <= getRealLength()) return;
  resize(length);
}

void COrbFileStream::resize(uint32_t length) {
  observe(OrbFileOp::kSetLength, length, 0, "Failed to ftruncate file in OrbSetFileLength!");
  const int error = Resize(fDescriptor, static_cast<off_t>(measure()), static_cast<off_t>(length));
  fUnsynced = true;
  if (error != 0) OrbFailure(error, "Failed to ftruncate file in OrbSetFileLength!");
  setRealLength(length);
}

uint32_t COrbFileStream::getCurrentLength() const {
  if (!isOpen()) return 256;
  return measure();
}

const COrbString* COrbFileStream::getFileSpec() {
  const COrbFileLocation* location = static_cast<const COrbFileStream*>(this)->fileLocation();
  return location != nullptr ? location->getFileSpec() : nullptr;
}

void COrbFileStream::getName(COrbString& name) const {
  if (const COrbFileLocation* location = fileLocation()) location->getName(name);
  else name = COrbString();
}

void COrbFileStream::getPathName(COrbString& path) const {
  if (const COrbFileLocation* location = fileLocation()) location->getPathName(path);
  else path = COrbString();
}

void COrbFileStream::getName(COrbUnicode& name) const {
  if (const COrbFileLocation* location = fileLocation()) location->getName(name);
  else name = COrbUnicode();
}

void COrbFileStream::getPathName(COrbUnicode& path) const {
  if (const COrbFileLocation* location = fileLocation()) location->getPathName(path);
  else path = COrbUnicode();
}

void COrbFileStream::setFileSpec(const COrbString* fileSpec) { fileLocation()->setFileSpec(fileSpec); }
void COrbFileStream::setPathName(const COrbString& path) { fileLocation()->setPathName(path); }
void COrbFileStream::setPathName(const COrbUnicode& path) { fileLocation()->setPathName(path); }

bool COrbFileStream::existsOnDisk() const {
  const COrbFileLocation* location = fileLocation();
  return location != nullptr && location->exists();
}

void COrbFileStream::remove() { fileLocation()->removeContainer(); }

void COrbFileStream::reallyReadChunk(void* buffer, uint32_t offset, int32_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    errno = 0;
    ssize_t n = ::pread(fDescriptor, out + done, static_cast<size_t>(length) - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) OrbFailure(failureCode(), "File read failed!");
    done += static_cast<size_t>(n);
  }
}

void COrbFileStream::reallyWriteChunk(const void* source, uint32_t offset, int32_t length) {
  observe(OrbFileOp::kWrite, offset, uint32_t(length), "File write failed!");
  fUnsynced = true;
  const auto* in = static_cast<const unsigned char*>(source);
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    errno = 0;
    ssize_t n = ::pwrite(fDescriptor, in + done, static_cast<size_t>(length) - done,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) OrbFailure(failureCode(), "File write failed!");
    done += static_cast<size_t>(n);
  }
}
