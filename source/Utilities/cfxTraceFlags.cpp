#include "source/Utilities/cfxTraceFlags.h"

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "zk/qal/osdep/EntryBridge.h"

namespace {

// The flags from "cfxtrace.txt"; 0 when anything is missing or malformed.
uint32_t ReadTraceFlags() {
  const std::string dir = cfx::utils::InstallDirectory();
  if (dir.empty()) return 0;
  std::FILE* file = std::fopen((dir + "/cfxtrace.txt").c_str(), "re");
  if (file == nullptr) return 0;
  unsigned level = 0;
  unsigned mask = 0;
  const bool read = std::fscanf(file, "%u %u", &level, &mask) == 2;
  std::fclose(file);
  return read ? (level | (mask << 4)) : 0;
}

}  // namespace

extern "C" uint32_t cfxGetTraceFlags() {
  // Read once per process; threads that ask first at the same time wait for
  // the one that reads.
  static const uint32_t flags = ReadTraceFlags();
  return flags;
}

namespace cfx::utils {

std::string InstallDirectory() {
  // Copied at once: the base library forgets its copy when its libraries are unbound.
  const char* dir = cfxGetStorageDirectory();
  return dir == nullptr ? std::string() : std::string(dir);
}

bool TraceAllowed(uint32_t flags, uint32_t request) {
  const uint32_t level = request & 3;
  if ((flags & 3) < level) return false;
  return level != 3 || (((request >> 4) & 0xFF) & (flags >> 4)) != 0;
}

void Trace(const char* module, uint32_t request, int32_t line, const char* text) {
  if (!TraceAllowed(cfxGetTraceFlags(), request)) return;
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, "%s(%" PRId32 ") : trace %d %lu: %s\n", module, line,
                static_cast<int>(::getpid()), static_cast<unsigned long>(::pthread_self()), text);
  std::fputs(buffer, stdout);
  std::fflush(stdout);  // a process that dies by a signal loses no line
}

}  // namespace cfx::utils
