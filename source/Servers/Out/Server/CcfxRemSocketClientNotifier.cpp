/*
 * Streams change buffers to remote clients over TCP, with one background thread doing the
 * accepting, the hello reading and the sending. Register makes a channel under a client's name,
 * and Offer attaches to it the connection whose hello gives that name. Send and SendTo both go
 * through Enqueue, which puts one shared framed copy into the chosen backlogs and wakes the thread
 * through a pipe; Pump then writes what the sockets take. lock_ guards the channels, while
 * connections still awaiting their hello are locals of AcceptLoop and need no lock. Stop joins the
 * thread before it closes the port and the pipe.
 */
#include "source/Servers/Out/Server/CcfxRemSocketClientNotifier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Leaves -1 behind, so closing the same variable twice does nothing the second time: a failed
// Listen followed by Stop relies on this.
void CloseSocket(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until `deadline`, for poll (0 when past).
int Left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without end, so a past deadline must become 0. The
  // upper bound (about 12 days in milliseconds) keeps the value within an int.
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

void KeepAlive(int socket) {
  // The results are not checked: a connection whose options cannot be set is still served, with
  // the system's own keepalive settings.
  const int on = 1, idle = kRpcKeepIdleS, interval = kRpcKeepIntervalS, count = kRpcKeepCount;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Gives the dotted-decimal text that Offer compares, as a string, with the address given to
// Register; that one must be written in the same form to match.
std::string PeerOf(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

// Parses from the first byte at every call and keeps no state, so the caller passes all it has
// gathered so far. `name` is written only on kDone. `needed` is 4 until the count can be read,
// then the size of the whole hello.
CfxHello CfxReadHello(const unsigned char* bytes, size_t size, size_t& needed, std::string& name) {
  needed = 4;
  if (size < 4) return CfxHello::kMore;
  const uint32_t count = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                         uint32_t{bytes[3]} << 24;
  // Checked before the size is worked out, since the caller grows its buffer to `needed`: a peer's
  // count must not choose an unbounded allocation.
  if (count == 0 || count > kCfxMaxClientName) return CfxHello::kRefused;
  // The count leaves out the terminator, hence the + 1. A name of 2 units needs 4 + 3 * 2 = 10
  // bytes.
  needed = 4 + (size_t{count} + 1) * 2;
  if (size < needed) return CfxHello::kMore;
  if (size > needed) return CfxHello::kRefused;
  std::string text;
  // Runs one step past the name: the unit at index `count` is the terminator and must be 0.
  for (uint32_t i = 0; i <= count; ++i) {
    const uint16_t unit = static_cast<uint16_t>(bytes[4 + 2 * i] | bytes[5 + 2 * i] << 8);
    if (i == count) {
      if (unit != 0) return CfxHello::kRefused;
    } else {
      // Admits 0x20 to 0x7E only, so the cast to char below loses nothing and the name can go into
      // a trace line as it is.
      if (unit < 0x20 || unit >= 0x7F) return CfxHello::kRefused;
      text += static_cast<char>(unit);
    }
  }
  name = std::move(text);
  return CfxHello::kDone;
}

// Runs the owner's AcceptLoop. The stop is in this class's own destructor so that the thread has
// ended before owner_ and the run() override go away.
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

// Runs when the last holder lets go, either the map or AcceptLoop's `sending` list. The descriptor
// therefore stays open, and its number is not reused, while the accept thread may still be polling
// it.
CcfxRemSocketClientNotifierManager::Channel::~Channel() { CloseSocket(socket); }

CcfxRemSocketClientNotifierManager::CcfxRemSocketClientNotifierManager() = default;

CcfxRemSocketClientNotifierManager::~CcfxRemSocketClientNotifierManager() { Stop(); }

// Needed after a backlog is filled: the poll under way was set up without that stream and would
// sleep on until some other event or deadline. Does nothing while there is no pipe.
void CcfxRemSocketClientNotifierManager::Wake() noexcept {
  const char wake = 'w';
  // A full pipe already wakes the thread.
  while (wake_[1] >= 0 && ::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
  }
}

// The order matters: the stop byte, the join, then the closing. Closing first would leave the
// thread polling descriptors that are gone or already reused. A second call finds no thread and
// only -1 descriptors.
void CcfxRemSocketClientNotifierManager::Stop() noexcept {
  if (thread_ != nullptr) {
    const char stop = 's';
    // Blocking for this one byte: a pipe full of wake-ups must not swallow it.
    const int flags = ::fcntl(wake_[1], F_GETFL);
    ::fcntl(wake_[1], F_SETFL, flags & ~O_NONBLOCK);
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.reset();  // joins
  }
  CloseSocket(listening_);
  CloseSocket(wake_[0]);
  CloseSocket(wake_[1]);
}

void CcfxRemSocketClientNotifierManager::SetCutOffHandler(std::function<void(const CfxReaderId&)> handler) {
  // The accept thread copies the handler under the same lock before it calls it.
  const std::lock_guard<std::mutex> hold(lock_);
  onCutOff_ = std::move(handler);
}

void CcfxRemSocketClientNotifierManager::SetMaxPendingHellos(size_t most) noexcept {
  maxPendingHellos_ = most != 0 ? most : kCfxMaxPendingHellos;
}

void CcfxRemSocketClientNotifierManager::SetDeadlines(std::chrono::milliseconds hello,
                                                      std::chrono::milliseconds send) noexcept {
  helloDeadline_ = hello.count();
  sendDeadline_ = send.count();
}

int CcfxRemSocketClientNotifierManager::Listen(const char* address, uint16_t port) {
  if (thread_ != nullptr) return EALREADY;
  // Saves errno before Trace and the closing can change it, then undoes whatever was opened, so
  // Listen may be tried again after a failure.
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
    // inet_pton returns 0 for malformed text without setting errno, which `fail` reads.
    errno = EINVAL;
    return fail("not an IPv4 address");
  }
  // Non-blocking at both ends, so Wake returns at once even when the pipe is full.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe");
  listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listening_ < 0) return fail("socket");
  // Lets a restarted service bind the port while connections of its former run are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listening_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0)
    return fail("failed to bind socket");
  // A queue as long as the hellos that may pend: a burst of one peer's
  // connections leaves room for another's.
  if (::listen(listening_, static_cast<int>(kCfxMaxPendingHellos)) != 0) return fail("failed to listen on socket");
  socklen_t length = sizeof bound;
  // With port 0 the system picks the port at bind, so the real number has to be asked for.
  if (::getsockname(listening_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail("getsockname");
  port_ = ntohs(bound.sin_port);
  try {
    thread_ = std::make_unique<AcceptThread>(*this);
    thread_->start("CfxClientAccept", 0x8000);
  } catch (...) {
    thread_.reset();
    // An exception sets no errno; whatever was thrown is reported as EAGAIN.
    errno = EAGAIN;
    return fail("the accept thread cannot start");
  }
  return 0;
}

// ---- Hellos

void CcfxRemSocketClientNotifierManager::AcceptLoop() {
  // Holds a bare descriptor and has no destructor: whoever removes an entry must first close its
  // socket or hand it to Offer.
  struct Pending {
    int socket = -1;
    std::string peer;
    Clock::time_point deadline;
    Clock::time_point accepted;
    std::vector<unsigned char> bytes;
    bool polled = false;  // a poll since its accept: its hello had a chance to be read
    // Its place may go to a newer connection: an honest client, even on a
    // loaded machine, has said its hello by then.
    bool evictable(Clock::time_point now) const { return polled && now - accepted >= kCfxHelloGrace; }
  };
  std::vector<Pending> pending;
  std::vector<pollfd> polled;
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> sending;
  std::vector<short> sendEvents;
  std::vector<CfxReaderId> late;
  // Each round builds the poll set, polls, then sends, reads hellos and accepts, in that order.
  // Results are found by position in `polled`, so `pending` must keep its size until the send
  // results are copied out, and new connections are added last.
  for (;;) {
    // -1 waits without end; `until` lowers it to the nearest deadline of the round.
    int timeout = -1;
    const auto until = [&timeout](Clock::time_point deadline) {
      timeout = timeout < 0 ? Left(deadline) : std::min(timeout, Left(deadline));
    };
    // Every place held by connections still in their grace: the next one waits
    // in the queue, and the port is not polled until the oldest's grace ends.
    // (`pending` is in the order of accepting, so the oldest stands first.)
    const bool full = pending.size() >= maxPendingHellos_.load() &&
                      (pending.empty() || !pending.front().evictable(Clock::now()));
    // A full house masks the port's events instead of leaving its entry out, so the slots after it
    // keep their positions. If the oldest was accepted 100 ms ago with a grace of 250 ms, the port
    // is polled again after about 150 ms.
    polled.assign({{wake_[0], POLLIN, 0}, {listening_, static_cast<short>(full ? 0 : POLLIN), 0}});
    if (full && !pending.empty()) until(pending.front().accepted + kCfxHelloGrace);
    for (const Pending& p : pending) {
      polled.push_back({p.socket, POLLIN, 0});
      until(p.deadline);
    }
    sending.clear();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // Only streams with something to send are polled: an idle socket is nearly always writable
      // and would make poll return at once, round after round.
      for (const auto& [name, channel] : channels_)
        if (channel->socket >= 0 && !channel->backlog.empty()) {
          sending.emplace_back(name, channel);
          polled.push_back({channel->socket, POLLOUT, 0});
          // Wakes the thread for a stream that takes nothing, so that Pump can find it overdue
          // without any event on it.
          until(channel->lastMoved + std::chrono::milliseconds(sendDeadline_.load()));
        }
    }
    // After EINTR the round goes on with every revents still 0, so only the deadlines are looked
    // at.
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      Trace(std::string("cfxsvr: the change port's accept thread ended: poll (") + std::strerror(errno) + ")");
      break;
    }
    if (polled[0].revents != 0) {
      char woken[64];
      // Takes up to 64 wake-ups at a time, and an 's' anywhere among them ends the loop. A 'w'
      // needs no work of its own: the next round finds the new backlog when it builds the poll
      // set.
      const ssize_t got = ::read(wake_[0], woken, sizeof woken);
      if (got <= 0 || std::memchr(woken, 's', static_cast<size_t>(got)) != nullptr) break;
    }
    sendEvents.clear();
    // Slots 0 and 1 are the pipe and the port, then come the pending hellos, then the streams.
    // With 3 hellos pending the first stream is at slot 5.
    for (size_t i = 0; i < sending.size(); ++i) sendEvents.push_back(polled[2 + pending.size() + i].revents);
    late.clear();
    Pump(sending, sendEvents, late);
    sending.clear();  // a channel dropped meanwhile closes its socket here
    if (!late.empty()) {
      // Copied under the lock but called without it: lock_ is not recursive, and a handler that
      // calls Unregister or SendTo would otherwise deadlock.
      std::function<void(const CfxReaderId&)> handler;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        handler = onCutOff_;
      }
      for (const CfxReaderId& reader : late)
        if (handler) handler(reader);
    }
    // Hellos first: the slots of `pending` match polled[2...].
    for (size_t i = pending.size(); i-- > 0;) {
      Pending& p = pending[i];
      bool done = false;
      if (polled[i + 2].revents != 0) {
        size_t needed = 0;
        std::string name;
        // Called only for `needed`: an entry that is still pending has an unfinished hello, so the
        // answer here is kMore.
        CfxReadHello(p.bytes.data(), p.bytes.size(), needed, name);
        const size_t had = p.bytes.size();
        // Asks for no more than the hello still lacks, so it takes at least two reads: 4 bytes for
        // the count, then, for a 2-unit name, the other 6. The request is never of 0 bytes, so a
        // result of 0 means that the peer closed.
        p.bytes.resize(needed);
        const ssize_t got = ::recv(p.socket, p.bytes.data() + had, needed - had, MSG_DONTWAIT);
        p.bytes.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          done = true;  // gone before its hello was whole
        } else {
          const CfxHello state = CfxReadHello(p.bytes.data(), p.bytes.size(), needed, name);
          if (state == CfxHello::kDone) {
            Offer(p.socket, p.peer, name);
            // Offer has taken the socket, to keep or to close; without this the CloseSocket below
            // would close a stream just attached.
            p.socket = -1;
            done = true;
          } else if (state == CfxHello::kRefused) {
            Trace("cfxsvr: change connection from " + p.peer + " refused: not a hello");
            done = true;
          }
        }
      }
      // The deadline is fixed at the accept, so a hello that trickles in byte by byte does not
      // extend it.
      if (!done && Clock::now() >= p.deadline) {
        Trace("cfxsvr: change connection from " + p.peer + " closed: no hello in time");
        done = true;
      }
      if (done) {
        CloseSocket(p.socket);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        p.polled = true;
      }
    }
    if (polled[1].revents != 0) {
      const size_t most = maxPendingHellos_.load();
      for (;;) {
        const auto now = Clock::now();
        // The same test as `full`, made again for each connection: places may have come free since
        // the poll, and each accept may take the last one. Entries added in this loop have not
        // been polled, so they cannot be pushed out by it.
        if (pending.size() >= most && (pending.empty() || !pending.front().evictable(now))) break;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int socket = ::accept4(listening_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
          // Out of descriptors the connection stays queued and the port stays
          // readable: pause rather than spin.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 100);
          break;
        }
        const std::string from = PeerOf(peer);
        // Counted before any place is given up, so a peer at its share loses its own new
        // connection and pushes out nobody else's.
        const auto ofPeer = static_cast<size_t>(
            std::count_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.peer == from; }));
        if (ofPeer >= kCfxMaxPendingHellosPerPeer) {
          Trace("cfxsvr: change connection from " + from + " closed: too many hellos pending");
          CloseSocket(socket);
          continue;
        }
        if (pending.size() >= most) {
          // A hello comes whole at once: the oldest that has said nothing goes
          // first, then the oldest whose hello stopped short.
          auto oldest = std::find_if(pending.begin(), pending.end(),
                                     [now](const Pending& p) { return p.evictable(now) && p.bytes.empty(); });
          // The front entry may go: had it not been evictable, the test at the head of the loop
          // would have ended it.
          if (oldest == pending.end()) oldest = pending.begin();
          Trace("cfxsvr: change connection from " + oldest->peer + " closed: no hello, its place went to a newer one");
          CloseSocket(oldest->socket);
          pending.erase(oldest);
        }
        KeepAlive(socket);
        try {
          pending.push_back({socket, from, now + std::chrono::milliseconds(helloDeadline_.load()), now, {}});
        } catch (const std::bad_alloc&) {
          // The entry was not added, so nothing else owns the socket; only this connection is lost
          // and the thread goes on.
          CloseSocket(socket);
        }
      }
    }
  }
  for (Pending& p : pending) CloseSocket(p.socket);
}

