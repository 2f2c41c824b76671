/*
 * Checks how an operating system error number becomes an exception code and a message. A table
 * drives the mapping for PosixError, then the general OSException is compared with it, with and
 * without a text of its own. The remaining tests take the number from errno and catch the error
 * through its base class.
 */
#include "zk/qal/osdep/OSException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zk::qal::osdep {
namespace {

TEST(OSExceptionTest, CodesMessagesAndNumbers) {
  struct Case {
    int32_t number;
    int32_t code;
  };
  for (const Case c : {Case{0, 0}, Case{ENOENT, 7}, Case{EACCES, 42}, Case{ENOTDIR, 42}}) {
    const PosixError error(c.number);
    EXPECT_EQ(error.code(), c.code) << c.number;
    EXPECT_EQ(error.osError(), c.number);
    EXPECT_STREQ(error.what(), std::strerror(c.number));
  }
  // Without a number the general exception still carries code 42, while PosixError(0) above
  // carries code 0.
  const OSException unknown;
  EXPECT_STREQ(unknown.what(), "Unknown error");
  EXPECT_EQ(unknown.code(), 42);
  EXPECT_EQ(unknown.osError(), 0);

  const OSException withText(ANSIString("disk on fire"), ENOENT);
  EXPECT_STREQ(withText.what(), "disk on fire");
  EXPECT_EQ(withText.code(), 42);  // only PosixError singles out ENOENT
  const PosixError posixText(ANSIString("gone"), ENOENT);
  EXPECT_STREQ(posixText.what(), "gone");
  EXPECT_EQ(posixText.code(), 7);
}

TEST(OSExceptionTest, DefaultPosixErrorTakesErrno) {
  // No call may come between this line and the constructor, as it could overwrite errno.
  errno = EBADF;
  const PosixError error;
  EXPECT_EQ(error.osError(), EBADF);
  EXPECT_STREQ(error.what(), std::strerror(EBADF));
}

TEST(OSExceptionTest, CaughtThroughTheBaseWithItsLocation) {
  try {
    ZK_QAL_THROW(PosixError, ENOENT);
  } catch (const exception::Exception& e) {
    EXPECT_EQ(e.code(), 7);
    EXPECT_NE(e.line(), 0);
    EXPECT_EQ(dynamic_cast<const OSException&>(e).osError(), ENOENT);
  }
}

}  // namespace
}  // namespace zk::qal::osdep
