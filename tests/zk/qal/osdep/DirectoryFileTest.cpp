// The directory file's first token: what each content gives, a token too long
// for its reader refused rather than cut, a relative token refused, and a path
// that is not a regular file refused without blocking.
#include "zk/qal/osdep/DirectoryFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/TestDir.h"

namespace zk::qal::osdep {
namespace {

enum class Kind { kMissing, kFile, kFifo, kLink, kDirectory };

TEST(DirectoryFile, TheFirstTokenIsReadAndAnythingElseRefused) {
  const std::string file = cfxtest::TestDir() + "/cfx.dir";
  const std::string target = cfxtest::TestDir() + "/target";
  std::ofstream(target) << "/opt/cfx\n";
  const struct {
    const char* what;
    Kind kind;
    std::string text;
    DirectoryToken answer;
    std::string token;
  } rows[] = {
      {"missing", Kind::kMissing, "", DirectoryToken::kNone, ""},
      {"empty", Kind::kFile, "", DirectoryToken::kNone, ""},
      {"white space only", Kind::kFile, " \t\r\n\v\f", DirectoryToken::kNone, ""},
      {"one token", Kind::kFile, "/opt/cfx\n", DirectoryToken::kFound, "/opt/cfx"},
      {"no final newline", Kind::kFile, "/opt/cfx/", DirectoryToken::kFound, "/opt/cfx/"},
      {"leading blanks and more words", Kind::kFile, "\n\t /opt/cfx  other words\n", DirectoryToken::kFound,
       "/opt/cfx"},
      {"bytes above 0x7f", Kind::kFile, "/opt/\xc3\xa9t\xc3\xa9 x", DirectoryToken::kFound, "/opt/\xc3\xa9t\xc3\xa9"},
      {"exactly the limit", Kind::kFile, "/" + std::string(15, 'a') + "\n", DirectoryToken::kFound,
       "/" + std::string(15, 'a')},
      {"one byte over", Kind::kFile, "/" + std::string(16, 'a'), DirectoryToken::kTooLong, ""},
      {"far over", Kind::kFile, std::string(5000, 'a') + " b", DirectoryToken::kTooLong, ""},
      {"relative", Kind::kFile, "opt/cfx\n", DirectoryToken::kRelative, ""},
      {"the current directory", Kind::kFile, ".", DirectoryToken::kRelative, ""},
      {"a FIFO", Kind::kFifo, "", DirectoryToken::kNotAFile, ""},
      {"a link to a good file", Kind::kLink, "", DirectoryToken::kNotAFile, ""},
      {"a directory", Kind::kDirectory, "", DirectoryToken::kNotAFile, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(file);
    switch (row.kind) {
      case Kind::kMissing:
        break;
      case Kind::kFile:
        std::ofstream(file, std::ios::binary) << row.text;
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case Kind::kLink:
        std::filesystem::create_symlink(target, file);
        break;
      case Kind::kDirectory:
        std::filesystem::create_directory(file);
        break;
    }
    std::string token = "stale";
    EXPECT_EQ(ReadDirectoryToken(file.c_str(), 16, token), row.answer);
    EXPECT_EQ(token, row.token);
  }
}

// A file that cannot be opened for want of descriptors is no missing file: its
// reader is told to come again, not that there is no installation.
TEST(DirectoryFile, NoDescriptorLeftIsToldApartFromAMissingFile) {
  const std::string file = cfxtest::TestDir() + "/cfx.dir";
  std::ofstream(file) << "/opt/cfx\n";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::dup(0);  // every descriptor below it is taken
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::string token = "stale";
  const DirectoryToken answer = ReadDirectoryToken(file.c_str(), 16, token);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(answer, DirectoryToken::kNoDescriptors);
  EXPECT_EQ(token, "");
  EXPECT_EQ(ReadDirectoryToken(file.c_str(), 16, token), DirectoryToken::kFound) << "once one frees";
}

}  // namespace
}  // namespace zk::qal::osdep
