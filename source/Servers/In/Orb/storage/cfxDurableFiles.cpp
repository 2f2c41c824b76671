/*
 * Wraps write, fsync, rename and unlink so that a failure comes back as an errno value. Writes and
 * syncs ask cfxSeamError first and touch nothing when it refuses. Rename and remove change the
 * name, then sync the parent directory, since before that the change may not survive a crash.
 */
#include "source/Servers/In/Orb/storage/cfxDurableFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "source/Common/cfxErrors.h"

int32_t cfxSeamError(OrbFileOp op, const std::string& path, uint64_t offset, size_t length) {
  if (!OrbFileIOObserved()) return 0;
  try {
    OrbFileIOCheck(op, path.c_str(), static_cast<uint32_t>(offset), static_cast<uint32_t>(length), "storage file");
  } catch (int32_t error) {
    // A thrown 0 becomes EIO, since callers read 0 as leave to go on.
    return error != 0 ? error : EIO;
  }
  return 0;
}

HRESULT cfxFileErrorResult(int32_t error) {
  if (error == 0) return S_OK;
  return error == ENOSPC || error == EDQUOT ? CFX_E_DISKFULL : E_FAIL;
}

int32_t cfxWriteAll(int fd, const std::string& path, uint64_t offset, const void* data, size_t size) {
  if (const int32_t error = cfxSeamError(OrbFileOp::kWrite, path, offset, size); error != 0) return error;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

int32_t cfxSyncFile(int fd, const std::string& path) {
  if (const int32_t error = cfxSeamError(OrbFileOp::kSync, path, 0, 0); error != 0) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int32_t cfxSyncDirectory(const std::string& directory) {
  if (const int32_t error = cfxSeamError(OrbFileOp::kSyncDirectory, directory, 0, 0); error != 0) return error;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The errno is saved before close, which may overwrite it.
  const int32_t error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return error;
}

int32_t cfxRenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  const int32_t error = cfxSyncDirectory(cfxParentDirectory(to));
  // The sync's error was saved above, so this rename cannot change what is returned.
  if (error != 0) ::rename(to.c_str(), from.c_str());
  return error;
}

int32_t cfxRemoveDurably(const std::string& path) {
  // The directory is synced even when the file is missing, so repeating a removal whose sync
  // failed can still make it durable.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  return cfxSyncDirectory(cfxParentDirectory(path));
}

std::string cfxParentDirectory(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the cut at 0 would give an empty path.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
