/*
 * Keeps the message and error number given at construction, and derives code() from the number at
 * each call instead of storing it.
 */
#include "zk/qal/osdep/OSException.h"

#include <cerrno>
#include <cstring>

namespace zk::qal::osdep {

namespace {
constexpr int32_t kOSErrorCode = 42;
constexpr int32_t kNotFoundCode = 7;
}  // namespace

OSException::OSException() : message_("Unknown error"), osError_(0) {}

OSException::OSException(const ANSIString& message, int32_t osError)
    : message_(message), osError_(osError) {}

int32_t OSException::code() const noexcept { return kOSErrorCode; }

// errno is read before anything else can change it.
PosixError::PosixError() : PosixError(errno) {}

PosixError::PosixError(int32_t osError) : OSException(ANSIString(std::strerror(osError)), osError) {}

PosixError::PosixError(const ANSIString& message, int32_t osError) : OSException(message, osError) {}

// EACCES, for example, passes both tests and gets the base class's 42, while ENOENT gives 7 and 0
// stays 0.
int32_t PosixError::code() const noexcept {
  if (osError() == 0) return 0;
  if (osError() == ENOENT) return kNotFoundCode;
  return OSException::code();
}

}  // namespace zk::qal::osdep
