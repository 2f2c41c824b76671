/*
 * Finds or makes the one storage proxy for a storage name and keeps the process-wide maps that
 * track proxies until they die. cfxCreateRpcRemoteStorage looks the name up, and on a miss takes
 * the name's connection lock, looks again, then creates, initializes and registers a proxy. The
 * connection and connection-lock maps share cfxClientLibraryLock(), the live and changed-server
 * maps have a lock of their own, and the count of dying proxies has a third. A GetConnection call
 * that hands out a lock must be paired with ReleaseConnectionLock. At unload the sweep blocks
 * calls, ends the threads of leaked proxies and waits until none is being destroyed.
 */
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Thread.h"

namespace {

// The format must consume exactly one 32-bit value; text beyond 199 characters is cut off by
// snprintf.
void Trace(const char* format, uint32_t value) {
  char text[200];
  std::snprintf(text, sizeof text, format, value);
  cfTraceIfFlagged(text, kCfTraceFailure);
}

// `users` counts the GetConnection calls that were given the lock and have not released it. The
// mutex dies with the entry, so the raw pointer handed out is good only until the caller's own
// ReleaseConnectionLock.
struct ConnectionLock {
  std::unique_ptr<CcfxCriticalSection> lock;
  uint32_t users = 0;
};

// Guarded by cfxClientLibraryLock().
std::map<std::wstring, CcfxRpcStorageProxy*>& Connections() {
  static auto* map = new std::map<std::wstring, CcfxRpcStorageProxy*>;
  return *map;
}
std::map<std::wstring, ConnectionLock>& ConnectionLocks() {
  static auto* map = new std::map<std::wstring, ConnectionLock>;
  return *map;
}

// `lock` guards the two maps and `dyingLock` the two counters, while `unloading` is atomic so that
// Unloading() can be asked without taking either.
struct ProxyMaps {
  std::recursive_mutex lock;
  std::map<std::wstring, CcfxRpcStorageProxy*> live;
  std::map<std::wstring, CcfxRpcStorageProxy*> changedServer;
  // Proxies between their last release and their destructor's end.
  std::mutex dyingLock;
  std::condition_variable destroyed;
  uint32_t dying = 0;
  uint32_t sweepWaits = 0;  // under dyingLock
  std::atomic<bool> unloading{false};
};
// Never destroyed: a proxy may die during the process's exit.
ProxyMaps& Maps() {
  static auto* maps = new ProxyMaps;
  return *maps;
}

constexpr const char* kSigGetConnection =
    "static HRESULT CcfxRpcConnectionManager::GetConnection(const cfxStartupOptions*, IcfxRemoteStorage**, "
    "CcfxCriticalSection**)";

}  // namespace

// Recursive, so that code already holding it, such as a proxy's last release, can call the
// functions here that lock it again.
std::recursive_mutex& cfxClientLibraryLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// A storageName without the CFX_STARTUP_NAME flag is ignored: such options share the empty key
// with null options.
std::wstring CcfxRpcConnectionManager::NameOf(const cfxStartupOptions* options) {
  if (options == nullptr || (options->flags & CFX_STARTUP_NAME) == 0 || options->storageName == nullptr) return {};
  return options->storageName;
}

// The user count goes up before the lookup and stays up when the answer is E_FAIL, so a caller
// that received a lock owes a ReleaseConnectionLock whatever the result.
HRESULT CcfxRpcConnectionManager::GetConnection(const cfxStartupOptions* options, CcfxRpcStorageProxy** proxy,
                                                CcfxCriticalSection** lock) {
  if (proxy == nullptr) return E_POINTER;
  *proxy = nullptr;
  const std::wstring name = NameOf(options);
  // Held across both the lookup and the AddRef: otherwise the registered proxy could make its last
  // release between the two.
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  if (lock != nullptr) {
    *lock = nullptr;
    try {
      if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
      ConnectionLock& entry = ConnectionLocks()[name];
      if (entry.lock == nullptr) {
        if (CFX_TEST_POINT_NT()) {
          // The entry has no user yet, so no ReleaseConnectionLock would ever erase it; it goes
          // before the failure is raised.
          ConnectionLocks().erase(name);
          throw std::bad_alloc();
        }
        entry.lock = std::make_unique<CcfxCriticalSection>();
      }
      // Counted only once the mutex exists. A failure before this leaves *lock null, which tells
      // the caller that nothing has to be released.
      ++entry.users;
      *lock = entry.lock.get();
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigGetConnection);
    }
  }
  const auto found = Connections().find(name);
  if (found == Connections().end()) return E_FAIL;
  CcfxRpcStorageProxy* registered = found->second;
  static_cast<IcfxRemoteStorage*>(registered)->AddRef();
  *proxy = registered;
  // Both answers come with the reference taken above, so a disconnected proxy must be released by
  // the caller too.
  return registered->IsDisconnected() ? CFX_S_RECONNECT : S_OK;
}

