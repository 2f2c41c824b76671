#pragma once
// Runs one test of this program in a new process (fork and exec of the
// program itself), sharing the current test's directory through CFX_TEST_DIR.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zk::qal::osdep::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `testName` ("Suite.Test") with the extra environment; returns its pid
// once the child has made its exec. Throws when the exec fails.
pid_t StartSelf(const std::string& testName, const Environment& environment);
// The environment with `environment` set over this process's, made before a
// fork: the child of a threaded process may call nothing that takes a lock.
std::vector<std::string> ChildEnvironment(const Environment& environment);
// Forks and execs argv[0] (looked up in PATH when it names no folder) with
// `envp`; returns the pid once the exec happened. `inChild`, when given, runs
// in the child first: it may call only async-signal-safe functions, and
// answers 0 or the errno that fails the start. A child that hangs before its
// exec is killed and forked again. Throws when the start fails.
pid_t ForkExec(char* const argv[], char* const envp[], const std::function<int()>& inChild = {});
// Starts `arguments` (the program first) with its output in the files `out`
// and `err` and `environment` set over this process's, as `user` (its group
// too, no other groups) when one is given. It gets SIGTERM when the starting
// thread ends, so that a crashed or timed-out test leaves nothing behind.
pid_t StartProgram(const std::vector<std::string>& arguments, const std::string& out, const std::string& err,
                   const Environment& environment = {}, std::optional<uid_t> user = std::nullopt);
// Waits for the process; its exit status, or 128 + signal when killed.
int WaitFor(pid_t pid);
// The same, but a process still running after `limit` is killed and the result is
// kTimedOut.
inline constexpr int kTimedOut = -2;
int WaitFor(pid_t pid, std::chrono::steady_clock::duration limit);
// Runs `body` in a forked child as `user` (and the group of the same number);
// true when it returned true there. A child that cannot change user fails.
bool SucceedsAsUser(uid_t user, const std::function<bool()>& body);
// Kills a child that runs until it is killed (SIGKILL) and reaps it when the
// scope ends, however the test leaves it.
class KillAtScopeEnd {
 public:
  explicit KillAtScopeEnd(pid_t pid) : pid_(pid) {}
  ~KillAtScopeEnd();
  KillAtScopeEnd(const KillAtScopeEnd&) = delete;
  KillAtScopeEnd& operator=(const KillAtScopeEnd&) = delete;

 private:
  pid_t pid_;
};
// Ends (SIGKILL) and reaps the child processes of this program that still
// run, each named on standard error, and reaps those that ended: after the
// last test, so that none left by a failed test (a helper forked by hand, a
// child of another user) keeps the program's output open and its runner
// waiting.
void EndLeftChildren();
// True once the process has ended (and reaps it into `status`).
bool HasEnded(pid_t pid, int& status);
// Polls for a file made by a child; false after about 20 s.
bool WaitForFile(const std::string& path);

}  // namespace zk::qal::osdep::test

// Exit codes of a child that ends of its own accord; any other end is the one the
// test caused (a crash point, a kill).
inline constexpr int kChildDone = 3;
inline constexpr int kChildNoNamespace = 4;  // no private mount namespace for its files
inline constexpr int kChildFailed = 5;
