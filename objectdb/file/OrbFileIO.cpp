#include "objectdb/file/OrbFileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "objectdb/schema/OrbError.h"

namespace {

COrbFileIOObserver* gObserver = nullptr;

}  // namespace

COrbFileIOObserver* OrbSetFileIOObserver(COrbFileIOObserver* observer) {
  COrbFileIOObserver* former = gObserver;
  gObserver = observer;
  return former;
}

bool OrbFileIOObserved() { return gObserver != nullptr; }

void OrbFileIOCheck(OrbFileOp op, const char* path, uint32_t offset, uint32_t length, const char* message) {
  if (gObserver == nullptr) return;
  if (const int32_t error = gObserver->before(op, path, offset, length); error != 0) OrbFailure(error, message);
}

void OrbSyncDirectoryOf(const char* path, const char* message) {
  const std::string file(path);
  const size_t slash = file.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  OrbFileIOCheck(OrbFileOp::kSyncDirectory, directory.c_str(), 0, 0, message);
  int fd;
  do {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) OrbFailure(errno, message);
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  const int error = result != 0 ? errno : 0;
  ::close(fd);
  if (error != 0 && error != EINVAL) OrbFailure(error, message);
}
