#include "zk/qal/osdep/BinaryFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zk/qal/Exception.h"
#include "zk/qal/NumericCast.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/SafeClose.h"

namespace zk::qal::osdep {

namespace {

constexpr uint32_t kMaxBlock = 0x7FFFFFFF;
// The largest payload whose block size (payload + 4) still fits the result.
constexpr uint32_t kMaxPayload = kMaxBlock - 4;

int OpenFlags(uint32_t mode) {
  int flags = 0;
  if (mode & BinaryFile::Read) flags |= O_RDONLY;
  if (mode & BinaryFile::Write) flags |= O_WRONLY;
  if (mode & BinaryFile::ReadWrite) flags |= O_RDWR;
  if (mode & BinaryFile::Truncate) flags |= O_TRUNC;
  if (mode & BinaryFile::Create) flags |= O_CREAT;
  return flags;
}

uint32_t Reversed(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Repeats `transfer` (read or write) until n bytes moved. A result of 0 or an
// error other than EINTR ends it; `moved` tells how far it got.
template <class Transfer>
bool TransferAll(uint32_t n, uint32_t& moved, Transfer transfer) {
  moved = 0;
  while (moved < n) {
    errno = 0;
    const ssize_t result = transfer(moved, n - moved);
    if (result > 0) {
      moved += static_cast<uint32_t>(result);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t ReadFully(int fd, void* buffer, uint32_t n) {
  if (n == 0) return 0;
  const int32_t count = NumericCast<int32_t>(n);
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint32_t got = 0;
  const bool complete = TransferAll(n, got, [&](uint32_t done, uint32_t left) {
    return ::read(fd, bytes + done, left);
  });
  if (complete) return count;
  const int error = errno;
  if (got > 0) ::lseek(fd, -static_cast<off_t>(got), SEEK_CUR);
  errno = error;
  return -1;
}

int32_t WriteFully(int fd, const void* data, uint32_t n) {
  if (n == 0) return 0;
  const int32_t count = NumericCast<int32_t>(n);
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t put = 0;
  const bool complete = TransferAll(n, put, [&](uint32_t done, uint32_t left) {
    return ::write(fd, bytes + done, left);
  });
  return complete ? count : -1;
}

BinaryFile::BinaryFile(const String& path, uint32_t mode, bool noThrow) {
  if (noThrow) {
    tryOpen(path, mode);
  } else {
    open(path, mode);
  }
}

int32_t BinaryFile::tryOpen(const String& path, uint32_t mode) {
  if (fd_ != -1) {
    errno = EINVAL;
    return -1;
  }
  const int flags = OpenFlags(mode);
  const mode_t permissions = (flags & O_CREAT) ? 0600 : 0;
  const ANSIString narrow(path);
  fd_ = detail::RetryOnEintr([&] { return ::open(narrow.c_str(), flags, permissions); });
  return fd_ == -1 ? -1 : 0;
}

void BinaryFile::open(const String& path, uint32_t mode) {
  if (tryOpen(path, mode) == -1) ZK_QAL_THROW(PosixError);
}

void BinaryFile::close() noexcept {
  if (fd_ == -1) return;
  SafeClose(fd_);
  fd_ = -1;
}

int32_t BinaryFile::read(void* buffer, uint32_t n) noexcept {
  if (fd_ == -1) return -1;
  return static_cast<int32_t>(::read(fd_, buffer, std::min(n, kMaxBlock)));
}

int32_t BinaryFile::write(const void* data, uint32_t n) noexcept {
  if (fd_ == -1) return -1;
  return static_cast<int32_t>(::write(fd_, data, std::min(n, kMaxBlock)));
}

int64_t BinaryFile::seek(int64_t offset, int origin) noexcept {
  if (fd_ == -1) return -1;
  return ::lseek(fd_, static_cast<off_t>(offset), origin);
}

int32_t BinaryFile::readExact(void* buffer, uint32_t n) {
  if (fd_ == -1) return -1;
  return ReadFully(fd_, buffer, n);
}

int32_t BinaryFile::writeExact(const void* data, uint32_t n) {
  if (fd_ == -1) return -1;
  return WriteFully(fd_, data, n);
}

int32_t BinaryFile::writeBlock(const void* data, uint32_t length, bool reverse) {
  if (fd_ == -1 || length > kMaxPayload) return -1;
  const uint32_t prefix = reverse ? Reversed(length) : length;
  if (writeExact(&prefix, sizeof prefix) == -1) return -1;
  if (writeExact(data, length) == -1) return -1;
  return static_cast<int32_t>(length + sizeof prefix);
}

int32_t BinaryFile::truncate(int64_t length) {
  if (fd_ == -1) return -1;
  if (detail::RetryOnEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) == -1)
    ZK_QAL_THROW(PosixError);
  return 0;
}

int32_t BinaryFile::sync() {
  if (fd_ == -1) return -1;
  if (detail::RetryOnEintr([&] { return ::fsync(fd_); }) == -1) ZK_QAL_THROW(PosixError);
  return 0;
}

}  // namespace zk::qal::osdep
