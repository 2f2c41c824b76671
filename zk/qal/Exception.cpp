/*
 * Supplies the messages and codes of the exception classes, and functions that throw some of them
 * on a caller's behalf. Fixed classes return a literal, while classes with a caller's text build
 * the whole message in the constructor, and what() returns that stored buffer for as long as the
 * exception lives. The throwing functions go through ThrowAt, which keeps the file pointer without
 * copying the text, so the text must outlive the exception.
 */
#include "zk/qal/Exception.h"

#include "zk/qal/Raise.h"

namespace zk::qal::exception {

namespace {
// Keeps the bit pattern but makes the code signed: 0x80004001 becomes -2147467263.
constexpr int32_t Code(uint32_t bits) { return static_cast<int32_t>(bits); }
}  // namespace

const char* Exception::what() const noexcept { return "unspecified exception"; }
int32_t Exception::code() const noexcept { return -1; }

#define ZK_QAL_DEFINE(Name, text, bits)                                  \
  const char* Name::what() const noexcept { return text; }               \
  int32_t Name::code() const noexcept { return Code(bits); }

// OutOfRange and BoundExceeded share one code, so only the type or the message tells them apart.
ZK_QAL_DEFINE(OutOfRange, "Out of range", 0x8ABC7007)
ZK_QAL_DEFINE(BoundExceeded, "A request was made that would exceed the bounds", 0x8ABC7007)
ZK_QAL_DEFINE(ObjectAlreadyExists, "Object already exists", 0x8ABC7009)
ZK_QAL_DEFINE(NonexistentException, "The object does not exist", 0x8ABC700A)
ZK_QAL_DEFINE(InvalidOperation, "Invalid operation", 0x8ABC700E)
ZK_QAL_DEFINE(InvalidArgument, "Invalid argument(s)", 0x8ABC700F)
ZK_QAL_DEFINE(FileWriteFailed, "Write file operation failed", 0x8ABC7011)
ZK_QAL_DEFINE(FileReadFailed, "Read file operation failed", 0x8ABC7012)
ZK_QAL_DEFINE(DeserializationError, "Failed to deserialize", 0x8ABC7014)
ZK_QAL_DEFINE(BufferOverflow, "Buffer overflowed", 0x8ABC7017)
ZK_QAL_DEFINE(FileAlreadyExists, "File already exists", 0x8ABC701B)
ZK_QAL_DEFINE(InvalidLocale, "Invalid locale", 0x8ABC7024)
ZK_QAL_DEFINE(InvalidSequence, "Invalid UTF8 encoding sequence", 0x8ABC7030)
ZK_QAL_DEFINE(BadGuidString, "Badly formatted Guid string.", 0x8ABC7032)
ZK_QAL_DEFINE(UnableToConvert, "Unable to convert.", 0x8ABC7034)
ZK_QAL_DEFINE(NotImplemented, "Not implemented", 0x80004001)

#undef ZK_QAL_DEFINE

OutOfRange2::OutOfRange2(const ANSIString& text) : message_("Out of range: ") {
  message_ += text;
}

BoundExceeded2::BoundExceeded2(const ANSIString& text)
    : message_("A request was made that would exceed the bounds: ") {
  message_ += text;
}

InvalidArgument2::InvalidArgument2(const ANSIString& text) : message_("Invalid argument(s): ") {
  message_ += text;
}

AccessDenied::AccessDenied(const String& path) : message_("Access denied: ") {
  message_ += ANSIString(path);
}
// This class derives directly from Exception, so without the override its code would be -1.
int32_t AccessDenied::code() const noexcept { return Code(0x8ABC7019); }

// The location comes in as arguments because ZK_QAL_THROW used here would stamp this file instead
// of the caller's.
void RaiseOutOfRange(const char* file, int32_t line) { ThrowAt<OutOfRange>(file, line); }

void RaiseOutOfRange2(const char* text, const char* file, int32_t line) {
  ThrowAt<OutOfRange2>(file, line, ANSIString(text));
}

void RaiseBoundExceeded2(const char* text, const char* file, int32_t line) {
  ThrowAt<BoundExceeded2>(file, line, ANSIString(text));
}

void RaiseBufferOverflow(const char* file, int32_t line) { ThrowAt<BufferOverflow>(file, line); }

void RaiseDeserializationError(const char* file, int32_t line) {
  ThrowAt<DeserializationError>(file, line);
}

}  // namespace zk::qal::exception
