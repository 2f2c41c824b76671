#include "tests/common/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace zk::qal::osdep::test {

namespace {

// A child of a threaded process can hang between its fork and its exec under
// qemu-arm: a lock of the emulator's own allocator, held at the fork by another
// thread (one that is ending takes it to hand back its caches), is never
// released in the child, which waits on it as soon as it translates code it
// has not run yet. Such a child has run nothing of the test: after this long
// without its exec it is killed and forked again.
constexpr int kExecLimitMs = 10000;
constexpr int kForkAttempts = 4;

// Until the exec: 0 once it happened (the pipe closed with it), the child's
// errno when it failed, -1 when the child did not get there in time.
int AwaitExec(int pipe) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExecLimitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd done{pipe, POLLIN, 0};
    const int ready = ::poll(&done, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return -1;
    int error = 0;
    const ssize_t n = ::read(pipe, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n == sizeof error ? error : n == 0 ? 0 : -1;
  }
}

}  // namespace

std::vector<std::string> ChildEnvironment(const Environment& environment) {
  std::vector<std::string> settings;
  for (char** setting = environ; *setting != nullptr; ++setting) {
    const std::string_view text(*setting);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::none_of(environment.begin(), environment.end(), [name](const auto& set) { return set.first == name; }))
      settings.emplace_back(text);
  }
  for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
  return settings;
}

pid_t ForkExec(char* const argv[], char* const envp[], const std::function<int()>& inChild) {
  for (int attempt = 1;; ++attempt) {
    // Closed by the exec; the child writes its errno to it when the start fails.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
      int error = inChild ? inChild() : 0;
      if (error == 0) {
        ::execvpe(argv[0], argv, envp);
        error = errno;
      }
      [[maybe_unused]] const ssize_t written = ::write(ends[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(ends[1]);
    const int error = AwaitExec(ends[0]);
    ::close(ends[0]);
    if (error == 0) return pid;
    ::kill(pid, SIGKILL);
    WaitFor(pid);
    if (error > 0) throw std::runtime_error(std::string("cannot run ") + argv[0] + ": " + std::strerror(error));
    if (attempt == kForkAttempts) throw std::runtime_error(std::string("the child for ") + argv[0] + " never reached its exec");
  }
}

pid_t StartProgram(const std::vector<std::string>& arguments, const std::string& out, const std::string& err,
                   const Environment& environment, std::optional<uid_t> user) {
  std::vector<std::string> settings = ChildEnvironment(environment);
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv, envp;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  std::fflush(stdout);
  const pid_t parent = ::getpid();
  return ForkExec(argv.data(), envp.data(), [&]() -> int {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) return errno;
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) return errno;
    // After the change of user, which clears the setting.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return errno;
    if (::getppid() != parent) return ESRCH;
    return 0;
  });
}

pid_t StartSelf(const std::string& testName, const Environment& environment) {
  char program[4096];
  const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program");
  program[n] = '\0';
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {program, filter.data(), nullptr};
  std::vector<std::string> settings = ChildEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  return ForkExec(argv, envp.data());
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool SucceedsAsUser(uid_t user, const std::function<bool()>& body) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    // An exception must not take the child back into the test's frame, where
    // it would run the program's other tests as this user.
    try {
      ::_exit(body() ? 0 : 1);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "as user %u: %s\n", static_cast<unsigned>(user), error.what());
      ::_exit(1);
    }
  }
  return child > 0 && WaitFor(child) == 0;
}

KillAtScopeEnd::~KillAtScopeEnd() {
  if (pid_ <= 0) return;  // kill(-1) would reach every process
  ::kill(pid_, SIGKILL);
  WaitFor(pid_);
}

int WaitFor(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!HasEnded(pid, status)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      WaitFor(pid);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

void EndLeftChildren() {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream listed(task.path() / "children");
    for (pid_t pid = 0; listed >> pid;) children.insert(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    std::fprintf(stderr, "a test left process %d (%s) running: ended\n", static_cast<int>(pid), name.c_str());
    ::kill(pid, SIGKILL);
    WaitFor(pid);
  }
}

bool HasEnded(pid_t pid, int& status) {
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) != pid) return false;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace zk::qal::osdep::test
