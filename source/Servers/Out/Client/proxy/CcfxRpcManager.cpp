/*
 * Turns a server URL into an RPC binding ready for calls. InitializeClient splits the URL into
 * host and endpoints, decides whether the host is this machine, probes a remote server's version
 * on a short-lived binding, then binds to the server endpoint with the longer call time-out. The
 * helpers return raw RPC statuses cast to HRESULT; InitializeClient turns failures into
 * CFX_E_TRANSPORT, except CFX_E_SERVERBUSY, and raises an RPC exception for null arguments.
 * Nothing is kept between calls.
 */
#include "source/Servers/Out/Client/proxy/CcfxRpcManager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/AddressList.h"

namespace cfxclient {

namespace {

constexpr uint32_t kServerIndex = 3;
// Much shorter than the call time-out, so a host that does not answer is given up after 4000
// rather than 90000.
constexpr int32_t kProbeTimeoutMs = 4000;
constexpr int32_t kCallTimeoutMs = 90000;
constexpr uint32_t kMaxClientVersion = 4;
constexpr uint32_t kMinClientVersion = 3;
constexpr char kProbeProtocol[] = "ncacn_ip_tcp";

// May throw (allocation); callers convert before they hold anything.
std::string Narrow(std::wstring_view text) {
  // The copy into a wstring supplies the terminating null that a view may lack; text after an
  // embedded null is lost.
  return std::string(zk::qal::ANSIString(zk::qal::String(std::wstring(text).c_str())).c_str());
}

// Host names are ASCII; the locale's case rules must not make two names equal.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) {
      const auto u = static_cast<unsigned char>(c);
      // Folds A to Z only: 'A' (65) becomes 'a' (97), and bytes above 127 compare as they are.
      return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The first IPv4 address of the name as dotted text; empty when it does not
// resolve.
std::string FirstAddress(const std::string& name) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // `address` points into the list, so it must be converted to text before the list is freed.
  const bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  return ok ? std::string(text) : std::string();
}

void Trace(const std::string& text, uint32_t category) {
  if ((cfTraceGetFlags() & category) != 0) cfTraceIfFlagged(text.c_str(), category);
}

void TraceFailure(const char* text) { Trace(text, kCfTraceFailure); }

// The version probe on its own binding; S_OK or the failure it ends with.
HRESULT ProbeVersion(const std::string& host, const std::string& endpoint, uint32_t* serverVersion) {
  RPC_CSTR text = nullptr;
  RPC_STATUS status = RpcStringBindingCompose(nullptr, kProbeProtocol, host.c_str(), endpoint.c_str(), nullptr, &text);
  if (status != RPC_S_OK) {
    TraceFailure("failed to compose binding string");
    return static_cast<HRESULT>(status);
  }
  RPC_BINDING_HANDLE probe = nullptr;
  status = RpcBindingFromStringBinding(text, &probe);
  RpcStringFree(&text);
  if (status != RPC_S_OK) {
    TraceFailure("failed to convert string to binding handle");
    return static_cast<HRESULT>(status);
  }
  RpcMgmtSetComTimeout(probe, kProbeTimeoutMs);
  // Stands for any raised status except the too-busy one, which is singled out below.
  HRESULT result = CFX_E_NOSERVER;
  try {
    result = cfxRpcServerGetVersion(probe, kMaxClientVersion, kMinClientVersion, serverVersion);
  } catch (const RpcStatusError& error) {
    if (error.status == RPC_S_SERVER_TOO_BUSY) result = CFX_E_SERVERBUSY;  // refused for a cap on connections
    char line[96];
    std::snprintf(line, sizeof line, "caught unknown exception 0x%08lx getting server version",
                  static_cast<unsigned long>(error.status));
    TraceFailure(line);
  }
  // Reached after a normal return and after a caught RPC error alike, so the probe's binding is
  // freed on both.
  RpcBindingFree(&probe);
  return result;
}

// Replaces *binding with one to the server endpoint; on failure *binding is null.
HRESULT Bind(const std::string& host, const std::string& endpoint, bool local, BOOL isOffline,
             const wchar_t* offlineName, RPC_BINDING_HANDLE* binding) {
  // The caller's handle must be null or a live binding, because an old one is freed before the new
  // one is made.
  if (*binding != nullptr) RpcBindingFree(binding);
  *binding = nullptr;
  wchar_t* protocol = nullptr;
  HRESULT result = cfxGetClientSettings(kServerIndex, local ? 0 : 1, isOffline, offlineName, nullptr, &protocol,
                                        nullptr, nullptr, nullptr);
  std::string protseq;
  if (SUCCEEDED(result) && protocol != nullptr) {
    try {
      protseq = Narrow(protocol);
    } catch (const std::exception&) {
      result = E_OUTOFMEMORY;
    }
  }
  // The protocol text has been copied into protseq, or the copy failed; either way the settings'
  // string is released here.
  cfxFree(protocol);
  // Settings that succeed but name no protocol are a failure too, answered with E_FAIL.
  if (FAILED(result) || protseq.empty()) {
    TraceFailure("failed to get client settings to compose binding string");
    return FAILED(result) ? result : E_FAIL;
  }
  RPC_CSTR text = nullptr;
  // A local server's binding carries no network address: the runtime takes the loopback.
  RPC_STATUS status =
      RpcStringBindingCompose(nullptr, protseq.c_str(), local ? "" : host.c_str(), endpoint.c_str(), nullptr, &text);
  if (status != RPC_S_OK) {
    TraceFailure("failed to compose binding string");
    return static_cast<HRESULT>(status);
  }
  Trace(std::string("Creating binding for ") + text, kCfTraceProgress);
  status = RpcBindingFromStringBinding(text, binding);
  RpcStringFree(&text);
  if (status != RPC_S_OK) {
    *binding = nullptr;
    TraceFailure("failed to convert string to binding handle");
  }
  return static_cast<HRESULT>(status);
}

}  // namespace

