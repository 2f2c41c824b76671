// What libcfx does when it is loaded: its tracer follows the process's trace
// flags (standard output), and the installation directory is read once.
#include "source/Servers/Stub/cfxInstallDirectory.h"
#include "source/Utilities/cfxTraceFlags.h"

namespace {

struct LibraryLoad {
  LibraryLoad() {
    cfx::utils::StartLibraryTracer();
    cfxReadInstallDirectory();
  }
} g_load;

}  // namespace
