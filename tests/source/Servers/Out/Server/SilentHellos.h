#pragma once
// A flood of silent connections to the change port, as a hostile remote peer
// keeps it: a process of its own holds `perAddress` connections from each of
// many loopback addresses (127.x.y.z: all of 127.0.0.0/8 is loopback), never
// says a word on them, and opens again, at every renewal, each one the
// service closed. It lives until it is killed (or its parent ends).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace svrtest {

// `count` addresses from 127.1.0.1 on, none of them 127.0.0.1.
inline std::vector<uint32_t> FloodAddresses(uint32_t count) {
  std::vector<uint32_t> addresses;
  for (uint32_t i = 0; i < count; ++i) addresses.push_back(0x7F010000 + (i / 250) * 256 + i % 250 + 1);
  return addresses;
}

// Starts the flood on 127.0.0.1:port; returns its process once every first
// connection was answered (taken into the port's queue, or closed), -1 when it
// could not start. Closed connections are opened again every `renewal`.
inline pid_t StartSilentFlood(uint16_t port, const std::vector<uint32_t>& addresses, size_t perAddress,
                              std::chrono::milliseconds renewal = std::chrono::milliseconds(250)) {
  struct Held {
    uint32_t address = 0;
    int fd = -1;
    bool connecting = false;  // until its connect is answered
    bool answered = false;  // its first connect was
  };
  // Made before the fork: the child of a process with threads allocates nothing.
  std::vector<Held> held;
  for (const uint32_t address : addresses)
    for (size_t i = 0; i < perAddress; ++i) held.push_back({address});
  std::vector<pollfd> polled(held.size());
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t flood = ::fork();
  if (flood == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const auto open = [&to](Held& h) {
      h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(h.address);
      h.connecting = h.fd >= 0 && ::bind(h.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     (::connect(h.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
      if (!h.connecting && h.fd >= 0) {
        ::close(h.fd);
        h.fd = -1;
      }
      h.answered = h.answered || h.fd < 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool told = false;
    auto renewed = std::chrono::steady_clock::now() - renewal;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now - renewed >= renewal) {
        renewed = now;
        for (Held& h : held)
          if (h.fd < 0) open(h);
      }
      for (size_t i = 0; i < held.size(); ++i)
        polled[i] = {held[i].fd, static_cast<short>(held[i].connecting ? POLLOUT : POLLIN), 0};
      ::poll(polled.data(), polled.size(), static_cast<int>(renewal.count()));
      bool answered = true;
      for (size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        const short events = polled[i].revents;
        if ((events & (POLLERR | POLLHUP)) != 0 || (!h.connecting && (events & POLLIN) != 0)) {
          ::close(h.fd);  // closed by the service, or refused: opened again at the next renewal
          h.fd = -1;
          h.answered = true;
        } else if (h.connecting && (events & POLLOUT) != 0) {
          h.connecting = false;
          h.answered = true;
        }
        answered = answered && h.answered;
      }
      if (!told && (answered || std::chrono::steady_clock::now() > until)) {
        const char done = 'd';
        [[maybe_unused]] const ssize_t n = ::write(ready[1], &done, 1);
        told = true;
      }
    }
  }
  ::close(ready[1]);
  char done = 0;
  const bool started = flood > 0 && ::read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  if (!started && flood > 0) {
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
  }
  return started ? flood : -1;
}

inline void EndSilentFlood(pid_t flood) {
  if (flood <= 0) return;
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
}

}  // namespace svrtest
