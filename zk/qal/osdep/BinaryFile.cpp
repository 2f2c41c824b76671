#include "zk/qal/osdep/BinaryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "zk/qal/AutoBuffer.h"
#include "zk/qal/Exception.h"
#include "zk/qal/NumericCast.h"
#include "zk/qal/osdep/Eintr.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RealTimeKernel.h"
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

// True unless the descriptor is a regular file with fewer than n bytes after
// its position. Pipes and devices cannot tell; their reads end the block.
bool FileHolds(int fd, uint32_t n) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return true;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  return position == -1 || (info.st_size >= position && static_cast<uint64_t>(info.st_size - position) >= n);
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

// Grows the buffer by n, lets `readInto` fill the new bytes, then gives back
// the bytes that did not come. A buffer that cannot grow is left as it was.
template <class ReadInto>
int32_t ReadAppending(AutoBuffer& buffer, uint32_t n, ReadInto readInto) {
  const uint32_t size = buffer.size();
  try {
    buffer.grow(n);
  } catch (const std::exception&) {
    errno = ENOMEM;
    return -1;
  }
  const int32_t got = readInto(buffer.data() + size);
  buffer.shrink(got == -1 ? n : n - static_cast<uint32_t>(got));
  return got;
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

int32_t BinaryFile::close() noexcept {
  if (fd_ == -1) return 0;
  const int fd = std::exchange(fd_, -1);
  int error = 0;
  // The flush a real-time kernel needs, as SafeClose makes it; unlike there,
  // the descriptor is closed even when it fails.
  if (IsRealTimeKernel() && IsWritableDescriptor(fd) &&
      detail::RetryOnEintr([&] { return ::fsync(fd); }) == -1)
    error = errno;
  if (::close(fd) == -1 && error == 0) error = errno;  // never repeated: the descriptor is gone
  if (error == 0) return 0;
  errno = error;
  return -1;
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

int32_t BinaryFile::readAppend(AutoBuffer& buffer, uint32_t n) {
  if (fd_ == -1) return -1;
  const uint32_t wanted = std::min(n, kMaxBlock);
  return ReadAppending(buffer, wanted, [&](uint8_t* at) { return read(at, wanted); });
}

int32_t BinaryFile::readExactAppend(AutoBuffer& buffer, uint32_t n) {
  if (fd_ == -1) return -1;
  static_cast<void>(NumericCast<int32_t>(n));  // refuse a huge count before the buffer grows for it
  return ReadAppending(buffer, n, [&](uint8_t* at) { return ReadFully(fd_, at, n); });
}

int32_t BinaryFile::readBlock(AutoBuffer& buffer, bool reverse) {
  if (fd_ == -1) return -1;
  uint32_t count = 0;
  if (readExact(&count, sizeof count) == -1) return -1;
  if (reverse) count = Reversed(count);
  // Longer payloads are not blocks: their size would not fit the result. A
  // count from the file is believed only as far as the file reaches, so a
  // damaged count cannot make the buffer grow by gigabytes.
  const bool valid = count <= kMaxPayload && FileHolds(fd_, count);
  if (!valid || readExactAppend(buffer, count) == -1) {
    const int error = valid ? errno : EINVAL;
    ::lseek(fd_, -static_cast<off_t>(sizeof count), SEEK_CUR);
    errno = error;
    return -1;
  }
  return static_cast<int32_t>(count + sizeof count);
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
