#pragma once
// CcfxRemLocalClientNotifier: hands every change buffer to the clients on this
// machine through one shared 1 MiB file and two named events per client. The
// hand-shake, what each event and deadline protects and who writes what are in
// NOTIFY.md beside this file.
//
// Kept true:
// - The shared file is this service's own: made exclusively, never through a
//   link, mode 0644, so only the service writes the lengths readers trust.
// - A region another live service holds is never removed or replaced: one
//   service per store and event-name suffix, and the second start fails. A
//   region whose service has ended is taken over, even while the kernel still
//   shows that service's lock for a moment after its end.
// - The file lives as long as the notifier that made it: the end removes it
//   from its name (a client still mapping it sees it unlinked: its service is
//   gone).
// - No wait has no end, and no reader keeps the others' news late for long,
//   however it spaces its answers: while the delivery waits for a reader, the
//   others' news grows late (counted from when it was queued); once that passes
//   the lag bound (kCfxReaderLagBound) and the reader has had its grace since it
//   was signalled (kCfxReaderGrace), it is cut off (a message of several
//   chunks is allowed a grace more per chunk already taken): removed, its events
//   withdrawn (so its client's reader learns at once, and never takes the
//   region's later chunks for its own), reported to the caller; the others get
//   the buffer. The time the delivery spent waiting for readers it then cut
//   off is not counted against those that remain: one reader's stall never
//   leaves the others with less than the bound.
// - The region is written again only once every reader signalled for what it
//   holds has copied it; readers not signalled are not waited for.
// - A client removed during a delivery no longer holds it up (its ready event is
//   set) and its events are closed when the delivery lets go of them.
// - Each record added gets a number of its own (CfxReaderId): a delivery or a
//   removal meant for one record never reaches a later one of the same name.
// - The delivery never holds the lock while it waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "source/Servers/Out/Interface/cfxNotifyChannel.h"
#include "source/Servers/Out/Server/cfxReaderId.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "support/HResult.h"
#include "zk/qal/String.h"

namespace zk::qal::osdep {
class NamedEvent;
}

class CcfxRemLocalClientNotifier {
 public:
  CcfxRemLocalClientNotifier();
  ~CcfxRemLocalClientNotifier();
  CcfxRemLocalClientNotifier(const CcfxRemLocalClientNotifier&) = delete;
  CcfxRemLocalClientNotifier& operator=(const CcfxRemLocalClientNotifier&) = delete;

  // The shared file's path: "/tmp/" + (storage name + ":" when one is given) +
  // "CFX:EventSharedMemory" + the settings' event-name suffix.
  static std::string SharedMemoryPath(const zk::qal::String& storageName, const zk::qal::String& suffix);
  // A client's name as its events carry it; empty when it is not plain ASCII.
  static std::string NarrowName(const zk::qal::String& client);

  // Tests set the lag bound and the grace (kCfxReaderLagBound and kCfxReaderGrace otherwise).
  void SetReaderDeadline(std::chrono::milliseconds lagBound,
                         std::chrono::milliseconds grace = kCfxReaderGrace) noexcept {
    lagBound_ = lagBound.count();
    grace_ = grace.count();
  }

  // Makes the shared file and maps it. A file at the name that a live service
  // holds (its lock says so) is left as it is: EBUSY, naming the holder where
  // it can be seen. A lock whose holders have ended, or that goes within about
  // 2 s, is no live service's. Whatever else sits at the name is removed first
  // where this process may. 0, or the errno of the failed step, with FailureText() naming
  // the file and the step (also traced). EINVAL for a name that is not plain
  // ASCII or holds '/' or "..".
  int CreateSharedMemory(const zk::qal::String& storageName, bool ownSettings, const wchar_t* settingsName);
  // The same at a path given whole (the settings already applied).
  int CreateSharedMemoryAt(const std::string& path);
  const std::string& FailureText() const noexcept { return failure_; }
  bool Mapped() const noexcept { return mapping_.load() != nullptr; }

