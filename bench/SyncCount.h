#pragma once
// Counts and times every fsync and fdatasync of the program, whichever engine makes
// it; the real call goes to the kernel. The definitions replace the C library's
// calls, so a bench program includes this header in exactly one of its files.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace cfxbench {

inline std::atomic<int64_t> gSyncs{0};
inline std::atomic<int64_t> gSyncNanos{0};

inline int TimedSync(long call, int fd) {
  ++gSyncs;
  const auto start = std::chrono::steady_clock::now();
  const int result = int(::syscall(call, fd));
  gSyncNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// Syncs made while fn runs and their nanoseconds, added to count and nanos.
inline double CountingSyncs(int64_t& count, int64_t& nanos, const std::function<double()>& fn) {
  const int64_t before = gSyncs.load();
  const int64_t nanosBefore = gSyncNanos.load();
  const double seconds = fn();
  count += gSyncs.load() - before;
  nanos += gSyncNanos.load() - nanosBefore;
  return seconds;
}

}  // namespace cfxbench

extern "C" int fsync(int fd) { return cfxbench::TimedSync(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return cfxbench::TimedSync(SYS_fdatasync, fd); }
