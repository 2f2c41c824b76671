/*
 * Checks where the library puts application data, temporary and shared files, and which existing
 * paths it refuses to share. GetSharedUnixFilePath checks the names, creates the missing
 * directories and returns the path; CreateSharedUnixFile then opens or creates the file there. The
 * tests prepare a directory level or file with a given owner, mode or kind, make the call, and
 * compare both the error and what is left on disk. Those that involve a second user need root, and
 * the last one also runs in a private mount namespace.
 */
#include "zk/qal/osdep/Directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/common/ChildProcess.h"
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
  // Both variables get the same value in a case. The application data directory falls back to its
  // default unless the value is an absolute path, while TMPDIR is taken as it is, even when empty.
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

// Shared state must be readable by processes of every user, whatever umask the
// creating process runs with.
TEST(DirectoriesTest, SharedDirectoriesAndFilesGetTheirModesWhateverTheUmask) {
  const std::string base = InTestDir("/shared/deep/er");
  ::setenv("ZKQALTMPSHAREDFILEDIR", base.c_str(), 1);
  // Under this umask a plain mkdir with 01777 would give 01700 and a new 0644 file 0600, so the
  // modes checked below have to be set apart from creation.
  test::ScopedUmask mask(077);
  // This call already creates the directories; the file itself comes into being only with
  // CreateSharedUnixFile.
  const ANSIString path = GetSharedUnixFilePath(Wide("mutex"), Wide("A"));
  EXPECT_EQ(std::string(path.c_str()), base + "/mutex/A");
  EXPECT_EQ(ModeOf(base + "/mutex"), 01777u);
  EXPECT_EQ(ModeOf(InTestDir("/shared/deep")), 01777u);  // missing parents too

  const SharedUnixFile file = CreateSharedUnixFile(path, 0644);
  ASSERT_GE(file.fd, 0);
  EXPECT_TRUE(file.own);
  EXPECT_EQ(ModeOf(path.c_str()), 0644u);
  ASSERT_EQ(::write(file.fd, "x", 1), 1);
  ::close(file.fd);

  // A second open finds the file and leaves its content alone.
  const SharedUnixFile again = CreateSharedUnixFile(GetSharedUnixFilePath(Wide("mutex"), Wide("A")), 0644);
  ASSERT_GE(again.fd, 0);
  ::close(again.fd);
  EXPECT_EQ(test::ReadFile(path.c_str()), "x");
}

TEST(DirectoriesTest, ExistingSharedDirectoryKeepsItsMode) {
  const std::string dir = InTestDir("/shared/namedEvent");
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // The umask can cut the mode given to mkdir; chmod sets it exactly.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  GetSharedUnixFilePath(Wide("namedEvent"), Wide("E"));
  EXPECT_EQ(ModeOf(dir), 0750u);
}

// A shared file is its maker's. Root never uses another user's (it may be
// planted there to be held or written), another user reads root's without
// writing it, and a file of this user's that others could write (made by an
// earlier version) is closed to them.
TEST(DirectoriesTest, SharedFilesOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t kOther = 65534;
  const std::string theirs = InTestDir("/shared/theirs");
  test::WriteFile(theirs, "theirs");
  // Anyone may read and write this file, so the refusal can come only from its owner.
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  try {
    CreateSharedUnixFile(ANSIString(theirs.c_str()), 0644);
    ADD_FAILURE() << "another user's file was used";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), EPERM);
    EXPECT_NE(std::string(e.what()).find("belongs to another user"), std::string::npos) << e.what();
  }
  // A refused file must be left alone: its mode is not narrowed to 0644 and its content stays.
  EXPECT_EQ(ModeOf(theirs), 0666u);
  EXPECT_EQ(test::ReadFile(theirs), "theirs");

  const std::string roots = InTestDir("/shared/roots");
  test::WriteFile(roots, "root");
  // Left open to all on purpose. The file belongs to the caller, so it is accepted and narrowed to
  // the requested 0644.
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
  const SharedUnixFile mine = CreateSharedUnixFile(ANSIString(roots.c_str()), 0644);
  EXPECT_TRUE(mine.own);
  ::close(mine.fd);
  EXPECT_EQ(ModeOf(roots), 0644u) << "others could still write root's file";

  // The other user must be able to reach the file through both directories; otherwise the check
  // below would fail on the path and say nothing about the file.
  ASSERT_EQ(::chmod(InTestDir("").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(InTestDir("/shared").c_str(), 01777), 0);
  // The open has to succeed with own false. EBADF from write then shows that the descriptor itself
  // was opened for reading only.
  EXPECT_TRUE(test::SucceedsAsUser(kOther, [&] {
    const SharedUnixFile file = CreateSharedUnixFile(ANSIString(roots.c_str()), 0644);
    return !file.own && ::write(file.fd, "x", 1) == -1 && errno == EBADF;
  })) << "root's file was not read-only to another user";
  EXPECT_EQ(test::ReadFile(roots), "root");
}

