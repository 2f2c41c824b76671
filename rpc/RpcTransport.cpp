// Socket transport of one record: wake pipe, sends, and reading whole messages
// under their deadlines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "rpc/RpcBinding.h"

namespace {

constexpr uint32_t kLevelMs[11] = {30000, 60000, 120000, 240000, 300000, 480000,
                                   900000, 1200000, 1500000, 1800000, 0};
std::atomic<uint32_t> g_messageDeadlineMs{0};  // 0: the process's setting
constexpr size_t kInputBuffer = 64 * 1024;

}  // namespace

uint64_t RpcSettingFromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text < '1' || *text > '9') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' ? value : fallback;
}

uint32_t RpcMessageDeadlineMs() {
  static const auto setting = static_cast<uint32_t>(
      std::min<uint64_t>(RpcSettingFromEnvironment("CFX_TEST_RPC_DEADLINE_MS", kRpcMessageDeadlineMs), UINT32_MAX));
  const uint32_t forTest = g_messageDeadlineMs.load();
  return forTest != 0 ? forTest : setting;
}

uint64_t RpcNowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void RpcSetMessageDeadlineForTest(uint32_t ms) { g_messageDeadlineMs = ms; }

uint32_t RpcTimeoutMs(int32_t value) {
  if (value < 0) return 0;
  if (value <= 10) return kLevelMs[value];
  const auto ms = static_cast<uint32_t>(value);
  return ms > 1800000 ? 60000 : ms;
}

void RpcApplyTimeout(RpcBinding& binding, int32_t value) {
  binding.timeoutLevel = value < 0 ? 10 : value;
  binding.timeoutMs = RpcTimeoutMs(value);
}

bool RpcOpenWakePipe(RpcBinding& binding) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  binding.wakeRead = ends[0];
  binding.wakeWrite = ends[1];
  return true;
}

void RpcWake(RpcBinding& binding) {
  if (binding.wakeWrite < 0) return;
  const char byte = '0';
  // A full pipe already wakes the reader.
  [[maybe_unused]] const ssize_t n = ::write(binding.wakeWrite, &byte, 1);
}

void RpcDrainWake(RpcBinding& binding) {
  if (binding.kind == RpcBinding::Kind::kClient && binding.stop.load()) return;
  char bytes[16];
  while (binding.wakeRead >= 0 && ::read(binding.wakeRead, bytes, sizeof bytes) > 0) {
  }
}

void RpcCloseRecord(RpcBinding& binding) {
  for (int* end : {&binding.wakeRead, &binding.wakeWrite}) {
    if (*end >= 0) ::close(*end);
    *end = -1;
  }
  if (binding.fd >= 0) {
    binding.net->shutdown(binding.fd, SHUT_RDWR);
    binding.net->close(binding.fd);
    binding.fd = -1;
  }
  binding.inputBegin = binding.inputEnd = 0;
}

// Waits until the socket takes more bytes, at most until `deadlineMs` (0:
// none): 0, or -1 with ETIMEDOUT or ECANCELED (the binding stopped).
static int WaitWritable(RpcBinding& binding, uint64_t deadlineMs) {
  for (;;) {
    if (binding.stop.load()) {
      errno = ECANCELED;
      return -1;
    }
    int timeout = -1;
    if (deadlineMs != 0) {
      const uint64_t now = RpcNowMs();
      if (now >= deadlineMs) {
        errno = ETIMEDOUT;
        return -1;
      }
      timeout = static_cast<int>(std::min<uint64_t>(deadlineMs - now, 1u << 30));
    }
    pollfd fds[2] = {{binding.fd, POLLOUT, 0}, {binding.wakeRead, POLLIN, 0}};
    const int n = binding.net->poll(fds, binding.wakeRead >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return -1;
    if (n > 0 && fds[0].revents != 0) return 0;
    if (n > 0 && fds[1].revents != 0) RpcDrainWake(binding);  // kept once stopped: seen above
  }
}

long RpcSocketSendAll(RpcBinding& binding, iovec* pieces, size_t count, size_t& sent) {
  // Nobody blocks in a send: a client waits for room under its call's deadline,
  // a server under the silence since its last byte went (a blocking send's
  // time-out would start again after every partial send).
  const bool client = binding.kind == RpcBinding::Kind::kClient;
  const uint32_t silenceMs = client ? 0 : RpcMessageDeadlineMs();
  uint64_t deadline = client ? binding.sendDeadlineMs : RpcNowMs() + silenceMs;
  sent = 0;
  size_t first = 0;
  for (;;) {
    while (first < count && pieces[first].iov_len == 0) ++first;
    if (first == count) return static_cast<long>(sent);
    msghdr message{};
    message.msg_iov = pieces + first;
    message.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
    const ssize_t n = binding.net->sendmsg(binding.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(binding, deadline) == 0) continue;
      return -1;
    }
    if (n == 0) {
      errno = EPIPE;
      return -1;
    }
    if (!client) deadline = RpcNowMs() + silenceMs;
    sent += static_cast<size_t>(n);
    for (auto done = static_cast<size_t>(n); done > 0; ++first) {
      const size_t take = std::min(done, pieces[first].iov_len);
      pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + take;
      pieces[first].iov_len -= take;
      done -= take;
      if (pieces[first].iov_len != 0) break;
    }
  }
}

