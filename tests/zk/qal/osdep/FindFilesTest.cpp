/*
 * Checks which entries a pattern search returns under each flag, in what order, and how file sizes
 * are read. The fixture builds a small directory with visible and hidden entries and a link to a
 * directory. Results come back as full wide paths, which Listed turns into short narrow names so
 * that they can be compared with literal lists.
 */
#include "zk/qal/osdep/FindFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {
namespace {

using test::InTestDir;
using test::Narrow;
using test::Wide;

std::vector<std::string> Listed(const StringVector& found, const std::string& prefix) {
  std::vector<std::string> names;
  for (const String& f : found) {
    std::string n = Narrow(f);
    // A name without the prefix is kept whole, so an unexpected path shows up in the comparison.
    names.push_back(n.compare(0, prefix.size(), prefix) == 0 ? n.substr(prefix.size()) : n);
  }
  return names;
}

class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = InTestDir("/find");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/.hiddendir").c_str(), 0700), 0);
    // b.txt is written before a.txt, so the expected order cannot come from creation order.
    test::WriteFile(root_ + "/b.txt", "bb");
    test::WriteFile(root_ + "/a.txt", "a");
    test::WriteFile(root_ + "/.hidden", "");
    ASSERT_EQ(::symlink("sub", (root_ + "/link").c_str()), 0);
  }
  StringVector Find(uint32_t flags) { return FindFiles(Wide(root_ + "/*"), flags); }
  std::string root_;
};

TEST_F(FindFilesTest, FlagsSelectWhatIsListed) {
  using V = std::vector<std::string>;
  const std::string r = root_ + "/";
  EXPECT_EQ(Listed(FindFiles(Wide(root_ + "/*")), r), (V{"a.txt", "b.txt", "link", "sub"}));
  EXPECT_EQ(Listed(Find(kFindHidden), r), (V{".hidden", ".hiddendir", "a.txt", "b.txt", "link", "sub"}));
  // Directories get a trailing slash here, and "link" counts as one because it leads to "sub".
  EXPECT_EQ(Listed(Find(kFindDirectoriesOnly), r), (V{"link/", "sub/"}));
  EXPECT_EQ(Listed(Find(kFindDirectoriesOnly | kFindHidden), r), (V{".hiddendir/", "link/", "sub/"}));
  // The link is replaced by its target, so "sub" is listed twice: duplicates are kept.
  EXPECT_EQ(Listed(Find(kFindResolveLinks), r), (V{"a.txt", "b.txt", "sub", "sub"}));
  // The dot entries follow the sorted matches instead of being sorted among them.
  EXPECT_EQ(Listed(Find(kFindAddDotEntries), r), (V{"a.txt", "b.txt", "link", "sub", ".", ".."}));
}

TEST_F(FindFilesTest, NoMatchIsEmptyButAnUnreadableDirectoryFailsWithFlags) {
  EXPECT_TRUE(FindFiles(Wide(root_ + "/*.none")).empty());
  EXPECT_TRUE(FindFiles(Wide(root_ + "/*.none"), kFindHidden).empty());
  // Without flags a missing directory looks like a pattern with no match; with kFindHidden the
  // same path throws ENOENT.
  EXPECT_TRUE(FindFiles(Wide(root_ + "/missing/*")).empty());
  try {
    FindFiles(Wide(root_ + "/missing/*"), kFindHidden);
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
    EXPECT_STREQ(e.file(), "FindFiles");
  }
}

TEST_F(FindFilesTest, FileSize) {
  EXPECT_EQ(GetFileSize(Wide(root_ + "/b.txt")), 2);
  try {
    GetFileSize(Wide(root_ + "/missing"));
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.code(), 7);
  }
}

// Sizes past 4 GiB need the 64-bit interfaces on the 32-bit target; a sparse
// file costs no space.
TEST_F(FindFilesTest, FileSizeBeyondThirtyTwoBits) {
  const std::string big = root_ + "/big";
  test::WriteFile(big, "");
  // 2^32 + 5 is 4294967301, which cut to 32 bits would read as 5. The operand must be 64 bits
  // wide, since shifting a plain int by 32 is undefined.
  const int64_t size = (int64_t{1} << 32) + 5;
  if (::truncate64(big.c_str(), size) != 0) GTEST_SKIP() << "the file system refuses a 4 GiB sparse file";
  EXPECT_EQ(GetFileSize(Wide(big)), size);
}

}  // namespace
}  // namespace zk::qal::osdep
