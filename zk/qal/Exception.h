#pragma once
// The base library's exception hierarchy. Every failure inside the base library
// is one of these, thrown by value and stamped with the file and line of its
// throw site (ZK_QAL_THROW). Each class answers a fixed message and a fixed
// 32-bit code; the "2" classes and AccessDenied carry a message built at the
// throw site and keep the code of their base.
#include <cstdint>
#include <exception>
#include <utility>

#include "zk/qal/SourceName.h"
#include "zk/qal/String.h"

namespace zk::qal::exception {

class Exception : public std::exception {
 public:
  Exception() = default;
  ~Exception() override = default;

  const char* what() const noexcept override;
  virtual int32_t code() const noexcept;

  // Line 0 and a null file until the throw site sets them. The file text is
  // static and never owned.
  int32_t line() const noexcept { return line_; }
  const char* file() const noexcept { return file_; }
  void setLocation(const char* file, int32_t line) noexcept {
    file_ = file;
    line_ = line;
  }

 private:
  int32_t line_ = 0;
  const char* file_ = nullptr;
};

// A class with a fixed message and code.
#define ZK_QAL_FIXED_EXCEPTION(Name, Base)              \
  class Name : public Base {                            \
   public:                                              \
    const char* what() const noexcept override;         \
    int32_t code() const noexcept override;             \
  }

ZK_QAL_FIXED_EXCEPTION(OutOfRange, Exception);
ZK_QAL_FIXED_EXCEPTION(BoundExceeded, Exception);
ZK_QAL_FIXED_EXCEPTION(ObjectAlreadyExists, Exception);
ZK_QAL_FIXED_EXCEPTION(NonexistentException, Exception);
ZK_QAL_FIXED_EXCEPTION(InvalidOperation, Exception);
ZK_QAL_FIXED_EXCEPTION(InvalidArgument, Exception);
ZK_QAL_FIXED_EXCEPTION(FileWriteFailed, Exception);
ZK_QAL_FIXED_EXCEPTION(FileReadFailed, Exception);
ZK_QAL_FIXED_EXCEPTION(DeserializationError, Exception);
ZK_QAL_FIXED_EXCEPTION(BufferOverflow, Exception);
ZK_QAL_FIXED_EXCEPTION(FileAlreadyExists, Exception);
ZK_QAL_FIXED_EXCEPTION(InvalidLocale, Exception);
ZK_QAL_FIXED_EXCEPTION(InvalidSequence, Exception);
ZK_QAL_FIXED_EXCEPTION(BadGuidString, Exception);
ZK_QAL_FIXED_EXCEPTION(UnableToConvert, Exception);
ZK_QAL_FIXED_EXCEPTION(NotImplemented, Exception);

#undef ZK_QAL_FIXED_EXCEPTION

// Classes whose message is a fixed prefix followed by the text given at the
// throw site; the code is their base's.
class OutOfRange2 : public OutOfRange {
 public:
  explicit OutOfRange2(const ANSIString& text);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ANSIString message_;
};

class BoundExceeded2 : public BoundExceeded {
 public:
  explicit BoundExceeded2(const ANSIString& text);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ANSIString message_;
};

class InvalidArgument2 : public InvalidArgument {
 public:
  explicit InvalidArgument2(const ANSIString& text);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ANSIString message_;
};

// "Access denied: " followed by the path in the locale's narrow encoding.
class AccessDenied : public Exception {
 public:
  explicit AccessDenied(const String& path);
  const char* what() const noexcept override { return message_.c_str(); }
  int32_t code() const noexcept override;

 private:
  ANSIString message_;
};

// Throws an E built from `args`, stamped with `file` and `line`.
template <class E, class... Args>
[[noreturn]] void ThrowAt(const char* file, int32_t line, Args&&... args) {
  E error(std::forward<Args>(args)...);
  error.setLocation(file, line);
  throw error;
}

}  // namespace zk::qal::exception

// Throws the exception class `Type` (constructor arguments follow) stamped
// with the bare name of the throw site's file and its line.
#define ZK_QAL_THROW(Type, ...) \
  ::zk::qal::exception::ThrowAt<Type>(ZK_QAL_SOURCE_NAME, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The same with a fixed line: the location that callers and logs know the
// failure by, which is not the line it happens to stand on.
#define ZK_QAL_THROW_AT(Type, line, ...) \
  ::zk::qal::exception::ThrowAt<Type>(ZK_QAL_SOURCE_NAME, (line)__VA_OPT__(, ) __VA_ARGS__)
