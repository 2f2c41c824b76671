#include "zk/qal/osdep/DirectoryOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {

namespace {

// Sets the mode of a directory this process has just made, through a
// descriptor that refuses symbolic links, so that a link swapped in since
// mkdir cannot redirect the change to another file.
bool SetNewDirectoryMode(const char* path, mode_t mode) {
  const int fd = detail::RetryOnEintr(
      [&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd == -1) return false;
  const int result = detail::RetryOnEintr([&] { return ::fchmod(fd, mode); });
  ::close(fd);
  return result == 0;
}

void MakeLevel(const String& prefix, std::optional<mode_t> mode) {
  const ANSIString narrow(prefix);
  const mode_t bits = mode.value_or(0700);
  if (detail::RetryOnEintr([&] { return ::mkdir(narrow.c_str(), bits); }) == -1) {
    if (errno == EEXIST) {
      if (IsDirectory(prefix)) return;  // made by someone else meanwhile
      ZK_QAL_THROW(exception::ObjectAlreadyExists);
    }
    ZK_QAL_THROW(exception::AccessDenied, prefix);
  }
  if (mode && !SetNewDirectoryMode(narrow.c_str(), *mode)) {
    ::rmdir(narrow.c_str());
    ZK_QAL_THROW(exception::AccessDenied, prefix);
  }
}

void CreateLevels(const String& path, std::optional<mode_t> mode) {
  if (!IsAbsolute(path)) ZK_QAL_THROW(exception::InvalidArgument);
  const String::size_type last = path.rfind(L'/');
  for (String::size_type slash = path.find(L'/', 1); slash != String::npos && slash <= last;
       slash = path.find(L'/', slash + 1)) {
    const String prefix(path, 0, slash);
    if (!IsDirectory(prefix)) MakeLevel(prefix, mode);
  }
}

}  // namespace

void CreateDirectory(const String& path) { CreateLevels(path, std::nullopt); }

void CreateDirectory(const String& path, uint32_t mode) {
  CreateLevels(path, static_cast<mode_t>(mode));
}

}  // namespace zk::qal::osdep::path