  // Makes the client's two events and records the client, its record's
  // number in *serial when given. With the client's user known the events are
  // that user's own (no other user may signal or reset them: see NamedEvent.h);
  // without it they are every local user's. E_ACCESSDENIED while a record of
  // that name is live (another client's); E_INVALIDARG for a name the events
  // cannot carry (empty too), or when live events stand at its name;
  // CFX_E_SERVERBUSY when the process is out of descriptors for them, or no
  // semaphore set can take them (the system's sets used up);
  // E_OUTOFMEMORY.
  HRESULT AddClient(const std::string& client, std::optional<uint32_t> owner = std::nullopt,
                    uint64_t* serial = nullptr);
  // Sets the client's ready event and drops its record (with a serial, only
  // the record of that number); always S_OK.
  HRESULT RemoveClient(const std::string& client, uint64_t serial = 0);
  // Delivers the buffer to every client, or to every client but `client` when
  // `exclude`. Clients cut off meanwhile are removed and their names appended
  // to *cutOff when given. A buffer longer than kCfxMaxMessageLength is not
  // written: its targets are cut off. E_FAIL when there is no shared file.
  HRESULT NotifyChanges(const std::string& client, uint32_t length, const unsigned char* data, bool exclude,
                        std::vector<std::string>* cutOff = nullptr);
  // The same to the records named only (a record removed since, or replaced
  // by a later one of its name, is skipped); those cut off go to *cutOff.
  // `queued`: when the oldest change the buffer carries was queued (its lag
  // counts from then); by default now.
  HRESULT NotifyClients(const std::vector<CfxReaderId>& readers, uint32_t length, const unsigned char* data,
                        std::vector<CfxReaderId>* cutOff = nullptr,
                        std::chrono::steady_clock::time_point queued = std::chrono::steady_clock::now());
  // The records now known, sorted.
  std::vector<CfxReaderId> Readers();

 private:
  struct Client {
    std::string name;
    uint64_t serial = 0;  // set once, before the record is shared
    std::unique_ptr<zk::qal::osdep::NamedEvent> dataAvailable;
    std::unique_ptr<zk::qal::osdep::NamedEvent> clientReady;
    std::atomic<bool> gone{false};  // removed or cut off: no more chunks, no waits
    std::chrono::steady_clock::time_point signalled;  // its last data-available; the delivery thread's
    ~Client();
  };
  using Clients = std::vector<std::shared_ptr<Client>>;

  // The records of the clients `wanted` accepts, in name order, under the lock.
  template <class Wanted>
  HRESULT Collect(Wanted wanted, Clients& targets);
  // Writes the buffer chunk by chunk for the targets.
  HRESULT Write(const Clients& targets, uint32_t length, const unsigned char* data, std::vector<CfxReaderId>* cutOff,
                std::chrono::steady_clock::time_point queued);
  // Unmaps and closes the file, removing it from its name first.
  void Close() noexcept;
  int Fail(int error, const std::string& path, const std::string& step);
  // Waits for every live client's ready event; one that keeps the news queued
  // at `queued` late past the lag bound, after its grace, is cut off.
  void WaitReady(const Clients& clients, std::vector<CfxReaderId>* cutOff,
                 std::chrono::steady_clock::time_point queued);
  void CutOff(const std::shared_ptr<Client>& client, std::vector<CfxReaderId>* cutOff, const char* why);
  // How much of [since, now] the delivery spent waiting for readers it then cut off.
  std::chrono::steady_clock::duration Excused(std::chrono::steady_clock::time_point since,
                                              std::chrono::steady_clock::time_point now) const;
  void Excuse(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) noexcept;

  std::atomic<int64_t> lagBound_{kCfxReaderLagBound.count()};  // milliseconds
  std::atomic<int64_t> grace_{kCfxReaderGrace.count()};        // milliseconds
  // Set once at the activation, before any client; read by the delivery thread.
  std::atomic<unsigned char*> mapping_{nullptr};
  int file_ = -1;
  std::string path_;  // the name of file_
  std::string failure_;

  std::mutex lock_;  // the map and the ready/data-available writes of a chunk
  std::map<std::string, std::shared_ptr<Client>> clients_;
  uint64_t lastSerial_ = 0;  // the number of the record added last
  // A shortage that answers creates busy was told the operator, and no client
  // got its events since.
  std::atomic<bool> shortageTold_{false};
  // The targets of the chunk the region holds, which may still be copying it.
  // Used by the one delivery that runs at a time only. Not owned: a record
  // removed since goes at once, its events with it, not at the next delivery.
  std::vector<std::weak_ptr<Client>> holders_;
  // The spells of waiting for readers that were cut off, oldest first; the
  // delivery's alone, as holders_.
  static constexpr size_t kExcusedSpells = 64;
  static constexpr std::chrono::minutes kExcusedSpan{1};
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> excused_;
};
