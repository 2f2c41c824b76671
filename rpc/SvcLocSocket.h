#pragma once
// The locator client's socket: a non-blocking TCP socket whose every wait also
// watches the client's wake pipe, so that the last stop of the client fails the
// waits of every thread at once. Both halves: a client connects and exchanges
// text; a server binds, listens and accepts (the accepted socket records its
// peer and is non-blocking too).
//
// Time-outs are in milliseconds, -1 for none. Addresses are IPv4 in network
// order, ports in host order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct SvcLocWakePipe;

enum class SvcLocWait { kReady, kTimedOut, kCancelled, kFailed };

class SvcLocSocket {
 public:
  // Takes the wake pipe of the client's current start: create sockets while
  // the client is started, or their waits cannot be cancelled.
  SvcLocSocket();
  ~SvcLocSocket();
  SvcLocSocket(const SvcLocSocket&) = delete;
  SvcLocSocket& operator=(const SvcLocSocket&) = delete;

  bool create();
  void close();
  bool isOpen() const { return fd_ >= 0; }

  // Creates the socket when needed. A zero address fails; failing after the
  // connect began closes the socket.
  bool connect(uint32_t address, uint16_t port, int32_t timeoutMs);
  // `events` as for poll (POLLIN, POLLOUT).
  SvcLocWait wait(short events, int32_t timeoutMs);
  // As many bytes as went out (or came in) before the time ran out, the peer
  // closed or a call failed.
  size_t send(const void* data, size_t size, int32_t timeoutMs);
  size_t receive(void* data, size_t size, int32_t timeoutMs);
  // True only when every byte went out.
  bool sendText(const std::string& text, int32_t timeoutMs);
  // Shuts the writing side, drains until the peer closes, the time runs out or
  // a read fails, and closes.
  void closeGracefully(int32_t timeoutMs);

  // Every address of the host; port 0 lets the system choose (read back into
  // localPort()). A failure is printed.
  bool bind(uint16_t port);
  bool listen(int32_t backlog);
  // The next connection into `into` (closed first), within the time-out.
  bool accept(SvcLocSocket& into, int32_t timeoutMs);
  bool shutdownRead();
  bool shutdownWrite();
  // The peer is 127.0.0.1 or an address of the host's own name.
  bool isPeerLocal() const;

  uint16_t localPort() const { return localPort_; }
  uint32_t peerAddress() const { return peerAddress_; }
  uint16_t peerPort() const { return peerPort_; }
  bool mayRead() const { return mayRead_; }
  bool mayWrite() const { return mayWrite_; }

 private:
  std::shared_ptr<SvcLocWakePipe> wake_;
  int fd_ = -1;
  uint16_t localPort_ = 0;
  uint32_t peerAddress_ = 0;
  uint16_t peerPort_ = 0;
  bool mayRead_ = false;
  bool mayWrite_ = false;
};

// 127.0.0.1, or an IPv4 address of the host's own name.
bool SvcLocIsLocalAddress(uint32_t address);

// One generation of the client's wake pipe: closing the write end wakes every
// waiter; the read end stays open while a socket holds it, so no later socket
// reuses its descriptor under a waiter.
struct SvcLocWakePipe {
  int readEnd = -1;
  int writeEnd = -1;
  SvcLocWakePipe() = default;
  SvcLocWakePipe(const SvcLocWakePipe&) = delete;
  SvcLocWakePipe& operator=(const SvcLocWakePipe&) = delete;
  ~SvcLocWakePipe();
};
// The current start's pipe; null while the client is stopped.
std::shared_ptr<SvcLocWakePipe> SvcLocCurrentWake();
