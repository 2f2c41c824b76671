// Server registration, endpoints, publishing at the locator, and the listening
// states: 0 not listening -> 1 listening -> 3 stopping (a waiter or the stopper
// cleans up) -> 0.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "rpc/RpcLocator.h"
#include "rpc/RpcProcessObject.h"
#include "rpc/RpcReceiver.h"
#include "rpc/RpcServerState.h"

namespace {

constinit RpcProcessObject<RpcServerState> g_server;

bool SameUuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The endpoints' listeners stopped; every pool destroyed, every endpoint freed.
// With `control` held.
void CleanUp(RpcServerState& server) {
  RpcDestroyAllPools();
  // The endpoints are swapped out under endpointLock and stopped after it is released, so the lock
  // is not held while listeners end. A later clean-up then finds an empty list.
  std::vector<RpcBinding*> endpoints;
  {
    std::lock_guard hold(server.endpointLock);
    endpoints.swap(server.endpoints);
  }
  for (RpcBinding* endpoint : endpoints) {
    // The listener was started on this very record, so it must stop before the record is closed
    // and deleted.
    RpcListenerStop(*endpoint);
    RpcCloseRecord(*endpoint);
    delete endpoint;
  }
  // The exchange leaves -1 behind, so a repeated clean-up cannot close the same descriptor twice.
  if (const int spare = server.spare.exchange(-1); spare >= 0) ::close(spare);
}

// Copies the malloc'd text into `text` and frees it at once, leaving callers nothing to release.
// Both pointers handed to UuidToString are non-null, so running out of memory is its only possible
// failure here.
RPC_STATUS UuidText(const RPC_SERVER_INTERFACE* interface, std::string& text) {
  RPC_CSTR raw = nullptr;
  if (UuidToString(&interface->InterfaceId.SyntaxGUID, &raw) != RPC_S_OK || raw == nullptr)
    return RPC_S_OUT_OF_MEMORY;
  text = raw;
  RpcStringFree(&raw);
  return RPC_S_OK;
}

}  // namespace

RpcServerState& RpcServer() { return g_server.get(); }

// Returns the registrant's own structure, which must outlive its use because the lock is released
// on return. When two structures carry the same UUID, the one registered first wins.
RPC_SERVER_INTERFACE* RpcFindInterface(const GUID& id) {
  RpcServerState& server = RpcServer();
  std::lock_guard hold(server.interfaceLock);
  for (RPC_SERVER_INTERFACE* interface : server.interfaces)
    if (SameUuid(interface->InterfaceId.SyntaxGUID, id)) return interface;
  return nullptr;
}

