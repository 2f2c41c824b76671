#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "support/Tracer.h"

namespace {

using Clock = std::chrono::steady_clock;

void Trace(const std::string& text) { cfTraceIfFlagged(text.c_str(), kCfTraceFailure); }

void CloseSocket(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until `deadline`, for poll (0 when past).
int Left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

std::string PeerOf(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

CfxHello CfxReadHello(const unsigned char* bytes, size_t size, size_t& needed, std::string& name) {
  needed = 4;
  if (size < 4) return CfxHello::kMore;
  const uint32_t count = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                         uint32_t{bytes[3]} << 24;
  if (count == 0 || count > kCfxMaxClientName) return CfxHello::kRefused;
  needed = 4 + (size_t{count} + 1) * 2;
  if (size < needed) return CfxHello::kMore;
  if (size > needed) return CfxHello::kRefused;
  std::string text;
  for (uint32_t i = 0; i <= count; ++i) {
    const uint16_t unit = static_cast<uint16_t>(bytes[4 + 2 * i] | bytes[5 + 2 * i] << 8);
    if (i == count) {
      if (unit != 0) return CfxHello::kRefused;
    } else {
      if (unit < 0x20 || unit >= 0x7F) return CfxHello::kRefused;
      text += static_cast<char>(unit);
    }
  }
  name = std::move(text);
  return CfxHello::kDone;
}

class CcfxRemSocketClientNotifierManager::AcceptThread final : public zk::qal::osdep::Thread {
 public:
  explicit AcceptThread(CcfxRemSocketClientNotifierManager& owner) : owner_(owner) {}
  ~AcceptThread() override { stop(); }

 private:
  int32_t run() override {
    try {
      owner_.AcceptLoop();
    } catch (const std::bad_alloc&) {
      Trace("cfxsvr: the change port's accept thread ended: out of memory");
    }
    return 0;
  }
  CcfxRemSocketClientNotifierManager& owner_;
};

CcfxRemSocketClientNotifierManager::Channel::~Channel() { CloseSocket(socket); }

CcfxRemSocketClientNotifierManager::CcfxRemSocketClientNotifierManager() = default;

CcfxRemSocketClientNotifierManager::~CcfxRemSocketClientNotifierManager() { Stop(); }

void CcfxRemSocketClientNotifierManager::Stop() noexcept {
  if (thread_ != nullptr) {
    const char stop = 's';
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.reset();  // joins
  }
  CloseSocket(listening_);
  CloseSocket(wake_[0]);
  CloseSocket(wake_[1]);
}

void CcfxRemSocketClientNotifierManager::SetDeadlines(std::chrono::milliseconds hello,
                                                      std::chrono::milliseconds send) noexcept {
  helloDeadline_ = hello.count();
  sendDeadline_ = send.count();
}

int CcfxRemSocketClientNotifierManager::Listen(const char* address, uint16_t port) {
  if (thread_ != nullptr) return EALREADY;
  auto fail = [this](const char* step) {
    const int error = errno;
    Trace(std::string("cfxsvr: the change port: ") + step + " (" + std::strerror(error) + ")");
    CloseSocket(listening_);
    CloseSocket(wake_[0]);
    CloseSocket(wake_[1]);
    return error;
  };
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &bound.sin_addr) != 1) {
    errno = EINVAL;
    return fail("not an IPv4 address");
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
  listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listening_ < 0) return fail("socket");
  const int on = 1;
  ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listening_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
    return fail("failed to bind socket");
  if (::listen(listening_, 5) != 0) return fail("failed to listen on socket");
  socklen_t length = sizeof bound;
  if (::getsockname(listening_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail("getsockname");
  port_ = ntohs(bound.sin_port);
  try {
    thread_ = std::make_unique<AcceptThread>(*this);
    thread_->start("CfxClientAccept", 0x8000);
  } catch (...) {
    thread_.reset();
    errno = EAGAIN;
    return fail("the accept thread cannot start");
  }
  return 0;
}

// ---- Hellos

void CcfxRemSocketClientNotifierManager::AcceptLoop() {
  struct Pending {
    int socket = -1;
    std::string peer;
    Clock::time_point deadline;
    std::vector<unsigned char> bytes;
  };
  std::vector<Pending> pending;
  std::vector<pollfd> polled;
  for (;;) {
    polled.assign({{wake_[0], POLLIN, 0}, {listening_, POLLIN, 0}});
    int timeout = -1;
    for (const Pending& p : pending) {
      polled.push_back({p.socket, POLLIN, 0});
      timeout = timeout < 0 ? Left(p.deadline) : std::min(timeout, Left(p.deadline));
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      Trace(std::string("cfxsvr: the change port's accept thread ended: poll (") + std::strerror(errno) + ")");
      break;
    }
    if (polled[0].revents != 0) break;
    // Hellos first: the slots of `pending` match polled[2...].
    for (size_t i = pending.size(); i-- > 0;) {
      Pending& p = pending[i];
      bool done = false;
      if (polled[i + 2].revents != 0) {
        size_t needed = 0;
        std::string name;
        CfxReadHello(p.bytes.data(), p.bytes.size(), needed, name);
        const size_t had = p.bytes.size();
        p.bytes.resize(needed);
        const ssize_t got = ::recv(p.socket, p.bytes.data() + had, needed - had, MSG_DONTWAIT);
        p.bytes.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          done = true;  // gone before its hello was whole
        } else {
          const CfxHello state = CfxReadHello(p.bytes.data(), p.bytes.size(), needed, name);
          if (state == CfxHello::kDone) {
            Offer(p.socket, p.peer, name);
            p.socket = -1;
            done = true;
          } else if (state == CfxHello::kRefused) {
            Trace("cfxsvr: change connection from " + p.peer + " refused: not a hello");
            done = true;
          }
        }
      }
      if (!done && Clock::now() >= p.deadline) {
        Trace("cfxsvr: change connection from " + p.peer + " closed: no hello in time");
        done = true;
      }
      if (done) {
        CloseSocket(p.socket);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (polled[1].revents != 0) {
      for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int socket = ::accept4(listening_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
          // Out of descriptors the connection stays queued and the port stays
          // readable: pause rather than spin.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 100);
          break;
        }
        if (pending.size() >= kCfxMaxPendingHellos) {
          Trace("cfxsvr: change connection from " + PeerOf(peer) + " closed: too many hellos pending");
          CloseSocket(socket);
          continue;
        }
        try {
          pending.push_back({socket, PeerOf(peer),
                             Clock::now() + std::chrono::milliseconds(helloDeadline_.load()), {}});
        } catch (const std::bad_alloc&) {
          CloseSocket(socket);
        }
      }
    }
  }
  for (Pending& p : pending) CloseSocket(p.socket);
}

void CcfxRemSocketClientNotifierManager::Offer(int socket, const std::string& peerAddress, const std::string& name) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = channels_.find(name);
  const char* refusal = nullptr;
  if (found == channels_.end())
    refusal = "no such client";
  else if (found->second->peerAddress != peerAddress)
    refusal = "another address than the client's";
  else if (found->second->socket >= 0)
    refusal = "the client's stream is taken";
  if (refusal != nullptr) {
    Trace("cfxsvr: change connection from " + peerAddress + " for " + name + " refused: " + refusal);
    ::close(socket);
    return;
  }
  found->second->socket = socket;
}

// ---- Channels

HRESULT CcfxRemSocketClientNotifierManager::Register(const std::string& client, const std::string& peerAddress) {
  if (client.empty()) return E_INVALIDARG;
  try {
    auto channel = std::make_shared<Channel>();
    channel->peerAddress = peerAddress;
    const std::lock_guard<std::mutex> hold(lock_);
    auto& slot = channels_[client];
    // Another context's channel: taking it over would silence that client.
    if (slot != nullptr) return E_ACCESSDENIED;
    slot = std::move(channel);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void CcfxRemSocketClientNotifierManager::Unregister(const std::string& client) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = channels_.find(client);
  if (found == channels_.end()) return;
  // A send under way holds the channel: it fails now, the socket closes when it lets go.
  if (found->second->socket >= 0) ::shutdown(found->second->socket, SHUT_RDWR);
  channels_.erase(found);
}

bool CcfxRemSocketClientNotifierManager::Connected(const std::string& client) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = channels_.find(client);
  return found != channels_.end() && found->second->socket >= 0;
}

HRESULT CcfxRemSocketClientNotifierManager::Send(const std::string& client, uint32_t length,
                                                 const unsigned char* data, bool exclude,
                                                 std::vector<std::string>* cutOff) {
  if (length == 0) return S_OK;
  if (data == nullptr) return E_POINTER;
  try {
    return SendAll([&](const std::string& name) { return !exclude || name != client; }, length, data, cutOff);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CcfxRemSocketClientNotifierManager::SendTo(const std::vector<std::string>& names, uint32_t length,
                                                   const unsigned char* data, std::vector<std::string>* cutOff) {
  if (length == 0) return S_OK;
  if (data == nullptr) return E_POINTER;
  try {
    return SendAll([&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); },
                   length, data, cutOff);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

std::vector<std::string> CcfxRemSocketClientNotifierManager::ConnectedNames() {
  std::vector<std::string> names;
  const std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [name, channel] : channels_)
    if (channel->socket >= 0) names.push_back(name);
  return names;
}

HRESULT CcfxRemSocketClientNotifierManager::SendAll(const std::function<bool(const std::string&)>& wanted,
                                                    uint32_t length, const unsigned char* data,
                                                    std::vector<std::string>* cutOff) {
  struct Target {
    std::string name;
    std::shared_ptr<Channel> channel;
    size_t sent = 0;
  };
  std::vector<Target> targets;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [name, channel] : channels_)
      if (channel->socket >= 0 && wanted(name)) targets.push_back({name, channel, 0});
  }
  const unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  const size_t total = sizeof header + size_t{length};
  std::vector<Target*> failed;
  if (length > kCfxMaxMessageLength) {
    for (Target& t : targets) failed.push_back(&t);
  } else {
    // Every target at once, so that one slow reader costs the others nothing.
    const auto deadline = Clock::now() + std::chrono::milliseconds(sendDeadline_.load());
    std::vector<pollfd> polled;
    std::vector<Target*> waiting;
    for (Target& t : targets) waiting.push_back(&t);
    while (!waiting.empty()) {
      polled.clear();
      for (Target* t : waiting) polled.push_back({t->channel->socket, POLLOUT, 0});
      const int ready = ::poll(polled.data(), polled.size(), Left(deadline));
      if (ready < 0 && errno != EINTR) break;
      if (ready == 0) break;  // the deadline passed
      std::vector<Target*> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        Target* t = waiting[i];
        if (polled[i].revents == 0) {
          still.push_back(t);
          continue;
        }
        bool broken = false;
        while (t->sent < total) {
          iovec parts[2];
          int count = 0;
          if (t->sent < sizeof header)
            parts[count++] = {const_cast<unsigned char*>(header) + t->sent, sizeof header - t->sent};
          const size_t dataSent = t->sent > sizeof header ? t->sent - sizeof header : 0;
          parts[count++] = {const_cast<unsigned char*>(data) + dataSent, length - dataSent};
          msghdr message{};
          message.msg_iov = parts;
          message.msg_iovlen = static_cast<size_t>(count);
          const ssize_t wrote = ::sendmsg(t->channel->socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (wrote > 0) {
            t->sent += static_cast<size_t>(wrote);
          } else {
            broken = !(wrote < 0 && (errno == EAGAIN || errno == EINTR));
            break;
          }
        }
        if (broken)
          failed.push_back(t);
        else if (t->sent < total)
          still.push_back(t);
      }
      waiting.swap(still);
    }
    failed.insert(failed.end(), waiting.begin(), waiting.end());
  }
  for (Target* t : failed) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      const auto found = channels_.find(t->name);
      if (found == channels_.end() || found->second != t->channel) continue;  // gone meanwhile
      ::shutdown(t->channel->socket, SHUT_RDWR);
      channels_.erase(found);
    }
    Trace("cfxsvr: remote change reader " + t->name + " cut off: the buffer was not taken in time");
    if (cutOff != nullptr) cutOff->push_back(t->name);
  }
  return S_OK;
}
