#pragma once
// The service's end of a change stream, raw: it decodes nothing, keeps the
// client's hello as it came and writes the bytes a test gives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace cfxtest {

using Bytes = std::string;

inline Bytes Word(uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
          static_cast<char>(value >> 24)};
}
inline Bytes Frame(const Bytes& body) { return Word(static_cast<uint32_t>(body.size())) + body; }

inline Bytes Pattern(size_t size, int seed) {
  Bytes b(size, 0);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 251);
  return b;
}

// The service's end of one change connection: listens on 127.0.0.1, accepts
// one client, keeps its hello as it came and writes what it is given.
class RawPort {
 public:
  RawPort() {
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listening_, 4) == 0 &&
        ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~RawPort() {
    Close();
    ::close(listening_);
  }
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  uint16_t Port() const { return port_; }

  // Accepts the client and reads `size` bytes of its hello (within 10 s).
  Bytes Hello(size_t size) {
    pollfd ready{listening_, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return "no client";
    client_ = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Bytes hello(size, 0);
    size_t got = 0;
    while (got < size) {
      pollfd in{client_, POLLIN, 0};
      if (::poll(&in, 1, 10000) != 1) break;
      const ssize_t n = ::recv(client_, hello.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    hello.resize(got);
    return hello;
  }
  // Each byte in a send of its own when `trickle`.
  void Write(const Bytes& bytes, bool trickle = false) {
    const size_t step = trickle ? 1 : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += step)
      ASSERT_EQ(::send(client_, bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL),
                static_cast<ssize_t>(std::min(step, bytes.size() - at)));
  }
  void Close() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int listening_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
};

}  // namespace cfxtest
