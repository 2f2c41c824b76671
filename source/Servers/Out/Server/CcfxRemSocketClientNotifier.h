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
//   so no hello waits on another.
// - A stream is taken only for a registered (live, remote) client, only from
//   the address its RPC connection came from, and only once: any other hello
//   is closed.
// - A buffer is sent to every target at once, without the caller's locks,
//   within one deadline; a reader that does not take it all is cut off.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/HResult.h"
#include "zk/qal/osdep/Thread.h"

inline constexpr std::chrono::milliseconds kCfxHelloDeadline{10000};
inline constexpr std::chrono::milliseconds kCfxSendDeadline{30000};
// Connections whose hello is still awaited; more are closed at once.
inline constexpr size_t kCfxMaxPendingHellos = 64;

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

  // A live remote client and the address its RPC connection came from;
  // E_ACCESSDENIED while the name is registered (another client's).
  HRESULT Register(const std::string& client, const std::string& peerAddress);
  // Shuts its stream down (a send under way fails) and forgets it.
  void Unregister(const std::string& client);
  bool Connected(const std::string& client);

  // The buffer to every connected client (all but `client` when `exclude`).
  // Clients that do not take it within the send deadline, or whose stream
  // failed, are cut off (their names appended to *cutOff); a buffer above
  // kCfxMaxMessageLength cuts its targets off unsent.
  HRESULT Send(const std::string& client, uint32_t length, const unsigned char* data, bool exclude,
               std::vector<std::string>* cutOff = nullptr);
  // The same to the named clients only.
  HRESULT SendTo(const std::vector<std::string>& names, uint32_t length, const unsigned char* data,
                 std::vector<std::string>* cutOff = nullptr);
  // The clients whose stream is connected.
  std::vector<std::string> ConnectedNames();

  // Tests shorten the deadlines.
  void SetDeadlines(std::chrono::milliseconds hello, std::chrono::milliseconds send) noexcept;

 private:
  struct Channel {
    std::string peerAddress;
    int socket = -1;  // -1 until its hello arrived
    ~Channel();
  };
  class AcceptThread;

  HRESULT SendAll(const std::function<bool(const std::string&)>& wanted, uint32_t length,
                  const unsigned char* data, std::vector<std::string>* cutOff);  // may throw std::bad_alloc
  void AcceptLoop();
  void Offer(int socket, const std::string& peerAddress, const std::string& name);
  void Stop() noexcept;

  std::mutex lock_;  // the channel map
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  int listening_ = -1;
  int wake_[2] = {-1, -1};  // written to stop the accept thread
  uint16_t port_ = 0;
  std::atomic<int64_t> helloDeadline_{kCfxHelloDeadline.count()};
  std::atomic<int64_t> sendDeadline_{kCfxSendDeadline.count()};
  std::unique_ptr<AcceptThread> thread_;
};
