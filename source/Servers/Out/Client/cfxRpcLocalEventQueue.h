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
//   message, a continuation beyond what remains), or whose next chunk does not
//   come in time, is dropped whole and traced, never delivered in part, and the
//   handler is told the channel is lost (a change it never hears of leaves
//   its caches stale). From then on no chunk is read as a message: a late
//   continuation cannot be told from a new message. Every chunk is still
//   answered, so the service is never held up;
// - a wait for a continuation ends with the terminate event too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "source/Servers/Out/Client/cfxRpcChunkReader.h"
#include "source/Servers/Out/Client/cfxRpcEventQueueBase.h"
#include "source/Servers/Out/Interface/cfxNotifyChannel.h"
#include "source/Servers/Out/Client/cfxRpcEventQueueBase.h"

class CcfxRpcLocalEventQueue : public CcfxRpcEventQueueBase {
 public:
  // A running queue in *queue: the file is mapped and the service can deliver.
  // CFX_E_TRANSPORT (traced) when the file or the offline check fails;
  // E_OUTOFMEMORY; E_POINTER for a null queue.
  static HRESULT Create(const wchar_t* connectionName, const wchar_t* serverUrl, IcfxRemoteEventQueue** queue);

  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcLocalEventQueue* object);

  // Run once, by Create.
  HRESULT Initialize(const wchar_t* serverUrl, const wchar_t* connectionName);
  // A local queue is never reinitialised: E_NOTIMPL.
  HRESULT Reinitialize(const wchar_t* serverUrl, const wchar_t* connectionName) override;

  // Tests: the shared file's path, and the receive buffer's capacity.
  const std::string& SharedFilePath() const noexcept { return path_; }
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
  // 0, or the errno of the failed step (traced with the path).
  int MapSharedFile();
  // Resets data-available, then sets client-ready.
  bool Acknowledge();
  // Drops the message under way for good reason `why` and every chunk after
  // it, and tells the handler the channel is lost.
  HRESULT LoseFraming(IcfxRemoteEventHandler* handler, const std::string& why);

  zk::qal::String connectionName_;
  std::unique_ptr<CcfxRpcEventHolder> dataAvailable_;
  std::unique_ptr<CcfxRpcEventHolder> clientReady_;
  std::string path_;
  int file_ = -1;
  const unsigned char* view_ = nullptr;
  CcfxRpcChunkReader reader_;
  bool framingLost_ = false;  // pump thread only
  std::atomic<uint32_t> continuationLimitMs_{static_cast<uint32_t>((2 * kCfxNotifyReaderDeadline).count())};
};
