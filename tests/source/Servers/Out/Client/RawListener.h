#pragma once
// A listener in the service's place for the client's tests (127.0.0.1, a port
// the system chose), decoding nothing but the header's call ID and length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/source/Servers/Out/Server/RpcWireBytes.h"

namespace clienttest {

using svrtest::Bytes;

// A listener in the service's place that decodes nothing: it keeps each
// request's bytes as they came and answers with the next canned reply, made
// from the request's call ID; with no reply left it closes the connection.
class RawListener {
 public:
  using Reply = std::function<Bytes(uint32_t callId)>;
  explicit RawListener(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    const int connection = connection_.load();
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<Bytes> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The call ID of request n, to write the expected bytes with.
  uint32_t CallId(size_t n) {
    const Bytes request = Requests().at(n);
    uint32_t id;
    std::memcpy(&id, request.data() + 20, 4);
    return id;
  }

 private:
  static bool ReadFully(int fd, Bytes& into, size_t want) {
    while (into.size() < want) {
      uint8_t chunk[4096];
      const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, want - into.size()), 0);
      if (got <= 0) return false;
      into.insert(into.end(), chunk, chunk + got);
    }
    return true;
  }
  void Serve() {
    size_t next = 0;
    for (;;) {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      connection_ = connection;
      for (;;) {
        Bytes request;
        if (!ReadFully(connection, request, 52)) break;
        uint32_t bodyLength, callId;
        std::memcpy(&bodyLength, request.data() + 24, 4);
        std::memcpy(&callId, request.data() + 20, 4);
        if (!ReadFully(connection, request, 52 + size_t{bodyLength})) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
        }
        if (next == replies_.size()) break;
        const Bytes reply = replies_[next++](callId);
        if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
          break;
      }
      connection_ = -1;
      ::close(connection);
    }
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  std::atomic<int> connection_{-1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace clienttest
