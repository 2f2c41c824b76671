// What libcfxin does when it is loaded and unloaded. Only the shared library
// carries this file: a program that links the library's parts directly makes and
// removes the library-wide state itself.
#include "rpc/Rpc.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/Tracer.h"

namespace {

// The singleton configuration itself outlives the unload: it holds a reference
// that nothing releases.
struct LibraryLifetime {
  // The runtime is set up first and torn down last, around all this object does.
  LibraryLifetime() {
    RpcRuntimeInitialize();
    cfx::utils::StartLibraryTracer();
    cfTraceIfFlagged("cfxin: Process attach", kCfTraceProgress);
    CcfxCfgConfiguration::Initialize();
  }
  ~LibraryLifetime() {
    CcfxCfgConfiguration::Uninitialize();
    RpcRuntimeTerminate();
  }
  LibraryLifetime(const LibraryLifetime&) = delete;
  LibraryLifetime& operator=(const LibraryLifetime&) = delete;
} g_library;

}  // namespace