HRESULT CcfxRpcConnectionManager::AddConnection(const std::wstring& name, CcfxRpcStorageProxy* proxy) {
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    // emplace leaves an existing entry alone, so a duplicate name answers E_FAIL and the first
    // proxy stays registered. The map stores a bare pointer and takes no reference.
    return Connections().emplace(name, proxy).second ? S_OK : E_FAIL;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("static HRESULT CcfxRpcConnectionManager::AddConnection(const wchar_t*, CcfxRpcStorageProxy*)");
  }
}

void CcfxRpcConnectionManager::RemoveConnection(const std::wstring& name, const CcfxRpcStorageProxy* proxy) {
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  const auto found = Connections().find(name);
  if (found != Connections().end() && found->second == proxy) Connections().erase(found);
}

void CcfxRpcConnectionManager::ForgetConnection(const CcfxRpcStorageProxy* proxy) {
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  // Searches by pointer, not by name, so the caller need not know where, or whether, the proxy was
  // registered.
  std::erase_if(Connections(), [proxy](const auto& entry) { return entry.second == proxy; });
}

// The last user's release destroys the mutex, so the caller must have unlocked it first. With two
// callers on one name, users goes from 2 to 1 and the entry stays; the second release erases it.
void CcfxRpcConnectionManager::ReleaseConnectionLock(const std::wstring& name) {
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  const auto found = ConnectionLocks().find(name);
  if (found == ConnectionLocks().end()) return;
  if (--found->second.users == 0) ConnectionLocks().erase(found);
}

void CcfxRpcConnectionManager::AddLiveProxy(const std::wstring& key, CcfxRpcStorageProxy* proxy) {
  std::lock_guard<std::recursive_mutex> guard(Maps().lock);
  // Assignment replaces an earlier entry, so keys must be unique per proxy: a replaced proxy would
  // be missed by the unload sweep.
  Maps().live[key] = proxy;
}

void CcfxRpcConnectionManager::AddChangedServerProxy(const std::wstring& key, CcfxRpcStorageProxy* proxy) {
  std::lock_guard<std::recursive_mutex> guard(Maps().lock);
  Maps().changedServer[key] = proxy;
}

void CcfxRpcConnectionManager::ForgetProxy(const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(Maps().lock);
  // Only absence from the live map is traced, since just the proxies whose service changed are in
  // the other one.
  if (Maps().live.erase(key) == 0) cfTraceIfFlagged("Failed to find storage proxy in global map.", kCfTraceFailure);
  Maps().changedServer.erase(key);
}

bool CcfxRpcConnectionManager::Unloading() { return Maps().unloading.load(std::memory_order_acquire); }

void CcfxRpcConnectionManager::ProxyDying() {
  std::lock_guard<std::mutex> guard(Maps().dyingLock);
  ++Maps().dying;
}

void CcfxRpcConnectionManager::ProxyDestroyed() {
  std::lock_guard<std::mutex> guard(Maps().dyingLock);
  // The count changes under dyingLock, the same lock the sweep holds when it tests for zero, so
  // the wake-up cannot be missed.
  if (--Maps().dying == 0) Maps().destroyed.notify_all();
}

uint32_t CcfxRpcConnectionManager::SweepWaitsForTest() {
  std::lock_guard<std::mutex> guard(Maps().dyingLock);
  return Maps().sweepWaits;
}

