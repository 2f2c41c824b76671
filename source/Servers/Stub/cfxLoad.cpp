// What libcfx does when it is loaded: its tracer follows the process's trace
// flags (standard output), and the installation directory is read once.
#include "source/Servers/Stub/cfxInstallDirectory.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/Tracer.h"

namespace {

struct LibraryLoad {
  LibraryLoad() {
    // The tracer makes a shared lock file: only when something is to be traced.
    try {
      if (const uint32_t flags = cfxGetTraceFlags(); flags != 0) cfTraceInitialize(flags, kCfTraceToStdout, nullptr, 0);
    } catch (...) {
      // No tracer: the library works untraced.
    }
    cfxReadInstallDirectory();
  }
} g_load;

}  // namespace
