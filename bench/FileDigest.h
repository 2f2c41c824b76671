#pragma once
// Reading a whole file and digesting it with MD5: the bare work a cache or settings
// check is measured beside. Aborts when the file does not open.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/Md5.h"

namespace cfxbench {

inline void ReadAndDigest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  zk::qal::Md5 md5;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) md5.update(chunk, static_cast<size_t>(n));
  ::close(fd);
  uint8_t digest[zk::qal::kMd5Size];
  md5.finish(digest);
  benchmark::DoNotOptimize(digest);
}

}  // namespace cfxbench
