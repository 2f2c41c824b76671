#include "zk/qal/osdep/NoSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace zk::qal::osdep {

bool IsNoSpace(int error) noexcept { return error == ENOSPC || error == EDQUOT; }

std::string NoSpaceText(const std::string& dir) {
  struct statvfs info{};
  int result;
  do result = ::statvfs(dir.c_str(), &info);
  while (result != 0 && errno == EINTR);
  // A file system without inode accounting reports none at all.
  const bool inodes = result == 0 && info.f_files != 0 && info.f_favail == 0;
  return (inodes ? "no space (inodes) left on " : "no space left on ") + dir;
}

}  // namespace zk::qal::osdep
