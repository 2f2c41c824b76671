#pragma once
// A listener in the service's place that decodes nothing: it keeps each
// request's bytes as they came (long header and body) and answers with what
// `answer` makes of the request's call ID and its number; an empty answer
// closes the connection. One connection at a time, on a loopback port of its own.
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
#include <utility>
#include <vector>

#include "tests/source/Servers/Out/Server/RpcWireBytes.h"

namespace clienttest {

using Bytes = std::vector<uint8_t>;

using svrtest::Put32;
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A reply in the long header form: status 0, the call ID, the body in the
// data representation given (0x10 little-endian, 0 big-endian).
inline Bytes LongReply(const Bytes& interface, uint32_t callId, const Bytes& body, uint32_t representation) {
  Bytes b;
  Put32(b, 0);
  b.insert(b.end(), 16, 0);
  Put32(b, callId);
  Put32(b, static_cast<uint32_t>(body.size()));
  Put32(b, 2);
  Append(b, interface);
  Put32(b, representation);
  Append(b, body);
  return b;
}

// A request as it must leave the client: the long header, then the body.
inline Bytes LongRequest(uint32_t operation, uint32_t callId, const Bytes& interface, const Bytes& body) {
  Bytes b;
  Put32(b, operation);
  b.insert(b.end(), 16, 0);
  Put32(b, callId);
  Put32(b, static_cast<uint32_t>(body.size()));
  Put32(b, 2);
  Append(b, interface);
  Put32(b, 0x10);
  Append(b, body);
  return b;
}

class RawListener {
 public:
  using Answer = std::function<Bytes(uint32_t callId, size_t index)>;
  explicit RawListener(Answer answer) : answer_(std::move(answer)) {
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
  // Answers the listed replies in turn, then closes.
  explicit RawListener(std::vector<std::function<Bytes(uint32_t callId)>> replies)
      : RawListener([replies = std::move(replies)](uint32_t callId, size_t index) {
          return index < replies.size() ? replies[index](callId) : Bytes{};
        }) {}
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    const int connection = connection_.load();
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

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
          requests_.push_back(std::move(request));
        }
        const Bytes reply = answer_(callId, next++);
        if (reply.empty() ||
            ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
          break;
      }
      connection_ = -1;
      ::close(connection);
    }
  }

  Answer answer_;
  int fd_ = -1;
  std::atomic<int> connection_{-1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace clienttest
