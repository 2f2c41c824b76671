#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/Tracer.h"
#include "tests/common/TestDir.h"
#include "tests/common/ChildProcess.h"
#include "zk/qal/osdep/Directories.h"

namespace {

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::filesystem::path> LogFiles(const std::string& directory) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(directory))
    for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
  return files;
}

// Where this user's named-mutex lock files lie.
std::string LockLevel() {
  const zk::qal::String any(L"any");
  const std::string path = (::geteuid() == 0 ? zk::qal::osdep::GetRootSharedFilePath(zk::qal::String(L"rootMutex"), any)
                                             : zk::qal::osdep::GetSharedUnixFilePath(zk::qal::String(L"mutex"), any))
                               .c_str();
  return path.substr(0, path.rfind('/'));
}

// The tracer's lock files there, by the process ids their names hold.
std::set<pid_t> TracerLocks() {
  std::set<pid_t> pids;
  const std::regex name(R"(\d{8}_\d{6}-cfTracer-([0-9A-F]{8})\.log)");
  for (const auto& file : LogFiles(LockLevel())) {
    std::smatch match;
    const std::string text = file.filename().string();
    if (std::regex_match(text, match, name)) pids.insert(static_cast<pid_t>(std::stoul(match[1], nullptr, 16)));
  }
  return pids;
}

