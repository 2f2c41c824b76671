// Opening files that another user may have planted, private lock files, and
// folders made for the store's own files.
#include "zk/qal/osdep/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/common/ChildProcess.h"
#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Directories.h"
#include "zk/qal/osdep/Mutex.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {
namespace {

using test::InTestDir;
using test::ModeOf;
using test::ReadFile;
using test::WriteFile;

// The errno of an open (0 when it opened); the descriptor is closed again.
int OpenError(const std::string& path, int flags, uint32_t mode = 0644) {
  const int fd = OpenRegularFile(path.c_str(), flags, mode);
  // Read straight after the open, before another call can change errno.
  if (fd < 0) return errno;
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "left non-blocking";
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "not closed on exec";
  ::close(fd);
  return 0;
}

TEST(RegularFile, PlantedNamesAreRefusedAndLeftAsTheyWere) {
  const std::string victim = InTestDir("/victim");
  const std::string path = InTestDir("/file");
  // The plant function puts something at the path, and error is the errno expected from the open,
  // with 0 for success.
  struct Case {
    const char* what;
    std::function<void()> plant;
    int error;
  };
  const Case cases[] = {
      {"nothing", [] {}, 0},
      {"a regular file", [&] { WriteFile(path, "kept"); }, 0},
      {"a link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }, ELOOP},
      {"a dangling link", [&] { ASSERT_EQ(::symlink(InTestDir("/nowhere").c_str(), path.c_str()), 0); }, ELOOP},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, EINVAL},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, EINVAL},
  };
  // Creating, truncating and appending are all tried, since each would damage the victim in its
  // own way if a link were followed.
  const int modes[] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT, O_WRONLY | O_APPEND | O_CREAT};
  for (const Case& c : cases) {
    for (const int flags : modes) {
      SCOPED_TRACE(std::string(c.what) + " flags " + std::to_string(flags));
      // The round before may have created or planted something here. Removing a link leaves its
      // target alone.
      std::filesystem::remove_all(path);
      WriteFile(victim, "victim");
      // 0600 differs from the 0644 that OpenError asks for, so a mode applied through a link would
      // show.
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      c.plant();
      // Looked up before the open, which may itself create the file. With nothing planted,
      // O_RDONLY ends in ENOENT, while the three modes with O_CREAT succeed.
      const bool missing = !test::Exists(path);
      // A FIFO never stalls the open: each case ends at once.
      const int expected = missing && (flags & O_CREAT) == 0 ? ENOENT : c.error;
      EXPECT_EQ(OpenError(path, flags), expected);
      EXPECT_EQ(ReadFile(victim), "victim");
      EXPECT_EQ(ModeOf(victim), 0600u);
    }
  }
}

TEST(RegularFile, ANewFileGetsExactlyItsModeAndAnOldOneKeepsIts) {
  // This umask would cut 0644 down to 0600, so finding 0644 below proves that the mode is set in
  // spite of it.
  const test::ScopedUmask umask(077);
  const std::string path = InTestDir("/made");
  ASSERT_EQ(OpenError(path, O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  WriteFile(path, "content");
  // The mode argument counts only for a file being made: asking for 0666 here changes neither the
  // 0600 nor the content.
  ASSERT_EQ(OpenError(path, O_RDWR | O_CREAT, 0666), 0);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), "content");
  ASSERT_EQ(OpenError(path, O_WRONLY | O_TRUNC, 0666), 0);
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(OpenError(path, O_WRONLY | O_CREAT | O_EXCL), EEXIST);
}

// A child that takes the private lock and keeps it until killed.
TEST(PrivateLockChild, Hold) {
  const char* path = std::getenv("CFX_PRIVATE_LOCK");
  if (path == nullptr) GTEST_SKIP() << "runs only as a child of the private lock tests";
  Mutex lock(Mutex::PrivateFile{ANSIString(path)});
  // A failure exits before the marker file is made, so the parent's wait for that file fails
  // rather than going on without a holder.
  if (!lock.lockFor(10000)) ::_exit(1);
  // Made only after the lock is taken, so the parent may rely on the lock being held once it sees
  // the file.
  WriteFile(InTestDir("/held"), "");
  for (;;) ::pause();
}

