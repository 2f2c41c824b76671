#pragma once
// Client of the service locator: a tiny HTTP/1.0 client that publishes, deletes
// and queries key paths at a host's port 3580. Each request opens its own
// connection, sends one request line, reads the reply and closes; the whole
// exchange has one deadline (5 s), however slowly the locator answers.
//
// Starts and stops are counted process-wide. The last stop wakes every wait of
// the process's requests (they fail at once); the wake pipe's descriptors stay
// open until the last request that saw them has ended, so a later socket never
// reuses one under a waiting request.
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint16_t kSvcLocPort = 3580;
inline constexpr uint32_t kSvcLocExchangeMs = 5000;

bool SvcLocInitialize();
// False without a matching start.
bool SvcLocFinalize();

// A dotted quad, or the first IPv4 address of a name (null or empty:
// 127.0.0.1); 255.255.255.255 when none. Network order.
uint32_t SvcLocParseIPv4(const char* host);
// One leading '/' dropped; every character not a letter or digit as %XX.
std::string SvcLocUrlEscape(const std::string& text);

bool SvcLocPublishMapping(const char* host, const char* key, uint16_t port);
bool SvcLocPublishRedirect(const char* host, const char* key, const char* location);
bool SvcLocDelete(const char* host, const char* key);
bool SvcLocDeleteTree(const char* host, const char* key);
// The port published under the key (0 when none); `reached` tells whether the
// request went out whole. A number above 65535 is no port.
uint16_t SvcLocQueryPort(const char* host, const char* key, bool* reached);
uint16_t SvcLocGetPort(const char* host, const char* key);

// A target's services, under "Torvane/Quillan Real-Time/Targets/<target>/Services/<n>".
bool SvcLocPublishTargetServiceMapping(const char* host, const char* target, int32_t n, uint16_t port);
bool SvcLocDeleteTargetService(const char* host, const char* target, int32_t n);
// Every service of the target (its service tree).
bool SvcLocDeleteTargetServices(const char* host, const char* target);
uint16_t SvcLocQueryTargetServicePort(const char* host, const char* target, int32_t n, bool* reached);
uint16_t SvcLocGetTargetServicePort(const char* host, const char* target, int32_t n);

// A web server's port. Preference 0: https, else http; 1: http, else https;
// 2: https only; 3: http only. 0 found (the port stored, `scheme` given "https"
// or "http" when not null; it needs 6 bytes), -1 the locator was not reached,
// -2 not published, -3 bad arguments (another preference, a null host or port,
// a null scheme with preference 0 or 1).
int32_t SvcLocGetWebServerPort(const char* host, int32_t preference, uint16_t* port, char* scheme,
                               const char* httpKey, const char* httpsKey);
int32_t SvcLocGetSystemWebServerPort(const char* host, int32_t preference, uint16_t* port, char* scheme);
int32_t SvcLocGetApplicationWebServerPort(const char* host, int32_t preference, uint16_t* port, char* scheme);

class SvcLocSocket;
// Asks a connected locator for its status page: true when the first line of
// the reply (at most 511 characters), read within the time-out, holds "200 ".
bool SvcLocIsRunning(SvcLocSocket& socket, int32_t timeoutMs);
// Connects and probes until the locator answers, a second apart at most; the
// time-out -1 waits for ever. Null host: 127.0.0.1; port 0: kSvcLocPort.
bool SvcLocWaitForLocator(const char* host, uint16_t port, int32_t timeoutMs);

// No "::" gives the name and ""; one "::" gives "" and the whole name ("a::b":
// "" and "a::b"); a second "::" after the first splits at the first ("a::b::c":
// "a" and "b::c"). False when a part does not fit its buffer (size includes the
// terminator).
bool SvcLocSplitName(const char* name, char* first, size_t firstSize, char* rest, size_t restSize, bool* found);