// A process that holds the lock file `path` until it is killed, or for 30 s:
// a waiter that stalls then fails its test rather than hangs it. -1 when it
// could not take the lock.
pid_t StartHolder(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::alarm(30);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char held = 0;
  const bool answered = holder > 0 && ::read(ready[0], &held, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  if (answered && held == 1) return holder;
  if (holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  return -1;
}

uint64_t g_freeSpace = 0;
bool FakeFreeSpace(const char*, uint64_t* bytes) {
  *bytes = g_freeSpace;
  return true;
}

// The tracer is process-wide and its log name is fixed by the first
// initialisation, so one test walks through its whole life.
TEST(Tracer, SilentUntilInitialisedThenWritesTheLogAndStopsOnLowSpace) {
  const std::string directory = cfxtest::TestDir() + "/log";
  std::filesystem::create_directory(directory);
  const std::wstring wideDirectory(directory.begin(), directory.end());

  EXPECT_EQ(cfTraceGetFlags(), 0u);
  testing::internal::CaptureStderr();
  cfTraceMessage(' ', "dropped", true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  cfTraceInitialize(0x12, kCfTraceToFile, wideDirectory.c_str(), 0);
  EXPECT_EQ(cfTraceGetFlags(), 0x12u);
  cfTraceMessage('>', "Func: void F()", true);
  auto files = LogFiles(directory);
  ASSERT_EQ(files.size(), 1u);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(::getpid()));
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(\d{8}_\d{6}-cfTracer-)" + std::string(pid) + R"(\.log)")))
      << files[0];
  auto lines = Lines(files[0]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "> Func: void F()");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(  Thread = 0x[0-9A-F]+, Time = \d{8} \d{6}.\d{3})")))
      << lines[1];

  cfTraceIfFlagged("unflagged", 0x01);
  cfTraceIfFlagged("flagged", 0x02);
  EXPECT_EQ(Lines(files[0]).back(), "  flagged");

  // Another process holds the tracer's lock, which every user may open: the
  // message waits a moment, then is written all the same. The holder lets go
  // by itself after 30 s, so a stalled message ends the test failed, not hung.
  {
    const std::string lockFile = LockLevel() + "/" + files[0].filename().string();
    const pid_t holder = StartHolder(lockFile);
    ASSERT_GT(holder, 0) << lockFile;
    const auto start = std::chrono::steady_clock::now();
    cfTraceMessage(' ', "while held", false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(Lines(files[0]).back(), "  while held");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }

  // The free space drops below the threshold while the file is open.
  cfTraceSetFreeSpaceFunction(&FakeFreeSpace);
  g_freeSpace = 100;
  cfTraceInitialize(0x12, kCfTraceToFile | kCfTraceToStderr, nullptr, 1000);
  testing::internal::CaptureStderr();
  cfTraceMessage(' ', "last", false);
  cfTraceMessage(' ', "after", false);
  const std::string notice = "** Available disk space is below the desired threshold. Aborting tracing. **";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), notice + "\n  after\n");
  EXPECT_EQ(Lines(files[0]).back(), notice);
  EXPECT_EQ(Lines(files[0]).size(), 5u);

  cfTraceShutdown();
  EXPECT_EQ(TracerLocks().count(::getpid()), 0u) << "the lock file outlived the shutdown";
  testing::internal::CaptureStderr();
  cfTraceMessage(' ', "silent", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  cfTraceSetFreeSpaceFunction(nullptr);
}

// Run as a child, so that its tracer starts fresh: with too little space from
// the start the log is never created and standard error still gets every line.
// Exit status 0 when that held.
TEST(TracerChild, LowSpaceFromTheStart) {
  if (std::getenv("CFX_TRACER_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  const std::string directory = cfxtest::TestDir() + "/lowspace";
  std::filesystem::create_directory(directory);
  const std::wstring wideDirectory(directory.begin(), directory.end());
  cfTraceSetFreeSpaceFunction(&FakeFreeSpace);
  g_freeSpace = 999;
  cfTraceInitialize(0x12, kCfTraceToFile | kCfTraceToStderr, wideDirectory.c_str(), 1000);
  testing::internal::CaptureStderr();
  cfTraceMessage(' ', "one", false);
  g_freeSpace = 5000;  // space coming back does not restart file tracing
  cfTraceMessage(' ', "two", false);
  const bool ok = testing::internal::GetCapturedStderr() == "  one\n  two\n" && LogFiles(directory).empty();
  cfTraceShutdown();
  std::exit(ok ? 0 : 1);
}

TEST(Tracer, TooLittleSpaceFromTheStartNeverCreatesTheLog) {
  namespace test = zk::qal::osdep::test;
  EXPECT_EQ(test::WaitFor(test::StartSelf("TracerChild.LowSpaceFromTheStart", {{"CFX_TRACER_CHILD", "1"}})), 0);
}

// A traced process as a child: CFX_TRACER_LIFE "exit" traces a message and
// exits; "wait" makes the file "<pid>.ready" in the test's directory and waits
// to be killed.
TEST(TracerChild, Traces) {
  const char* life = std::getenv("CFX_TRACER_LIFE");
  if (life == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  cfTraceInitialize(kCfTraceFailure, 0, nullptr, 0);
  cfTraceMessage(' ', "traced", true);
  if (std::string(life) == "exit") std::exit(0);
  std::ofstream(cfxtest::TestDir() + "/" + std::to_string(::getpid()) + ".ready").close();
  for (;;) ::pause();
}

pid_t StartTraced(const char* life) {
  namespace test = zk::qal::osdep::test;
  const pid_t pid = test::StartSelf("TracerChild.Traces", {{"CFX_TRACER_LIFE", life}});
  if (std::string(life) == "wait") {
    EXPECT_TRUE(test::WaitForFile(cfxtest::TestDir() + "/" + std::to_string(pid) + ".ready"));
  }
  return pid;
}

// The tracer's lock lasts as long as its process: an exit takes it away, and
// what killed processes left goes at the next start, unless a process holds it.
TEST(Tracer, ALockFileLastsAsLongAsItsProcess) {
  namespace test = zk::qal::osdep::test;
  EXPECT_EQ(test::WaitFor(StartTraced("exit")), 0);
  EXPECT_EQ(TracerLocks(), std::set<pid_t>{});

  const pid_t living = StartTraced("wait");
  test::KillAtScopeEnd endLiving(living);
  const pid_t killed = StartTraced("wait");
  const pid_t killedHeld = StartTraced("wait");
  for (const pid_t pid : {killed, killedHeld}) {
    ::kill(pid, SIGKILL);
    EXPECT_EQ(test::WaitFor(pid), 128 + SIGKILL);
  }
  ASSERT_EQ(TracerLocks(), (std::set<pid_t>{living, killed, killedHeld}));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X.log", static_cast<unsigned>(killedHeld));
  std::string held;
  for (const auto& file : LogFiles(LockLevel()))
    if (file.filename().string().find(hex) != std::string::npos) held = file.string();
  const pid_t holder = StartHolder(held);
  ASSERT_GT(holder, 0) << held;
  test::KillAtScopeEnd endHolder(holder);

  EXPECT_EQ(test::WaitFor(StartTraced("exit")), 0);
  EXPECT_EQ(TracerLocks(), (std::set<pid_t>{living, killedHeld}));
}

}  // namespace
