#pragma once
// Who holds what a starting service needs, for the words of its refusal: the
// process with a file lock on a file, the process listening on a TCP port.
// Read from the kernel's tables ("/proc/locks", "/proc/net/tcp" and
// "/proc/net/tcp6", each process's "fd" and "fdinfo" folders); only on a
// failed start or load, so their cost does not matter. A holder that cannot
// be seen (another user's process when this one is not root, another
// namespace) gives an empty text: the refusal stands without the name, never
// with a guess.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "process 1234 (cfxd)" for a process the caller can see; "process 1234" when
// its name cannot be read.
std::string cfxProcessText(pid_t pid);

// One line of "/proc/locks" ("N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END",
// the device in hex): true with the holder when it is a lock held (not one
// waited for) on the file of that device and inode.
bool cfxLockLineHolder(std::string_view line, dev_t device, ino_t inode, pid_t& pid);
// The processes other than this one holding a lock on the file, as far as they
// can be seen, a lock of an open file description (which the kernel's table
// shows with no process) by the process whose descriptor holds it; a holder
// may have ended since (the kernel keeps a dead process's lock until the last
// reference to its open file goes).
std::vector<pid_t> cfxFileLockHolders(dev_t device, ino_t inode);
// The text of a process holding a lock on the file; empty when none is seen.
std::string cfxFileLockHolder(dev_t device, ino_t inode);

// The text of a process other than this one listening on the TCP port (any
// address, either table); empty when none is seen.
std::string cfxPortHolder(uint16_t port);
