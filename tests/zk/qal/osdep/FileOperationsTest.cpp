/*
 * Exercises the operations on single files, links and the current directory, using real files in
 * the test's own directory. A test usually prepares its files with the plain helpers, calls one
 * operation with widened paths, and reads the content back to see the effect. Later steps often
 * build on the state that earlier ones left, so their order within a test matters. Relative paths
 * and operating-system errors are checked next to the successful cases, the latter through
 * PosixError and its errno value.
 */
#include "zk/qal/osdep/FileOperations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/Path.h"

namespace zk::qal::osdep::path {
namespace {

using test::Exists;
using test::InTestDir;
using test::Narrow;
using test::ReadFile;
using test::Wide;
using test::WriteFile;

TEST(IsFileTest, RegularFilesMissingPathsAndErrors) {
  WriteFile(InTestDir("/f"), "x");
  // The target "f" is relative to the link's own directory, so it resolves whatever the current
  // directory is.
  ASSERT_EQ(::symlink("f", InTestDir("/link").c_str()), 0);
  EXPECT_TRUE(IsFile(Wide(InTestDir("/f"))));
  EXPECT_TRUE(IsFile(Wide(InTestDir("/link"))));  // links are followed
  EXPECT_FALSE(IsFile(Wide(InTestDir(""))));      // a directory
  EXPECT_FALSE(IsFile(Wide(InTestDir("/missing"))));
  try {
    // A missing entry is a plain false, but a path that leads through a regular file is an error
    // and throws.
    IsFile(Wide(InTestDir("/f/below")));
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), ENOTDIR);
  }
  EXPECT_THROW(IsFile(Wide("f")), exception::InvalidArgument);
  EXPECT_TRUE(IsSymbolicLink(Wide(InTestDir("/link"))));
  EXPECT_FALSE(IsSymbolicLink(Wide(InTestDir("/f"))));
  // Unlike IsFile, this answers false for a relative path instead of throwing.
  EXPECT_FALSE(IsSymbolicLink(Wide("link")));
}

TEST(CopyFileTest, ContentsOverwriteAndSelfCopy) {
  const std::string source = InTestDir("/source");
  const std::string big(4096 * 2 + 17, 'z');  // more than one chunk, not a multiple
  // The sizes are 0, exactly one chunk of 4096, and 8209, which is two chunks and 17 bytes. After
  // the loop the source holds the largest content.
  for (const std::string& content : {std::string(), std::string(4096, 'a'), big}) {
    WriteFile(source, content);
    const std::string target = InTestDir("/copy" + std::to_string(content.size()));
    CopyFile(Wide(source), Wide(target), false);
    EXPECT_EQ(ReadFile(target), content);
  }
  // This copy was made from the empty content, so after overwriting it must hold all 8209 bytes.
  const String copy = Wide(InTestDir("/copy0"));
  EXPECT_THROW(CopyFile(Wide(source), copy, false), exception::FileAlreadyExists);
  CopyFile(Wide(source), copy, true);
  EXPECT_EQ(ReadFile(Narrow(copy)), big);

  // Without the overwrite flag, the source counts as an existing target like any other.
  EXPECT_THROW(CopyFile(Wide(source), Wide(source), false), exception::FileAlreadyExists);
  // The content must survive: opening the target with truncation would empty the source before it
  // was read.
  CopyFile(Wide(source), Wide(source), true);
  EXPECT_EQ(ReadFile(source), big);

  EXPECT_THROW(CopyFile(Wide("rel"), copy, true), exception::InvalidArgument);
  EXPECT_THROW(CopyFile(Wide(InTestDir("/missing")), copy, true), PosixError);
}

TEST(CopyFileTest, ReadFailureIsReported) {
  // A directory opens for reading but cannot be read.
  EXPECT_THROW(CopyFile(Wide(InTestDir("")), Wide(InTestDir("/t")), false), exception::FileReadFailed);
}

TEST(RenameTest, WithinOneFileSystem) {
  WriteFile(InTestDir("/a"), "new");
  WriteFile(InTestDir("/b"), "old");
  // An existing target is replaced without asking; there is no overwrite flag as in CopyFile.
  Rename(Wide(InTestDir("/a")), Wide(InTestDir("/b")));
  EXPECT_FALSE(Exists(InTestDir("/a")));
  EXPECT_EQ(ReadFile(InTestDir("/b")), "new");
  // Renaming a file to itself succeeds and must not lose it.
  Rename(Wide(InTestDir("/b")), Wide(InTestDir("/b")));
  EXPECT_EQ(ReadFile(InTestDir("/b")), "new");
  try {
    Rename(Wide(InTestDir("/missing")), Wide(InTestDir("/b")));
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.code(), 7);
  }
  EXPECT_THROW(Rename(Wide("a"), Wide(InTestDir("/b"))), exception::InvalidArgument);
}

