/*
 * Reads the leading four bytes of a regular file through a raw descriptor and joins them most
 * significant first, so 00 00 01 02 gives 258.
 */
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

HRESULT ReadConfigFileVersion(const zk::qal::String& path, uint32_t* version) {
  if (version == nullptr) return E_POINTER;
  *version = 0;
  const zk::qal::ANSIString narrow(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // turns it away.
  const int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return E_FAIL;
  struct stat info{};
  uint8_t bytes[4] = {};
  size_t got = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    while (got < sizeof bytes) {
      const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (got != sizeof bytes) return E_FAIL;
  *version = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  return S_OK;
}