// Takes over the socket in either case: it is closed on refusal, otherwise it belongs to the
// channel. Runs on the accept thread, so the next round polls the stream for any backlog that has
// gathered, with no Wake needed.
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
  // The send deadline counts from here: a backlog that waited minutes for its stream must not make
  // the reader overdue at once.
  found->second->lastMoved = Clock::now();
}

// ---- Channels

HRESULT CcfxRemSocketClientNotifierManager::Register(const std::string& client, const std::string& peerAddress,
                                                     uint64_t* serial) {
  if (client.empty()) return E_INVALIDARG;
  try {
    auto channel = std::make_shared<Channel>();
    channel->peerAddress = peerAddress;
    const std::lock_guard<std::mutex> hold(lock_);
    // The lookup inserts an empty slot for a new name. The channel is made beforehand so that
    // nothing after this line can throw and leave that null in the map, where the other methods
    // would dereference it.
    auto& slot = channels_[client];
    // Another context's channel: taking it over would silence that client.
    if (slot != nullptr) return E_ACCESSDENIED;
    // Numbers start at 1, which leaves 0 free to mean "whichever channel has the name" in
    // Unregister.
    channel->serial = ++lastSerial_;
    if (serial != nullptr) *serial = channel->serial;
    slot = std::move(channel);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void CcfxRemSocketClientNotifierManager::Unregister(const std::string& client, uint64_t serial) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = channels_.find(client);
  // A later channel of the name is another connection's.
  if (found == channels_.end() || (serial != 0 && found->second->serial != serial)) return;
  // The accept thread may hold the channel: its socket closes when the thread lets go.
  if (found->second->socket >= 0) ::shutdown(found->second->socket, SHUT_RDWR);
  // Pump may still have this channel in its list; it compares the pointer with the map's and skips
  // it.
  channels_.erase(found);
}

bool CcfxRemSocketClientNotifierManager::Connected(const std::string& client) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = channels_.find(client);
  // The socket stays set for the channel's life, so this tells that a stream was attached, not
  // that the peer is still reading.
  return found != channels_.end() && found->second->socket >= 0;
}

