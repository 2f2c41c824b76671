#pragma once
// Another process's open file, taken into this one (pidfd_getfd): the same open
// file description, so the locks on it stay held after that process has ended,
// as the kernel keeps a dead process's lock while anything still refers to its
// open file.
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace cfxtest {

// A descriptor of this process for the file at `path` that process `pid` has
// open; -1 when it has none or the file cannot be taken (the caller closes it).
inline int TakeOpenFile(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() != path) continue;
    // Through syscall(2): this C library's header declares the calls without C linkage.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return -1;
    const int taken = static_cast<int>(::syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename().string()), 0));
    ::close(process);
    return taken;
  }
  return -1;
}

}  // namespace cfxtest
