/*
 * Reads lines of the kernel's lock table and tells whether that table is complete for this
 * process. The parser splits a line on white space and checks the device and owner fields to their
 * last character before it writes the result.
 */
#include "zk/qal/osdep/LockTable.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zk::qal::osdep {

bool ParseLockTableLine(std::string_view line, LockTableLine& parsed) {
  std::istringstream fields{std::string(line)};
  std::string number, kind, mode, access, owner, file;
  if (!(fields >> number >> kind)) return false;
  // A waiting entry has "->" where the kind would be, so the kind is read again.
  const bool waited = kind == "->";
  if (waited && !(fields >> kind)) return false;
  if (!(fields >> mode >> access >> owner >> file)) return false;
  unsigned major = 0, minor = 0;
  unsigned long long node = 0;
  int used = 0;
  // For "08:01:1234" three values are read and `used` is 10, the whole field; trailing characters
  // would make the two differ.
  if (std::sscanf(file.c_str(), "%x:%x:%llu%n", &major, &minor, &node, &used) != 3 ||
      static_cast<size_t>(used) != file.size())
    return false;
  char* end = nullptr;
  const long pid = std::strtol(owner.c_str(), &end, 10);
  if (end == owner.c_str() || *end != '\0') return false;
  parsed = {waited, static_cast<pid_t>(pid), ::makedev(major, minor), static_cast<uint64_t>(node)};
  return true;
}

// The kernel's thread maker (process 2, no parent) lives in the first PID
// namespace alone.
bool LockTableShowsEveryLock() {
  std::ifstream status("/proc/2/status");
  bool named = false, orphan = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Name:", 0) == 0) named = line.find("kthreadd") != std::string::npos;
    // "PPid:\t0" leaves nothing but blanks and zeros after position 5, which means no parent.
    if (line.rfind("PPid:", 0) == 0) orphan = line.find_first_not_of(" \t0", 5) == std::string::npos;
  }
  return named && orphan;
}

}  // namespace zk::qal::osdep
