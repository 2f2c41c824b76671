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
    const zk::qal::String logName(files[0].filename().string().c_str());
    const zk::qal::ANSIString lockFile = ::geteuid() == 0
                                             ? zk::qal::osdep::GetRootSharedFilePath(zk::qal::String(L"rootMutex"), logName)
                                             : zk::qal::osdep::GetSharedUnixFilePath(zk::qal::String(L"mutex"), logName);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::alarm(30);
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(held, 1) << lockFile.c_str();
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

}  // namespace
