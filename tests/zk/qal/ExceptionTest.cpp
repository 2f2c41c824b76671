/*
 * Pins the text and numeric code of the library's exceptions, which callers see through the common
 * base class. Objects built directly carry no location, while those thrown through ZK_QAL_THROW
 * record the line and bare file name of the throw and keep them when copied. The last test
 * confirms that handlers for a base type catch the derived ones.
 */
#include "zk/qal/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace zk::qal::exception {
namespace {

// The error is held through a pointer to the base class, so what() must reach the derived class's
// text by virtual call.
struct Fixed {
  std::shared_ptr<Exception> error;
  const char* what;
  uint32_t code;
};

TEST(ExceptionTest, FixedMessagesAndCodes) {
  // A code does not identify a class by itself: OutOfRange and BoundExceeded share 0x8ABC7007 and
  // differ in type and text.
  const Fixed cases[] = {
      {std::make_shared<Exception>(), "unspecified exception", 0xFFFFFFFF},
      {std::make_shared<OutOfRange>(), "Out of range", 0x8ABC7007},
      {std::make_shared<BoundExceeded>(), "A request was made that would exceed the bounds",
       0x8ABC7007},
      {std::make_shared<ObjectAlreadyExists>(), "Object already exists", 0x8ABC7009},
      {std::make_shared<NonexistentException>(), "The object does not exist", 0x8ABC700A},
      {std::make_shared<InvalidOperation>(), "Invalid operation", 0x8ABC700E},
      {std::make_shared<InvalidArgument>(), "Invalid argument(s)", 0x8ABC700F},
      {std::make_shared<FileWriteFailed>(), "Write file operation failed", 0x8ABC7011},
      {std::make_shared<FileReadFailed>(), "Read file operation failed", 0x8ABC7012},
      {std::make_shared<DeserializationError>(), "Failed to deserialize", 0x8ABC7014},
      {std::make_shared<BufferOverflow>(), "Buffer overflowed", 0x8ABC7017},
      {std::make_shared<FileAlreadyExists>(), "File already exists", 0x8ABC701B},
      {std::make_shared<InvalidLocale>(), "Invalid locale", 0x8ABC7024},
      {std::make_shared<InvalidSequence>(), "Invalid UTF8 encoding sequence", 0x8ABC7030},
      {std::make_shared<BadGuidString>(), "Badly formatted Guid string.", 0x8ABC7032},
      {std::make_shared<UnableToConvert>(), "Unable to convert.", 0x8ABC7034},
      {std::make_shared<NotImplemented>(), "Not implemented", 0x80004001},
  };
  for (const Fixed& c : cases) {
    EXPECT_STREQ(c.error->what(), c.what);
    EXPECT_EQ(static_cast<uint32_t>(c.error->code()), c.code) << c.what;
    EXPECT_EQ(c.error->line(), 0) << c.what;
    EXPECT_EQ(c.error->file(), nullptr) << c.what;
  }
}

TEST(ExceptionTest, ThrowRecordsTheThrowSiteAndKeepsItInCopies) {
  // The throw has to stay exactly two lines below this one; a line inserted between them breaks
  // the comparison.
  const int32_t line = __LINE__ + 2;
  try {
    ZK_QAL_THROW(InvalidOperation);
  } catch (const Exception& e) {
    EXPECT_EQ(e.line(), line);
    EXPECT_STREQ(e.file(), "ExceptionTest");  // the file's own name, wherever the tree lies
    const Exception copy(e);
    EXPECT_EQ(copy.line(), line);
    // This compares the pointers, not the characters: a copy refers to the same file name as the
    // original.
    EXPECT_EQ(copy.file(), e.file());
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(ExceptionTest, HandlersForABaseCatchDerivedClasses) {
  // EXPECT_THROW accepts a derived type too, since it catches by the named type.
  EXPECT_THROW(ZK_QAL_THROW(OutOfRange), std::exception);
  EXPECT_THROW(ZK_QAL_THROW(NotImplemented), Exception);
  EXPECT_THROW(ZK_QAL_THROW(InvalidSequence), Exception);
}

}  // namespace
}  // namespace zk::qal::exception
