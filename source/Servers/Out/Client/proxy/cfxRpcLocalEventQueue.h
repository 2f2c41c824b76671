#pragma once
// CcfxRpcLocalEventQueue: the change-notification queue of a client on the
// service's machine. The service writes each change buffer in chunks into a
// shared 1 MiB file and signals the client's data-available event; the
// queue's reader thread "CfxLocalChanges" copies each chunk at once and
// answers with client-ready (the hand-shake is in
// source/Servers/Out/Server/NOTIFY.md), and the pump thread hands the whole
// messages to the handler.
//
// Kept true:
// - the shared file is opened read-only, never through a link, and only when it
//   is a regular file of at least the region's size owned by root or by this
//   process's effective user; its mode is never changed;
// - the reader takes chunks off the region whatever the handler is doing, so a
//   handler busy with a long list never holds the service's deliveries up
//   (its budget is for a reader that stops taking); what it holds for the pump
//   is bounded (kCfxHeldChangeBytes): at the bound it reads nothing more until
//   the pump took some, and the service's budget then decides;
// - a message the region describes wrongly (a total of 0 or above the longest
//   message, a continuation beyond what remains), or whose next chunk does not
//   come in time, is dropped whole and traced, never delivered in part, and the
//   handler is told the channel is lost (a change it never hears of leaves
//   its caches stale), after the messages that came before. From then on no
//   chunk of that channel is read as a message (the next connection brings a
//   fresh one): a late continuation cannot be told from a new message. Every
//   chunk is still answered, so the service is never held up.
//
// One channel per connection: the connection name's two events and a mapping
// of the region as it is when the connection is made. Reinitialize makes the
// next connection's channel on the caller's thread; the reader takes it up
// after the message under way, so only the reader ever reads a channel. Once
// Reinitialize has made it, no message of an older channel is handed to the
// handler any more (the service may send one buffer to both connections):
// the reader answers the old channel's signals without reading them, and the
// pump drops what it still holds from it.
//
// The service's end is noticed while the reader waits (at most every
// kServiceCheckInterval): the region removed (a restarted service replaced
// it) or no longer held by the service's lock (its process is gone). The
// handler then hears the channel is lost, once per channel, as from a remote
// stream that ends; never for a channel a newer connection has replaced.
// A service that cuts this client off (it fell behind) withdraws the
// channel's events: the next wait or answer fails, the chunk under way (which
// may be another message's by then) is dropped, nothing more of the channel
// is read, and the handler hears the loss with cfxRpcCutOffMark().
//
// The channel's two events are the service's named ones, which only the
// service and this process's user may signal; the reader waits on
// data-available in the kernel, so a set wakes it at once. Its own wake (a
// stop, a new channel) and the pump's are process-local events, which nothing
// outside this process can touch; the reader looks at its wake between
// slices of its wait (kWakeSlice).
//
// The reader holds no reference to the queue: SignalTerminate or the last
// release, on any thread (the pump's included), stops it and joins it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "source/Servers/Out/Client/proxy/CcfxRpcChangesListener.h"
#include "source/Servers/Out/Client/proxy/cfxRpcChunkReader.h"
#include "source/Servers/Out/Client/proxy/cfxRpcEventQueueBase.h"
#include "source/Servers/Out/Interface/cfxNotifyChannel.h"

class CcfxRpcLocalEventQueue : public CcfxRpcEventQueueBase {
 public:
  // How often a waiting reader looks whether the service is still there: a
  // restart unnoticed leaves the client acting on what it cached meanwhile,
  // and a look is an fstat and a lock try.
  static constexpr std::chrono::milliseconds kServiceCheckInterval{50};
  // The longest the reader waits on the service's event before it looks at
  // its own wake: what a stop or a new channel may wait for it.
  static constexpr std::chrono::milliseconds kWakeSlice{25};