void CcfxRpcConnectionManager::ForceTerminateLeakedProxies() {
  // From here on nothing goes to the service: the service ends what this
  // process held when its connections close.
  Maps().unloading.store(true, std::memory_order_release);
  // Each held with a reference taken under the client library's lock, which
  // every last release holds too: a proxy found here cannot die while its
  // threads are ended, and one already dying is skipped (its destructor ends them).
  std::vector<CcfxRpcStorageProxy*> held;
  {
    // Taken before the maps' lock, in keeping with the order that puts the maps' lock last.
    std::lock_guard<std::recursive_mutex> library(cfxClientLibraryLock());
    std::lock_guard<std::recursive_mutex> guard(Maps().lock);
    for (const auto* map : {&Maps().live, &Maps().changedServer}) {
      for (const auto& [key, proxy] : *map) {
        // A proxy in both maps must be held once only, because the loop below ends its threads and
        // releases it once per element.
        if (std::find(held.begin(), held.end(), proxy) != held.end()) continue;  // in both maps
        try {
          if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
          // Room is made before the reference is taken, so push_back cannot throw and strand a
          // reference. Without memory this proxy is skipped and the sweep goes on.
          held.reserve(held.size() + 1);
        } catch (const std::bad_alloc&) {
          cfxOutOfMemory("CFXOUTINIT_CLASS::~CFXOUTINIT_CLASS()");
          continue;
        }
        if (proxy->AddRefUnlessDying()) held.push_back(proxy);
      }
    }
  }
  // Both locks are dropped by now, so a thread being ended that needs one of them is not blocked
  // by the sweep.
  for (CcfxRpcStorageProxy* proxy : held) {
    proxy->ForceTerminateThreads();
    static_cast<IcfxRemoteStorage*>(proxy)->Release();
  }
  {
    // A pump's last release may be destroying a proxy on the pump's own
    // (detached) thread: the process must not go on ending under it.
    std::unique_lock<std::mutex> guard(Maps().dyingLock);
    if (Maps().dying != 0) ++Maps().sweepWaits;
    // The condition is tested before sleeping and after each wake-up, so a count that is already
    // zero returns at once.
    Maps().destroyed.wait(guard, [] { return Maps().dying == 0; });
  }
  // Threads that ended themselves (a pump, a collector whose proxy went on
  // it) have left the library's code only once they are joined.
  zk::qal::osdep::Thread::joinEnded();
  Maps().unloading.store(false, std::memory_order_release);
}

bool CcfxRpcConnectionManager::IsChangedServerProxyForTest(const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(Maps().lock);
  return Maps().changedServer.count(key) != 0;
}

bool CcfxRpcConnectionManager::IsLiveProxyForTest(const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> guard(Maps().lock);
  return Maps().live.count(key) != 0;
}

size_t CcfxRpcConnectionManager::ConnectionLockCountForTest() {
  std::lock_guard<std::recursive_mutex> guard(cfxClientLibraryLock());
  return ConnectionLocks().size();
}

// Checks twice around the name's lock: the first lookup is cheap and serves the common case, the
// second stops two threads from each making a proxy for one name.
HRESULT cfxCreateRpcRemoteStorage(const cfxStartupOptions* options, IcfxRemoteStorage** storage,
                                  uint32_t* serverVersion) {
  if (storage == nullptr) return E_POINTER;
  *storage = nullptr;
  const std::wstring name = CcfxRpcConnectionManager::NameOf(options);
  CcfxRpcStorageProxy* proxy = nullptr;
  CcfxCriticalSection* lock = nullptr;
  HRESULT result = CcfxRpcConnectionManager::GetConnection(options, &proxy, &lock);
  if (lock == nullptr) return result;  // out of memory: nothing was counted
  if (result == E_FAIL) {
    std::lock_guard<CcfxCriticalSection> named(*lock);
    // Another thread may have made it while this one waited for the lock.
    result = CcfxRpcConnectionManager::GetConnection(options, &proxy, nullptr);
    // The second lookup passed no lock place, so this caller is still counted once and the single
    // release at the end balances it.
    if (result == E_FAIL) {
      result = CcfxRpcStorageProxy::Create(&proxy);
      if (FAILED(result)) {
        Trace("cfxCreateRpcRemoteStorage: CcfxRpcStorageProxy::CreateInstance failed with error %08x",
              static_cast<uint32_t>(result));
      } else {
        result = proxy->Initialize(options);
        if (FAILED(result)) {
          Trace("cfxCreateRpcRemoteStorage: remoteStorage->Initialize failed with error %08x",
                static_cast<uint32_t>(result));
          // Drops the reference that came from Create; the null pointer then keeps *storage null
          // for the caller.
          static_cast<IcfxRemoteStorage*>(proxy)->Release();
          proxy = nullptr;
        } else {
          // A failed registration is traced but does not change `result`: the caller still
          // receives the initialized proxy, which later lookups by name will not find.
          const HRESULT added = CcfxRpcConnectionManager::AddConnection(name, proxy);
          if (FAILED(added))
            Trace("cfxCreateRpcRemoteStorage: CcfxRpcConnectionManager::AddConnection failed with error %08x",
                  static_cast<uint32_t>(added));
        }
      }
    }
  }
  // The reference held in `proxy`, whether from the lookup or from Create, passes to the caller
  // here.
  if (proxy != nullptr) {
    *storage = proxy;
    if (serverVersion != nullptr) *serverVersion = proxy->ServerVersion();
  }
  // Must follow the scope that locked the mutex, since this call may destroy it.
  CcfxRpcConnectionManager::ReleaseConnectionLock(name);
  return result;
}
