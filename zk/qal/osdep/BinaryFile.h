#pragma once
// zk::qal::osdep::BinaryFile owns one file descriptor (-1 when closed) and
// nothing else: no path, mode or cached position. Reads and writes are single
// calls (read, write) or exact (readExact, writeExact: every byte or -1).
// Results are 32-bit counts, -1 on failure with errno as the system left it.
// Every operation on a closed file returns -1 and touches nothing. Offsets and
// lengths are 64-bit so files past 2 GiB work on the 32-bit target too.
//
// Block form (readBlock, writeBlock): a 4-byte count in the machine's byte
// order (reversed on request) followed by that many bytes; a count above
// 2^31-1 is invalid.
#include <cstdint>

#include "zk/qal/String.h"

namespace zk::qal {
class AutoBuffer;
}

namespace zk::qal::osdep {

// Reads exactly n bytes, repeating short and interrupted reads. n on success;
// -1 at end of file or on an error, with the file position put back where it
// was on entry. n = 0 returns 0 without a call; n above 2^31-1 throws
// OutOfRange before anything is read.
int32_t ReadFully(int fd, void* buffer, uint32_t n);
// Writes exactly n bytes the same way; a failure returns -1 and leaves what
// was written.
int32_t WriteFully(int fd, const void* data, uint32_t n);

class BinaryFile {
 public:
  // Open mode bits, combined by OR; give exactly one of Read, Write, ReadWrite.
  // A file made through Create gets 0600 less the umask.
  enum OpenMode : uint32_t {
    Read = 0x01,
    Write = 0x02,
    ReadWrite = 0x04,
    Truncate = 0x08,
    Create = 0x10,
  };

  BinaryFile() noexcept = default;
  // Opens through tryOpen when noThrow is set (a failure leaves the file
  // closed and errno set), else through open (a failure throws PosixError).
  BinaryFile(const String& path, uint32_t mode, bool noThrow = false);
  ~BinaryFile() { close(); }
  BinaryFile(const BinaryFile&) = delete;
  BinaryFile& operator=(const BinaryFile&) = delete;

  // 0, or -1 on failure; an open file stays open and gives EINVAL.
  int32_t tryOpen(const String& path, uint32_t mode);
  // tryOpen, throwing PosixError built from errno on failure.
  void open(const String& path, uint32_t mode);
  // Closes the file, flushed to disk first on a real-time kernel as
  // SafeClose does. 0, or -1 with errno when the flush or the close failed:
  // the data may not have reached the file. The file is closed either way.
  int32_t close() noexcept;
  bool isOpen() const noexcept { return fd_ != -1; }
  int descriptor() const noexcept { return fd_; }

  int32_t read(void* buffer, uint32_t n) noexcept;
  int32_t write(const void* data, uint32_t n) noexcept;
  // The new position, or -1. origin is SEEK_SET, SEEK_CUR or SEEK_END.
  int64_t seek(int64_t offset, int origin) noexcept;
  int32_t readExact(void* buffer, uint32_t n);
  int32_t writeExact(const void* data, uint32_t n);
  // Append what they read to the buffer: readAppend up to n bytes in one read
  // call, readExactAppend exactly n bytes (-1 at end of file, the position put
  // back). The count read, or -1; the buffer then holds exactly what came, so
  // a failure, including a buffer that cannot grow, leaves it unchanged.
  int32_t readAppend(AutoBuffer& buffer, uint32_t n);
  int32_t readExactAppend(AutoBuffer& buffer, uint32_t n);
  // Appends the payload of one block: payload length + 4, or -1 with both the
  // buffer and the file position as on entry. A count beyond the end of a
  // regular file is refused before the buffer grows.
  int32_t readBlock(AutoBuffer& buffer, bool reverse);
  // length + 4, or -1 (nothing written when length + 4 passes 2^31-1; the
  // prefix stays written when the payload fails).
  int32_t writeBlock(const void* data, uint32_t length, bool reverse);
  // 0; PosixError on failure (but -1 on a closed file).
  int32_t truncate(int64_t length);
  int32_t sync();

 private:
  int fd_ = -1;
};

}  // namespace zk::qal::osdep
