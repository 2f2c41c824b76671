// The journal marker "<dir>/<stem>.jnl.init" that versions before the sealed journal
// kept (COMMIT.md, "Files of older versions"): while it names a database, that
// database's file holds its last commit and a journal of the older kind beside it is
// not to be trusted. This version never makes one; it reads it to recover a journal
// an older version left, and takes its database's name out when it finds it.
//
// Databases of one stem in one directory ("config3.cfx", "config3.bak") share the
// marker, so it lists its owners: the file name (the path after its directory) of
// each database, each followed by a NUL byte (a file name never holds one). A
// database acts only on its own name; the name of another is left alone. An empty
// marker, made before markers named their owners, stands for every database of the
// stem.
//
// A name is taken out under an exclusive lock on the directory held only for the
// change (one that cannot be had within seconds fails with kOrbErrInUse), by writing
// the new list into a fresh file and renaming it over the marker: a crash leaves the
// old list or the new one, never a torn one. The directory is synced before the
// change is relied on. The marker is never followed through a link: a link, or
// anything but a plain file, in its place is refused.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/schema/OrbError.h"

namespace {

// Far more than the names of every database one stem can have in a directory.
constexpr off_t kMaxMarkerSize = 64 * 1024;
// How long a marker change waits for another's to end: far longer than one takes.
constexpr int kLockPatienceMs = 10000;
constexpr int kLockPollMs = 2;

std::string PathOf(const COrbContainerStream* stream) {
  COrbString path;
  stream->getPathName(path);
  return path.c_str();
}

size_t NameOffset(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string DirectoryOf(const std::string& path) {
  const size_t offset = NameOffset(path);
  return offset == 0 ? std::string(".") : path.substr(0, offset);
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The list a marker holds.
struct MarkerList {
  bool exists = false;
  bool everyDatabase = false;  // an empty marker
  std::vector<std::string> names;

  bool covers(const std::string& name) const {
    return everyDatabase || std::find(names.begin(), names.end(), name) != names.end();
  }
};

MarkerList ReadMarker(const std::string& path) {
  MarkerList list;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return list;
    OrbFailure(errno, "File open failed!");
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    CloseQuietly(fd);
    OrbFailure(error, "File open failed!");
  }
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxMarkerSize) {
    CloseQuietly(fd);
    OrbFailure(kOrbErrJournal, "File open failed!");
  }
  std::string bytes(size_t(info.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      CloseQuietly(fd);
      OrbFailure(error, "File read failed!");
    }
    if (n == 0) break;
    done += size_t(n);
  }
  CloseQuietly(fd);
  bytes.resize(done);
  list.exists = true;
  list.everyDatabase = bytes.empty();
  // Only names that end in their NUL count.
  for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    list.names.push_back(bytes.substr(start, end - start));
  return list;
}

// Writes the bytes and syncs them; answers 0 or the errno.
int WriteSynced(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += size_t(n);
  }
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// Holds the directory open and exclusively locked: marker changes of every process
// are made one at a time.
class DirectoryLock {
 public:
  // The message is the one of the change that needs the lock.
  DirectoryLock(const std::string& directory, const char* message) {
    do {
      fFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fFd < 0 && errno == EINTR);
    if (fFd < 0) OrbFailure(errno, message);
    // Anyone who can read the directory can lock it: a lock held far longer than
    // a marker change takes fails the change instead of stalling it for ever.
    int waited = 0;
    int result;
    while ((result = ::flock(fFd, LOCK_EX | LOCK_NB)) != 0 &&
           (errno == EINTR || (errno == EWOULDBLOCK && waited < kLockPatienceMs))) {
      if (errno == EINTR) continue;
      ::usleep(kLockPollMs * 1000);
      waited += kLockPollMs;
    }
    if (result != 0) {
      const int error = errno == EWOULDBLOCK ? kOrbErrInUse : errno;
      CloseQuietly(fFd);
      OrbFailure(error, message);
    }
  }
  ~DirectoryLock() { CloseQuietly(fFd); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fFd = -1;
};

// Puts the list in place of the marker: written and synced in a new file of its
// own, then renamed over the marker.
void ReplaceMarker(const std::string& path, const std::vector<std::string>& names) {
  std::string bytes;
  for (const std::string& name : names) bytes.append(name).push_back('\0');
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) OrbFailure(errno, "File create failed!");
  int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  if (error == 0) error = WriteSynced(fd, bytes);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    OrbFailure(error, "File create failed!");
  }
}

}  // namespace

COrbString COrbDatabaseBase::getMarkerPath() const {
  const std::string path = fStream ? PathOf(fStream.get()) : std::string();
  const size_t offset = NameOffset(path);
  std::string name = path.substr(offset);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  const std::string marker = path.substr(0, offset) + name + ".jnl.init";
  if (marker.size() > size_t(COrbString::kMaxLength)) OrbFailure(ENAMETOOLONG, "File open failed!");
  return COrbString(marker.c_str());
}

std::string COrbDatabaseBase::markerEntry() const {
  const std::string path = fStream ? PathOf(fStream.get()) : std::string();
  return path.substr(NameOffset(path));
}

void COrbDatabaseBase::deleteMarker() {
  const std::string marker = getMarkerPath().c_str();
  const std::string own = markerEntry();
  DirectoryLock lock(DirectoryOf(marker), "File delete failed!");
  MarkerList list = ReadMarker(marker);
  if (!list.covers(own)) return;
  OrbFileIOCheck(OrbFileOp::kRemoveMarker, marker.c_str(), 0, 0, "File delete failed!");
  std::erase(list.names, own);
  if (list.everyDatabase || list.names.empty()) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) OrbFailure(errno, "File delete failed!");
  } else {
    ReplaceMarker(marker, list.names);
  }
  OrbSyncDirectoryOf(marker.c_str(), "File fsync failed!");
}

bool COrbDatabaseBase::markerNamesThisDatabase() const {
  return ReadMarker(getMarkerPath().c_str()).covers(markerEntry());
}
