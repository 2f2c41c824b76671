#include "zk/qal/osdep/DirectoryOperations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(ModeOf(InTestDir("/p/q")) & 0077, 0u);  // private by default
  EXPECT_THROW(CreateDirectory(Wide("rel/a/")), exception::InvalidArgument);
}

TEST(CreateDirectoryTest, GivenModeHoldsWhateverTheUmaskAndSparesExistingLevels) {
  ASSERT_EQ(::mkdir(InTestDir("/keep").c_str(), 0700), 0);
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
  EXPECT_THROW(CreateDirectory(Wide(InTestDir("/file/sub/"))), exception::ObjectAlreadyExists);
  ASSERT_EQ(::mkdir(InTestDir("/ro").c_str(), 0500), 0);
  try {
    CreateDirectory(Wide(InTestDir("/ro/x/")));
    // root may write anywhere; then there is nothing to refuse.
    EXPECT_EQ(::geteuid(), 0u);
  } catch (const exception::AccessDenied& e) {
    EXPECT_EQ(std::string(e.what()), "Access denied: " + InTestDir("/ro/x"));
  }
}

}  // namespace
}  // namespace zk::qal::osdep::path
