#pragma once
// CcfxRpcLocalEventQueue: the change-notification queue of a client on the
// service's machine. The service writes each change buffer in chunks into a
// shared 1 MiB file and signals the client's data-available event; the pump
// thread copies each chunk and answers with client-ready (the hand-shake is in
// source/Servers/Out/Server/NOTIFY.md).
//
// Kept true:
// - the shared file is opened read-only, never through a link, and only when it
//   is a regular file of at least the region's size owned by root or by this
//   process's effective user; its mode is never changed;
// - a message the region describes wrongly (a total of 0 or above the longest
//   message, a continuation beyond what remains) is dropped whole and traced,
//   never delivered in part; every chunk read is still answered, so the
//   service is never held up;
// - a wait for a continuation ends with the terminate event too.
//
// One channel per connection: the connection name's two events and a mapping
// of the region as it is when the connection is made. Reinitialize makes the
// next connection's channel on the caller's thread; the pump takes it up at
// the start of its next pass, so only the pump ever reads a channel and the
// old one goes on the pump's thread.
//
// The service's end is noticed while the pump waits (at most every
// kServiceCheckInterval): the region removed (a restarted service replaced
// it) or no longer held by the service's lock (its process is gone). The
// handler then hears the channel is lost, once per channel, as from a remote
// stream that ends; never for a channel a newer connection has replaced.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "source/Servers/Out/Client/cfxRpcChunkReader.h"
#include "source/Servers/Out/Client/cfxRpcEventQueueBase.h"
#include "source/Servers/Out/Interface/cfxNotifyChannel.h"

class CcfxRpcLocalEventQueue : public CcfxRpcEventQueueBase {
 public:
  // How often a waiting pump looks whether the service is still there.
  static constexpr std::chrono::milliseconds kServiceCheckInterval{500};

  // A running queue in *queue: the file is mapped and the service can deliver.
  // CFX_E_TRANSPORT (traced) when the file or the offline check fails;
  // E_OUTOFMEMORY; E_POINTER for a null queue.
  static HRESULT Create(const wchar_t* connectionName, const wchar_t* serverUrl, IcfxRemoteEventQueue** queue);

  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcLocalEventQueue* object);

  // Run once, by Create.
  HRESULT Initialize(const wchar_t* serverUrl, const wchar_t* connectionName);
  // The channel of a new connection: its events and a fresh mapping of the
  // region, failing as Create does; the pump takes it up at its next pass.
  HRESULT Reinitialize(const wchar_t* serverUrl, const wchar_t* connectionName) override;
  // A pass, or a look at the service when none came within the check interval.
  HRESULT WaitForEvents(IcfxRemoteEventHandler* handler, int32_t timeout) override;

  // Tests: the shared file's path, and the receive buffer's capacity.
  std::string SharedFilePath();
  uint32_t ReceiveCapacity() const noexcept { return reader_.Capacity(); }
  // Tests shorten the wait for a message's next chunk (twice the service's
  // reader deadline otherwise).
  void SetContinuationLimit(std::chrono::milliseconds limit) noexcept {
    continuationLimitMs_ = static_cast<uint32_t>(limit.count());
  }

 protected:
  CcfxRpcLocalEventQueue();
  ~CcfxRpcLocalEventQueue() override;

  zk::qal::osdep::NamedEvent* DataEvent() noexcept override;
  HRESULT DispatchData(IcfxRemoteEventHandler* handler) override;

 private:
  struct Channel;
  // A new connection's channel in *out, or the failure (traced).
  static HRESULT OpenChannel(const wchar_t* serverUrl, const wchar_t* connectionName, std::unique_ptr<Channel>* out);
  // Resets data-available, then sets client-ready.
  bool Acknowledge();
  // Pump thread: the current channel, after taking up a newer one.
  Channel* Current() noexcept;
  // Pump thread: tells the handler once when the service behind the current
  // channel is gone.
  void CheckService(IcfxRemoteEventHandler* handler);

  std::unique_ptr<Channel> current_;  // the pump's (Create's before it runs)
  std::mutex nextLock_;               // guards next_
  std::unique_ptr<Channel> next_;     // made by Reinitialize, not yet taken up
  std::string latestPath_;            // the newest channel's file (tests); under nextLock_
  std::chrono::steady_clock::time_point lastCheck_{};  // pump thread
  CcfxRpcChunkReader reader_;
  std::atomic<uint32_t> continuationLimitMs_{static_cast<uint32_t>((2 * kCfxNotifyReaderDeadline).count())};
};
