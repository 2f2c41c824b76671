/*
 * Client of a service locator that maps keys to ports through short HTTP-style requests.
 * Publishing, deleting and querying each run one Exchange: connect, send a single request, read
 * the reply where it matters, and close, all under one deadline. The target and web server
 * functions build or pass keys and leave the work to the general ones. Separately,
 * SvcLocInitialize and SvcLocFinalize keep a counted wake pipe that SvcLocCurrentWake shares out,
 * and SvcLocWaitForLocator polls until a locator answers.
 */
#include "rpc/SvcLoc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <chrono>
#include <mutex>
#include <thread>

#include "rpc/RpcBinding.h"
#include "rpc/RpcProcessObject.h"
#include "rpc/SvcLocSocket.h"

namespace {

// The pipe exists exactly while starts is above 0; lock guards both.
struct ClientState {
  std::recursive_mutex lock;
  uint32_t starts = 0;
  std::shared_ptr<SvcLocWakePipe> wake;
};
constinit RpcProcessObject<ClientState> g_state;
ClientState& State() { return g_state.get(); }

// One exchange with the locator, under one deadline.
class Exchange {
 public:
  Exchange() : deadline_(RpcNowMs() + kSvcLocExchangeMs) {}

  bool connect(const char* host) {
    const uint32_t address = SvcLocParseIPv4(host);
    // The remaining time is computed after the host is resolved, so a slow lookup shortens the
    // time left for connecting and for the later steps.
    return address != 0xFFFFFFFFu && socket_.connect(address, kSvcLocPort, left());
  }
  bool sendAll(const std::string& text) { return socket_.sendText(text, left()); }
  // Appends what arrives until the peer closes, `limit` bytes are in, or the
  // deadline passes.
  void receive(std::string& into, size_t limit) {
    const size_t had = into.size();
    // The string is enlarged so the socket can write straight into it, then cut back to what
    // really arrived. Text already in the string is kept.
    into.resize(had + limit);
    into.resize(had + socket_.receive(into.data() + had, limit, left()));
  }
  void closeGracefully() { socket_.closeGracefully(left()); }

 private:
  int32_t left() const {
    // The clock is read once, so the subtraction can't wrap if the deadline passes between test
    // and use. Past the deadline the result is 0, never negative.
    const uint64_t now = RpcNowMs();
    return now >= deadline_ ? 0 : static_cast<int32_t>(deadline_ - now);
  }