TEST(DirectoriesTest, SharedFileRefusesLinksAndOtherKinds) {
  const std::string victim = InTestDir("/victim");
  test::WriteFile(victim, "keep");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string link = InTestDir("/shared/link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  try {
    CreateSharedUnixFile(ANSIString(link.c_str()), 0644);
    ADD_FAILURE() << "a symbolic link was opened";
  } catch (const PosixError& e) {
    // ELOOP is what an open that does not follow links reports for a symbolic link.
    EXPECT_EQ(e.osError(), ELOOP);
  }
  // Following the link would have changed the target's mode to 0644.
  EXPECT_EQ(ModeOf(victim), 0600u);

  const std::string fifo = InTestDir("/shared/fifo");
  // Opening a fifo can wait until someone opens its other end, so the call has to return with an
  // error instead of hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  try {
    CreateSharedUnixFile(ANSIString(fifo.c_str()), 0644);
    ADD_FAILURE() << "a fifo was opened";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), EINVAL);
  }
}

TEST(DirectoriesTest, SharedNamesMustBeOnePathComponent) {
  // Two dots in a row are refused anywhere, even inside "x..y". Both the kind and the name are
  // checked.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "x..y"}) {
    EXPECT_THROW(GetSharedUnixFilePath(Wide("mutex"), Wide(bad)), exception::InvalidArgument) << bad;
    EXPECT_THROW(GetSharedUnixFilePath(Wide(bad), Wide("A")), exception::InvalidArgument) << bad;
  }
  // The length of 3 keeps the zero inside the name. As a C string it would end after "a", and
  // different names would lead to the same file.
  const wchar_t withNul[] = {L'a', L'\0', L'b'};
  EXPECT_THROW(GetSharedUnixFilePath(Wide("mutex"), String(withNul, 3)), exception::InvalidArgument);
  // The kind "a/b" would have created this directory, so names must be checked before anything is
  // made.
  EXPECT_FALSE(test::Exists(InTestDir("/shared/a")));
}

// The error a shared path is refused with (0 when it is accepted), and where.
struct Refusal {
  int error = 0;
  std::string file;
  int32_t line = 0;
};
// The call creates missing levels as it goes, so an error of 0 also means that the directory for
// this kind now exists.
Refusal RefusalOf(const char* kind) {
  try {
    GetSharedUnixFilePath(Wide(kind), Wide("A"));
  } catch (const PosixError& e) {
    return {e.osError(), e.file(), e.line()};
  }
  return {};
}

TEST(DirectoriesTest, ASharedLevelThatIsAFileOrWritableByOthersWithoutStickyIsRefused) {
  // An ordinary file stands where the directory of this kind belongs.
  test::WriteFile(InTestDir("/shared/mutex"), "");
  const Refusal file = RefusalOf("mutex");
  EXPECT_EQ(file.error, ENOTDIR);
  EXPECT_EQ(file.file, "CreateSharedUnixDir");
  EXPECT_EQ(file.line, 30);

  // Without the sticky bit, any user could rename or delete the entries of others in this
  // directory. Only that bit differs between the two calls, so it alone decides.
  ASSERT_EQ(::chmod(InTestDir("/shared").c_str(), 0777), 0);
  EXPECT_EQ(RefusalOf("namedEvent").error, EPERM);
  ASSERT_EQ(::chmod(InTestDir("/shared").c_str(), 01777), 0);
  EXPECT_EQ(RefusalOf("namedEvent").error, 0);
}

// What another local user can plant in /var/tmp, where the shared directory
// lies by default: a level they made, or a link that would make this process
// create shared files (and a 01777 directory) somewhere else.
TEST(DirectoriesTest, PlantedLinksAndForeignLevelsOfTheDefaultSharedDirectoryAreRefused) {
  // Inside the private namespace the fixed paths under /tmp and /var/tmp can be deleted and
  // rebuilt without touching the machine's own. A false result means that no such namespace could
  // be made.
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
           // A sticky directory would pass the mode check, which leaves the owner as the reason
           // for the refusal.
           ASSERT_EQ(::mkdir(base.c_str(), 01777), 0);
           ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
         },
         EPERM},
        {"shared made by another user",
         [&] {
           ASSERT_EQ(::mkdir(base.c_str(), 01777), 0);
           // The base belongs to the caller and is sticky, so it is accepted and the refusal must
           // come from the level below.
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
           // Both upper levels are real directories, so only the last one, the kind, is a link.
           std::filesystem::create_directories(base + "/shared");
           ASSERT_EQ(::symlink("/tmp/victim", (base + "/shared/mutex").c_str()), 0);
         },
         ENOTDIR},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case starts from nothing, so no level left by the one before can change the result.
      // remove_all deletes a link itself, not what it points to.
      std::filesystem::remove_all(base);
      std::filesystem::remove_all("/tmp/victim");
      ASSERT_EQ(::mkdir("/tmp/victim", 0700), 0);
      c.plant();
      const Refusal refusal = RefusalOf("mutex");
      EXPECT_EQ(refusal.error, c.error);
      if (c.error == ENOTDIR) {
        // The same line as for the ordinary file in the test above: links and files are turned
        // away at the same place.
        EXPECT_EQ(refusal.line, 30);
      }
      // If a link had been followed, the target would have been given mode 01777 or new entries.
      EXPECT_EQ(ModeOf("/tmp/victim"), 0700u) << "the link's target was changed";
      EXPECT_TRUE(std::filesystem::is_empty("/tmp/victim"));
      if (c.error == 0) {
        // An accepted base need not be open to all: one made as 0755 by the caller still leads to
        // a 01777 directory for the kind.
        EXPECT_EQ(ModeOf(base + "/shared/mutex"), 01777u);
      }
    }
  });
  if (!ran) GTEST_SKIP() << "no private mount namespace here (needs root and unshare; qemu-arm cannot give one)";
}

}  // namespace
}  // namespace zk::qal::osdep
