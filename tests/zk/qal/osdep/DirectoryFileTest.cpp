// The directory file's first token: what each content gives, and a token too
// long for its reader refused rather than cut.
#include "zk/qal/osdep/DirectoryFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/common/TestDir.h"

namespace zk::qal::osdep {
namespace {

TEST(DirectoryFile, TheFirstTokenIsReadAndAnOverLongOneRefused) {
  const std::string file = cfxtest::TestDir() + "/cfx.dir";
  const struct {
    const char* what;
    bool exists;
    std::string text;
    DirectoryToken answer;
    std::string token;
  } rows[] = {
      {"missing", false, "", DirectoryToken::kNone, ""},
      {"empty", true, "", DirectoryToken::kNone, ""},
      {"white space only", true, " \t\r\n\v\f", DirectoryToken::kNone, ""},
      {"one token", true, "/opt/cfx\n", DirectoryToken::kFound, "/opt/cfx"},
      {"no final newline", true, "/opt/cfx/", DirectoryToken::kFound, "/opt/cfx/"},
      {"leading blanks and more words", true, "\n\t /opt/cfx  other words\n", DirectoryToken::kFound, "/opt/cfx"},
      {"bytes above 0x7f", true, "/opt/\xc3\xa9t\xc3\xa9 x", DirectoryToken::kFound, "/opt/\xc3\xa9t\xc3\xa9"},
      {"exactly the limit", true, std::string(16, 'a') + "\n", DirectoryToken::kFound, std::string(16, 'a')},
      {"one byte over", true, std::string(17, 'a'), DirectoryToken::kTooLong, ""},
      {"far over", true, std::string(5000, 'a') + " b", DirectoryToken::kTooLong, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::remove(file.c_str());
    if (row.exists) std::ofstream(file, std::ios::binary) << row.text;
    std::string token = "stale";
    EXPECT_EQ(ReadDirectoryToken(file.c_str(), 16, token), row.answer);
    EXPECT_EQ(token, row.token);
  }
}

}  // namespace
}  // namespace zk::qal::osdep