extern "C" {

RPC_STATUS RpcServerRegisterIf(RPC_SERVER_INTERFACE* interface, void*, void*) {
  if (interface == nullptr) return RPC_S_INVALID_ARG;
  RpcServerState& server = RpcServer();
  std::lock_guard hold(server.interfaceLock);
  // Duplicates are judged by address, not by UUID.
  for (RPC_SERVER_INTERFACE* known : server.interfaces)
    if (known == interface) return RPC_S_ALREADY_REGISTERED;
  try {
    server.interfaces.push_back(interface);
  } catch (const std::bad_alloc&) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcServerUnregisterIf(RPC_SERVER_INTERFACE* interface, void*, uint32_t) {
  RpcServerState& server = RpcServer();
  std::lock_guard hold(server.interfaceLock);
  // A null interface removes all registrations; finding nothing to remove still counts as success.
  std::erase_if(server.interfaces, [interface](RPC_SERVER_INTERFACE* known) {
    return interface == nullptr || known == interface;
  });
  return RPC_S_OK;
}

RPC_STATUS RpcServerUseProtseqEp(RPC_CCSTR protseq, uint32_t, RPC_CCSTR endpointText, void*) {
  if (endpointText == nullptr) return RPC_S_INVALID_ENDPOINT_FORMAT;
  // A port is decimal digits, at most 65535; anything else no client could find.
  char* end = nullptr;
  const unsigned long value = std::strtoul(endpointText, &end, 10);
  // The first-character test refuses "", " 80", "+80" and "-1", some of which strtoul would take;
  // the end test refuses "80x". An overflowing number comes back as ULONG_MAX and fails the range
  // test, so the cast below loses nothing.
  if (*endpointText < '0' || *endpointText > '9' || *end != '\0' || value > 65535) return RPC_S_INVALID_ARG;
  const auto port = static_cast<uint16_t>(value);
  RpcServerState& server = RpcServer();
  std::lock_guard hold(server.endpointLock);
  for (RpcBinding* known : server.endpoints)
    if (port != 0 && known->port == port) return RPC_S_DUPLICATE_ENDPOINT;
  // Port 0 asks for a chosen port, and one such endpoint serves all these requests: a second one
  // succeeds without adding anything.
  if (port == 0) {
    for (RpcBinding* known : server.endpoints)
      if (known->lookup) return RPC_S_OK;
  }
  auto* endpoint = new (std::nothrow) RpcBinding;
  if (endpoint == nullptr) return RPC_S_OUT_OF_MEMORY;
  endpoint->kind = RpcBinding::Kind::kEndpoint;
  endpoint->port = port;
  endpoint->lookup = port == 0;
  // Only the first seven characters count; a null protocol sequence is not loopback.
  endpoint->loopback = protseq != nullptr && std::strncmp(protseq, "ncalrpc", 7) == 0;
  endpoint->timeoutMs = 0;
  try {
    server.endpoints.push_back(endpoint);
  } catch (const std::bad_alloc&) {
    delete endpoint;
    return RPC_S_OUT_OF_MEMORY;
  }
  // On a server already in state 1 the new endpoint starts at once; otherwise RpcServerListen
  // starts it later.
  if (server.listening.load() == 1) return RpcListenerStart(*endpoint);
  return RPC_S_OK;
}

RPC_STATUS RpcServerUseProtseq(RPC_CCSTR protseq, uint32_t maxCalls, void* security) {
  return RpcServerUseProtseqEp(protseq, maxCalls, "0", security);
}

RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector) {
  if (vector == nullptr) return RPC_S_INVALID_ARG;
  RpcServerState& server = RpcServer();
  std::lock_guard hold(server.endpointLock);
  const size_t count = server.endpoints.size();
  // The vector type already has room for one handle, so three endpoints add two more. With none,
  // the guard keeps count - 1 from wrapping.
  auto* result = static_cast<RPC_BINDING_VECTOR*>(
      std::malloc(sizeof(RPC_BINDING_VECTOR) + (count > 0 ? count - 1 : 0) * sizeof(RPC_BINDING_HANDLE)));
  if (result == nullptr) return RPC_S_OUT_OF_MEMORY;
  result->Count = static_cast<uint32_t>(count);
  // The handles are the server's own records, not copies; they end when CleanUp deletes the
  // endpoints.
  for (size_t i = 0; i < count; ++i) result->BindingH[i] = server.endpoints[i];
  *vector = result;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector) {
  if (vector == nullptr || *vector == nullptr) return RPC_S_INVALID_ARG;
  // Frees the array only; the endpoints stay with the server.
  std::free(*vector);
  *vector = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcEpRegister(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR* vector, void*, RPC_CCSTR) {
  if (interface == nullptr || vector == nullptr || vector->Count == 0) return RPC_S_INVALID_ARG;
  std::string key;
  if (UuidText(interface, key) != RPC_S_OK) return RPC_S_OUT_OF_MEMORY;
  RpcBinding* published = nullptr;
  bool chosen = false;
  // Publishes the first binding with a port, yet the loop runs to the end because `chosen` depends
  // on all of them. If the locator fails, a vector of fixed ports still gives RPC_S_OK, while one
  // holding a chosen port gives the failure.
  for (uint32_t i = 0; i < vector->Count; ++i) {
    RpcBinding* binding = vector->BindingH[i];
    if (binding == nullptr) continue;
    chosen = chosen || binding->lookup;
    if (published == nullptr && binding->port != 0) published = binding;
  }
  if (published == nullptr) return RPC_S_OK;
  const RPC_STATUS status = RpcLocatorRegisterInterface(key.c_str(), published->port);
  // A fixed port needs no locator; a chosen one can be learnt only there.
  return status != RPC_S_OK && chosen ? status : RPC_S_OK;
}

RPC_STATUS RpcEpUnregister(RPC_SERVER_INTERFACE* interface, RPC_BINDING_VECTOR* vector, void*) {
  if (interface == nullptr || vector == nullptr) return RPC_S_INVALID_ARG;
  std::string key;
  if (UuidText(interface, key) != RPC_S_OK) return RPC_S_OUT_OF_MEMORY;
  // A non-empty vector must name at least one endpoint of this server; an empty one skips the
  // test. Handles are compared by address without being dereferenced, and endpointLock is released
  // before the locator is called.
  if (vector->Count != 0) {
    RpcServerState& server = RpcServer();
    std::lock_guard hold(server.endpointLock);
    bool ours = false;
    for (uint32_t i = 0; i < vector->Count && !ours; ++i)
      for (RpcBinding* endpoint : server.endpoints) ours = ours || endpoint == vector->BindingH[i];
    if (!ours) return RPC_S_INVALID_ARG;
  }
  return RpcLocatorUnregisterInterface(key.c_str());
}

RPC_STATUS RpcServerListen(uint32_t, uint32_t, uint32_t dontWait) {
  RpcServerState& server = RpcServer();
  {
    std::lock_guard control(server.control);
    if (server.listening.load() != 0) return RPC_S_ALREADY_LISTENING;
    // Not listening: a cleaner, if any, has let go of `control` for good.
    if (server.cleaner.started()) server.cleaner.join();
    {
      std::lock_guard hold(server.endpointLock);
      // Listening without endpoints is allowed only when the caller does not wait, since endpoints
      // added later start by themselves.
      if (server.endpoints.empty() && dontWait == 0) return RPC_S_NO_ENDPOINTS;
      for (RpcBinding* endpoint : server.endpoints) {
        // A listener left running by an earlier failed listen is kept, so a retry starts only
        // those still missing.
        if (endpoint->thread.started()) continue;
        if (const RPC_STATUS status = RpcListenerStart(*endpoint); status != RPC_S_OK) return status;
      }
    }
    server.stopSet = false;
    server.waitMode = 0;
    server.listening = 1;
  }
  // Called outside the block above because the wait locks `control` itself.
  if (dontWait == 0) RpcMgmtWaitServerListen();
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtWaitServerListen() {
  RpcServerState& server = RpcServer();
  std::unique_lock control(server.control);
  const uint32_t state = server.listening.load();
  if (state == 3) return RPC_S_ALREADY_LISTENING;
  if (state == 0) {
    // Mode 2 means a stop finished before anyone waited, for instance between RpcServerListen
    // releasing `control` and this call. The wait then succeeds once; mode 1 makes the next one
    // report RPC_S_NOT_LISTENING.
    if (server.waitMode != 2) return RPC_S_NOT_LISTENING;
    server.waitMode = 1;
    return RPC_S_OK;
  }
  // State 3 turns away a second waiter, and mode 1 tells the stopper to leave the clean-up to this
  // thread.
  server.listening = 3;
  server.waitMode = 1;
  // The wait releases `control` so that a stop can take it; testing stopSet guards against
  // spurious wake-ups.
  server.stopSignal.wait(control, [&server] { return server.stopSet; });
  CleanUp(server);
  server.listening = 0;
  server.stopSignal.notify_all();  // a tear-down may wait for this clean-up
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE) {
  RpcServerState& server = RpcServer();
  std::lock_guard control(server.control);
  // stopSet turns away a second stop while the clean-up of the first is still pending.
  if (server.listening.load() == 0 || server.stopSet) return RPC_S_NOT_LISTENING;
  const bool inCall = RpcOnWorkerThread() && server.waitMode != 1;
  // The cleaner starts before any state changes, so if its thread cannot start the server goes on
  // listening and the stop can be tried again.
  if (inCall) {
    // This call's worker cannot join itself: the cleaner waits for `control`
    // and cleans up once this stop returns; listening stays 3 until then.
    if (!server.cleaner.start("RPC S", [&server] {
          std::lock_guard hold(server.control);
          CleanUp(server);
          server.listening = 0;
        }))
      return RPC_S_THREAD_NOT_STARTED;
  }
  {
    std::lock_guard hold(server.endpointLock);
    // Listeners stop now although the clean-up may come later. CleanUp stops them again, so
    // RpcListenerStop must bear a second call.
    for (RpcBinding* endpoint : server.endpoints) RpcListenerStop(*endpoint);
  }
  server.stopSet = true;
  server.stopSignal.notify_all();
  if (server.waitMode == 1) return RPC_S_OK;  // the waiter cleans up
  server.waitMode = 2;
  if (inCall) {
    // Keeps RpcServerListen refusing until the cleaner sets 0.
    server.listening = 3;
    return RPC_S_OK;
  }
  // With no waiter and no call on this thread, the clean-up runs right here, still under
  // `control`.
  CleanUp(server);
  server.listening = 0;
  return RPC_S_OK;
}

RPC_STATUS RpcInqListening() { return RpcServer().listening.load() == 1 ? RPC_S_ALREADY_LISTENING : RPC_S_OK; }

// Nothing to make: each process-wide object is made on its first use.
void RpcRuntimeInitialize() {}

void RpcRuntimeTerminate() {
  // Every thread of the runtime ends before anything it uses is freed.
  RpcStopReceivers();
  if (RpcServerState* server = g_server.made()) {
    server->terminating = true;
    // The status is ignored: a server that is not listening is a normal case here.
    RpcMgmtStopServerListening(nullptr);
    // Joined before `control` is taken, because the cleaner needs that mutex to finish; the other
    // order would deadlock.
    if (server->cleaner.started()) server->cleaner.join();
    std::unique_lock control(server->control);
    // A waiter may still be cleaning up: it sets 0 under control when done.
    server->stopSignal.wait(control, [server] { return server->listening.load() == 0; });
    // Endpoints never listened on, and listeners a failed listen left running.
    CleanUp(*server);
  }
  // Comes last, since the locks and lists used above live in these objects.
  RpcReleaseProcessObjects();
}

}  // extern "C"
