#pragma once
// The floor an open that backs its file up is measured against: a plain copy of the
// file and one fdatasync of the copy.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchRounds.h"

namespace cfxbench {

// Seconds that copying `from` to `to` (replaced) and syncing the copy take.
inline double CopyAndSyncSeconds(const std::string& from, const std::string& to) {
  std::filesystem::remove(to);
  return Seconds([&] {
    std::filesystem::copy_file(from, to);
    const int fd = ::open(to.c_str(), O_WRONLY);
    if (fd < 0 || ::fdatasync(fd) != 0) std::abort();
    ::close(fd);
  });
}

}  // namespace cfxbench
