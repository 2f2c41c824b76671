/*
 * Receives change messages over a TCP connection on a thread of its own and queues them until they
 * are taken. Open connects, sends the hello and starts the thread; Listen cuts the stream into
 * messages, Append queues each one and the data event calls the taker, who empties the queue with
 * Take. When the held bytes reach the bound, reading pauses until Take makes room. lifecycle_
 * serialises Open and Stop, while received_ guards the queue, its byte count and the end flag;
 * where both are held, lifecycle_ is taken first.
 */
#include "source/Servers/Out/Client/proxy/CcfxRpcChangesListener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/cfxRpcEventQueueBase.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Thread.h"

namespace {

constexpr char kInitialize[] = "HRESULT CcfxRpcRemoteEventQueue::Initialize(const WCHAR*, const WCHAR*)";
constexpr char kListen[] = "HRESULT CcfxRpcRemoteEventQueue::Listen()";

void Trace(const char* text) { cfTraceIfFlagged(text, kCfTraceFailure); }

// Longer texts are cut to 319 characters. A call with one argument picks the plain overload above,
// so its text is not read as a format.
void Trace(const char* format, auto... values) {
  char text[320];
  std::snprintf(text, sizeof text, format, values...);
  cfTraceIfFlagged(text, kCfTraceFailure);
}

HRESULT Transport(const char* step, int error) {
  Trace("CcfxRpcRemoteEventQueue::Initialize: %s() errno %d converted to CFX_E_TRANSPORT", step, error);
  return CFX_E_TRANSPORT;
}

// The host's IPv4 address in network order: a dotted address as it is,
// otherwise the first address the (reentrant) resolver gives.
bool Resolve(const std::string& host, in_addr& address) {
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    Trace("CcfxRpcRemoteEventQueue::Initialize: host \"%s\" not found (%s) converted to CFX_E_TRANSPORT",
          host.c_str(), ::gai_strerror(error));
    return false;
  }
  // Copied by value, because the list it points into is freed next.
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

bool SendAll(int socket, const unsigned char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error result instead of a
    // SIGPIPE, which would by default end the process.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // send may take only part: of 100 bytes with 60 sent, the next round starts at byte 60 with 40
    // left.
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

class CcfxRpcChangesListener::XListenThread final : public zk::qal::osdep::Thread {
 public:
  XListenThread(CcfxRpcChangesListener& owner, int socket) : owner_(owner), socket_(socket) {}
  // Stopped here, while the members that run() reads still exist; the base class's destructor
  // would come too late.
  ~XListenThread() override { stop(); }

 private:
  int32_t run() override { return owner_.Listen(socket_); }
  CcfxRpcChangesListener& owner_;
  int socket_;
};

CcfxRpcChangesListener::CcfxRpcChangesListener(zk::qal::osdep::Event& dataEvent, uint32_t heldBound) noexcept
    : dataEvent_(dataEvent), heldBound_(heldBound) {}

CcfxRpcChangesListener::~CcfxRpcChangesListener() { Stop(); }

HRESULT CcfxRpcChangesListener::Open(const std::string& host, uint16_t port, const std::wstring& clientName) {
  const std::lock_guard<std::mutex> hold(lifecycle_);
  // Opening again first ends the earlier connection and drops its untaken messages.
  StopLocked();
  in_addr address{};
  if (!Resolve(host, address)) return CFX_E_TRANSPORT;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (socket < 0) return Transport("socket", errno);
  // The argument is evaluated before the socket is closed, so Transport gets the errno of the
  // failed step, not one left by close.
  auto fail = [socket](HRESULT result) {
    ::close(socket);
    return result;
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = address;
  int connected;
  do {
    connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return fail(Transport("connect", errno));

  std::vector<unsigned char> hello;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    hello = CfxEncodeHello(clientName);
  } catch (const std::bad_alloc&) {
    return fail(cfxOutOfMemory(kInitialize));
  }
  if (!SendAll(socket, hello.data(), hello.size())) return fail(Transport("send", errno));

  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    auto thread = std::make_unique<XListenThread>(*this, socket);
    thread->start("CfxChangesListen");
    // Kept only once started. If the start throws, unwinding destroys the thread object before a
    // handler below closes the socket.
    thread_ = std::move(thread);
  } catch (const std::bad_alloc&) {
    return fail(cfxOutOfMemory(kInitialize));
  } catch (...) {
    Trace("CcfxRpcRemoteEventQueue::Initialize: the listen thread cannot start; converted to CFX_E_TRANSPORT");
    return fail(CFX_E_TRANSPORT);
  }
  // Stored only on success: until here fail() is the one that closes the socket, from here on
  // StopLocked is.
  socket_ = socket;
  return S_OK;
}

void CcfxRpcChangesListener::Stop() noexcept {
  const std::lock_guard<std::mutex> hold(lifecycle_);
  StopLocked();
}

void CcfxRpcChangesListener::StopLocked() noexcept {
  if (thread_ != nullptr && thread_->isCurrentThread()) return;  // never joins itself
  if (socket_ >= 0) {
    // Set before the shutdown, so that Listen does not take this for a lost connection. Passing
    // through received_ before the notify matters: a waiter that has just tested the flag is then
    // either asleep or will see it set. Otherwise the wake-up could be lost and the join below
    // would never return.
    stopping_ = true;
    { const std::lock_guard<std::mutex> list(received_); }
    taken_.notify_all();  // a listen thread waiting for room
    ::shutdown(socket_, SHUT_RDWR);
  }
  thread_.reset();  // joins
  // Closed only after the join; earlier, the descriptor's number could be reused while the thread
  // still reads from it.
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  std::deque<Message> dropped;
  {
    const std::lock_guard<std::mutex> list(received_);
    // Swapped out so that the messages are destroyed after received_ is released.
    dropped.swap(messages_);
    heldBytes_ = 0;
    ended_ = false;
  }
  // Cleared only once the thread is gone, ready for the next Open.
  stopping_ = false;
}

std::deque<CcfxRpcChangesListener::Message> CcfxRpcChangesListener::Take(bool& ended) {
  std::deque<Message> taken;
  {
    const std::lock_guard<std::mutex> hold(received_);
    // The messages and the end flag leave under one lock, so the taker gets an end together with
    // the last messages before it. Clearing the flag reports each end once.
    taken.swap(messages_);
    heldBytes_ = 0;
    ended = ended_;
    ended_ = false;
  }
  taken_.notify_all();
  return taken;
}

uint64_t CcfxRpcChangesListener::HeldBytesForTest() {
  const std::lock_guard<std::mutex> hold(received_);
  return heldBytes_;
}

void CcfxRpcChangesListener::Append(Message message) {
  const std::lock_guard<std::mutex> hold(received_);
  CFX_TEST_POINT();
  message.arrival = cfxRpcNextArrival();
  // Read before the message is moved from. The count grows only after the push, so a push that
  // throws leaves it right.
  const uint32_t length = message.length;
  messages_.push_back(std::move(message));
  heldBytes_ += length;
}

bool CcfxRpcChangesListener::WaitForRoom() {
  std::unique_lock<std::mutex> hold(received_);
  // The bound is tested after a message is queued, so one message may pass it: with a bound of
  // 1000 and 900 held, a message of 500 makes 1400, and reading waits until Take sets the count to
  // 0.
  taken_.wait(hold, [this] { return heldBytes_ < heldBound_ || stopping_; });
  return !stopping_;
}

void CcfxRpcChangesListener::Ended() {
  if (stopping_) return;
  {
    const std::lock_guard<std::mutex> hold(received_);
    // Recorded before the event is set, so that the taker it wakes finds the flag.
    ended_ = true;
  }
  dataEvent_.set();
}

int32_t CcfxRpcChangesListener::Listen(int socket) {
  // Stays 0 for a closed connection, a read error or a refused length; running out of memory
  // changes it.
  int32_t result = 0;
  try {
    CfxChangeFrameReader reader;
    for (;;) {
      size_t room = 0;
      unsigned char* at = reader.Room(room);
      if (at == nullptr) {
        result = cfxOutOfMemory(kListen);  // a body that could not grow: the stream is over
        break;
      }
      const ssize_t got = ::recv(socket, at, room, 0);
      if (got < 0 && errno == EINTR) continue;
      // Zero is an orderly close by the peer or the shutdown in StopLocked, a negative value an
      // error; both end the stream.
      if (got <= 0) {
        if (reader.InLengthWord() && !stopping_)
          Trace("CcfxRpcRemoteEventQueue::Listen: the stream ended inside a length word");
        else if (reader.InFrame() && !stopping_)
          Trace("CcfxRpcRemoteEventQueue::Listen: the stream ended inside a message (%u of %u bytes); dropped",
                reader.Filled(), reader.Length());
        break;
      }
      const CfxChangeFrameReader::Step step = reader.Took(static_cast<size_t>(got));
      if (step == CfxChangeFrameReader::Step::kMore) continue;
      if (step == CfxChangeFrameReader::Step::kRefused) {
        Trace("CcfxRpcRemoteEventQueue::Listen: a message length of %u refused (1 to %u); the stream ends",
              reader.Length(), kCfxMaxMessageLength);
        break;
      }
      try {
        Append(reader.TakeMessage());
      } catch (const std::bad_alloc&) {
        result = cfxOutOfMemory(kListen);
        break;
      }
      // Set after Append has released received_, so the woken taker does not run into a lock held
      // here.
      dataEvent_.set();
      // Full: nothing more is read (TCP holds the service back) until the
      // messages are taken.
      if (!WaitForRoom()) break;
    }
    // Every break above arrives here, so the taker also hears of an end caused by a refused length
    // or lack of memory.
    Ended();
  } catch (...) {
    // Only the data event can throw here: the taker cannot be woken, but the
    // end is still recorded for its next pass.
    Trace("CcfxRpcRemoteEventQueue::Listen: the data event failed; the stream ends");
    const std::lock_guard<std::mutex> hold(received_);
    ended_ = !stopping_;
  }
  return result;
}
