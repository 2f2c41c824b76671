#pragma once
// CcfxRemSocketClientNotifierManager: the change channel of remote clients.
// Each remote client opens one TCP connection to the event port and sends a
// hello naming itself; from then on every change buffer reaches it as a u32
// length (little-endian) and the bytes. The hello, the deadlines and who may
// take which stream are in NOTIFY.md beside this file.
//
// Kept true:
// - A hello is read with a deadline (kCfxHelloDeadline) and a bound on its
//   count (kCfxMaxClientName); one thread reads every pending hello at once,
//   so no hello waits on another; one peer address has at most
//   kCfxMaxPendingHellosPerPeer of them pending. When every place is taken a
//   new connection takes the place of the oldest pending one that has said
//   nothing (failing that, of the oldest one with its hello still unfinished),
//   and only of one polled since its accept and older than kCfxHelloGrace: an
//   honest client says its hello at once, so however many connections a flood
//   holds or renews, an honest hello is read before its place can go, even
//   when the client is slow to run; a flood renews at most a place's worth of
//   connections a grace.
// - The places in all are what the service's descriptors hold
//   (SetMaxPendingHellos, from cfxDescriptorBudget.h): pending hellos never
//   take the descriptors local clients need.
// - Every stream has TCP keepalive with short intervals (kRpcKeep*): the
//   stream of a machine that vanished goes within minutes.
// - A stream is taken only for a registered (live, remote) client, only from
//   the address its RPC connection came from, and only once: any other hello
//   is closed.
// - Handing a buffer over never waits: each reader has its own backlog, which
//   the accept thread sends from as its socket takes bytes (non-blocking, every
//   stream at once), so no reader's pace reaches another's or the caller's.
// - A backlog holds at most kCfxMaxRemoteBacklogBytes beyond the message
//   under way; a reader that would pass it, or whose stream moves no byte
//   for the send deadline, is cut off: its stream is shut, its channel
//   dropped, and the cut-off handler hears which it was.
// - Each channel registered gets a number of its own (CfxReaderId): a buffer,
//   a removal or a cut-off meant for one never reaches a later channel of the
//   same name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "source/Servers/Out/Server/cfxReaderId.h"
#include "support/HResult.h"
#include "zk/qal/osdep/Thread.h"

inline constexpr std::chrono::milliseconds kCfxHelloDeadline{10000};
// How long a pending connection keeps its place against newer ones.
inline constexpr std::chrono::milliseconds kCfxHelloGrace{250};
inline constexpr std::chrono::milliseconds kCfxSendDeadline{30000};
// Connections whose hello is still awaited, of one peer address and in all
// (at the full descriptor budget: cfxDescriptorBudget.h lowers it). One more
// of an address is closed at once, so that one peer's connections only churn
// its own share; one more in all takes the place of the oldest silent one.
inline constexpr size_t kCfxMaxPendingHellosPerPeer = 4;
inline constexpr size_t kCfxMaxPendingHellos = 256;

// The hello: u32 N, N UTF-16LE code units of the name, u16 0. Reads what has
// arrived: kMore (with `needed`, the whole hello's size once N is known),
// kDone with the name, or kRefused (N of 0 or above kCfxMaxClientName, a unit
// that is not printable ASCII, no terminator, bytes beyond the hello).
enum class CfxHello { kMore, kDone, kRefused };
CfxHello CfxReadHello(const unsigned char* bytes, size_t size, size_t& needed, std::string& name);

class CcfxRemSocketClientNotifierManager {
 public:
  CcfxRemSocketClientNotifierManager();
  ~CcfxRemSocketClientNotifierManager();  // stops the accept thread, closes every socket
  CcfxRemSocketClientNotifierManager(const CcfxRemSocketClientNotifierManager&) = delete;
  CcfxRemSocketClientNotifierManager& operator=(const CcfxRemSocketClientNotifierManager&) = delete;

  // Listens on the port of the IPv4 address given as text ("0.0.0.0": any) and
  // starts the accept thread; 0 or the errno of the failed step (traced). Port
  // 0 takes a free one (Port() tells it).
  int Listen(const char* address, uint16_t port);
  uint16_t Port() const noexcept { return port_; }

