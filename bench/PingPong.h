#pragma once
// The plain peer of a call benchmark: one loopback TCP connection on which each
// request of a known length is answered with fixed reply bytes in one write, as
// the RPC runtime answers. The answering side runs where the server it stands
// for runs: on a thread of this process, or in a process of its own (a call to
// another process pays for switching address spaces, which a thread does not).
// Aborts when the set-up or a call fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "bench/Placement.h"

namespace cfxbench {

using Bytes = std::vector<unsigned char>;

inline bool SendAll(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

inline bool ReceiveAll(int fd, Bytes& into, size_t length) {
  into.resize(length);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(fd, into.data() + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

class PingPong {
 public:
  enum class Peer { kThread, kProcess };

  PingPong(size_t requestLength, Bytes reply, Peer peer = Peer::kThread)
      : requestLength_(requestLength), reply_(std::move(reply)) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int on = 1;
    for (const int fd : {client_, server_}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (peer == Peer::kProcess) {
      child_ = ::fork();
      if (child_ < 0) std::abort();
      if (child_ == 0) {
        ::close(client_);
        Answer();
        ::_exit(0);
      }
      ::close(server_);
      server_ = -1;
      return;
    }
    thread_ = std::thread([this] { Answer(); });
  }
  ~PingPong() {
    ::shutdown(client_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    ::close(client_);
    if (server_ >= 0) ::close(server_);
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  void Call(const Bytes& request, Bytes& reply) {
    if (!SendAll(client_, request) || !ReceiveAll(client_, reply, reply_.size())) std::abort();
  }

 private:
  void Answer() {
    PlaceServerSide();
    Bytes request;
    while (ReceiveAll(server_, request, requestLength_) && SendAll(server_, reply_)) {
    }
  }

  size_t requestLength_;
  Bytes reply_;
  int client_ = -1, server_ = -1;
  pid_t child_ = -1;
  std::thread thread_;
};

}  // namespace cfxbench