HRESULT CcfxRemSocketClientNotifierManager::Send(const std::string& client, uint32_t length,
                                                 const unsigned char* data, bool exclude,
                                                 std::vector<std::string>* cutOff) {
  // An empty buffer succeeds before `data` is looked at, so null is accepted with a length of 0,
  // and nothing is queued.
  if (length == 0) return S_OK;
  if (data == nullptr) return E_POINTER;
  try {
    std::vector<CfxReaderId> cut;
    const HRESULT sent = Enqueue([&](const std::string& name, const Channel&) { return !exclude || name != client; },
                                 length, data, &cut);
    if (cutOff != nullptr)
      for (CfxReaderId& reader : cut) cutOff->push_back(std::move(reader.name));
    return sent;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CcfxRemSocketClientNotifierManager::SendTo(const std::vector<CfxReaderId>& readers, uint32_t length,
                                                   const unsigned char* data, std::vector<CfxReaderId>* cutOff) {
  if (length == 0) return S_OK;
  if (data == nullptr) return E_POINTER;
  try {
    return Enqueue(
        [&](const std::string& name, const Channel& channel) {
          return std::any_of(readers.begin(), readers.end(), [&](const CfxReaderId& reader) {
            // Both must match: the number tells a later channel of the same name from the one
            // meant.
            return reader.serial == channel.serial && reader.name == name;
          });
        },
        length, data, cutOff);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

std::vector<CfxReaderId> CcfxRemSocketClientNotifierManager::Readers() {
  std::vector<CfxReaderId> readers;
  const std::lock_guard<std::mutex> hold(lock_);
  if (thread_ == nullptr) return readers;  // nothing listens: nobody could take them
  readers.reserve(channels_.size());
  for (const auto& [name, channel] : channels_) readers.push_back(CfxReaderId{name, channel->serial});
  return readers;
}

uint64_t CcfxRemSocketClientNotifierManager::BacklogBytes(const std::string& client) {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto found = channels_.find(client);
  // Counts the length words too: a 10-byte buffer not yet sent stands as 14.
  return found == channels_.end() ? 0 : found->second->backlogBytes;
}

// The iterator and references into the channel may be dead on return, so callers note the name and
// number first. The socket is shut, not closed, because the accept thread may be polling it;
// ~Channel closes it.
void CcfxRemSocketClientNotifierManager::CutOffLocked(std::map<std::string, std::shared_ptr<Channel>>::iterator found,
                                                      const char* why) {
  if (found->second->socket >= 0) ::shutdown(found->second->socket, SHUT_RDWR);
  Trace("cfxsvr: remote change reader " + found->first + " cut off: " + why);
  channels_.erase(found);
}

// Every chosen backlog points to the same framed bytes, so a buffer for many readers is copied
// once; how far each reader has got is kept in its own sentOfFront.
HRESULT CcfxRemSocketClientNotifierManager::Enqueue(
    const std::function<bool(const std::string&, const Channel&)>& wanted, uint32_t length,
    const unsigned char* data, std::vector<CfxReaderId>* cutOff) {
  const bool tooLong = length > kCfxMaxMessageLength;
  Message message;
  if (!tooLong) {
    auto framed = std::make_shared<std::vector<unsigned char>>();
    framed->reserve(4 + size_t{length});
    // Low byte first, whatever the machine's own order: a length of 300 goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) framed->push_back(static_cast<unsigned char>(length >> (8 * i)));
    framed->insert(framed->end(), data, data + length);
    message = std::move(framed);
  }
  bool added = false;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    for (auto channel = channels_.begin(); channel != channels_.end();) {
      // Steps on before the entry can be erased, since CutOffLocked invalidates `current`.
      const auto current = channel++;
      Channel& c = *current->second;
      if (!wanted(current->first, c)) continue;
      // `tooLong` must be tested first, as `message` is null then. An empty backlog takes any
      // message of allowed length, even one above the backlog bound. Otherwise unsent bytes and
      // the new message count together: were the bound 100, a reader with 60 unsent would be cut
      // off by a message of 41.
      const char* why = tooLong ? "the buffer is above the longest message"
                        : !c.backlog.empty() && c.backlogBytes + message->size() > kCfxMaxRemoteBacklogBytes
                            ? "its backlog is full"
                            : nullptr;
      if (why != nullptr) {
        if (cutOff != nullptr) cutOff->push_back(CfxReaderId{current->first, c.serial});
        CutOffLocked(current, why);
        continue;
      }
      // Time spent with nothing to send does not count towards the deadline; without this a reader
      // idle for an hour would be overdue at its next buffer.
      if (c.backlog.empty()) c.lastMoved = Clock::now();
      c.backlog.push_back(message);
      c.backlogBytes += message->size();
      added = true;
    }
  }
  // Done after the lock is released, so the woken thread does not run straight into it; one byte
  // serves all the streams.
  if (added) Wake();
  // Success even when readers were cut off: only *cutOff tells of them.
  return S_OK;
}

// Runs on the accept thread. `events` holds the poll result for the entry of `sending` at the same
// index; an entry with 0 is not written to but is still checked against the deadline.
void CcfxRemSocketClientNotifierManager::Pump(const std::vector<std::pair<std::string, std::shared_ptr<Channel>>>& sending,
                                              const std::vector<short>& events, std::vector<CfxReaderId>& late) {
  const auto now = Clock::now();
  const std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < sending.size(); ++i) {
    const auto found = channels_.find(sending[i].first);
    if (found == channels_.end() || found->second != sending[i].second) continue;  // dropped meanwhile
    Channel& c = *found->second;
    bool broken = false;
    // Goes on until the backlog is empty or the socket is full, so one round may send several
    // messages or only part of one.
    while (events[i] != 0 && !c.backlog.empty()) {
      const std::vector<unsigned char>& front = *c.backlog.front();
      const ssize_t wrote = ::send(c.socket, front.data() + c.sentOfFront, front.size() - c.sentOfFront,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote <= 0) {
        // A full socket or a signal leaves the rest for the next round; any other result ends the
        // stream.
        broken = !(wrote < 0 && (errno == EAGAIN || errno == EINTR));
        break;
      }
      c.lastMoved = now;
      c.sentOfFront += static_cast<size_t>(wrote);
      // Lowered by each partial send, so the bound in Enqueue is measured on bytes still unsent,
      // not on whole messages.
      c.backlogBytes -= static_cast<uint64_t>(wrote);
      if (c.sentOfFront == front.size()) {
        c.backlog.pop_front();
        c.sentOfFront = 0;
      }
    }
    const bool overdue =
        !c.backlog.empty() && now - c.lastMoved >= std::chrono::milliseconds(sendDeadline_.load());
    if (broken || overdue) {
      // Noted before the cut-off, which may destroy both the name and the channel.
      late.push_back(CfxReaderId{found->first, c.serial});
      CutOffLocked(found, broken ? "its stream failed" : "its stream took nothing within the send deadline");
    }
  }
}