  SvcLocSocket socket_;
  uint64_t deadline_;
};

// True means the request was sent, not that the locator agreed. Callers that care pass a reply and
// check its status line; with a null reply nothing is read.
bool Request(const char* host, const std::string& line, std::string* reply, size_t limit) {
  Exchange exchange;
  if (!exchange.connect(host) || !exchange.sendAll(line)) return false;
  if (reply != nullptr) exchange.receive(*reply, limit);
  exchange.closeGracefully();
  return true;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text isn't
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool SvcLocInitialize() {
  ClientState& state = State();
  std::lock_guard hold(state.lock);
  if (state.starts == 0) {
    auto wake = std::make_shared<SvcLocWakePipe>();
    int ends[2];
    // On failure starts is still 0 and no pipe is stored, so a later call tries again.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake->readEnd = ends[0];
    wake->writeEnd = ends[1];
    state.wake = std::move(wake);
  }
  ++state.starts;
  return true;
}

bool SvcLocFinalize() {
  ClientState& state = State();
  std::lock_guard hold(state.lock);
  if (state.starts == 0) return false;
  if (--state.starts == 0) {
    // Closing the write end wakes every wait; the read end lives on with the
    // requests that hold it.
    ::close(state.wake->writeEnd);
    // Others may still hold this pipe object, and the old descriptor number can be reused by the
    // next open.
    state.wake->writeEnd = -1;
    state.wake.reset();
  }
  return true;
}

// Null when not started. The copy is made under the lock and keeps the pipe object alive even if
// the last SvcLocFinalize runs meanwhile.
std::shared_ptr<SvcLocWakePipe> SvcLocCurrentWake() {
  ClientState& state = State();
  std::lock_guard hold(state.lock);
  return state.wake;
}

uint32_t SvcLocParseIPv4(const char* host) {
  if (host == nullptr || *host == '\0') return htonl(INADDR_LOOPBACK);
  in_addr address{};
  if (::inet_pton(AF_INET, host, &address) == 1) return address.s_addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0xFFFFFFFFu;
  const uint32_t result = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return result;
}

std::string SvcLocUrlEscape(const std::string& text) {
  std::string out;
  // One leading slash is dropped, so "/A b/c" and "A b/c" both give "A%20b%2Fc". A second slash
  // would be kept as %2F.
  const size_t start = !text.empty() && text[0] == '/' ? 1 : 0;
  for (size_t i = start; i < text.size(); ++i) {
    // A plain char may be negative, and its sign extension would print as more than two hex digits
    // and be cut short by the buffer.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

bool SvcLocPublishMapping(const char* host, const char* key, uint16_t port) {
  if (key == nullptr) return false;
  // This is the form of line that SvcLocQueryPort looks for. Port 80 gives "Mapping=80" with CR
  // LF, a Content-Length of 12.
  const std::string body = "Mapping=" + std::to_string(port) + "\r\n";
  const std::string value =
      "HTTP/1.0 200 OK\r\nServer: Service Locator\r\nPragma: no-cache\r\nConnection: Close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + body;
  std::string reply;
  // The value is a whole HTTP reply. Escaping turns its line ends and equals signs into %0D%0A and
  // %3D, so they can't end the request line or be confused with the separator after the key.
  return Request(host, "GET publish?" + SvcLocUrlEscape(key) + "=" + SvcLocUrlEscape(value) + " HTTP/1.0\r\n\r\n",
                 &reply, 255) &&
         StartsWith(reply, "HTTP/1.0 200 ");
}

// No reply is read, so true says only that the request went out.
bool SvcLocPublishRedirect(const char* host, const char* key, const char* location) {
  if (key == nullptr || location == nullptr) return false;
  const std::string value = std::string("HTTP/1.0 302 Moved Temporarily\r\nServer: Service Locator\r\n") +
                            "Connection: Close\r\nLocation: " + location + "\r\n\r\n";
  return Request(host, "GET publish?" + SvcLocUrlEscape(key) + "=" + SvcLocUrlEscape(value) + " HTTP/1.0\r\n\r\n",
                 nullptr, 0);
}

bool SvcLocDelete(const char* host, const char* key) {
  if (key == nullptr) return false;
  std::string reply;
  return Request(host, "GET delete?" + SvcLocUrlEscape(key) + " HTTP/1.0\r\n\r\n", &reply, 255) &&
         StartsWith(reply, "HTTP/1.0 200 ");
}

// As with a redirect, the result doesn't tell whether the locator removed anything.
bool SvcLocDeleteTree(const char* host, const char* key) {
  if (key == nullptr) return false;
  return Request(host, "GET deletetree?" + SvcLocUrlEscape(key) + " HTTP/1.0\r\n\r\n", nullptr, 0);
}

// Returns 0 both when the locator can't be reached and when it gives no usable port; reached tells
// the two apart. It becomes true once the request is sent, even if no reply follows.
uint16_t SvcLocQueryPort(const char* host, const char* key, bool* reached) {
  if (reached != nullptr) *reached = false;
  if (key == nullptr) return 0;
  Exchange exchange;
  if (!exchange.connect(host) || !exchange.sendAll("GET " + SvcLocUrlEscape(key) + " HTTP/1.0\r\n\r\n")) return 0;
  if (reached != nullptr) *reached = true;
  // Lines of at most 1023 characters; a longer one ends the reading.
  std::string reply;
  exchange.receive(reply, 64 * 1024);
  exchange.closeGracefully();
  size_t start = 0;
  // Header lines are searched along with the body, and the first line with either prefix decides.
  // A last line without a line feed is still examined.
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    const bool complete = end != std::string::npos;
    if (!complete) end = reply.size();
    std::string line = reply.substr(start, end - start);
    std::erase(line, '\r');
    if (line.size() > 1023) break;
    for (const char* prefix : {"Mapping=", "Port="}) {
      if (!StartsWith(line, prefix)) continue;
      const char* digits = line.c_str() + std::strlen(prefix);
      uint32_t port = 0;
      size_t count = 0;
      // Stopping above 65535 keeps the 32-bit value from overflowing however many digits follow.
      // "Mapping=70000" ends at 70000 and gives 0, while "Mapping=135x" gives 135.
      while (std::isdigit(static_cast<unsigned char>(digits[count])) && port <= 65535) {
        port = port * 10 + static_cast<uint32_t>(digits[count] - '0');
        ++count;
      }
      return count > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    }
    if (!complete) break;
    start = end + 1;
  }
  return 0;
}

uint16_t SvcLocGetPort(const char* host, const char* key) { return SvcLocQueryPort(host, key, nullptr); }

// Sends a request on a connected socket and looks for "200 " in the first line of the answer, as
// in "HTTP/1.0 200 OK". A negative timeout waits without limit; otherwise sending and all the
// reads share one deadline.
bool SvcLocIsRunning(SvcLocSocket& socket, int32_t timeoutMs) {
  const uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : RpcNowMs() + static_cast<uint64_t>(timeoutMs);
  const auto left = [deadline]() -> int32_t {
    if (deadline == UINT64_MAX) return -1;
    const uint64_t now = RpcNowMs();
    return now >= deadline ? 0 : static_cast<int32_t>(deadline - now);
  };
  if (!socket.sendText("GET /dumpinfo HTTP/1.1\r\n\r\n", left())) return false;
  std::string line;
  char c = 0;
  // Reading single bytes stops right at the line feed; the length cap ends a line that never does.
  while (line.size() < 511 && socket.receive(&c, 1, left()) == 1 && c != '\n') {
    if (c != '\r') line += c;
  }
  return line.find("200 ") != std::string::npos;
}

// Tries about once a second until a locator answers or the time is up. The address is resolved
// once, before the loop. A timeout of 0 returns false without trying to connect, and a negative
// one has no deadline. The client is started for the duration, so each way out of the loop must
// reach SvcLocFinalize.
bool SvcLocWaitForLocator(const char* host, uint16_t port, int32_t timeoutMs) {
  if (!SvcLocInitialize()) return false;
  const uint32_t address = host == nullptr ? htonl(INADDR_LOOPBACK) : SvcLocParseIPv4(host);
  if (port == 0) port = kSvcLocPort;
  const bool forever = timeoutMs < 0;
  const uint64_t deadline = forever ? 0 : RpcNowMs() + static_cast<uint64_t>(timeoutMs);
  bool answered = false;
  for (;;) {
    const uint64_t now = RpcNowMs();
    if (!forever && now >= deadline) break;
    const int32_t left = forever ? -1 : static_cast<int32_t>(deadline - now);
    SvcLocSocket socket;
    if (address != 0xFFFFFFFFu && socket.connect(address, port, left)) {
      const uint64_t after = RpcNowMs();
      // Connecting may have used up the time. Capping after at the deadline makes the difference 0
      // instead of wrapping round.
      answered = SvcLocIsRunning(socket, forever ? -1 : static_cast<int32_t>(deadline - std::min(after, deadline)));
      // Closed here so that the connection isn't held open through the pause below.
      socket.close();
      if (answered) break;
    }
    const uint64_t then = RpcNowMs();
    if (!forever && then >= deadline) break;
    // With 300 ms left the pause is 300 ms, not a full second.
    const uint64_t pause = forever ? 1000 : std::min<uint64_t>(1000, deadline - then);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  SvcLocFinalize();
  return answered;
}

namespace {

std::string TargetServices(const char* target) {
  return std::string("Torvane/Quillan Real-Time/Targets/") + target + "/Services";
}
// The service key lies below the TargetServices key: target "T1" with n = 3 ends in
// "Targets/T1/Services/3". SvcLocDeleteTargetServices relies on this to name all services of a
// target by their parent.
std::string TargetService(const char* target, int32_t n) { return TargetServices(target) + "/" + std::to_string(n); }

}  // namespace

bool SvcLocPublishTargetServiceMapping(const char* host, const char* target, int32_t n, uint16_t port) {
  // The null test must come first, because building the key appends target to a string.
  return target != nullptr && SvcLocPublishMapping(host, TargetService(target, n).c_str(), port);
}

bool SvcLocDeleteTargetService(const char* host, const char* target, int32_t n) {
  return target != nullptr && SvcLocDelete(host, TargetService(target, n).c_str());
}

bool SvcLocDeleteTargetServices(const char* host, const char* target) {
  return target != nullptr && SvcLocDeleteTree(host, TargetServices(target).c_str());
}

uint16_t SvcLocQueryTargetServicePort(const char* host, const char* target, int32_t n, bool* reached) {
  if (target == nullptr) {
    // The caller's flag must be cleared here too, as SvcLocQueryPort isn't called on this path.
    if (reached != nullptr) *reached = false;
    return 0;
  }
  return SvcLocQueryPort(host, TargetService(target, n).c_str(), reached);
}

uint16_t SvcLocGetTargetServicePort(const char* host, const char* target, int32_t n) {
  return SvcLocQueryTargetServicePort(host, target, n, nullptr);
}

// Preference 0 tries https then http, 1 tries http then https, 2 only https and 3 only http.
// Returns 0 with the port set, -1 if the locator wasn't reached, -2 if no key gave a port, and -3
// for bad arguments. scheme may be null only for 2 and 3, where the preference already settles it.
int32_t SvcLocGetWebServerPort(const char* host, int32_t preference, uint16_t* port, char* scheme,
                               const char* httpKey, const char* httpsKey) {
  if (preference < 0 || preference > 3 || host == nullptr || port == nullptr ||
      (scheme == nullptr && preference <= 1) || httpKey == nullptr || httpsKey == nullptr)
    return -3;
  const bool httpsFirst = preference == 0 || preference == 2;
  const bool fallBack = preference <= 1;
  for (int step = 0; step < (fallBack ? 2 : 1); ++step) {
    // For preference 1, step 0 compares false with true and picks http; step 1 compares false with
    // false and picks https.
    const bool https = httpsFirst == (step == 0);
    bool reached = false;
    const uint16_t found = SvcLocQueryPort(host, https ? httpsKey : httpKey, &reached);
    // A failed exchange ends the search at once; the second key is tried only when the locator was
    // reached but gave no port.
    if (!reached) return -1;
    if (found != 0) {
      *port = found;
      // The counts include the terminating zero, so scheme needs room for 6 bytes.
      if (scheme != nullptr) std::memcpy(scheme, https ? "https" : "http", https ? 6 : 5);
      return 0;
    }
  }
  return -2;
}

int32_t SvcLocGetSystemWebServerPort(const char* host, int32_t preference, uint16_t* port, char* scheme) {
  return SvcLocGetWebServerPort(host, preference, port, scheme, "/Torvane/Web Servers/ZK System Web Server/http",
                                "/Torvane/Web Servers/ZK System Web Server/https");
}

int32_t SvcLocGetApplicationWebServerPort(const char* host, int32_t preference, uint16_t* port, char* scheme) {
  return SvcLocGetWebServerPort(host, preference, port, scheme, "/Torvane/Web Servers/ZK Application Web Server/http",
                                "/Torvane/Web Servers/ZK Application Web Server/https");
}

// Splits at the first "::" only if another follows: "a::b::c" gives "a" and "b::c". "a::b" gives
// an empty first part and the whole name as rest, and "a" gives "a" and an empty rest. A null name
// counts as empty.
bool SvcLocSplitName(const char* name, char* first, size_t firstSize, char* rest, size_t restSize, bool* found) {
  std::string a, b;
  bool separator = false;
  if (name != nullptr) {
    const std::string text(name);
    const size_t at = text.find("::");
    separator = at != std::string::npos;
    if (!separator) {
      a = text;
    } else if (text.find("::", at + 2) == std::string::npos) {
      b = text;  // one "::" only: the name is whole
    } else {
      a = text.substr(0, at);
      b = text.substr(at + 2);
    }
  }
  // Set before the buffers are checked, so the caller learns of a separator even when the call
  // fails.
  if (found != nullptr) *found = separator;
  // Each size must exceed its text's length to leave room for the terminating zero. Both are
  // tested before either copy, so on failure neither buffer is touched.
  if (first == nullptr || rest == nullptr || a.size() >= firstSize || b.size() >= restSize) return false;
  std::memcpy(first, a.c_str(), a.size() + 1);
  std::memcpy(rest, b.c_str(), b.size() + 1);
  return true;
}