TEST(PrivateLock, IsPrivateToItsOwnerAndItsWaitIsBounded) {
  const std::string path = InTestDir("/data.ini.lock");
  {
    Mutex lock(Mutex::PrivateFile{ANSIString(path.c_str())});
    EXPECT_EQ(ModeOf(path), 0600u);
    // A wait of 0 still takes a free lock.
    EXPECT_TRUE(lock.lockFor(0));
    EXPECT_TRUE(lock.lockFor(0)) << "nested holds on one thread";
    lock.unlock();
    // Two holds need two unlocks, and the scope then ends the object, so this process is out of
    // the way before the child asks for the lock.
    lock.unlock();
  }
  const pid_t holder = test::StartSelf("PrivateLockChild.Hold", {{"CFX_PRIVATE_LOCK", path}});
  ASSERT_TRUE(test::WaitForFile(InTestDir("/held")));
  Mutex lock(Mutex::PrivateFile{ANSIString(path.c_str())});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.lockFor(300));
  // The refusal must come only after the full 300 ms, which tells a real wait from a single try.
  // The steady clock is not moved by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ::kill(holder, SIGKILL);
  // Once the child has been reaped its descriptors are closed, so the lock it held no longer
  // stands in the way.
  test::WaitFor(holder);
  EXPECT_TRUE(lock.lockFor(10000));
  lock.unlock();

  // A lock file others may open could be held by them: refused, as is a link.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    int error;
  };
  const Case cases[] = {
      {"readable by others",
       [](const std::string& p) {
         WriteFile(p, "");
         // The explicit chmod makes the mode exactly 0644 whatever the umask. The read bits for
         // group and others are what gets the file refused.
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
       },
       EPERM},
      {"a link", [](const std::string& p) { ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0); }, ELOOP},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The label becomes part of the file name, as in "/a link.lock", so each case has its own path
    // and needs no clean-up.
    const std::string planted = InTestDir(std::string("/") + c.what + ".lock");
    c.plant(planted);
    try {
      Mutex refused(Mutex::PrivateFile{ANSIString(planted.c_str())});
      ADD_FAILURE() << "accepted";
    } catch (const PosixError& error) {
      EXPECT_EQ(error.osError(), c.error);
      // The message has to name the file, since the number alone would not tell a user which one
      // to look at.
      EXPECT_NE(std::string(error.what()).find(planted), std::string::npos) << error.what();
    }
  }
}

TEST(TrustedDirectory, MakesMissingLevelsWithTheModeAndFindsWithoutMaking) {
  const std::string base = InTestDir("/a");
  // A missing directory is an answer of false, not an exception, and asking must not create even
  // the first level.
  EXPECT_FALSE(IsTrustedDirectory(test::Wide(base + "/b/c/")));
  EXPECT_FALSE(test::Exists(base));
  {
    // Under this umask a plain mkdir with 0755 would give 0700. Both the first and the last new
    // level are checked below for the full mode.
    const test::ScopedUmask umask(077);
    CreateTrustedDirectory(test::Wide(base + "/b/c/"), 0755);
  }
  EXPECT_EQ(ModeOf(base), 0755u);
  EXPECT_EQ(ModeOf(base + "/b/c"), 0755u);
  EXPECT_TRUE(IsTrustedDirectory(test::Wide(base + "/b/c/")));

  // A link on the way is refused whether the walk makes or only finds, and
  // names the level.
  ASSERT_EQ(::symlink((base + "/b").c_str(), InTestDir("/link").c_str()), 0);
  // Finding is tried on "/link/c/", which does exist behind the link, so only the link itself can
  // be the reason for the error. Making is tried one level deeper, on "/link/c/d/".
  for (const bool make : {false, true}) {
    try {
      if (make) CreateTrustedDirectory(test::Wide(InTestDir("/link/c/d/")), 0755);
      else IsTrustedDirectory(test::Wide(InTestDir("/link/c/")));
      ADD_FAILURE() << "a link was followed";
    } catch (const PosixError& error) {
      EXPECT_EQ(error.osError(), ENOTDIR);
      EXPECT_NE(std::string(error.what()).find(InTestDir("/link")), std::string::npos) << error.what();
    }
  }
  // Had the making walk gone through the link, the new level would have appeared here, in the
  // link's target.
  EXPECT_FALSE(test::Exists(base + "/b/c/d"));
}

}  // namespace
}  // namespace zk::qal::osdep
