// What libcfxout does when it is loaded and unloaded. Only the shared library
// carries this file: a program that links the client's parts directly makes
// and removes the library-wide state itself.
#include "rpc/Rpc.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Mutex.h"

namespace {

// The maps, locks and registry are made on first use and never destroyed: a
// proxy or configuration a client leaked may still be released during exit.
struct LibraryLifetime {
  // The runtime is set up first and torn down last, around all this object does.
  LibraryLifetime() {
    RpcRuntimeInitialize();
    cfx::utils::StartLibraryTracer();
    cfTraceIfFlagged("cfxout: Process attach", kCfTraceProgress);
    // The library's named lock, made and tried once: a shared directory the
    // store cannot use shows in the trace at load, not at the first change.
    try {
      zk::qal::osdep::Mutex probe(zk::qal::String(L"ZK:CFX:CFXOUT:TEMPMUTEX"));
      if (probe.tryLock()) probe.unlock();
    } catch (...) {
      cfTraceIfFlagged("cfxout: the shared directory's named lock cannot be made", kCfTraceFailure);
    }
  }
  // Threads must not run in code that is about to be unmapped: every proxy a
  // client leaked has its pump and collector ended, then the runtime its own.
  ~LibraryLifetime() {
    CcfxRpcConnectionManager::ForceTerminateLeakedProxies();
    RpcRuntimeTerminate();
  }
  LibraryLifetime(const LibraryLifetime&) = delete;
  LibraryLifetime& operator=(const LibraryLifetime&) = delete;
} g_library;

}  // namespace
