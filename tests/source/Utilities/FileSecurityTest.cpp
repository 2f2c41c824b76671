// Permission bits a caller sets: never through a symbolic link, never the
// world-write bit, every other permission bit as asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "source/Utilities/cfxFileSecurity.h"
#include "tests/source/Utilities/DataFiles.h"
#include "tests/source/Utilities/Registry.h"

using regtest::Write;
using utiltest::ModeOf;

namespace {

HRESULT Set(const std::string& path, uint32_t mode, bool recursive) {
  return cfxSetFileSecurity(zk::qal::String(path.c_str()), mode, recursive ? 1 : 0);
}

}  // namespace

TEST(FileSecurity, TreesGetTheStoresModesAndLinksAreSkipped) {
  const std::string top = cfxtest::TestDir() + "/tree";
  for (const char* file : {"/a", "/sub/b", "/.hidden", "/z/c"}) Write(top + file, "x");
  const std::string outside = cfxtest::TestDir() + "/outside";
  Write(outside + "/d", "x");
  for (const char* path : {"", "/a", "/sub", "/sub/b", "/.hidden", "/z", "/z/c"}) ::chmod((top + path).c_str(), 0700);
  for (const char* path : {"", "/d"}) ::chmod((outside + path).c_str(), 0700);
  std::filesystem::create_symlink(outside, top + "/link");
  std::filesystem::create_symlink(outside + "/d", top + "/sub/file-link");

  EXPECT_EQ(Set(top + "/sub", 0750, false), S_OK);
  EXPECT_EQ(ModeOf(top + "/sub"), 0750u);
  EXPECT_EQ(ModeOf(top + "/sub/b"), 0700u);

  // 0777 gives everything 0775: only the world-write bit goes. The links are
  // neither followed nor a failure, so the walk goes on past them.
  EXPECT_EQ(Set(top, 0777, true), S_OK);
  for (const char* path : {"", "/sub", "/z", "/a", "/sub/b", "/z/c"}) EXPECT_EQ(ModeOf(top + path), 0775u) << path;
  EXPECT_EQ(ModeOf(top + "/.hidden"), 0700u);
  for (const char* path : {"", "/d"}) EXPECT_EQ(ModeOf(outside + path), 0700u) << "behind a link: " << path;
  EXPECT_EQ(Set(top + "/link", 0755, true), S_OK);
  EXPECT_EQ(ModeOf(outside), 0700u);

  // A file's mode as asked, but for the world-write, set-ID and sticky bits.
  const struct {
    uint32_t asked, given;
  } modes[] = {{0600, 0600}, {0755, 0755}, {0644, 0644}, {0666, 0664}, {0757, 0755}, {04755, 0755}, {01777, 0775}};
  for (const auto& mode : modes) {
    EXPECT_EQ(Set(top + "/z/c", mode.asked, false), S_OK);
    EXPECT_EQ(ModeOf(top + "/z/c"), mode.given) << std::oct << mode.asked;
  }
  EXPECT_EQ(Set(top + "/missing", 0644, false), E_FAIL);
  EXPECT_EQ(Set(top + "/missing", 0644, true), E_FAIL);
  EXPECT_EQ(Set("", 0644, true), E_FAIL);
}

// The owner repairs what nobody may read or search, without being root: run
// as an ordinary user (a child gives up root when the test has it).
TEST(FileSecurity, TheOwnerRepairsAModeThatDeniesEverything) {
  const std::string top = cfxtest::TestDir() + "/locked";
  Write(top + "/inner/file", "x");
  Write(top + "/file", "x");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::getuid() == 0) {
      const uid_t nobody = 65534;
      if (::chmod(cfxtest::TestDir().c_str(), 0711) != 0) ::_exit(2);
      for (const char* path : {"", "/inner", "/inner/file", "/file"})
        if (::chown((top + path).c_str(), nobody, nobody) != 0) ::_exit(2);
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    }
    for (const char* path : {"/inner/file", "/inner", "/file"}) ::chmod((top + path).c_str(), 0);
    bool ok = Set(top + "/file", 0644, false) == S_OK && ModeOf(top + "/file") == 0644u;
    ok = ok && Set(top + "/inner", 0755, true) == S_OK && ModeOf(top + "/inner") == 0755u &&
         ModeOf(top + "/inner/file") == 0755u;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileSecurity, ConstantAnswers) {
  EXPECT_EQ(cfxGetBinaryResource(), 0);
  EXPECT_EQ(cfxUseZKRPC(), 1);
  EXPECT_EQ(cfxStandAlone(), 1);
}