// "6001,6002,6003" gives server 6001, event 6002 and bootstrap 6003. "6001" alone sets only the
// server part, since substr with npos takes the whole text.
ServerPorts SplitServerPorts(std::wstring_view text) {
  ServerPorts ports;
  const size_t first = text.find(L',');
  ports.server = text.substr(0, first);
  if (first == std::wstring_view::npos) return ports;
  const std::wstring_view rest = text.substr(first + 1);
  const size_t second = rest.find(L',');
  ports.event = rest.substr(0, second);
  // Everything after the second comma goes here, further commas included: "1,2,3,4" gives "3,4".
  if (second != std::wstring_view::npos) ports.bootstrap = rest.substr(second + 1);
  return ports;
}

// Splits from the right. Online, "srv:1,2,3" has host "srv" and ports "1,2,3". Offline, the last
// colon starts a trailing part that is cut off first: in "srv:1,2,3:x" end is 9 and colon becomes
// 3, which gives the same host and ports.
ServerUrl SplitServerUrl(std::wstring_view url, bool offline) {
  ServerUrl parts;
  size_t end = url.size();
  size_t colon = url.rfind(L':');
  if (offline && colon != std::wstring_view::npos) {
    end = colon;
    // With the colon at 0, colon - 1 would wrap to npos and the search would find the same colon
    // again.
    colon = colon == 0 ? std::wstring_view::npos : url.rfind(L':', colon - 1);
    if (colon == std::wstring_view::npos) {
      // Offline with a single colon, as in "srv:x": the text before it is the host and there are
      // no endpoints.
      parts.host = url.substr(0, end);
      return parts;
    }
  }
  if (colon == std::wstring_view::npos) {
    parts.host = url;
    return parts;
  }
  parts.host = url.substr(0, colon);
  // Stops at `end`, not at the end of the URL, so the offline suffix stays out of the ports: 9 - 3
  // - 1 takes the five characters "1,2,3".
  const std::wstring_view endpoints = url.substr(colon + 1, end - colon - 1);
  ServerPorts ports = SplitServerPorts(endpoints);
  parts.serverEndpoint = std::move(ports.server);
  parts.eventPort = std::move(ports.event);
  parts.bootstrapEndpoint = std::move(ports.bootstrap);
  return parts;
}

