/*
 * Runs the directory operations on real entries under the test's own directory and checks what is
 * left on disk. Paths are built narrow by InTestDir and widened for each call; results are then
 * looked up mostly through the lstat and stream helpers, which do not depend on the operations
 * being checked. The creation tests make their own entries, while the removal and copy tests start
 * from a tree that the fixture builds anew for each one. Failures are told apart by exception
 * type, and denied access also by the path in its message.
 */
#include "zk/qal/osdep/DirectoryOperations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {
namespace {

using test::Exists;
using test::InTestDir;
using test::ModeOf;
using test::Wide;

TEST(CreateDirectoryTest, CreatesTheDirectoryPartOnly) {
  struct Case {
    const char* path;      // below the test directory
    const char* created;   // exists afterwards
    const char* notMade;   // does not (null: nothing to check)
  };
  // Only what stands before the last slash is created: "/x/y" makes /x and leaves y alone, while
  // "/p/q/" makes both levels. The rows run in order in one directory, so the last one finds /p/q
  // already there.
  const Case cases[] = {
      {"/x/y", "/x", "/x/y"},
      {"/p/q/", "/p/q", nullptr},
      {"/m//n/", "/m/n", nullptr},
      {"/p/q/", "/p/q", nullptr},  // again: existing levels are fine
  };
  for (const Case& c : cases) {
    CreateDirectory(Wide(InTestDir(c.path)));
    EXPECT_TRUE(IsDirectory(Wide(InTestDir(c.created)))) << c.path;
    if (c.notMade != nullptr) {
      EXPECT_FALSE(Exists(InTestDir(c.notMade))) << c.path;
    }
  }
  // 0077 selects the group and other bits, so zero means that only the owner has access.
  EXPECT_EQ(ModeOf(InTestDir("/p/q")) & 0077, 0u);  // private by default
  EXPECT_THROW(CreateDirectory(Wide("rel/a/")), exception::InvalidArgument);
}

TEST(CreateDirectoryTest, GivenModeHoldsWhateverTheUmaskAndSparesExistingLevels) {
  // 0700 differs from the 0777 asked for below, so a changed mode on this existing level would
  // show.
  ASSERT_EQ(::mkdir(InTestDir("/keep").c_str(), 0700), 0);
  // Under this mask a plain mkdir with 0777 would give 0777 & ~027 = 0750, so the full modes
  // expected below need more than passing the mode to mkdir.
  test::ScopedUmask mask(027);
  CreateDirectory(Wide(InTestDir("/keep/a/b/")), 0777);
  EXPECT_EQ(ModeOf(InTestDir("/keep")), 0700u);
  EXPECT_EQ(ModeOf(InTestDir("/keep/a")), 0777u);
  EXPECT_EQ(ModeOf(InTestDir("/keep/a/b")), 0777u);
  CreateDirectory(Wide(InTestDir("/s/")), 01777);
  EXPECT_EQ(ModeOf(InTestDir("/s")), 01777u);
}

TEST(CreateDirectoryTest, FailuresNameTheirCause) {
  test::WriteFile(InTestDir("/file"), "");
  // A regular file stands where a parent directory is needed, which is reported as an existing
  // object.
  EXPECT_THROW(CreateDirectory(Wide(InTestDir("/file/sub/"))), exception::ObjectAlreadyExists);
  // Mode 0500 lets the owner list and enter the directory but not create anything in it.
  ASSERT_EQ(::mkdir(InTestDir("/ro").c_str(), 0500), 0);
  try {
    CreateDirectory(Wide(InTestDir("/ro/x/")));
    // root may write anywhere; then there is nothing to refuse.
    EXPECT_EQ(::geteuid(), 0u);
  } catch (const exception::AccessDenied& e) {
    // The message names the level that could not be made, without the trailing slash of the
    // argument.
    EXPECT_EQ(std::string(e.what()), "Access denied: " + InTestDir("/ro/x"));
  }
}

// A small tree: files, a hidden file, a nested directory, and a link to a
// directory outside the tree that must survive removal.
class DirectoryTreeTest : public ::testing::Test {
 protected:
  // Directories come first because WriteFile does not create missing parents.
  void SetUp() override {
    CreateDirectory(Wide(InTestDir("/tree/sub/deeper/")));
    CreateDirectory(Wide(InTestDir("/outside/")));
    test::WriteFile(InTestDir("/outside/precious"), "p");
    test::WriteFile(InTestDir("/tree/a"), "a");
    test::WriteFile(InTestDir("/tree/.hidden"), "h");
    test::WriteFile(InTestDir("/tree/sub/deeper/b"), "b");
    ASSERT_EQ(::symlink(InTestDir("/outside").c_str(), InTestDir("/tree/sub/out").c_str()), 0);
  }
};

TEST_F(DirectoryTreeTest, RemoveTreeTakesHiddenEntriesAndUnlinksLinks) {
  RemoveDirectoryTree(Wide(InTestDir("/tree")));
  EXPECT_FALSE(Exists(InTestDir("/tree")));
  EXPECT_EQ(test::ReadFile(InTestDir("/outside/precious")), "p");
  // A tree that is already gone is an error, not a silent success.
  EXPECT_THROW(RemoveDirectoryTree(Wide(InTestDir("/tree"))), exception::NonexistentException);
}

// Pattern characters in a directory's name must not widen what is removed.
TEST_F(DirectoryTreeTest, RemoveTreeOfANameWithPatternCharacters) {
  // The name is literally "t*"; read as a pattern it would match /tree as well.
  CreateDirectory(Wide(InTestDir("/t*/")));
  test::WriteFile(InTestDir("/t*/x"), "");
  RemoveDirectoryTree(Wide(InTestDir("/t*")));
  EXPECT_FALSE(Exists(InTestDir("/t*")));
  EXPECT_TRUE(Exists(InTestDir("/tree/a")));
}

TEST_F(DirectoryTreeTest, RemoveDirectory) {
  try {
    // The directory still holds "deeper" and "out", and this call does not descend.
    RemoveDirectory(Wide(InTestDir("/tree/sub")));
    ADD_FAILURE() << "a directory with content was removed";
  } catch (const exception::AccessDenied& e) {
    EXPECT_EQ(std::string(e.what()), "Access denied: " + InTestDir("/tree/sub"));
  }
  RemoveDirectory(Wide(InTestDir("/tree/sub/out")));  // the link only
  EXPECT_FALSE(Exists(InTestDir("/tree/sub/out")));
  EXPECT_TRUE(Exists(InTestDir("/outside/precious")));
  // A regular file and a relative path get the same exception as a missing directory, whereas
  // CreateDirectory and CopyDirectory answer a relative path with InvalidArgument.
  EXPECT_THROW(RemoveDirectory(Wide(InTestDir("/tree/a"))), exception::NonexistentException);
  EXPECT_THROW(RemoveDirectory(Wide("tree")), exception::NonexistentException);
  CreateDirectory(Wide(InTestDir("/empty/")));
  RemoveDirectory(Wide(InTestDir("/empty")));
  EXPECT_FALSE(Exists(InTestDir("/empty")));
}

TEST_F(DirectoryTreeTest, CopyTreeSkipsHiddenEntries) {
  CopyDirectory(Wide(InTestDir("/tree")), Wide(InTestDir("/copy/")));
  EXPECT_EQ(test::ReadFile(InTestDir("/copy/a")), "a");
  EXPECT_EQ(test::ReadFile(InTestDir("/copy/sub/deeper/b")), "b");
  EXPECT_EQ(test::ReadFile(InTestDir("/copy/sub/out/precious")), "p");  // links are followed
  EXPECT_FALSE(Exists(InTestDir("/copy/.hidden")));
  // Copying again overwrites the files.
  test::WriteFile(InTestDir("/tree/a"), "changed");
  // The destination now exists with all its levels; they are accepted and the files in them
  // replaced.
  CopyDirectory(Wide(InTestDir("/tree")), Wide(InTestDir("/copy/")));
  EXPECT_EQ(test::ReadFile(InTestDir("/copy/a")), "changed");
  EXPECT_THROW(CopyDirectory(Wide(InTestDir("/missing")), Wide(InTestDir("/c2/"))),
               exception::NonexistentException);
  EXPECT_THROW(CopyDirectory(Wide("tree"), Wide(InTestDir("/c2/"))), exception::InvalidArgument);
}

}  // namespace
}  // namespace zk::qal::osdep::path
