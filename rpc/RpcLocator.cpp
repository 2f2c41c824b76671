/*
 * Looks up, publishes and deletes an interface's port in the service locator, under a key built
 * from a fixed prefix and the UUID text. The three calls share one process-wide lock, so starting
 * and stopping the locator client in one thread cannot cut into an operation of another.
 */
#include "rpc/RpcLocator.h"

#include <mutex>
#include <string>

#include "rpc/RpcProcessObject.h"
#include "rpc/SvcLoc.h"

namespace {

constinit RpcProcessObject<std::mutex> g_lock;
std::mutex& LocatorLock() { return g_lock.get(); }

std::string Key(const char* uuidText) { return std::string("Torvane/ZK-RPC/Interface/") + uuidText; }

}  // namespace

RPC_STATUS RpcLocatorLookupInterface(const char* networkAddress, const char* uuidText, uint16_t& port) {
  std::lock_guard hold(LocatorLock());
  if (!SvcLocInitialize()) return RPC_S_INVALID_ARG;
  bool reached = false;
  port = SvcLocQueryPort(networkAddress, Key(uuidText).c_str(), &reached);
  // Ends the client before the result is judged, so neither return below skips it.
  SvcLocFinalize();
  // A port of 0 alone is ambiguous; `reached` tells an unreachable locator from one that does not
  // know the interface.
  if (!reached) return RPC_S_INVALID_ARG;
  return port != 0 ? RPC_S_OK : RPC_S_UNKNOWN_IF;
}

RPC_STATUS RpcLocatorRegisterInterface(const char* uuidText, uint16_t port) {
  std::lock_guard hold(LocatorLock());
  if (!SvcLocInitialize()) return EPT_S_NOT_REGISTERED_LOCATOR;
  const bool published = SvcLocPublishMapping("localhost", Key(uuidText).c_str(), port);
  SvcLocFinalize();
  return published ? RPC_S_OK : EPT_S_NOT_REGISTERED_LOCATOR;
}

RPC_STATUS RpcLocatorUnregisterInterface(const char* uuidText) {
  std::lock_guard hold(LocatorLock());
  if (!SvcLocInitialize()) return EPT_S_NOT_REGISTERED_LOCATOR;
  const bool deleted = SvcLocDeleteTree("localhost", Key(uuidText).c_str());
  SvcLocFinalize();
  return deleted ? RPC_S_OK : EPT_S_NOT_REGISTERED_LOCATOR;
}