BOOL CcfxRpcManager::IsRemoteServer(const wchar_t* host, BOOL isOffline) {
  // Offline use and a missing or empty host count as local, so no name is resolved for them.
  if (isOffline || host == nullptr || *host == L'\0') return 0;
  std::string name, self;
  try {
    name = Narrow(host);
    self = Narrow(zk::qal::osdep::GetLocalHostName().c_str());
  } catch (const std::exception&) {
    return 1;  // a name that cannot be converted matches none of this machine's
  }
  for (const char* local : {"localhost", "local", "127.0.0.1"})
    if (SameIgnoringCase(name, local)) return 0;
  if (self.empty()) self = "localhost";
  // Resolved only after the fixed names have failed to match. Just the first IPv4 address is
  // compared, so another address or alias of this machine counts as remote.
  const std::string address = FirstAddress(self);
  return SameIgnoringCase(name, self) || (!address.empty() && SameIgnoringCase(name, address)) ? 0 : 1;
}

HRESULT CcfxRpcManager::InitializeClient(const wchar_t* url, const wchar_t* /*connectionName*/,
                                         RPC_BINDING_HANDLE* bindingOut, BOOL /*firstConnection*/, BOOL* localOut,
                                         uint32_t rtTarget, BOOL isOffline, const wchar_t* offlineName,
                                         uint32_t* serverVersionOut) {
  if (url == nullptr || bindingOut == nullptr || localOut == nullptr || serverVersionOut == nullptr)
    RpcRaiseException(RPC_X_NULL_REF_POINTER);
  ServerUrl parts;
  std::string host, serverEndpoint, bootstrapEndpoint;
  try {
    parts = SplitServerUrl(url, isOffline != 0);
    host = Narrow(parts.host);
    serverEndpoint = Narrow(parts.serverEndpoint);
    bootstrapEndpoint = Narrow(parts.bootstrapEndpoint);
  } catch (const std::exception&) {
    TraceFailure("failed to compose binding string");
    return CFX_E_TRANSPORT;
  }
  HRESULT result = S_OK;
  // A target of 1 forces the probe and a network binding even when the host is this machine.
  if (rtTarget == 1 || IsRemoteServer(parts.host.c_str(), isOffline)) {
    // The only place that fills *serverVersionOut; for a local server it keeps the caller's value.
    result = ProbeVersion(host, bootstrapEndpoint, serverVersionOut);
    *localOut = 0;
  } else {
    *localOut = 1;
  }
  // Compared with S_OK rather than tested with SUCCEEDED: a positive RPC status cast to HRESULT
  // would pass for success. A failed probe skips Bind, so *bindingOut is left as the caller passed
  // it.
  if (result == S_OK) result = Bind(host, serverEndpoint, *localOut != 0, isOffline, offlineName, bindingOut);
  if (*bindingOut != nullptr) RpcMgmtSetComTimeout(*bindingOut, kCallTimeoutMs);
  // CFX_E_SERVERBUSY is let through so that the caller can tell a server refusing connections from
  // one it cannot reach.
  if (result != S_OK && result != CFX_E_SERVERBUSY) {
    char line[112];
    std::snprintf(line, sizeof line, "CcfxRpcManager::InitializeClient: RPC status %ld converted to CFX_E_TRANSPORT",
                  static_cast<long>(result));
    TraceFailure(line);
    result = CFX_E_TRANSPORT;
  }
  return result;
}

}  // namespace cfxclient