  // A live remote client and the address its RPC connection came from, its
  // channel's number in *serial when given; E_ACCESSDENIED while the name is
  // registered (another client's). Buffers handed over for it from now on
  // wait in its backlog until its stream comes.
  HRESULT Register(const std::string& client, const std::string& peerAddress, uint64_t* serial = nullptr);
  // Shuts its stream down and forgets it, with what its backlog holds (with a
  // serial, only the channel of that number).
  void Unregister(const std::string& client, uint64_t serial = 0);
  bool Connected(const std::string& client);

  // Called on the accept thread, without the manager's locks, with a reader
  // cut off there (its stream moved nothing for the send deadline).
  void SetCutOffHandler(std::function<void(const CfxReaderId&)> handler);

  // Adds the buffer to the backlog of every registered client (all but
  // `client` when `exclude`); never waits. Readers whose backlog would pass its
  // bound are cut off now (their names appended to *cutOff); a buffer above
  // kCfxMaxMessageLength cuts its targets off unsent.
  HRESULT Send(const std::string& client, uint32_t length, const unsigned char* data, bool exclude,
               std::vector<std::string>* cutOff = nullptr);
  // The same to the channels named only (one unregistered since, or replaced
  // by a later one of its name, is skipped); those cut off go to *cutOff.
  HRESULT SendTo(const std::vector<CfxReaderId>& readers, uint32_t length, const unsigned char* data,
                 std::vector<CfxReaderId>* cutOff = nullptr);
  // The registered channels, sorted; none while the port does not listen.
  std::vector<CfxReaderId> Readers();
  // Bytes waiting in the client's backlog (tests).
  uint64_t BacklogBytes(const std::string& client);

  // The hello places in all (0: kCfxMaxPendingHellos), set before Listen.
  void SetMaxPendingHellos(size_t most) noexcept;

  // Tests shorten the deadlines.
  void SetDeadlines(std::chrono::milliseconds hello, std::chrono::milliseconds send) noexcept;

 private:
  using Message = std::shared_ptr<const std::vector<unsigned char>>;  // length word and bytes
  struct Channel {
    std::string peerAddress;
    uint64_t serial = 0;  // set once, before the channel is shared
    int socket = -1;  // -1 until its hello arrived
    std::deque<Message> backlog;
    uint64_t backlogBytes = 0;  // unsent bytes of the backlog
    size_t sentOfFront = 0;
    std::chrono::steady_clock::time_point lastMoved;  // a byte sent, or the stream or the backlog began
    ~Channel();
  };
  class AcceptThread;

  HRESULT Enqueue(const std::function<bool(const std::string&, const Channel&)>& wanted, uint32_t length,
                  const unsigned char* data, std::vector<CfxReaderId>* cutOff);  // may throw std::bad_alloc
  // Under lock_: shuts the stream, drops the channel, traces why.
  void CutOffLocked(std::map<std::string, std::shared_ptr<Channel>>::iterator channel, const char* why);
  void AcceptLoop();
  void Offer(int socket, const std::string& peerAddress, const std::string& name);
  // Sends what the ready streams take; the readers past the send deadline go to *late.
  void Pump(const std::vector<std::pair<std::string, std::shared_ptr<Channel>>>& sending,
            const std::vector<short>& events, std::vector<CfxReaderId>& late);
  void Wake() noexcept;
  void Stop() noexcept;

  std::mutex lock_;  // the channel map and every channel's backlog and stream
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  uint64_t lastSerial_ = 0;  // the number of the channel registered last
  std::function<void(const CfxReaderId&)> onCutOff_;  // set before Listen
  int listening_ = -1;
  int wake_[2] = {-1, -1};  // 'w' wakes the accept thread, 's' stops it
  uint16_t port_ = 0;
  std::atomic<size_t> maxPendingHellos_{kCfxMaxPendingHellos};
  std::atomic<int64_t> helloDeadline_{kCfxHelloDeadline.count()};
  std::atomic<int64_t> sendDeadline_{kCfxSendDeadline.count()};
  std::unique_ptr<AcceptThread> thread_;
};
