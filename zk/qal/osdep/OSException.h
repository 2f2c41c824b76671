#pragma once
// Exceptions that carry an operating-system error number. OSException answers
// code() 42; PosixError narrows that to 0 for "no error" and 7 for ENOENT, so
// callers can tell a missing file from other failures without reading errno.
#include <cstdint>

#include "zk/qal/Exception.h"
#include "zk/qal/String.h"

namespace zk::qal::osdep {

class OSException : public exception::Exception {
 public:
  OSException();  // "Unknown error", number 0
  OSException(const ANSIString& message, int32_t osError);

  const char* what() const noexcept override { return message_.c_str(); }
  int32_t code() const noexcept override;
  virtual int32_t osError() const noexcept { return osError_; }

 private:
  ANSIString message_;
  int32_t osError_;
};

class PosixError : public OSException {
 public:
  PosixError();  // from the current errno
  explicit PosixError(int32_t osError);  // the system's text for the number
  PosixError(const ANSIString& message, int32_t osError);

  int32_t code() const noexcept override;
};

}  // namespace zk::qal::osdep
