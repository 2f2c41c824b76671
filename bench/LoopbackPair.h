#pragma once
// The plain side of a latency comparison: a connected loopback TCP stream
// whose writer sends at once (no Nagle delay). The caller closes both ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace cfxbench {

struct LoopbackPair {
  int reader = -1;
  int writer = -1;
};

inline LoopbackPair ConnectLoopback() {
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listening, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listening, 1);
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  LoopbackPair pair;
  pair.writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(pair.writer, reinterpret_cast<sockaddr*>(&address), length);
  pair.reader = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listening);
  const int on = 1;
  ::setsockopt(pair.writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return pair;
}

// Reads exactly `size` bytes; false once the stream ends or fails first.
inline bool ReadAll(int socket, unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(socket, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace cfxbench
