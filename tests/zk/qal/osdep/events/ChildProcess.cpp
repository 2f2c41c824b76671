/*
 * Starts this test program again as a child in a given role and collects its result. StartChild
 * passes role and argument through environment variables, which ChildRole and ChildArgument read
 * back in the new process.
 */
#include "tests/zk/qal/osdep/events/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace eventtest {

int StartChild(const std::string& role, const std::string& argument) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The variables are set after the fork, so the parent's own environment stays unchanged.
  if (pid == 0) {
    ::setenv("CFX_EVENT_ROLE", role.c_str(), 1);
    ::setenv("CFX_EVENT_ARGUMENT", argument.c_str(), 1);
    const char* args[] = {"/proc/self/exe", "--gtest_filter=ChildRole.Run", nullptr};
    ::execv(args[0], const_cast<char* const*>(args));
    ::_exit(127);
  }
  return pid;
}

int WaitChild(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string ChildRole() {
  const char* role = std::getenv("CFX_EVENT_ROLE");
  return role != nullptr ? role : "";
}

std::string ChildArgument() {
  const char* argument = std::getenv("CFX_EVENT_ARGUMENT");
  return argument != nullptr ? argument : "";
}

}  // namespace eventtest