void RpcPlainLoopback(const RpcSocketFunctions& net, int fd, const in_addr& peer) {
  if ((ntohl(peer.s_addr) >> 24) != 127) return;
  static constexpr char kPlain[] = "reno";  // always built in, open to every user
  // Speed only: a refusal leaves the system's choice.
  net.setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kPlain, sizeof kPlain - 1);
}

static int Failure(const RpcMessageReader& reader) {
  if (reader.failure() == RpcMessageReader::kTooLong) return kRpcIoTooLong;
  if (reader.failure() == RpcMessageReader::kOverBudget) return kRpcIoOverBudget;
  return static_cast<int>(reader.failure());
}

// Waits for the socket to be readable until `deadlineMs` (0: none).
static int WaitReadable(RpcBinding& binding, uint64_t deadlineMs) {
  for (;;) {
    int timeout = -1;
    if (deadlineMs != 0) {
      const uint64_t now = RpcNowMs();
      if (now >= deadlineMs) return kRpcIoTimeout;
      timeout = static_cast<int>(std::min<uint64_t>(deadlineMs - now, 1u << 30));
    }
    pollfd fds[2] = {{binding.fd, POLLIN, 0}, {binding.wakeRead, POLLIN, 0}};
    const int n = binding.net->poll(fds, binding.wakeRead >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kRpcIoError;
    }
    if (n == 0) continue;  // the deadline is checked above
    if (fds[1].revents != 0) {
      RpcDrainWake(binding);
      return kRpcIoCancelled;
    }
    return 0;
  }
}

int RpcReadMessage(RpcBinding& binding, RpcMessageReader& reader, uint64_t firstByteDeadlineMs,
                   bool strictDeadline, bool blockingFirst) {
  if (binding.fd < 0) return kRpcIoError;
  if (binding.input.size() < kInputBuffer) binding.input.resize(kInputBuffer);
  const uint32_t idleMs = RpcMessageDeadlineMs();
  uint64_t deadline = firstByteDeadlineMs;
  bool started = false;
  bool flowing = false;  // the last read brought bytes of a begun message
  // Bytes arrived: the message has until the next stretch of silence ends (and
  // never past a strict first deadline).
  auto moved = [&] {
    started = true;
    const uint64_t idle = RpcNowMs() + idleMs;
    deadline = strictDeadline && firstByteDeadlineMs != 0 ? std::min(firstByteDeadlineMs, idle) : idle;
  };
  for (;;) {
    if (binding.inputBegin < binding.inputEnd) {
      moved();
      binding.inputBegin += reader.feed(binding.input.data() + binding.inputBegin,
                                        binding.inputEnd - binding.inputBegin);
      if (reader.state() == RpcMessageReader::State::kDone) return 0;
      if (reader.state() == RpcMessageReader::State::kFailed) return Failure(reader);
    }
    binding.inputBegin = binding.inputEnd = 0;
    // Before a message begins, a blocking receive waits (one system call, not
    // two); while one arrives, read first and wait only when nothing is there.
    if (!flowing && !started && blockingFirst) {
      const ssize_t n = binding.net->recv(binding.fd, binding.input.data(),
                                          std::min<size_t>(binding.input.size(), kRpcMaxPiece), 0);
      if (n == 0) return kRpcIoCancelled;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return kRpcIoError;
        blockingFirst = false;  // the socket's receive time-out: the deadline decides
        continue;
      }
      binding.inputEnd = static_cast<size_t>(n);
      continue;
    }
    if (!flowing) {
      if (const int waited = WaitReadable(binding, deadline); waited != 0) return waited;
    } else if (deadline != 0 && RpcNowMs() >= deadline) {
      return kRpcIoTimeout;
    }
    if (reader.state() == RpcMessageReader::State::kBody) {
      // The rest of a body goes straight into place.
      size_t room = 0;
      uint8_t* into = reader.bodyRoom(kRpcMaxPiece, room);
      if (into == nullptr) return Failure(reader);
      if (room >= kInputBuffer / 2) {
        const ssize_t n = binding.net->recv(binding.fd, into, room, MSG_DONTWAIT);
        flowing = n > 0;
        if (n == 0) return kRpcIoCancelled;
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
          return kRpcIoError;
        }
        moved();
        reader.bodyFilled(static_cast<size_t>(n));
        if (reader.state() == RpcMessageReader::State::kDone) return 0;
        continue;
      }
    }
    const ssize_t n = binding.net->recv(binding.fd, binding.input.data(),
                                        std::min<size_t>(binding.input.size(), kRpcMaxPiece), MSG_DONTWAIT);
    flowing = n > 0 && started;
    if (n == 0) return kRpcIoCancelled;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return kRpcIoError;
    }
    binding.inputEnd = static_cast<size_t>(n);
  }
}
