#pragma once
// The process-wide trace flags word: bits 0-1 a verbosity level, bits 4-31 a
// category mask. It is read once from "cfxtrace.txt" in the installation directory
// (two decimal numbers: level, then mask); anything missing leaves it 0.
#include <cstdint>
#include <string>

#include "support/Tracer.h"

extern "C" {

uint32_t cfxGetTraceFlags();

}  // extern "C"

namespace cfx::utils {

// Whether a message with this request word (bits 0-1 level, bits 4-11 categories)
// is written under these flags: its level must not exceed the flags' level, and a
// level-3 message also needs a category in common with the flags.
bool TraceAllowed(uint32_t flags, uint32_t request);

// Writes "<module>(<line>) : trace <pid> <thread>: <text>" to standard output when
// the process flags allow the request. Lines beyond 1023 bytes are cut.
void Trace(const char* module, uint32_t request, int32_t line, const char* text);

// The installation directory: the first white-space-delimited token of
// "/etc/torvane/cfx/cfx.dir", read once per process by the base library; empty
// when the file is missing, holds no token or a token longer than 1023 bytes.
std::string InstallDirectory();

// Sets up the calling library's tracer (every library carries its own) from the
// process's flags, writing to standard output; called by each library when it is
// loaded. Nothing is set up while no flag is on, since the tracer makes a shared
// lock file; without one the library works untraced.
inline void StartLibraryTracer() noexcept {
  try {
    if (const uint32_t flags = cfxGetTraceFlags(); flags != 0) cfTraceInitialize(flags, kCfTraceToStdout, nullptr, 0);
  } catch (...) {
  }
}

}  // namespace cfx::utils
