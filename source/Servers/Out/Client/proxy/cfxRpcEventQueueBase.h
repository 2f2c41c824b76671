#pragma once
// CcfxRpcEventQueueBase: the part both change-notification queues share: the
// four request lists, the queued and terminate events and the dispatch pass.
// A queue fills in its data event and what a pass does when it is set.
// These events wake threads of this process only, so they are process-local:
// nothing outside the process can set, reset or consume them.
//
// Kept true:
// - each request is dispatched once, in the pass that takes it, or discarded
//   with the queue; its buffer and its completion reference go with it;
// - a pass dispatches additions, status changes, removals, then changes, each
//   oldest first; a removal that leaves no observer drops that pass's changes;
// - the events are tested data, queued, terminate, so work found before a
//   terminate is handled first;
// - change buffers reach the handler in the order they arrived, whatever
//   their kind: before a buffer from the service is handled, every change
//   item queued before it came (this process's own commits) is handled first;
// - the queue lock guards the lists only and is never held while the handler runs.
#include <cstdint>
#include <list>
#include <memory>

#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/RecursiveMutex.h"

// Makes *event, an auto-reset process-local event, clear, unless it is made
// already. E_OUTOFMEMORY (reported with `signature`), or E_FAIL (traced) when
// the system refuses it.
HRESULT cfxRpcMakeEvent(std::unique_ptr<zk::qal::osdep::Event>* event, const char* signature);

// The next stamp of a process-wide arrival order: change items when they are
// queued, messages from the service when they came whole.
uint64_t cfxRpcNextArrival() noexcept;

// One queued request. Which fields mean something depends on the kind; the
// item owns its buffer and one reference on its completion wrapper.
struct CcfxRpcQueuedItem {
  enum Kind : uint32_t { kAddObserver = 0, kRemoveObserver = 1, kChanges = 2, kConnectionStatus = 3 };

  explicit CcfxRpcQueuedItem(Kind k) : kind(k) {}
  ~CcfxRpcQueuedItem();
  CcfxRpcQueuedItem(const CcfxRpcQueuedItem&) = delete;
  CcfxRpcQueuedItem& operator=(const CcfxRpcQueuedItem&) = delete;

  Kind kind;
  IcfxRemoteStorageObserver* observer = nullptr;  // add; no reference held
  uint32_t cookie = 0;                            // remove: the observer's; changes: the originator's
  BOOL connected = 0;                             // status
  IcfxHandleWrapper* completion = nullptr;        // add, remove, status (may be null)
  uint32_t* cookieOut = nullptr;                  // add: where the cookie goes
  uint32_t byteCount = 0;                         // changes
  unsigned char* buffer = nullptr;                // changes: the queue's own copy (cfxAlloc)
  uint64_t arrival = 0;                           // changes: cfxRpcNextArrival when queued
};

class CcfxRpcEventQueueBase : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>, public IcfxRemoteEventQueue {
 public:
  HRESULT QueueAddObserver(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                           uint32_t* cookie) override;
  HRESULT QueueRemoveObserver(uint32_t cookie, IcfxHandleWrapper* completion) override;
  HRESULT QueueNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) override;
  HRESULT QueueConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) override;
  // E_POINTER for a null handler, E_UNEXPECTED before the events are open;
  // E_FAIL (traced) when an event cannot be tested.
  HRESULT WaitForEvents(IcfxRemoteEventHandler* handler, int32_t timeout) override;
  // E_UNEXPECTED before the events are open.
  HRESULT SignalQueued() override;
  HRESULT SignalTerminate() override;

 protected:
  CcfxRpcEventQueueBase();
  ~CcfxRpcEventQueueBase() override;
  CcfxRpcEventQueueBase(const CcfxRpcEventQueueBase&) = delete;
  CcfxRpcEventQueueBase& operator=(const CcfxRpcEventQueueBase&) = delete;

  // Makes the terminate and queued events (auto-reset, clear) where absent.
  HRESULT OpenControlEvents(const char* signature);

  // The event a pass tests first; null until the queue has one.
  virtual zk::qal::osdep::Event* DataEvent() noexcept = 0;
  // What a pass does when the data event was found set: 0, 1 or a failure.
  virtual HRESULT DispatchData(IcfxRemoteEventHandler* handler) = 0;

  // Hands the handler every change item queued before `arrival` (oldest
  // first), before a message from the service that arrived then.
  void DispatchChangesBefore(IcfxRemoteEventHandler* handler, uint64_t arrival);

  // The answer of a pass that met the terminate event (traced).
  static HRESULT Terminated();

 private:
  using Items = std::list<std::unique_ptr<CcfxRpcQueuedItem>>;

  // `stamp`: the item gets its arrival stamp.
  HRESULT Append(Items& list, std::unique_ptr<CcfxRpcQueuedItem> item, const char* signature, bool stamp = false);
  HRESULT DispatchQueued(IcfxRemoteEventHandler* handler);

  zk::qal::osdep::RecursiveMutex lock_;  // guards the four lists
  Items adds_;
  Items removes_;
  Items changes_;
  Items statuses_;
  std::unique_ptr<zk::qal::osdep::Event> queued_;
  std::unique_ptr<zk::qal::osdep::Event> terminate_;
};
