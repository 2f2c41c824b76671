#pragma once
// The store's settings: section "STORAGE" of the settings file in the data
// directory ("tessel.ini", or "<name>.ini" for a named storage), checked
// against its digest side file and read afresh by every call; the library never
// writes it (a missing one is made empty). Also the names of storages.
//
// Every output is optional: a null pointer means the value is not wanted, and
// its key is then not read. A value comes from the file when its key is there,
// else from its default; without a data directory every value is its default.
// Text outputs are new cfxAlloc strings that the caller frees with cfxFree.
//
// Results: S_OK; E_FAIL when the side file was damaged (the file was
// quarantined and the defaults are answered), when a value is longer than its
// read buffer (63 bytes for the cache settings and the local address, 255 for
// the server and client settings) or an endpoint key without a default is
// missing; E_INVALIDARG for a storage name that cannot be a file name;
// E_OUTOFMEMORY. A failing call still fills every other output it can; the
// output a failure concerns is left unwritten.
//
// Keys with an index n (the server index; every caller passes 3) have their
// defaults only for n = 3:
//   "RemoteServerEnabled<n>"    0 (0 or 1; any non-zero number is 1)
//   "BootstrapEndpoint<n>"      "62602"
//   "RemoteServerProtocol<n>"   "ncacn_ip_tcp"
//   "RemoteServerEndpoint<n>"   "51700"
//   "RemoteEventPort<n>"        "57616"
//   "LocalServerProtocol<n>"    "ncalrpc"
//   "LocalServerEndpoint<n>"    "61900"
//   "EventNameAppend<n>"        "" (for every n)
// The server and the client read the same keys with the same defaults.
#include <cstdint>

#include "source/Common/cfxTypes.h"

extern "C" {

// Client object and buffer caches. Keys and defaults: "ClientObjectCacheLimit"
// 150000, "ClientObjectCacheFlushPercentage" 20, "ClientMissingObjectLimit"
// 20000, "ClientMissingClassLimit" 1000, "ClientBufferCacheLimit" 33554432,
// "ClientBufferCacheMinimumLimit" 2097152, "ClientBufferCacheFlushPercentage"
// 20, "GarbageCollectorInterval" 20000; all unsigned 32-bit.
HRESULT cfxGetClientCacheSettings(uint32_t* objectCacheLimit, uint32_t* objectCacheFlushPercentage,
                                  uint32_t* missingObjectLimit, uint32_t* missingClassLimit,
                                  uint32_t* bufferCacheLimit, uint32_t* bufferCacheMinimumLimit,
                                  uint32_t* bufferCacheFlushPercentage, uint32_t* garbageCollectorInterval,
                                  BOOL useName, const wchar_t* name);

// The server's settings. Besides the indexed keys: "MaxBackupFrequency" 86400
// (signed), "JournalingOptions" 1, "ValidateDBStructure" 1, "CreateCheckpoints"
// 1 (each 0 or 1), "NumCheckpoints" 100 (signed, a negative value gives 0). The
// last server cookie comes from the jar file (a missing one is stored as 0).
HRESULT cfxGetServerSettings(uint32_t serverIndex, BOOL* remoteServerEnabled, wchar_t** bootstrapEndpoint,
                             wchar_t** remoteProtocol, wchar_t** remoteEndpoint, wchar_t** remoteEventPort,
                             wchar_t** localProtocol, wchar_t** localEndpoint, int32_t* lastServerCookie,
                             wchar_t** eventNameAppend, int32_t* backupFrequency, BOOL useName,
                             const wchar_t* name, BOOL* journalingOptions, BOOL* validateDBStructure,
                             uint32_t* numCheckpoints, BOOL* createCheckpoints);

// A client's connection settings. `offline` also selects the named settings
// file. Remote: the remote protocol, endpoint and event port. Local: the local
// protocol, and the local endpoint, or for an offline storage the endpoint the
// jar file gives it; the event port is then not written.
HRESULT cfxGetClientSettings(uint32_t serverIndex, BOOL remote, BOOL offline, const wchar_t* name,
                             wchar_t** bootstrapEndpoint, wchar_t** protocol, wchar_t** endpoint,
                             wchar_t** remoteEventPort, wchar_t** eventNameAppend);

// "127.0.0.1:" and the local endpoint ("LocalServerEndpoint3" of "tessel.ini").
// Built once per process, on the first call that succeeds; E_FAIL for a null
// pointer.
HRESULT cfxGetLocalConfigurationURL(wchar_t** url);

// Whether the storage name holds "CFXOFFLINESTORAGE=" (case-sensitive,
// anywhere). *isOffline is always written; offlineName (optional) receives the
// text after the prefix up to the next ':'. E_POINTER for a null isOffline.
HRESULT cfxIsOfflineStorage(const wchar_t* storageName, BOOL* isOffline, wchar_t** offlineName);

// 1 for a null name and for a name whose last path component is "config.cfx"
// or "config3.cfx" in any case; else 0.
BOOL cfxIsDefaultStorage(const wchar_t* storageName);

}  // extern "C"
