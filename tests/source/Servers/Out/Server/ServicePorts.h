#pragma once
// Ports and settings of the service's activation tests: free ports below the
// outgoing connections' range, whether something accepts on an address and
// port or a given process listens on it, and the service settings written for a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/TestDir.h"
#include "tests/common/TestFiles.h"

namespace svrtest {

// Whether nothing is bound to the port at the moment (on every address).
inline bool PortIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Claims the port for this process among the tests of this network namespace:
// a service that a test stops and starts again on its ports finds them free,
// since no other test's FreePort hands them out meanwhile. A claim is a name
// in the abstract socket space, gone with the process; the process keeps its
// last 256 claims.
inline bool ClaimPort(uint16_t port) {
  static std::mutex lock;
  static std::deque<int> claims;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // unclaimed, as before claims
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "cfxtest-port-%u",
                                   static_cast<unsigned>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard hold(lock);
  claims.push_back(fd);
  if (claims.size() > 256) {
    ::close(claims.front());
    claims.pop_front();
  }
  return true;
}

// A port nothing listens on at the moment (on every address) and no other test
// has claimed, below the range the system hands to outgoing connections: a
// test's service binds it a while later, and the many connections tests open
// meanwhile would otherwise take it first.
inline uint16_t FreePort() {
  unsigned low = 32768, high = 60999;
  if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  thread_local std::mt19937 random(static_cast<uint32_t>(std::random_device{}()) ^ static_cast<uint32_t>(::getpid()));
  if (low > 10000) {
    std::uniform_int_distribution<unsigned> below(low - 10000, low - 1);
    for (int tries = 0; tries < 64; ++tries)
      if (const auto port = static_cast<uint16_t>(below(random)); PortIsFree(port) && ClaimPort(port)) return port;
  }
  // No room below the range: the system's choice.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// True when a connection to address:port is accepted.
inline bool Accepts(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// True when process `pid` itself listens on the TCP port (IPv4, any address):
// a test that picked a free port may have lost it to another test's service
// before its own bound it, and then a connection would reach the other one.
inline bool ListensOn(pid_t pid, uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<std::string> sockets;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
      sockets.push_back("socket:[" + inode + "]");
  }
  if (sockets.empty()) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
  }
  return false;
}

// This machine's first address that is not on the loopback net; empty when none.
std::string NonLoopbackAddress();

// The service settings ("tessel.ini") of the test's data folder. The
// event-name suffix keeps the local clients' shared file, which lives in
// /tmp, apart from every other test's.
inline void WriteServiceSettings(const std::string& keys) {
  cfxtest::WriteBytes(cfxtest::TestDir() + "/data/cfx/Data/tessel.ini",
                      "[STORAGE]\nEventNameAppend3 = T" + std::to_string(::getpid()) + "\n" + keys);
}
inline std::string SharedFileOfThisTest() { return "/tmp/CFX:EventSharedMemoryT" + std::to_string(::getpid()); }

}  // namespace svrtest
