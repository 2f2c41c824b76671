/*
 * Opens a named events' state file together with the descriptor its lock goes on, and later closes
 * or removes them. OpenStateFile makes fd and lockFd the same descriptor or, with a twin, has
 * AddTwin open a second one. No lock is taken here; CloseStateFile only releases it. Opening
 * reports failure by throwing PosixError, while closing and removing report nothing.
 */
#include "zk/qal/osdep/NamedEventStateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/NamedEventFiles.h"
#include "zk/qal/osdep/NoSpace.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RegularFile.h"
#include "zk/qal/osdep/SafeClose.h"

namespace zk::qal::osdep::named_event {

namespace {

// Callers and logs know the named events' failures by this file name.
constexpr char kWhere[] = "NamedEvent";
constexpr int32_t kNoSpaceLine = 1452;
constexpr int32_t kTwinLine = 1453;

// Root's twin of a state file, made when missing. The twins' directory lies in
// root's level, where only root may make anything, and keeps everyone else out.
int OpenTwin(const std::string& path) {
  const std::string twin = TwinPath(path);
  const std::string dir = DirectoryOf(twin);
  int made;
  do made = ::mkdir(dir.c_str(), 0700);
  while (made != 0 && errno == EINTR);
  if (made != 0 && errno != EEXIST) {
    if (IsNoSpace(errno)) ThrowNoSpace(twin, errno);
    exception::ThrowAt<PosixError>(kWhere, kTwinLine, errno);
  }
  // Without O_EXCL a twin that already exists is opened again, so processes sharing a state file
  // lock the same inode.
  const int fd = OpenRegularFile(twin.c_str(), O_RDWR | O_CREAT, 0600);
  struct stat info{};
  if (fd != -1 && ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) return fd;
  const int error = errno;
  if (fd != -1) {
    SafeClose(fd);
  } else if (IsNoSpace(error)) {
    ThrowNoSpace(twin, error);
  } else if (error != ELOOP && error != EINVAL) {  // not what OpenRegularFile refuses as no regular file
    exception::ThrowAt<PosixError>(kWhere, kTwinLine, error);
  }
  const std::string why = "named event twin " + twin + " is not a regular file of this user";
  exception::ThrowAt<PosixError>(kWhere, kTwinLine, ANSIString(why.c_str()), EPERM);
}

}  // namespace

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

void ThrowNoSpace(const std::string& path, int error) {
  exception::ThrowAt<PosixError>(kWhere, kNoSpaceLine, ANSIString(NoSpaceText(DirectoryOf(path)).c_str()), error);
}

std::string TwinPath(const std::string& path) {
  // "/d/x" becomes "/d/..held/x"; without a slash, npos + 1 wraps to 0 and "x" becomes "..held/x".
  const std::size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + kTwinDirectoryName + "/" + path.substr(slash + 1);
}

StateFile OpenStateFile(const ANSIString& path, uint32_t mode, bool twin) {
  StateFile file;
  const SharedUnixFile opened = CreateSharedUnixFile(path, mode);
  file.fd = opened.fd;
  file.own = opened.own;
  if (!twin) {
    file.lockFd = file.fd;
    return file;
  }
  try {
    AddTwin(file, path.c_str());
  } catch (...) {
    // AddTwin leaves fd to its caller when it throws, and lockFd is not set yet, so fd is all
    // there is to close.
    SafeClose(file.fd);
    throw;
  }
  return file;
}

void AddTwin(StateFile& file, const std::string& path) {
  file.lockFd = OpenTwin(path);
  file.twinned = true;
}

void KeepLockOnly(StateFile& file) noexcept {
  // Without a twin, fd is also the lock's descriptor and has to stay open.
  if (!file.twinned || file.fd < 0) return;
  SafeClose(file.fd);
  file.fd = -1;
}

void CloseStateFile(StateFile& file) noexcept {
  if (file.lockFd >= 0) {
    LockStateFile(file.lockFd, LOCK_UN);
    // Untwinned, lockFd equals fd, and the close below is the only one; closing here too would
    // close the number twice.
    if (file.twinned) SafeClose(file.lockFd);
  }
  if (file.fd >= 0) SafeClose(file.fd);
  file.fd = file.lockFd = -1;
}

void RemoveStateFile(const std::string& path, bool twin) noexcept {
  // A kill between the two removals leaves a twin without its file, which ClearOrphanTwins can
  // recognise and remove.
  while (::unlink(path.c_str()) != 0 && errno == EINTR) {
  }
  if (!twin) return;
  const std::string held = TwinPath(path);
  while (::unlink(held.c_str()) != 0 && errno == EINTR) {
  }
}

}  // namespace zk::qal::osdep::named_event
