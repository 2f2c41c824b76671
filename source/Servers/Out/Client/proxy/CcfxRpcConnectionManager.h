#pragma once
// The process's maps of storage proxies, and the entry that finds or makes the
// one proxy of a server name.
//
// Kept true:
// - at most one proxy is registered under a name, and a registered proxy is
//   alive: the last release removes its own entry under the client library's
//   lock, which every lookup also holds, and never an entry a newer proxy holds;
// - a name's connection lock serialises making and reconnecting its proxy; it
//   lives while a caller between GetConnection and ReleaseConnectionLock uses it;
// - the live map holds every constructed proxy and the changed-server map those
//   whose service changed identity on a reconnection; a destroyed proxy is in
//   neither, so the unload sweep never meets one.
//
// Lock order: a name's connection lock is never taken under the client
// library's lock (it is handed out and locked after); the proxy maps' own lock
// is taken last.
#include <mutex>
#include <string>
#include <vector>

#include "source/Common/cfxTypes.h"

struct cfxStartupOptions;
class CcfxRpcStorageProxy;
class IcfxRemoteStorage;

using CcfxCriticalSection = std::recursive_mutex;

// The client library's lock: guards the connection and connection-lock maps and
// every proxy's last release.
std::recursive_mutex& cfxClientLibraryLock();

class CcfxRpcConnectionManager {
 public:
  // The key of the options' storage name (the default storage: empty).
  static std::wstring NameOf(const cfxStartupOptions* options);

  // E_FAIL when nothing is registered under the name; else the registered proxy
  // with one reference in *proxy and S_OK, or CFX_S_RECONNECT when it reports
  // itself disconnected. With a `lock` place, also hands out the name's
  // connection lock and counts the caller as one of its users (E_OUTOFMEMORY,
  // reported, when it cannot be had; nothing is handed out then).
  static HRESULT GetConnection(const cfxStartupOptions* options, CcfxRpcStorageProxy** proxy,
                               CcfxCriticalSection** lock);
  // E_FAIL when the name is registered already.
  static HRESULT AddConnection(const std::wstring& name, CcfxRpcStorageProxy* proxy);
  // Removes the name's entry only when it is this proxy's.
  static void RemoveConnection(const std::wstring& name, const CcfxRpcStorageProxy* proxy);
  // Removes every entry that names this proxy (its last release).
  static void ForgetConnection(const CcfxRpcStorageProxy* proxy);
  static void ReleaseConnectionLock(const std::wstring& name);

  // The live and changed-server maps.
  static void AddLiveProxy(const std::wstring& key, CcfxRpcStorageProxy* proxy);
  static void AddChangedServerProxy(const std::wstring& key, CcfxRpcStorageProxy* proxy);
  // Removes the proxy from both.
  static void ForgetProxy(const std::wstring& key);

  // At unload: every proxy still in the live or changed-server map (a client
  // leaked it) has its threads ended and is let go. Nothing is sent to the
  // service meanwhile (every proxy's calls answer as without a context), and
  // the sweep returns only once no proxy is being destroyed on another thread
  // (a pump's last release), so no thread runs proxy code as the process ends.
  static void ForceTerminateLeakedProxies();
  // Whether a sweep is under way: no call goes on the wire.
  static bool Unloading();
  // Bracket a proxy's destruction, from its last release to its destructor's end.
  static void ProxyDying();
  static void ProxyDestroyed();

  // Tests: what the maps hold now.
  static bool IsChangedServerProxyForTest(const std::wstring& key);
  static bool IsLiveProxyForTest(const std::wstring& key);
  static size_t ConnectionLockCountForTest();
  // Tests: how many times a sweep has waited for a proxy's destruction.
  static uint32_t SweepWaitsForTest();
};

// Finds or makes the proxy of the options' storage name. On success *storage
// holds one reference; a proxy found disconnected answers CFX_S_RECONNECT.
// *serverVersion (when asked) is the proxy's server version.
HRESULT cfxCreateRpcRemoteStorage(const cfxStartupOptions* options, IcfxRemoteStorage** storage,
                                  uint32_t* serverVersion);
