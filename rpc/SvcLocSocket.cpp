/*
 * Runs IPv4 TCP connections for client and server use on non-blocking descriptors, so that poll is
 * the only place where a connection waits. connect(), send(), receive() and accept() turn their
 * time-out into one absolute deadline and pass what is left of it to wait(), which also watches
 * the wake pipe taken at construction. A cancelled, expired or failed wait ends each of them the
 * same way, as a short count or false. The open descriptor is the shared state: -1 means closed,
 * and connect() and bind() create one when there is none.
 */
#include "rpc/SvcLocSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "rpc/RpcBinding.h"

namespace {

// The deadline of a time-out; UINT64_MAX for none.
uint64_t DeadlineOf(int32_t timeoutMs) {
  // Any negative time-out means no deadline, not just -1.
  return timeoutMs < 0 ? UINT64_MAX : RpcNowMs() + static_cast<uint64_t>(timeoutMs);
}

// What is left of a deadline, as a poll time-out (-1 for none).
int32_t LeftOf(uint64_t deadline) {
  if (deadline == UINT64_MAX) return -1;
  const uint64_t now = RpcNowMs();
  // A passed deadline must give 0, because poll takes a negative number as "wait for ever". With
  // deadline 5000, a clock at 4200 gives 800 and one at 5300 gives 0.
  return now >= deadline ? 0 : static_cast<int32_t>(std::min<uint64_t>(deadline - now, INT32_MAX));
}

}  // namespace

SvcLocWakePipe::~SvcLocWakePipe() {
  // Runs when the last holder of the pipe lets go. Code that closes an end earlier must set its
  // field to -1, or the same number would be closed twice, perhaps after another open has taken
  // it.
  if (readEnd >= 0) ::close(readEnd);
  if (writeEnd >= 0) ::close(writeEnd);
}

SvcLocSocket::SvcLocSocket() : wake_(SvcLocCurrentWake()) {}

SvcLocSocket::~SvcLocSocket() { close(); }

bool SvcLocSocket::create() {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

void SvcLocSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  localPort_ = peerPort_ = 0;
  peerAddress_ = 0;
  mayRead_ = mayWrite_ = false;
}

bool SvcLocSocket::connect(uint32_t address, uint16_t port, int32_t timeoutMs) {
  if (address == 0 || (fd_ < 0 && !create())) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  // A non-blocking connect usually reports EINPROGRESS; writability then says only that the
  // attempt has ended, and SO_ERROR says whether it succeeded.
  bool connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  if (!connected && errno == EINPROGRESS && wait(POLLOUT, timeoutMs) == SvcLocWait::kReady) {
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (!connected) {
    // The next connect() thus starts with a fresh descriptor instead of one with a failed attempt
    // behind it.
    close();
    return false;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) localPort_ = ntohs(local.sin_port);
  peerAddress_ = address;
  peerPort_ = port;
  mayRead_ = mayWrite_ = true;
  return true;
}

SvcLocWait SvcLocSocket::wait(short events, int32_t timeoutMs) {
  if (fd_ < 0) return SvcLocWait::kFailed;
  const uint64_t deadline = DeadlineOf(timeoutMs);
  for (;;) {
    // Without a pipe, only the first entry is handed to poll.
    pollfd fds[2] = {{fd_, events, 0}, {wake_ ? wake_->readEnd : -1, POLLIN, 0}};
    const int n = ::poll(fds, wake_ ? 2 : 1, LeftOf(deadline));
    // The time left is worked out again on each round, so signals cannot stretch the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SvcLocWait::kFailed;
    if (n == 0) return SvcLocWait::kTimedOut;
    // Tested before the socket, so a stop wins even when data is ready. Any event counts, since
    // closing the write end shows as POLLHUP rather than POLLIN.
    if (wake_ && fds[1].revents != 0) return SvcLocWait::kCancelled;
    // An error or hang-up on the socket is also reported as ready; the send, recv or SO_ERROR that
    // follows brings it out.
    return SvcLocWait::kReady;
  }
}

size_t SvcLocSocket::send(const void* data, size_t size, int32_t timeoutMs) {
  const uint64_t deadline = DeadlineOf(timeoutMs);
  size_t done = 0;
  while (done < size && wait(POLLOUT, LeftOf(deadline)) == SvcLocWait::kReady) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(fd_, static_cast<const char*>(data) + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t SvcLocSocket::receive(void* data, size_t size, int32_t timeoutMs) {
  const uint64_t deadline = DeadlineOf(timeoutMs);
  size_t done = 0;
  while (done < size && wait(POLLIN, LeftOf(deadline)) == SvcLocWait::kReady) {
    const ssize_t n = ::recv(fd_, static_cast<char*>(data) + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the peer's orderly close. The caller sees just a short count, the same as after a
    // time-out.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool SvcLocSocket::sendText(const std::string& text, int32_t timeoutMs) {
  return send(text.data(), text.size(), timeoutMs) == text.size();
}

void SvcLocSocket::closeGracefully(int32_t timeoutMs) {
  if (fd_ < 0) return;
  // The peer reads end-of-file after our last byte, which lets it finish and close its side.
  shutdownWrite();
  const uint64_t deadline = DeadlineOf(timeoutMs);
  char byte;
  while (receive(&byte, 1, LeftOf(deadline)) == 1) {
  }
  close();
}

bool SvcLocSocket::bind(uint16_t port) {
  if (fd_ < 0 && !create()) return false;
  // Lets a restarted server take its port while old connections still linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("zksvcloc: bind()");
    return false;
  }
  socklen_t length = sizeof local;
  // Only port 0 needs the read-back; otherwise `local` still holds the port asked for.
  if (port == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  localPort_ = ntohs(local.sin_port);
  return true;
}

bool SvcLocSocket::listen(int32_t backlog) { return fd_ >= 0 && ::listen(fd_, backlog) == 0; }

bool SvcLocSocket::accept(SvcLocSocket& into, int32_t timeoutMs) {
  into.close();
  const uint64_t deadline = DeadlineOf(timeoutMs);
  while (wait(POLLIN, LeftOf(deadline)) == SvcLocWait::kReady) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Accepted sockets do not inherit the non-blocking mode on Linux, so it is requested here.
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Another thread may have taken it, or the peer gone before we came.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
    if (fd < 0) return false;
    into.fd_ = fd;
    into.localPort_ = localPort_;
    into.peerAddress_ = peer.sin_addr.s_addr;
    into.peerPort_ = ntohs(peer.sin_port);
    into.mayRead_ = into.mayWrite_ = true;
    return true;
  }
  return false;
}

bool SvcLocSocket::shutdownRead() {
  // The flag drops even if the call fails; receive() does not consult it.
  mayRead_ = false;
  return fd_ >= 0 && ::shutdown(fd_, SHUT_RD) == 0;
}

bool SvcLocSocket::shutdownWrite() {
  mayWrite_ = false;
  return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0;
}

bool SvcLocSocket::isPeerLocal() const { return fd_ >= 0 && SvcLocIsLocalAddress(peerAddress_); }

bool SvcLocIsLocalAddress(uint32_t address) {
  if (address == htonl(INADDR_LOOPBACK)) return true;
  char name[256] = {};
  // One byte is held back so that a truncated name still ends in a zero.
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  bool local = false;
  for (const addrinfo* at = found; at != nullptr && !local; at = at->ai_next)
    local = reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr == address;
  ::freeaddrinfo(found);
  return local;
}
