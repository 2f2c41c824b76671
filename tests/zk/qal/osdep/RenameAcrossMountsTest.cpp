// Rename between two file systems, in a private mount namespace: a child
// process unshares its mounts, mounts a small tmpfs inside the test's
// directory and runs the checks of the Inner test by executing this program
// again. The machine's own mounts are never touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/common/TestDir.h"
#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/FileOperations.h"
#include "zk/qal/osdep/FindFiles.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep::path {
namespace {

using test::Exists;
using test::InTestDir;
using test::ReadFile;
using test::Wide;
using test::WriteFile;

constexpr const char* kInsideVariable = "CFX_RENAME_MOUNT";
constexpr int kCannotMount = 77;
constexpr int kTmpfsBytes = 64 * 1024;

// Child side: a private namespace with a tmpfs at `mount`, a read-only bind
// of `readOnly`, then this program again with only the Inner test.
[[noreturn]] void RunInsideNamespace(const std::string& mountPoint, const std::string& readOnly) {
  if (::unshare(CLONE_NEWNS) != 0) ::_exit(kCannotMount);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kCannotMount);
  const std::string size = "size=" + std::to_string(kTmpfsBytes);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, size.c_str()) != 0) ::_exit(kCannotMount);
  if (::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    ::_exit(kCannotMount);
  ::setenv(kInsideVariable, mountPoint.c_str(), 1);
  char program[4096];
  const ssize_t n = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (n <= 0) ::_exit(kCannotMount);
  program[n] = '\0';
  char filter[] = "--gtest_filter=RenameAcrossMountsTest.Inner";
  char* argv[] = {program, filter, nullptr};
  ::execv(program, argv);
  ::_exit(kCannotMount);
}

TEST(RenameAcrossMountsTest, MovesReplacesAndRollsBack) {
  const std::string mountPoint = InTestDir("/mnt");
  const std::string readOnly = InTestDir("/ro");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0700), 0);
  WriteFile(readOnly + "/stuck", "cannot leave");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) RunInsideNamespace(mountPoint, readOnly);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotMount)
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs root and unshare)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks inside the namespace failed; see above";
}

TEST(RenameAcrossMountsTest, Inner) {
  const char* inside = std::getenv(kInsideVariable);
  if (inside == nullptr) GTEST_SKIP() << "runs only inside the namespace made by MovesReplacesAndRollsBack";
  const std::string other = inside;

  // A move onto a new name and over an existing file.
  WriteFile(InTestDir("/one"), "first");
  Rename(Wide(InTestDir("/one")), Wide(other + "/one"));
  EXPECT_FALSE(Exists(InTestDir("/one")));
  EXPECT_EQ(ReadFile(other + "/one"), "first");
  WriteFile(InTestDir("/two"), "second");
  Rename(Wide(InTestDir("/two")), Wide(other + "/one"));
  EXPECT_FALSE(Exists(InTestDir("/two")));
  EXPECT_EQ(ReadFile(other + "/one"), "second");

  // A copy that does not fit: the old target stays whole, the source stays,
  // and nothing is left behind.
  WriteFile(InTestDir("/big"), std::string(2 * kTmpfsBytes, 'b'));
  EXPECT_THROW(Rename(Wide(InTestDir("/big")), Wide(other + "/one")), exception::FileWriteFailed);
  EXPECT_EQ(ReadFile(other + "/one"), "second");
  EXPECT_TRUE(Exists(InTestDir("/big")));
  EXPECT_EQ(FindFiles(Wide(other + "/*"), kFindHidden).size(), 1u);

  // A source that cannot be removed: the move is undone, the source kept.
  try {
    Rename(Wide(InTestDir("/ro/stuck")), Wide(other + "/stuck"));
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), EROFS);
  }
  EXPECT_EQ(ReadFile(InTestDir("/ro/stuck")), "cannot leave");
  EXPECT_FALSE(Exists(other + "/stuck"));
}

}  // namespace
}  // namespace zk::qal::osdep::path
