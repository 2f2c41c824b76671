#pragma once
// CcfxRpcChangesListener: a remote event queue's end of the service's change
// stream (cfxChangeStream.h). Open connects to the change port, sends the
// hello whole and starts the thread "CfxChangesListen", which alone reads the
// socket: each whole message goes to the received list, then the data event
// is set. Stop ends it; Open may follow again (a reconnection).
//
// Kept true:
// - Only whole messages reach the list; a message cut short, a refused length
//   (0 or above the maximum) or garbage ends the stream, traced, and what came
//   before it stays deliverable.
// - A stream that ends other than by Stop is told once, by Take, after every
//   message it brought (the thread sets the data event when it ends, so the
//   taker hears of it): nothing stops silently.
// - The listen thread never outlives its socket; Stop shuts the socket down,
//   joins the thread, then closes the socket, so a descriptor is never reused
//   under a receive.
// - What it holds is bounded: once the messages not yet taken reach the
//   listener's bound (kCfxHeldChangeBytes), it reads nothing more until they
//   are taken, so TCP holds the service back; at most one message is read
//   beyond the bound, and its memory grows as its bytes come.
//
// Threads and locks: Open, Stop and the destructor run on any thread but the
// listen thread, one at a time (lifecycle_); Take on any thread. lifecycle_ is
// taken before received_; received_ is never held while receiving, nor while
// the data event is set.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "source/Servers/Out/Client/proxy/cfxChangeStream.h"
#include "support/HResult.h"
#include "zk/qal/osdep/Event.h"

// The bytes of received messages a listener holds before it stops reading.
inline constexpr uint32_t kCfxHeldChangeBytes = 32 * 1024 * 1024;

class CcfxRpcChangesListener {
 public:
  using Message = CfxChangeFrameReader::Message;

  // `dataEvent` must outlive the listener; tests narrow `heldBound`.
  explicit CcfxRpcChangesListener(zk::qal::osdep::Event& dataEvent,
                                  uint32_t heldBound = kCfxHeldChangeBytes) noexcept;
  ~CcfxRpcChangesListener();  // Stop
  CcfxRpcChangesListener(const CcfxRpcChangesListener&) = delete;
  CcfxRpcChangesListener& operator=(const CcfxRpcChangesListener&) = delete;

  // Stops a running stream, then connects to host:port (a dotted IPv4
  // address or a name, resolved without gethostbyname), sends the hello for
  // `clientName` and starts the listen thread. CFX_E_TRANSPORT (traced) when
  // the host is unknown or the socket, the connect or the hello fails;
  // E_OUTOFMEMORY (reported) when the hello or the thread cannot be had.
  // Nothing stays open after a failure.
  HRESULT Open(const std::string& host, uint16_t port, const std::wstring& clientName);
  // Shuts the stream down, waits for the listen thread, closes the socket and
  // frees what was received and not taken. Idempotent.
  void Stop() noexcept;

  // The received messages, oldest first, moved out (the listener reads on).
  // `ended` is true once after the stream ended by itself (and after its last
  // message has been taken).
  std::deque<Message> Take(bool& ended);
  // Tests: the bytes of messages received and not taken.
  uint64_t HeldBytesForTest();

 private:
  class XListenThread;

  void StopLocked() noexcept;  // lifecycle_ held
  int32_t Listen(int socket);
  void Append(Message message);  // may throw std::bad_alloc
  // Waits while what is held reaches the bound; false when stopping.
  bool WaitForRoom();
  void Ended();

  zk::qal::osdep::Event& dataEvent_;
  std::mutex lifecycle_;  // socket_ and thread_; taken before received_
  int socket_ = -1;
  std::unique_ptr<XListenThread> thread_;
  std::atomic<bool> stopping_{false};  // set by Stop before it shuts the socket down
  std::mutex received_;                // received list, its bytes and ended flag
  std::condition_variable taken_;      // with received_: messages were taken, or a stop
  std::deque<Message> messages_;
  uint64_t heldBytes_ = 0;
  const uint32_t heldBound_;
  bool ended_ = false;
};
