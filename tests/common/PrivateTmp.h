#pragma once
// Runs checks in a forked child whose /tmp and /var/tmp are its own: empty
// tmpfs mounts in a private mount namespace. A test can plant there what any
// local user could plant in the machine's world-writable directories, without
// touching them. The test's own directory stays reachable where it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/common/TestDir.h"

namespace cfxtest {

namespace detail {

inline bool EnterPrivateTmp() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Held across the new /tmp, to bind the test's directory back into it; opened
  // in the new namespace, whose mounts a bind may take from.
  const int kept = ::open(TestDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (kept < 0) return false;
  for (const char* dir : {"/tmp", "/var/tmp"}) {
    if (::mount("tmpfs", dir, "tmpfs", 0, "size=4m,mode=1777") != 0) return false;
  }
  std::error_code ec;
  if (!std::filesystem::exists(TestDir(), ec)) {
    std::filesystem::create_directories(TestDir(), ec);
    const std::string from = "/proc/self/fd/" + std::to_string(kept);
    if (::mount(from.c_str(), TestDir().c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  ::close(kept);
  return true;
}

}  // namespace detail

// False when this system gives no private mount namespace (the caller skips);
// otherwise the child's checks have run and their failures are reported.
inline bool InPrivateTmp(const std::function<void()>& checks) {
  constexpr int kNoNamespace = 77;
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return true;
  }
  if (child == 0) {
    if (!detail::EnterPrivateTmp()) ::_exit(kNoNamespace);
    checks();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "the child died";
    return true;
  }
  if (WEXITSTATUS(status) == kNoNamespace) return false;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks in the child failed; see above";
  return true;
}

}  // namespace cfxtest