TEST(RemoveFileTest, Modes) {
  const std::string path = InTestDir("/f");
  WriteFile(path, "");
  RemoveFile(Wide(path));
  EXPECT_FALSE(Exists(path));
  // The file is already gone: quiet mode accepts that, while strict mode reports ENOENT.
  RemoveFile(Wide(path), kRemoveQuiet);
  try {
    RemoveFile(Wide(path), kRemoveStrict);
    ADD_FAILURE() << "no exception";
  } catch (const PosixError& e) {
    EXPECT_EQ(e.osError(), ENOENT);
  }
  EXPECT_THROW(RemoveFile(Wide(path), 2), PosixError);
  EXPECT_THROW(RemoveFile(Wide("relative"), kRemoveStrict), exception::InvalidArgument);

  // A link goes, its target stays.
  WriteFile(path, "kept");
  const std::string link = InTestDir("/link");
  // The link comes first and its target second, the reverse of the symlink system call.
  CreateSymbolicLink(Wide(link), Wide(path));
  EXPECT_EQ(Narrow(ReadSymbolicLink(Wide(link))), path);
  RemoveFile(Wide(link));
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(ReadFile(path), "kept");
}

TEST(SymbolicLinkTest, ReadAndCreateFailures) {
  WriteFile(InTestDir("/f"), "");
  // The file exists but is not a link, which counts as a bad argument and not as a system error.
  EXPECT_THROW(ReadSymbolicLink(Wide(InTestDir("/f"))), exception::InvalidArgument);
  EXPECT_THROW(ReadSymbolicLink(Wide("link")), exception::InvalidArgument);
  EXPECT_THROW(CreateSymbolicLink(Wide(InTestDir("/f")), Wide("x")), PosixError);  // exists
  // A link's target need not exist, so 300 characters are allowed although Linux limits a single
  // name to 255 bytes. Reading must return all of them, not a cut text.
  const std::string longTarget(300, 'q');
  CreateSymbolicLink(Wide(InTestDir("/long")), Wide(longTarget));
  EXPECT_EQ(Narrow(ReadSymbolicLink(Wide(InTestDir("/long")))), longTarget);
}

TEST(TemporaryFileNameTest, NamesAFreshFileInTheDirectory) {
  const String name = GetTemporaryFileName(Wide("pre"), Wide(InTestDir("")));
  const std::string text = Narrow(name);
  // rfind with start 0 can match only at the beginning, which makes it a prefix test. The size
  // check then leaves exactly six characters after "pre".
  EXPECT_EQ(text.rfind(InTestDir("/pre"), 0), 0u) << text;
  EXPECT_EQ(text.size(), InTestDir("/pre").size() + 6);
  // Only a name is handed out; no file of that name is left behind.
  EXPECT_FALSE(Exists(text));

  // An empty directory means the temporary directory (TMPDIR points into the test's).
  EXPECT_EQ(Narrow(GetDirectory(GetTemporaryFileName(Wide("p"), String()))), InTestDir("/tmp"));
  EXPECT_THROW(GetTemporaryFileName(String(), Wide(InTestDir(""))), exception::InvalidArgument);
  EXPECT_THROW(GetTemporaryFileName(Wide("p"), Wide("rel")), exception::InvalidArgument);
  EXPECT_THROW(GetTemporaryFileName(Wide("p"), Wide(InTestDir("/missing"))),
               exception::NonexistentException);
}

TEST(CurrentDirectoryTest, SetReturnsThePrevious) {
  // The current directory belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  const String before = GetCurrentDirectory();
  const String previous = SetCurrentDirectory(Wide(InTestDir("/tmp")));
  EXPECT_EQ(Narrow(previous), Narrow(before));
  EXPECT_EQ(Narrow(MakeAbsolute(Wide("x"))), InTestDir("/tmp/x"));
  EXPECT_THROW(SetCurrentDirectory(Wide(InTestDir("/missing"))), PosixError);
  // The failed change must have left the earlier directory in force.
  EXPECT_EQ(Narrow(GetCurrentDirectory()), InTestDir("/tmp"));
  SetCurrentDirectory(before);
}

}  // namespace
}  // namespace zk::qal::osdep::path
