// What libcfxsvr does when it is loaded and unloaded. Only the shared library
// carries this file: a program that links the service's parts directly sets up
// its tracer and tears its runtime down itself.
#include "rpc/Rpc.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/Tracer.h"

namespace {

struct LibraryLifetime {
  // The runtime is set up first and torn down last, around all this object does.
  LibraryLifetime() {
    RpcRuntimeInitialize();
    cfx::utils::StartLibraryTracer();
    cfTraceIfFlagged("cfxsvr: Process attach", kCfTraceProgress);
  }
  // Nothing of the runtime may run on in code about to be unmapped, and nothing
  // the tracer holds may outlive the memory that points to it.
  ~LibraryLifetime() {
    RpcRuntimeTerminate();
    cfTraceIfFlagged("cfxsvr: Process detach", kCfTraceProgress);
    cfTraceRelease();
  }
  LibraryLifetime(const LibraryLifetime&) = delete;
  LibraryLifetime& operator=(const LibraryLifetime&) = delete;
} g_library;

}  // namespace
