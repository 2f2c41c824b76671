#pragma once
// CcfxObserverManager: the parties that want to hear about one storage's (or
// configuration's) committed changes, and the events thread "CfxObserverMgr"
// that tells them.
//
// Two kinds of party: storage observers, each in an XObserver holder, which
// hear one call per changed object between begin and end brackets, and the
// storage's connected and disconnected events; and change-list notifiers,
// which receive each committed change list whole.
//
// Invariants:
// - Registration, removal, change lists and storage events are queued; only
//   the events thread applies and delivers them, so the asynchronous observer
//   list and the notifier list change only between its deliveries and it walks
//   them without a lock. Each queue is served oldest first; in one pass the
//   thread applies adds, then removes, then storage events, then change lists.
//   A removal of an observer is also applied between two calls of a delivery,
//   so that once its monitor is complete no call of that observer starts.
// - Everything the events thread touches lives in a shared state (XShared)
//   that the manager and the thread both hold; the thread never touches the
//   manager itself. So the manager may be destroyed on any thread, the events
//   thread included (a sink's last release inside a delivery destroys its
//   owner): from another thread the destructor stops the thread and joins it;
//   on the thread itself it stops and detaches it, and the thread ends after
//   the call it is in. Nothing joins a thread from itself, and no thread is
//   left neither joined nor detached. OBSERVERS.md gives the whole protocol.
// - No operation holds two manager locks at once, and observers, notifiers and
//   sinks are called with no manager lock held (DeliverSynchronousChanges
//   alone holds the synchronous lock while it replays). A callback may thus
//   call the manager again: an add or remove is applied on the next pass.
// - Every registration holds one reference to its party, every queued event
//   the references listed at XEvent; removal, delivery and the end of the
//   shared state release them, each exactly once.
// - A request that someone waits for has a completion event in a shared
//   handle wrapper: the monitor and the queued event each hold a reference, so
//   either may go first. A monitor never touches the manager.
// - The events thread starts with the first registration and never restarts.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxStorageObserver.h"
#include "source/Common/cfxTypes.h"
#include "zk/qal/Vector.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class IcfxChangeList;

class CcfxObserverManager {
 public:
  // Event-mask bits of a registration; a mask of 0 selects all three.
  static constexpr uint32_t kAddedMask = 0x1;
  static constexpr uint32_t kRemovedMask = 0x2;
  static constexpr uint32_t kModifiedMask = 0x8;
  // The stack of the events thread, in bytes.
  static constexpr uint32_t kThreadStackSize = 0x20000;
  // The wait of a limited remove monitor, in milliseconds.
  static constexpr uint32_t kLimitedRemoveWait = 1000;

  // One registered storage observer with the extensions it answers for, its
  // mask and its object filter (nil: every object). Used by one thread at a
  // time and takes no lock. A call that throws disables the holder: it then
  // answers E_FAIL without calling the observer until it is removed.
  class XObserver {
   public:
    XObserver(IcfxStorageObserver* observer, uint32_t mask, cfxID filter);
    XObserver(const XObserver&) = delete;
    XObserver& operator=(const XObserver&) = delete;
    // Releases the observer and its extensions; the manager calls it before
    // it deletes the holder.
    void ReleaseInterfaces();

    IcfxStorageObserver* Observer() const { return observer_; }
    bool Disabled() const { return disabled_; }
    // Removed while a synchronous delivery walked the list: skipped, and taken
    // out when that delivery ends.
    bool Removed() const { return removed_; }
    void MarkRemoved() { removed_ = true; }

    HRESULT OnBeginChange(uint32_t position);
    HRESULT OnEndChange(uint32_t position);
    HRESULT OnBeginChangeEx(cfxID batch);
    HRESULT OnEndChangeEx(cfxID batch);
    // The three object calls pass only changes the mask and filter select. A
    // removal goes to OnObjectRemovedEx unless the object's GetClass answers
    // E_NOTIMPL or the observer has no IcfxStorageObserver2; else by its ID.
    HRESULT OnObjectAdded(IcfxStorage* storage, IcfxObject* object);
    HRESULT OnObjectRemoved(IcfxStorage* storage, IcfxObject* object, uint32_t flag);
    HRESULT OnObjectModified(IcfxStorage* storage, IcfxObject* object, uint32_t count,
                             const cfxAttributeID* attributes);
    HRESULT OnDisconnected(IcfxStorage* storage);
    HRESULT OnConnected(IcfxStorage* storage);

   private:
    bool Selects(uint32_t bit, IcfxObject* object);
    template <typename Call>
    HRESULT Guarded(Call call);

    IcfxStorageObserver* observer_;
    IcfxStorageObserver2* observer2_ = nullptr;
    IcfxStorageConnectionObserver* connection_ = nullptr;
    IcfxStorageObserver3* observer3_ = nullptr;
    uint32_t mask_;
    cfxID filter_;
    bool disabled_ = false;
    bool removed_ = false;
  };

