#pragma once
// The process-wide trace flags word: bits 0-1 a verbosity level, bits 4-31 a
// category mask. It is read once from "cfxtrace.txt" in the installation directory
// (two decimal numbers: level, then mask); anything missing leaves it 0.
#include <cstdint>
#include <string>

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
// "/etc/torvane/cfx/cfx.dir" (at most 1023 bytes), or empty.
const char* const kInstallDirFile = "/etc/torvane/cfx/cfx.dir";
std::string InstallDirectory();

}  // namespace cfx::utils
