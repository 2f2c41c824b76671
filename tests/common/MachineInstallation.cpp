/*
 * Covers the machine's /etc/torvane with an empty tmpfs in a mount namespace of this process's
 * own, stopping at the first step the system refuses.
 */
#include "tests/common/MachineInstallation.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cfxtest {

std::string HideMachineInstallation() {
  constexpr const char* kMachineDirectory = "/etc/torvane";
  struct stat found {};
  // A failed lstat counts as nothing to hide, so a user without root gets the empty answer then
  // too.
  if (::lstat(kMachineDirectory, &found) != 0) return {};
  // Must run right after the call that failed, before errno can change.
  const auto refused = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::geteuid() != 0) return "not root, so the machine's " + std::string(kMachineDirectory) + " stays in sight";
  if (::unshare(CLONE_NEWNS) != 0) return refused("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refused("making / private");
  if (!S_ISDIR(found.st_mode)) return std::string(kMachineDirectory) + " is not a directory";
  if (::mount("tmpfs", kMachineDirectory, "tmpfs", 0, "size=1m,mode=0755") != 0)
    return refused("mounting an empty /etc/torvane");
  return {};
}

}  // namespace cfxtest