  // One queued request or event; it owns the references noted per field and
  // gives them back when it is discarded.
  struct XEvent {
    enum eventType : uint32_t {
      kAddObserver = 0,
      kRemoveObserver = 1,
      kAddNotifier = 2,
      kRemoveNotifier = 3,
      kChangeList = 4,
      kStorageDisconnected = 5,
      kStorageConnected = 6,
    };

    explicit XEvent(eventType kind) : type(kind) {}
    XEvent(const XEvent&) = delete;
    XEvent& operator=(const XEvent&) = delete;
    ~XEvent();
    // Sets the completion event when there is one and drops the reference.
    void Complete();

    eventType type;
    uint32_t mask = 0;                          // add observer
    cfxID filter = kCfxNilID;                   // add observer
    IcfxStorageObserver* observer = nullptr;    // add observer (referenced), remove (not)
    IcfxChangeListNotifier* notifier = nullptr; // add notifier (referenced), remove (not)
    IcfxChangeList* list = nullptr;             // change list (referenced)
    IcfxChangeNotify* sink = nullptr;           // change list (referenced when set)
    IcfxStorage* storage = nullptr;             // storage events (not referenced)
    IcfxHandleWrapper* completion = nullptr;    // referenced; null when nobody waits
    bool betweenCalls = false;                  // remove observer asked off the events thread
    uint32_t bytes = 0;                         // change list: its weight in the backlog
    XEvent* newer = nullptr;
    XEvent* older = nullptr;
  };

  // What a caller waits on until its request has taken effect; deleted by the
  // caller. Wait's argument matters only to a remove monitor.
  class XMonitor {
   public:
    virtual ~XMonitor();
    virtual BOOL Wait(BOOL quick) = 0;

   protected:
    explicit XMonitor(IcfxHandleWrapper* completion) : completion_(completion) {}
    // True when the completion event was set within `milliseconds`.
    bool WaitFor(uint32_t milliseconds);

   private:
    IcfxHandleWrapper* completion_;  // one reference
  };
  class XAddMonitor;
  class XRemoveMonitor;

  // Throws std::bad_alloc.
  CcfxObserverManager();
  // Stops the events thread: joins it, or detaches it when called on it (see
  // above). Whatever is still queued is never delivered; its monitors are woken.
  ~CcfxObserverManager();
  CcfxObserverManager(const CcfxObserverManager&) = delete;
  CcfxObserverManager& operator=(const CcfxObserverManager&) = delete;

  // Queues the observer's registration; *monitor (optional) gets a monitor.
  // Called on the events thread (from a callback) it queues without a monitor
  // and answers E_FAIL: the observer is still added on the next pass.
  HRESULT AddObserver(uint32_t mask, cfxID filter, IcfxStorageObserver* observer, XMonitor** monitor);
  // Queues the removal of the first registration of `observer`; *monitor is
  // required. A limited monitor waits 1000 ms and then answers FALSE (the
  // removal is still applied later). Before any thread was started there is
  // nothing to remove: the monitor is complete at once.
  HRESULT RemoveObserver(IcfxStorageObserver* observer, XMonitor** monitor, bool limited);
  // Notifier requests; refused (E_FAIL, *monitor null) on the events thread.
  HRESULT AddNotifier(IcfxChangeListNotifier* notifier, XMonitor** monitor);
  HRESULT RemoveNotifier(IcfxChangeListNotifier* notifier, XMonitor** monitor);

  // Observers that hear changes on the thread that calls
  // DeliverSynchronousChanges, and the delivery itself.
  HRESULT AddSynchronousObserver(uint32_t mask, cfxID filter, IcfxStorageObserver* observer);
  HRESULT RemoveSynchronousObserver(IcfxStorageObserver* observer);
  HRESULT DeliverSynchronousChanges();

  // Queues a committed list: with a null sink for the notifiers, else to be
  // replayed into the sink (which calls the Notify operations below). It goes
  // to the events thread when one runs, and with a sink to the synchronous
  // pending list whenever a synchronous observer is registered. A list without
  // changes queues nothing.
  // `bytes` weighs the list in the backlog of lists queued for the events
  // thread until it has been delivered (or discarded).
  HRESULT QueueChanges(IcfxChangeList* list, IcfxChangeNotify* sink, uint32_t bytes = 0);
  // Waits until the queued lists weigh no more than `bytes`: true then (and at
  // once on the events thread, which drains them), false when `milliseconds`
  // ran out first. A producer that waits here lets its own source push back.
  bool WaitForBacklogAtMost(uint64_t bytes, uint32_t milliseconds);
  uint64_t BacklogBytes() const;

  HRESULT QueueStorageNotification(IcfxStorage* storage, XEvent::eventType type);
  HRESULT QueueDisconnected(IcfxStorage* storage) { return QueueStorageNotification(storage, XEvent::kStorageDisconnected); }
  HRESULT QueueConnected(IcfxStorage* storage) { return QueueStorageNotification(storage, XEvent::kStorageConnected); }

