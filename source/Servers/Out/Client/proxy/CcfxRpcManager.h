#pragma once
// CcfxRpcManager (client side): turns a server URL into a binding to the
// storage service, after checking on the bootstrap interface that a remote
// server accepts this client's version; and tells whether a host is another
// machine.
//
// In namespace cfxclient: the service library has a class of the same name, and
// a program may link both libraries.
//
// Kept true: the binding output never holds a half-made binding. A failed probe
// leaves it as it was; once the probe passed, the old binding is freed before
// the new one is made, and a failed conversion leaves it null. Every failure is
// CFX_E_TRANSPORT (CFX_E_SERVERBUSY passes unchanged), traced. Host names are
// resolved with the reentrant resolver, so any thread may call.
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/Rpc.h"
#include "source/Common/cfxTypes.h"

namespace cfxclient {

// A server URL's parts: "host:server endpoint,remote event port,bootstrap
// endpoint"; an offline storage's URL carries one more ":field" at its end.
// Missing fields are empty.
struct ServerUrl {
  std::wstring host;
  std::wstring serverEndpoint;
  std::wstring eventPort;
  std::wstring bootstrapEndpoint;
};
// The endpoint list of a server URL or of the settings: "server endpoint,
// event port,bootstrap endpoint". Text after a second ',' belongs to the
// bootstrap endpoint, so nothing is dropped; missing fields are empty.
struct ServerPorts {
  std::wstring server;
  std::wstring event;
  std::wstring bootstrap;
};
ServerPorts SplitServerPorts(std::wstring_view text);

// The host ends at the last colon (offline: the one before it; with only one,
// the host ends there and the endpoints are empty); a URL without a colon is
// all host.
ServerUrl SplitServerUrl(std::wstring_view url, bool offline);

class CcfxRpcManager {
 public:
  // S_OK, CFX_E_SERVERBUSY or CFX_E_TRANSPORT. A remote host, or rtTarget 1,
  // is first probed on "ncacn_ip_tcp" at the bootstrap endpoint with a 4000 ms
  // time-out (*serverVersionOut is written only then; *localOut becomes 0);
  // else *localOut is 1. The new binding (protocol from the client settings of
  // index 3; no network address for a local server) and any binding left in
  // *bindingOut get a 90000 ms time-out. The connection name and the first
  // connection flag are not read. A null url or output raises 1780 before
  // anything else.
  static HRESULT InitializeClient(const wchar_t* url, const wchar_t* connectionName, RPC_BINDING_HANDLE* bindingOut,
                                  BOOL firstConnection, BOOL* localOut, uint32_t rtTarget, BOOL isOffline,
                                  const wchar_t* offlineName, uint32_t* serverVersionOut);

  // 1 when the host names another machine: not null or empty, not "localhost",
  // "local" or "127.0.0.1", not this machine's host name or its first IPv4
  // address (all ignoring case), and the storage not offline; else 0.
  static BOOL IsRemoteServer(const wchar_t* host, BOOL isOffline);
};

}  // namespace cfxclient
