// What libcfxutils does when it is loaded and unloaded: its own copy of the RPC
// runtime is set up first and torn down last. Only the shared library carries
// this file (and the runtime's unload test, whose module loads as this library).
#include "rpc/Rpc.h"

namespace {

struct LibraryLifetime {
  LibraryLifetime() { RpcRuntimeInitialize(); }
  ~LibraryLifetime() { RpcRuntimeTerminate(); }
  LibraryLifetime(const LibraryLifetime&) = delete;
  LibraryLifetime& operator=(const LibraryLifetime&) = delete;
} g_library;

}  // namespace
