#pragma once
// Runs checks in a forked child whose /tmp and /var/tmp are its own: empty
// tmpfs mounts in a private mount namespace. A test can plant there what any
// local user could plant in the machine's world-writable directories, without
// touching them. The test's own directory and the checkout stay reachable where
// they were.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/LeftSemaphores.h"
#include "tests/common/TestDir.h"
#include "tests/common/TreeInReach.h"

namespace cfxtest {

namespace detail {

inline bool EnterPrivateTmp() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Held across the new /tmp, to bind back what it hides: a checkout under /tmp
  // and the test's directory, in that order; opened in the new namespace, whose
  // mounts a bind may take from.
  std::vector<std::string> kept = TreeFolders();
  kept.push_back(TestDir());
  const KeptFolders held(kept);
  for (const char* dir : {"/tmp", "/var/tmp"}) {
    if (::mount("tmpfs", dir, "tmpfs", 0, "size=4m,mode=1777") != 0) return false;
  }
  return held.BindBackHidden();
}

}  // namespace detail

// False when this system gives no private mount namespace (the caller skips);
// otherwise the child's checks have run and their failures are reported.
inline bool InPrivateTmp(const std::function<void()>& checks) {
  constexpr int kNoNamespace = 77;
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return true;
  }
  if (child == 0) {
    if (!detail::EnterPrivateTmp()) ::_exit(kNoNamespace);
    // Nothing may leave the child but its status: an exception that reached
    // the test's frame would run the program's other tests in here.
    try {
      checks();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "in the private /tmp: " << error.what();
    }
    // Its shared directory goes with the namespace; the sets its files name would stay.
    RemoveSemaphoreSetsLeftIn("/var/tmp/torvane/shared");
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
