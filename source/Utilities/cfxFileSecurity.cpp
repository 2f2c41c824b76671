#include "source/Utilities/cfxFileSecurity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr mode_t kPermissionBits = 07777 & ~S_IWOTH;

// The names in the directory (any descriptor of it, O_PATH too) that do not
// begin with ".", sorted; false when it cannot be read.
bool ListEntries(int directory, std::vector<std::string>& names) {
  const int copy = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// The entry is reached through an O_PATH descriptor, so that its owner can
// repair even a mode that denies reading (0000), and changed through the
// descriptor's /proc name, which names exactly what was opened, never a
// link's target.
HRESULT SetMode(int at, const char* name, mode_t mode, bool recursive) {
  const int fd = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISLNK(info.st_mode)) {
    ::close(fd);
    return E_FAIL;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  HRESULT result = ::chmod(self.c_str(), mode) == 0 ? S_OK : E_FAIL;
  if (recursive && S_ISDIR(info.st_mode)) {
    std::vector<std::string> names;
    if (!ListEntries(fd, names)) {
      result = E_FAIL;
    } else {
      for (const std::string& entry : names) {
        const HRESULT below = SetMode(fd, entry.c_str(), mode, true);
        if (FAILED(below)) {
          if (SUCCEEDED(result)) result = below;
          break;
        }
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

HRESULT cfxSetFileSecurity(const zk::qal::String& path, uint32_t mode, BOOL recursive) {
  try {
    const zk::qal::ANSIString narrow(path);
    if (narrow.empty()) return E_FAIL;
    return SetMode(AT_FDCWD, narrow.c_str(), static_cast<mode_t>(mode) & kPermissionBits, recursive != 0);
  } catch (...) {
    return E_FAIL;
  }
}

int32_t cfxGetBinaryResource() { return 0; }

BOOL cfxUseZKRPC() { return 1; }

BOOL cfxStandAlone() { return 1; }
