#pragma once
// A test installation directory for a child process: in a private mount namespace,
// an overlay on /etc makes "/etc/torvane/cfx/cfx.dir" name the test's directory,
// and "/var/local" is an empty file system of its own: an installation's registry
// lies at a fixed path there ("/var/local/torvane/cfx/Data/cfx.cfr"), and its
// service and registrar rewrite it. The machine's own /etc and installed store are
// never written. False when this system does not allow the namespace or the
// mounts (the caller skips with that reason).
#include <sys/mount.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/TestDir.h"

namespace cfxtest {

inline bool EnterTestInstallation() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string ns = TestDir() + "/ns";
  std::filesystem::create_directories(ns);
  if (::mount("tmpfs", ns.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
  std::filesystem::create_directories(ns + "/upper");
  std::filesystem::create_directories(ns + "/work");
  const std::string options = "lowerdir=/etc,upperdir=" + ns + "/upper,workdir=" + ns + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return false;
  std::filesystem::create_directories("/etc/torvane/cfx");
  std::ofstream("/etc/torvane/cfx/cfx.dir") << TestDir() << "\n";
  return ::mount("tmpfs", "/var/local", "tmpfs", 0, "size=1m") == 0;
}

}  // namespace cfxtest
