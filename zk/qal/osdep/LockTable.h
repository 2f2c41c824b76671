#pragma once
// A line of the kernel's table of file locks ("/proc/locks"): "N: [-> ]KIND
// MODE ACCESS PID MAJ:MIN:INODE START END", the device in hex, "->" marking a
// lock waited for. A lock no process owns (an open file description's) shows
// PID -1; a lock on no inode shows no device and inode and is no line here.
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace zk::qal::osdep {

struct LockTableLine {
  bool waited = false;  // waited for, not held
  pid_t pid = 0;
  dev_t device = 0;
  uint64_t inode = 0;
};

// False when the line is not of that form (nothing is then written).
bool ParseLockTableLine(std::string_view line, LockTableLine& parsed);

// Whether the table lists every lock: only to a reader in the first PID
// namespace. Elsewhere it leaves out the locks of processes the reader cannot
// see, an ended process's among them, so no lock's absence proves anything.
bool LockTableShowsEveryLock();

}  // namespace zk::qal::osdep
