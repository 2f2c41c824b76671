#include "zk/qal/osdep/Directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/common/PrivateTmp.h"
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

// The error a shared path is refused with (0 when it is accepted), and where.
struct Refusal {
  int error = 0;
  std::string file;
  int32_t line = 0;
};
Refusal RefusalOf(const char* kind) {
  try {
    GetSharedUnixFilePath(Wide(kind), Wide("A"));
  } catch (const PosixError& e) {
    return {e.osError(), e.file(), e.line()};
  }
  return {};
}

TEST(DirectoriesTest, ASharedLevelThatIsAFileOrWritableByOthersWithoutStickyIsRefused) {
  test::WriteFile(InTestDir("/shared/mutex"), "");
  const Refusal file = RefusalOf("mutex");
  EXPECT_EQ(file.error, ENOTDIR);
  EXPECT_EQ(file.file, "CreateSharedUnixDir");
  EXPECT_EQ(file.line, 30);

  ASSERT_EQ(::chmod(InTestDir("/shared").c_str(), 0777), 0);
  EXPECT_EQ(RefusalOf("namedEvent").error, EPERM);
  ASSERT_EQ(::chmod(InTestDir("/shared").c_str(), 01777), 0);
  EXPECT_EQ(RefusalOf("namedEvent").error, 0);
}

// What another local user can plant in /var/tmp, where the shared directory
// lies by default: a level they made, or a link that would make this process
// create shared files (and a 01777 directory) somewhere else.
TEST(DirectoriesTest, PlantedLinksAndForeignLevelsOfTheDefaultSharedDirectoryAreRefused) {
  const bool ran = cfxtest::InPrivateTmp([] {
    ::unsetenv("ZKQALTMPSHAREDFILEDIR");
    const std::string base = "/var/tmp/torvane";
    struct Case {
      const char* what;
      std::function<void()> plant;
      int error;
    };
    const Case cases[] = {
        {"nothing there", [] {}, 0},
        {"made by this user", [&] { ASSERT_EQ(::mkdir(base.c_str(), 0755), 0); }, 0},
        {"made by another user",
         [&] {
           ASSERT_EQ(::mkdir(base.c_str(), 01777), 0);
           ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
         },
         EPERM},
        {"shared made by another user",
         [&] {
           ASSERT_EQ(::mkdir(base.c_str(), 01777), 0);
           ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
           ASSERT_EQ(::mkdir((base + "/shared").c_str(), 0755), 0);
           ASSERT_EQ(::chown((base + "/shared").c_str(), 65534, 65534), 0);
         },
         EPERM},
        {"a link for the base", [&] { ASSERT_EQ(::symlink("/tmp/victim", base.c_str()), 0); }, ENOTDIR},
        {"a link for shared",
         [&] {
           ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
           ASSERT_EQ(::symlink("/tmp/victim", (base + "/shared").c_str()), 0);
         },
         ENOTDIR},
        {"a link for the kind",
         [&] {
           std::filesystem::create_directories(base + "/shared");
           ASSERT_EQ(::symlink("/tmp/victim", (base + "/shared/mutex").c_str()), 0);
         },
         ENOTDIR},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::filesystem::remove_all(base);
      std::filesystem::remove_all("/tmp/victim");
      ASSERT_EQ(::mkdir("/tmp/victim", 0700), 0);
      c.plant();
      const Refusal refusal = RefusalOf("mutex");
      EXPECT_EQ(refusal.error, c.error);
      if (c.error == ENOTDIR) {
        EXPECT_EQ(refusal.line, 30);
      }
      EXPECT_EQ(ModeOf("/tmp/victim"), 0700u) << "the link's target was changed";
      EXPECT_TRUE(std::filesystem::is_empty("/tmp/victim"));
      if (c.error == 0) {
        EXPECT_EQ(ModeOf(base + "/shared/mutex"), 01777u);
      }
    }
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here (needs root and unshare; qemu-arm cannot give one)";
}

}  // namespace
}  // namespace zk::qal::osdep
