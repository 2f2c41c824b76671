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

// The names in the directory that do not begin with ".", sorted; false when
// it cannot be read.
bool ListEntries(int directory, std::vector<std::string>& names) {
  const int copy = ::dup(directory);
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

HRESULT SetMode(int at, const char* name, mode_t mode, bool recursive) {
  const int fd = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return E_FAIL;
  }
  HRESULT result = ::fchmod(fd, mode) == 0 ? S_OK : E_FAIL;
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
