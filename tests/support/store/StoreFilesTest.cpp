// The store's own files: replaced whole, read only as regular files,
// quarantined under names of their own, folders made level by level.
#include "support/CfxStoreFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/store/StoreTestUtil.h"

namespace {

using storetest::Exists;
using storetest::ModeOf;
using storetest::PathOf;
using storetest::ReadBytes;
using storetest::Wide;
using storetest::WriteBytes;


TEST(StoreFiles, AReplacedFileKeepsItsModeAndAReadRefusesWhatIsNoRegularFile) {
  const std::string path = PathOf("file.ini");
  EXPECT_EQ(cfxReplaceStoreFile(path, "new"), 0);
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(cfxReplaceStoreFile(path, "newer"), 0);
  EXPECT_EQ(ModeOf(path), 0600u);
  std::string bytes;
  EXPECT_EQ(cfxReadStoreFile(path, bytes), 0);
  EXPECT_EQ(bytes, "newer");
  EXPECT_EQ(cfxReadStoreFile(path, bytes, nullptr, 4), EFBIG);
  EXPECT_EQ(cfxReadStoreFile(PathOf("missing"), bytes), ENOENT);
  ASSERT_EQ(::symlink(path.c_str(), PathOf("link").c_str()), 0);
  EXPECT_EQ(cfxReadStoreFile(PathOf("link"), bytes), ELOOP);
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0644), 0);
  EXPECT_EQ(cfxReadStoreFile(PathOf("fifo"), bytes), EINVAL);
  // A link in the file's place is replaced, never written through.
  EXPECT_EQ(cfxReplaceStoreFile(PathOf("link"), "own"), 0);
  EXPECT_EQ(ReadBytes(path), "newer");
  EXPECT_EQ(ReadBytes(PathOf("link")), "own");
  // Nothing is left beside a file that could not be replaced.
  EXPECT_NE(cfxReplaceStoreFile(PathOf("none/file"), "x"), 0);
  std::filesystem::create_directory(PathOf("folder"));
  EXPECT_NE(cfxReplaceStoreFile(PathOf("folder"), "x"), 0);
  for (const auto& entry : std::filesystem::directory_iterator(cfxtest::TestDir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "file.ini" || name.find('.') == std::string::npos) << "a temporary was left: " << name;
  }
}

// Every quarantined copy of a day keeps a name of its own; a name taken by
// anything, a link included, is passed over and left as it was.
TEST(StoreFiles, QuarantinedCopiesNeverReplaceOneAnother) {
  const std::string path = PathOf("cfxjar.ini");
  const std::string stem = path + cfxtest::DateSuffix();
  ASSERT_EQ(::symlink(PathOf("victim").c_str(), (stem + "_2.bad").c_str()), 0);
  for (const char* content : {"one", "two", "three"}) {
    WriteBytes(path, content);
    WriteBytes(PathOf("cfxjar.cf5"), "digest");
    WriteBytes(PathOf("cfxjar.cf5.new"), "pending");
    EXPECT_EQ(cfxQuarantineFile(Wide(path)), S_OK);
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(PathOf("cfxjar.cf5")));
    EXPECT_FALSE(Exists(PathOf("cfxjar.cf5.new")));
  }
  EXPECT_EQ(ReadBytes(stem + ".bad"), "one");
  EXPECT_EQ(ReadBytes(stem + "_3.bad"), "two");
  EXPECT_EQ(ReadBytes(stem + "_4.bad"), "three");
  EXPECT_FALSE(Exists(PathOf("victim")));
  EXPECT_EQ(cfxQuarantineFile(Wide(path)), S_OK) << "nothing to move";
}

TEST(StoreFiles, FoldersAreMadeWithTheStoresModeAndARefusedLevelFails) {
  const std::string folder = PathOf("a/b/c/");
  EXPECT_EQ(cfxFindStoreDirectory(Wide(folder)), S_FALSE);
  EXPECT_EQ(cfxMakeStoreDirectory(Wide(folder)), S_OK);
  EXPECT_EQ(ModeOf(PathOf("a")), 0755u);
  EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(cfxFindStoreDirectory(Wide(folder)), S_OK);
  ASSERT_EQ(::symlink(PathOf("a").c_str(), PathOf("link").c_str()), 0);
  EXPECT_EQ(cfxMakeStoreDirectory(Wide(PathOf("link/b/d/"))), E_FAIL);
  EXPECT_EQ(cfxFindStoreDirectory(Wide(PathOf("link/b/"))), E_FAIL);
  EXPECT_FALSE(Exists(PathOf("a/b/d")));
  ::chmod(PathOf("a/b").c_str(), 0777);
  EXPECT_EQ(cfxMakeStoreDirectory(Wide(folder)), E_FAIL) << "a level every user may write";
}

}  // namespace
