#include "zk/qal/osdep/SafeClose.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/zk/qal/osdep/FileTestUtil.h"

namespace zk::qal::osdep {
namespace {

TEST(SafeCloseTest, WritableDescriptorsAndCloseResults) {
  const std::string path = test::InTestDir("/f");
  test::WriteFile(path, "");
  struct Case {
    int flags;
    bool writable;
  };
  for (const Case c : {Case{O_RDONLY, false}, Case{O_WRONLY, true}, Case{O_RDWR, true}}) {
    const int fd = ::open(path.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IsWritableDescriptor(fd), c.writable) << c.flags;
    EXPECT_EQ(SafeClose(fd), 0);
    // Closed now: its flags cannot be read, which counts as writable, and a
    // second close fails like close itself.
    EXPECT_TRUE(IsWritableDescriptor(fd));
    EXPECT_EQ(SafeClose(fd), -1);
    EXPECT_EQ(errno, EBADF);
  }
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("kept", file);
  EXPECT_EQ(SafeFclose(file), 0);
  EXPECT_EQ(test::ReadFile(path), "kept");
}

}  // namespace
}  // namespace zk::qal::osdep