  // A running queue in *queue: the file is mapped and the service can deliver.
  // CFX_E_TRANSPORT (traced) when the file or the offline check fails;
  // E_OUTOFMEMORY; E_POINTER for a null queue.
  static HRESULT Create(const wchar_t* connectionName, const wchar_t* serverUrl, IcfxRemoteEventQueue** queue);

  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcLocalEventQueue* object);

  // Run once, by Create: the first channel, then the reader.
  HRESULT Initialize(const wchar_t* serverUrl, const wchar_t* connectionName);
  // The channel of a new connection: its events and a fresh mapping of the
  // region, failing as Create does; the reader takes it up next.
  HRESULT Reinitialize(const wchar_t* serverUrl, const wchar_t* connectionName) override;
  // The pump's next pass ends, and the reader stops for good: nothing of the
  // queue runs after it (a leaked proxy's at unload).
  HRESULT SignalTerminate() override;

  // Tests: the shared file's path; the bytes the reader may hold for the pump.
  std::string SharedFilePath();
  void SetHeldBoundForTest(uint64_t bytes) noexcept { heldBound_ = bytes; }
  // Tests shorten the wait for a message's next chunk (twice the service's
  // reader deadline otherwise).
  void SetContinuationLimit(std::chrono::milliseconds limit) noexcept {
    continuationLimitMs_ = static_cast<uint32_t>(limit.count());
  }

 protected:
  CcfxRpcLocalEventQueue();
  ~CcfxRpcLocalEventQueue() override;

  zk::qal::osdep::Event* DataEvent() noexcept override;
  HRESULT DispatchData(IcfxRemoteEventHandler* handler) override;

 private:
  struct Channel;
  class XReaderThread;
  // What the reader hands the pump, in the order it came.
  struct Received {
    enum Kind { kMessage, kLost, kCutOff, kOutOfMemory } kind = kMessage;
    std::unique_ptr<unsigned char[]> bytes;  // a message's
    uint32_t length = 0;
    uint64_t arrival = 0;  // a message's: cfxRpcNextArrival when its first chunk came
    uint64_t channel = 0;  // the channel it came on (an out-of-memory report: 0)
  };

  // A new connection's channel in *out, or the failure (traced).
  static HRESULT OpenChannel(const wchar_t* serverUrl, const wchar_t* connectionName, std::unique_ptr<Channel>* out);
  // Makes the channel the next one the reader takes up (the first one: current).
  void Offer(std::unique_ptr<Channel> channel, bool first);

  // Reader thread: its loop, and what it does with one channel.
  void Read();
  void TakeUpNext();
  void ReadMessage(Channel& channel);
  // Resets data-available, then sets client-ready.
  static bool Acknowledge(Channel& channel);
  // Waits at most `milliseconds` for the channel's data-available event (none
  // for a withdrawn channel) or the reader's wake: kData, kWoken or
  // kTimedOut. Throws when data-available can no longer be waited on.
  enum class Signal { kData, kWoken, kTimedOut };
  Signal WaitForSignal(Channel& channel, uint32_t milliseconds);
  // Whether a newer channel than this one was made.
  bool Superseded(const Channel& channel);
  // Whether the channel numbered so is the newest (pump thread).
  bool Latest(uint64_t channel);
  // Tells the pump once when the service behind the channel is gone.
  void CheckService(Channel& channel);
  // Drops the message under way for good reason `why` and every chunk of the
  // channel after it, and has the pump tell the handler once the channel is lost.
  void LoseFraming(Channel& channel, const std::string& why);
  // The same once the service withdrew the channel's events (it cut this client off).
  void Withdrawn(Channel& channel);
  // Hands the reader the channel's loss of `kind`, once per channel.
  void TellLoss(Channel& channel, Received::Kind kind);
  // False when the reader is to stop; waits while the held bytes reach the bound.
  bool WaitForRoom();
  // Hands the item to the pump (moved from); false when it cannot be kept.
  bool Hand(Received& item);
  void Stop() noexcept;

  std::mutex nextLock_;               // guards next_, latestPath_, latestChannel_
  std::unique_ptr<Channel> next_;     // made by Reinitialize, not yet taken up
  std::string latestPath_;            // the newest channel's file (tests)
  uint64_t latestChannel_ = 0;        // the newest channel's number
  std::unique_ptr<Channel> current_;  // the reader's (Initialize's before it runs)
  CcfxRpcChunkReader reader_;         // the reader's

  std::mutex receivedLock_;           // guards received_, heldBytes_, stopping_
  std::condition_variable taken_;     // with receivedLock_: some was taken, or a stop
  std::deque<Received> received_;
  uint64_t heldBytes_ = 0;
  bool stopping_ = false;
  std::atomic<uint64_t> heldBound_{kCfxHeldChangeBytes};
  std::unique_ptr<zk::qal::osdep::Event> receivedEvent_;  // set when the pump has something
  std::unique_ptr<zk::qal::osdep::Event> wakeEvent_;      // a stop or a new channel for the reader
  std::mutex stopLock_;  // guards thread_ once the reader runs
  std::unique_ptr<XReaderThread> thread_;
  std::atomic<uint32_t> continuationLimitMs_{static_cast<uint32_t>((2 * kCfxNotifyReaderDeadline).count())};
};
