/*
 * Turns a storage name into one text of host, ports and, for an offline storage, its own part.
 * NormalizeServerURL sorts the name by its colons, then IsRemoteServer decides whether gaps in the
 * ports come from the remote settings or the local endpoint. A name with the "::RT::" marker
 * leaves early for NormalizeRTServerURL, which also exchanges service numbers for published ports
 * through the locator client, so SvcLocInitialize must have succeeded by then; cfxoutEntry.cpp
 * holds it started around the call. Nothing is shared between calls.
 */
#include "source/Servers/Out/Client/configuration/cfxServerUrl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cwchar>
#include <new>
#include <string>
#include <string_view>

#include "rpc/SvcLoc.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcManager.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"

namespace {

constexpr uint32_t kServerIndex = 3;
constexpr wchar_t kRtMarker[] = L"::RT::";
// The characters of kRtMarker. A search for the colon before the ports starts this far past the
// marker, or it would stop at the marker's own colons.
constexpr size_t kRtMarkerLength = 6;
constexpr const char* kSigNormalize =
    "HRESULT NormalizeServerURL(const WCHAR*, BOOL, wchar_t*, zk::qal::String&, BOOL&, wchar_t**)";

// Host names are ASCII; the locale's case rules must not make two names equal.
bool EqualsIgnoringCase(std::wstring_view a, const wchar_t* b) {
  const size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool IsLocalName(std::wstring_view name) {
  return EqualsIgnoringCase(name, L"localhost") || EqualsIgnoringCase(name, L"local");
}

std::string Narrow(std::wstring_view text) {
  // The std::string copies the characters while both temporaries still exist; they end with this
  // statement.
  return std::string(zk::qal::ANSIString(zk::qal::String(text.data(), static_cast<uint32_t>(text.size()))).c_str());
}

std::wstring Widen(const std::string& text) {
  return std::wstring(zk::qal::String(text.c_str()).c_str());
}

bool IsDottedAddress(const std::string& host) {
  in_addr address{};
  // inet_pton takes only the full four-part form, so "10.1" counts as a name and goes to the
  // resolver.
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// A dotted address stays; a name becomes its first IPv4 address, or stays
// (traced) when it does not resolve and the connection attempt decides. The
// reentrant resolver, so that any thread may open a configuration.
std::wstring Resolve(const std::wstring& host) {
  const std::string name = Narrow(host);
  if (IsDottedAddress(name)) return host;
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast of ai_addr to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string text;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
    char dotted[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted) != nullptr) text = dotted;
    ::freeaddrinfo(found);
  }
  // Empty after a failed lookup and after a failed conversion alike.
  if (text.empty()) {
    cfTraceIfFlagged("failed to get host by name", kCfTraceNote);
    return host;
  }
  return Widen(text);
}

using Ports = cfxclient::ServerPorts;

// Takes over a text the settings allocated: it is copied and freed, so the pointer is dead
// afterwards. Null becomes an empty text.
std::wstring TakeSetting(wchar_t* value) {
  std::wstring text = value != nullptr ? value : L"";
  cfxFree(value);
  return text;
}

// The remote server endpoint, event port and bootstrap endpoint of the
// settings; false when they cannot be read.
bool RemoteSettings(Ports& settings) {
  wchar_t* bootstrap = nullptr;
  wchar_t* endpoint = nullptr;
  wchar_t* event = nullptr;
  const HRESULT read =
      cfxGetClientSettings(kServerIndex, 1, 0, nullptr, &bootstrap, nullptr, &endpoint, &event, nullptr);
  // All three are taken before the result is looked at, so texts left by a failed read are freed
  // too.
  settings.bootstrap = TakeSetting(bootstrap);
  settings.server = TakeSetting(endpoint);
  settings.event = TakeSetting(event);
  return SUCCEEDED(read);
}

// Both commas are written even for empty ports, which keeps each port in its place: a server port
// 5000 alone gives "5000,,".
std::wstring Join(const Ports& ports) { return ports.server + L"," + ports.event + L"," + ports.bootstrap; }

// The decimal number of a port text, or -1 when it is none: such a text is
// never asked for, and stays for the binding to refuse.
int32_t PortNumber(const std::wstring& text) {
  // Five digits at most keep the sum at or below 99999, far from overflow; the range test at the
  // end then turns "70000" into -1.
  if (text.empty() || text.size() > 5) return -1;
  int32_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return -1;
    value = value * 10 + (c - L'0');
  }
  return value <= 65535 ? value : -1;
}

