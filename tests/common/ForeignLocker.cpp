/*
 * Forks a child that becomes another user and read-locks files of a directory. The child never
 * leaves the constructor: it rescans until the destructor kills and reaps it, which closes its
 * descriptors and so drops the locks. The constructor does not wait for the first lock, so Holds()
 * polls for it.
 */
#include "tests/common/ForeignLocker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "tests/common/ChildProcess.h"

namespace cfxtest {

ForeignLocker::ForeignLocker(const std::string& dir, std::vector<std::string> names, uid_t user) {
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ != 0) return;
  // The group changes first, because setgid would be refused once setuid has given up root.
  if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(100);
  std::set<std::pair<dev_t, ino_t>> held;
  std::vector<int> fds;
  for (;;) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename().string();
      if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat info{};
      struct flock shared{};
      shared.l_type = F_RDLCK;
      // Device and inode identify a file whatever its name, so a rescan does not lock it again.
      // The lock belongs to the open file description and lasts while fd stays open.
      if (fd >= 0 && ::fstat(fd, &info) == 0 && held.insert({info.st_dev, info.st_ino}).second &&
          ::fcntl(fd, F_OFD_SETLK, &shared) == 0) {
        fds.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    ::usleep(20000);
  }
}

ForeignLocker::~ForeignLocker() {
  ::kill(pid_, SIGKILL);
  zk::qal::osdep::test::WaitFor(pid_);
}

bool ForeignLocker::Holds(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    // The query replaces l_type with the type of a conflicting lock, or F_UNLCK if there is none.
    // Asking for a write lock makes a read lock conflict.
    const bool held = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_RDLCK;
    if (fd >= 0) ::close(fd);
    if (held) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace cfxtest