  // Called by a sink while a list replays into it. On the events thread they
  // reach the asynchronous observers; on any other thread the synchronous
  // ones, under the synchronous lock. Always S_OK.
  HRESULT NotifyBeginChange(cfxID batch);
  HRESULT NotifyEndChange(cfxID batch);
  HRESULT NotifyAddObjectChange(IcfxStorage* storage, IcfxObject* object);
  HRESULT NotifyRemoveObjectChange(IcfxStorage* storage, IcfxObject* object);
  HRESULT NotifyModifyObjectChange(IcfxStorage* storage, IcfxObject* object, uint32_t count,
                                   const cfxAttributeID* attributes);

  HRESULT StartNotifyThreadIfNecessary();
  // Wakes every monitor whose request is still queued and drops the queue's
  // hold on it; the requests themselves stay queued and are applied later.
  HRESULT ReleaseMonitors();

 private:
  class XEventsThread;
  struct XShared;
  friend class CcfxObserverManagerTestPeer;

  // Doubly linked events: new ones at the newest end, served from the oldest.
  struct XQueue {
    XEvent* newest = nullptr;
    XEvent* oldest = nullptr;
    bool Empty() const { return oldest == nullptr; }
    void Push(XEvent* event);
    // Puts an event back to be served first.
    void PushOldest(XEvent* event);
    XEvent* Pop();
    void MoveTo(XQueue& into);
  };

  // The one step of the four request functions: makes the event (`fill` gives
  // it its party and takes its references), its completion event and monitor
  // when a monitor is wanted (`wait`: a remove monitor's limit), and queues it.
  // An add starts the events thread; a remove made before there was one is
  // complete at once. On the events thread a notifier request is refused, and
  // an observer's add is queued without a monitor and answered with E_FAIL.
  // `signature` names the request in an allocation-failure report.
  template <typename Fill>
  HRESULT Request(XEvent::eventType type, const char* signature, XMonitor** monitor, uint32_t wait, Fill fill);
  bool ThreadStarted();
  // The list the Notify operations walk on the calling thread.
  template <typename Call>
  void ForEachHolder(Call call);
  static void DiscardAll(XQueue& queue);
  static void DeleteHolders(zk::qal::Vector<XObserver*>& holders);
  // Ends one walk of the synchronous list; the last takes out the holders removed meanwhile.
  void EndSynchronousWalk();

  const std::shared_ptr<XShared> shared_;
  zk::qal::osdep::RecursiveMutex threadLock_;  // guards thread_
  XEventsThread* thread_ = nullptr;
  // Guards the synchronous fields below. Held while DeliverSynchronousChanges
  // replays, so a callback may take the queue or thread lock under it; never
  // taken under either of those.
  zk::qal::osdep::RecursiveMutex syncLock_;
  zk::qal::Vector<XObserver*> syncObservers_;
  // Walks of syncObservers_ under way on the thread holding syncLock_: a
  // callback's removal then only marks its holder, so the walk never meets a
  // freed one.
  uint32_t syncWalks_ = 0;
  XQueue syncPending_;
};

// What the events thread works on, held by the manager and by the thread, and
// freed by whichever lets go last: after a manager destroyed on the events
// thread, by the thread as it ends. Freeing it discards what is still queued
// (waking monitors) and releases every registration.
struct CcfxObserverManager::XShared {
  XShared() = default;
  XShared(const XShared&) = delete;
  XShared& operator=(const XShared&) = delete;
  ~XShared();

  // The events thread's body: waits for the wake event, then passes over the
  // queues until the stop flag is set.
  int32_t ProcessEvents();
  bool OnEventsThread() const;
  bool Stopping() const { return stop.load(std::memory_order_acquire); }
  // Queues under the queue lock and wakes the thread.
  void Enqueue(XQueue& queue, XEvent* event);
  // On the events thread, between two observer calls: applies the observer
  // removals queued meanwhile (a holder is marked removed, its interfaces let
  // go, and taken out of the list when no walk is under way) and completes
  // them; one whose observer is not registered yet waits for the next pass,
  // which applies its add first.
  void ApplyQueuedRemovals();

  // Changed by the events thread only.
  zk::qal::Vector<XObserver*> observers;
  zk::qal::Vector<IcfxChangeListNotifier*> notifiers;
  zk::qal::osdep::Event wake{false, false};
  zk::qal::osdep::RecursiveMutex queueLock;  // guards the four queues below
  XQueue adds, removes, storage, changes;  // storage: connected and disconnected events
  std::atomic<pthread_t> eventsThreadID{0};
  std::atomic<bool> stop{false};
  // Set when an observer removal is queued; read between observer calls.
  std::atomic<bool> removalQueued{false};
  // The weight of the change lists queued and not yet delivered; waiters for
  // it to drop are woken by the thread as each list is done.
  std::atomic<uint64_t> backlog{0};
  std::mutex backlogLock;
  std::condition_variable backlogDropped;

 private:
  // Serves a queue oldest first with `step`; once the stop flag is set, what
  // is left is discarded undelivered (its monitors woken).
  void Serve(XQueue& queue, void (XShared::*step)(XEvent&));
  void Add(XEvent& event);
  void Remove(XEvent& event);
  void Announce(XEvent& event);
  void Deliver(XEvent& event);
  // Takes out the holders removed during a walk.
  void PurgeRemoved();
  // A change list left the queue: its weight leaves the backlog.
  void Done(const XEvent& event);
};