// The ports the target publishes under each service number on the host's
// locator; a number it does not answer stays.
void AskLocator(const std::wstring& host, const std::wstring& target, Ports& ports) {
  const std::string narrowHost = Narrow(host);
  const std::string narrowTarget = Narrow(target);
  // Pointers to the three fields, so that each answer replaces its port in place.
  for (std::wstring* port : {&ports.server, &ports.event, &ports.bootstrap}) {
    const int32_t service = PortNumber(*port);
    if (service < 0) continue;
    const uint16_t published = SvcLocGetTargetServicePort(narrowHost.c_str(), narrowTarget.c_str(), service);
    if (published == 0) continue;
    wchar_t* text = cfxU32ToString(published);
    // Thrown rather than returned, so that it reaches the handler in NormalizeServerURL, which
    // reports it.
    if (text == nullptr) throw std::bad_alloc();
    *port = TakeSetting(text);
  }
}

}  // namespace

bool IsUsableOfflineStorageName(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return false;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    // Only ASCII letters and digits pass, whatever the locale: '.', '/', ':' and accented letters
    // are refused.
    const bool plain = (*c >= L'a' && *c <= L'z') || (*c >= L'A' && *c <= L'Z') || (*c >= L'0' && *c <= L'9') ||
                       *c == L'-' || *c == L'_';
    if (!plain) return false;
  }
  return true;
}

void GetRTTargetText(const wchar_t* name, zk::qal::String& text) {
  text.clear();
  if (name == nullptr) return;
  const std::wstring_view url(name);
  const size_t marker = url.find(kRtMarker);
  if (marker == std::wstring_view::npos) return;
  // Skips the marker's leading "::" only. In "hostA::RT::T1" the marker is at 5, so the text from
  // 7 on is "RT::T1".
  std::wstring result(url.substr(marker + 2));
  if (url.find(L':', marker + kRtMarkerLength) == std::wstring_view::npos) {
    Ports settings;
    // When the settings cannot be read the text stays without ports.
    if (RemoteSettings(settings)) result += L":" + Join(settings);
  }
  text.assign(result.c_str(), static_cast<uint32_t>(result.size()));
}

void NormalizeRTServerURL(const zk::qal::String& url, size_t marker, zk::qal::String& result) {
  const std::wstring_view name(url.c_str(), url.size());
  std::wstring host(name.substr(0, marker));
  const size_t colon = name.find(L':', marker + kRtMarkerLength);
  // The target keeps its "RT::" prefix. For "hostA::RT::T1:30,31,32" the marker is at 5 and the
  // colon at 13, so 6 characters from 7 on give "RT::T1"; without a colon, npos takes the rest.
  const std::wstring target(name.substr(marker + 2, colon == std::wstring_view::npos ? colon : colon - marker - 2));
  const std::wstring portText(colon == std::wstring_view::npos ? std::wstring_view() : name.substr(colon + 1));
  host = IsLocalName(host) ? std::wstring(L"127.0.0.1") : Resolve(host);
  // Stands as the result when the settings cannot be read; the locator is not asked then.
  std::wstring portList = portText;
  Ports settings;
  if (RemoteSettings(settings)) {
    Ports ports = cfxclient::SplitServerPorts(portText);
    if (ports.server.empty()) ports.server = settings.server;
    if (ports.event.empty()) ports.event = settings.event;
    if (ports.bootstrap.empty()) ports.bootstrap = settings.bootstrap;
    // Asked after the gaps are filled, so that ports from the settings are translated like the
    // caller's own.
    AskLocator(host, target, ports);
    portList = Join(ports);
  }
  const std::wstring text = host + L":" + portList;
  result.assign(text.c_str(), static_cast<uint32_t>(text.size()));
}

