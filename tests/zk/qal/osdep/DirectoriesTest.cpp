#include "zk/qal/osdep/Directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {
namespace {

using test::InTestDir;
using test::ModeOf;
using test::Narrow;
using test::Wide;

TEST(DirectoriesTest, WellKnownDirectoriesFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    const char* appData;
    const char* temp;
  };
  const Case cases[] = {
      {nullptr, "/var/local/torvane/", "/tmp"},
      {"data", "/var/local/torvane/", "data"},  // relative: only TMPDIR takes it
      {"/opt/x", "/opt/x", "/opt/x"},           // unchanged, no separator added
      {"", "/var/local/torvane/", ""},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("ZKPUBAPPDATADIR");
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("ZKPUBAPPDATADIR", c.value, 1);
      ::setenv("TMPDIR", c.value, 1);
    }
    EXPECT_EQ(Narrow(GetPublicAppDataDirectory()), c.appData) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(Narrow(GetTempDirectory()), c.temp) << (c.value ? c.value : "(unset)");
  }
}

// Shared state must be usable by processes of every user, whatever umask the
// creating process runs with.
TEST(DirectoriesTest, SharedDirectoriesAndFilesGetTheirModesWhateverTheUmask) {
  const std::string base = InTestDir("/shared/deep/er");
  ::setenv("ZKQALTMPSHAREDFILEDIR", base.c_str(), 1);
  test::ScopedUmask mask(077);
  const ANSIString path = GetSharedUnixFilePath(Wide("mutex"), Wide("A"));
  EXPECT_EQ(std::string(path.c_str()), base + "/mutex/A");
  EXPECT_EQ(ModeOf(base + "/mutex"), 01777u);
  EXPECT_EQ(ModeOf(InTestDir("/shared/deep")), 01777u);  // missing parents too

  const int fd = CreateSharedUnixFile(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ModeOf(path.c_str()), 0666u);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);

  // A second open finds the file and leaves its content alone.
  const int again = CreateSharedUnixFile(GetSharedUnixFilePath(Wide("mutex"), Wide("A")));
  ASSERT_GE(again, 0);
  ::close(again);
  EXPECT_EQ(test::ReadFile(path.c_str()), "x");
}

TEST(DirectoriesTest, ExistingSharedDirectoryKeepsItsMode) {
  const std::string dir = InTestDir("/shared/namedEvent");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  GetSharedUnixFilePath(Wide("namedEvent"), Wide("E"));
  EXPECT_EQ(ModeOf(dir), 0750u);
}

TEST(DirectoriesTest, SharedFileOfAnotherUserKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string path = InTestDir("/shared/other");
  test::WriteFile(path, "theirs");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const int fd = CreateSharedUnixFile(ANSIString(path.c_str()));
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(test::ReadFile(path), "theirs");
}

TEST(DirectoriesTest, SharedFileRefusesLinksAndOtherKinds) {
  const std::string victim = InTestDir("/victim");
  test::WriteFile(victim, "keep");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string link = InTestDir("/shared/link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  try {
    CreateSharedUnixFile(ANSIString(link.c_str()));
    ADD_FAILURE() << "a symbolic link was opened";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), ELOOP);
  }
  EXPECT_EQ(ModeOf(victim), 0600u);

  const std::string fifo = InTestDir("/shared/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  try {
    CreateSharedUnixFile(ANSIString(fifo.c_str()));
    ADD_FAILURE() << "a fifo was opened";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), EINVAL);
  }
}

TEST(DirectoriesTest, SharedNamesMustBeOnePathComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "../x", "x..y"}) {
    EXPECT_THROW(GetSharedUnixFilePath(Wide("mutex"), Wide(bad)), exception::InvalidArgument) << bad;
    EXPECT_THROW(GetSharedUnixFilePath(Wide(bad), Wide("A")), exception::InvalidArgument) << bad;
  }
  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  EXPECT_THROW(GetSharedUnixFilePath(Wide("mutex"), String(withNul, 3)), exception::InvalidArgument);
  EXPECT_FALSE(test::Exists(InTestDir("/shared/a")));
}

TEST(DirectoriesTest, SharedDirectoryThatIsAFileFails) {
  test::WriteFile(InTestDir("/shared/mutex"), "");
  EXPECT_THROW(GetSharedUnixFilePath(Wide("mutex"), Wide("A")), exception::ObjectAlreadyExists);
}

}  // namespace
}  // namespace zk::qal::osdep