HRESULT NormalizeServerURL(const wchar_t* url, BOOL offline, const wchar_t* offlineName, zk::qal::String& normalized,
                           BOOL& rtTarget, wchar_t** portList) {
  rtTarget = 0;
  // Cleared before anything can fail. A real-time name returns with it still null.
  if (portList != nullptr) *portList = nullptr;
  try {
    const std::wstring_view name(url != nullptr ? url : L"");
    std::wstring host;
    std::wstring portText;
    std::wstring offlinePart;
    bool portsGiven = false;
    if (name.empty() || IsLocalName(name)) {
      host = L"127.0.0.1";
    } else if (const size_t marker = name.find(kRtMarker); marker != std::wstring_view::npos) {
      // Tested before the split at the last colon, which would cut the marker itself apart.
      rtTarget = 1;
      NormalizeRTServerURL(zk::qal::String(name.data(), static_cast<uint32_t>(name.size())), marker, normalized);
      return S_OK;
    } else if (const size_t last = name.rfind(L':'); last == std::wstring_view::npos) {
      // An offline storage named without host or ports is this machine's; its
      // name is no host to look up.
      if (offline != 0)
        offlinePart = name;
      else
        host = Resolve(std::wstring(name));
    } else if (offline == 0) {
      // Without an offline part the last colon separates host and ports, and the host is not
      // looked up.
      host = name.substr(0, last);
      portText = name.substr(last + 1);
      portsGiven = true;
    } else {
      offlinePart = name.substr(last + 1);
      // The colon before the last one separates host and ports. With last at 0, last - 1 would
      // wrap round to npos, find the same colon again and make the length below wrap as well.
      const size_t before = last == 0 ? std::wstring_view::npos : name.rfind(L':', last - 1);
      if (before == std::wstring_view::npos) {
        host = name.substr(0, last);
      } else {
        host = name.substr(0, before);
        portText = name.substr(before + 1, last - before - 1);
        portsGiven = true;
      }
    }
    // A name without ports starts with three empty ones, which the settings then fill.
    Ports given = portsGiven ? cfxclient::SplitServerPorts(portText) : Ports{};
    if (cfxclient::CcfxRpcManager::IsRemoteServer(host.c_str(), offline) != 0) {
      Ports settings;
      if (RemoteSettings(settings)) {
        if (given.server.empty()) given.server = settings.server;
        if (given.event.empty()) given.event = settings.event;
        if (given.bootstrap.empty()) given.bootstrap = settings.bootstrap;
        // Reached only with readable settings; otherwise the port text stays as the caller wrote
        // it.
        portText = Join(given);
      }
    } else {
      // Every host that is not remote gets this one address, so different spellings of this
      // machine lead to the same URL.
      host = L"127.0.0.1";
      // A given server port keeps the caller's port text whole. Without one, the local endpoint
      // replaces all of it, or the text stays if the read fails.
      if (given.server.empty()) {
        wchar_t* endpoint = nullptr;
        const HRESULT read = cfxGetClientSettings(kServerIndex, 0, offline, offline != 0 ? offlineName : nullptr,
                                                  nullptr, nullptr, &endpoint, nullptr, nullptr);
        const std::wstring local = TakeSetting(endpoint);
        if (SUCCEEDED(read)) portText = local;
      }
    }
    if (portList != nullptr) {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigNormalize);
      if (FAILED(cfxDuplicateString2(portText.c_str(), portList)) || *portList == nullptr)
        return cfxOutOfMemory(kSigNormalize);
    }
    std::wstring text = host + L":" + portText;
    if (offline != 0) text += L":" + offlinePart;
    normalized.assign(text.c_str(), static_cast<uint32_t>(text.size()));
    return S_OK;
  } catch (const std::bad_alloc&) {
    // The copy may already exist when building the URL runs out of memory; it is freed and nulled
    // so that the caller has nothing to free after a failure.
    if (portList != nullptr) {
      cfxFree(*portList);
      *portList = nullptr;
    }
    return cfxOutOfMemory(kSigNormalize);
  }
}
