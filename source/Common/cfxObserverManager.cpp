// The observer manager: requests and events queued by any thread, its monitors,
// the start and end of its events thread, and the synchronous observers. What
// the events thread does is in cfxObserverEvents.cpp; CcfxObserverManager.h
// and OBSERVERS.md give the rules.
#include "source/Common/CcfxObserverManager.h"

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <chrono>
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "zk/qal/osdep/Thread.h"

using zk::qal::osdep::Event;
using zk::qal::osdep::RecursiveMutexLock;
using XEvent = CcfxObserverManager::XEvent;
using XMonitor = CcfxObserverManager::XMonitor;

namespace {

constexpr char kStartSignature[] = "HRESULT CcfxObserverManager::StartNotifyThreadIfNecessary()";
constexpr char kAddObserverSignature[] =
    "HRESULT CcfxObserverManager::AddObserver(u32, cfxID, IcfxStorageObserver*, CcfxObserverManager::XMonitor**)";
constexpr char kRemoveObserverSignature[] =
    "HRESULT CcfxObserverManager::RemoveObserver(IcfxStorageObserver*, CcfxObserverManager::XMonitor**, bool)";
constexpr char kAddNotifierSignature[] =
    "HRESULT CcfxObserverManager::AddNotifier(IcfxChangeListNotifier*, CcfxObserverManager::XMonitor**)";
constexpr char kRemoveNotifierSignature[] =
    "HRESULT CcfxObserverManager::RemoveNotifier(IcfxChangeListNotifier*, CcfxObserverManager::XMonitor**)";
constexpr char kAddSynchronousSignature[] =
    "HRESULT CcfxObserverManager::AddSynchronousObserver(u32, cfxID, IcfxStorageObserver*)";
constexpr char kQueueChangesSignature[] =
    "HRESULT CcfxObserverManager::QueueChanges(IcfxChangeList*, IcfxChangeNotify*)";
constexpr char kQueueStorageSignature[] =
    "HRESULT CcfxObserverManager::QueueStorageNotification(IcfxStorage*, CcfxObserverManager::XEvent::eventType)";

constexpr uint32_t kQuickRemoveWait = 50;
constexpr int32_t kRemoveTimedOutLine = 1104;

Event* CompletionEvent(IcfxHandleWrapper* wrapper) {
  void* handle = nullptr;
  wrapper->GetHandle(&handle);
  return static_cast<CfxLocalEventCell*>(handle)->event;
}

// A new manual-reset completion event, not set, in a wrapper of its own with
// one reference. `fail` is the caller's test point.
HRESULT MakeCompletion(bool fail, const char* signature, IcfxHandleWrapper** out) {
  if (fail) return cfxOutOfMemory(signature);
  return cfxCreateCompletionWrapper(signature, out);
}

XEvent* NewEvent(bool fail, XEvent::eventType type) {
  return fail ? nullptr : new (std::nothrow) XEvent(type);
}

// A change-list event holding the list and the sink; null when it cannot be had.
XEvent* NewChangeEvent(bool fail, IcfxChangeList* list, IcfxChangeNotify* sink) {
  XEvent* event = NewEvent(fail, XEvent::kChangeList);
  if (event == nullptr) return nullptr;
  event->list = list;
  list->AddRef();
  event->sink = sink;
  if (sink != nullptr) sink->AddRef();
  return event;
}

bool IsAdd(XEvent::eventType type) { return type == XEvent::kAddObserver || type == XEvent::kAddNotifier; }

// An event just made (null when it could not be) past the fault point that stands
// before every event is queued: S_OK, or the allocation failure reported under
// `signature` with the event discarded.
HRESULT Checked(XEvent* event, const char* signature) {
  if (event == nullptr) return cfxOutOfMemory(signature);
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete event;
    return cfxOutOfMemory(signature);
  }
  return S_OK;
}

template <typename Interface>
void ReleaseAndClear(Interface*& held) {
  if (held == nullptr) return;
  Interface* going = held;
  held = nullptr;
  going->Release();
}

}  // namespace

// ---- events, queues and monitors

XEvent::~XEvent() {
  if (type == kAddObserver) ReleaseAndClear(observer);
  if (type == kAddNotifier) ReleaseAndClear(notifier);
  // The list before the sink: the list's objects belong to the sink's owner (a
  // storage), which may go with the sink's last reference.
  ReleaseAndClear(list);
  ReleaseAndClear(sink);
  ReleaseAndClear(completion);
}

void XEvent::Complete() {
  if (completion == nullptr) return;
  CompletionEvent(completion)->set();
  ReleaseAndClear(completion);
}

XMonitor::~XMonitor() { completion_->Release(); }

bool XMonitor::WaitFor(uint32_t milliseconds) {
  Event* event = CompletionEvent(completion_);
  if (milliseconds != Event::kInfinite) return event->wait(milliseconds);
  event->wait();
  return true;
}

class CcfxObserverManager::XAddMonitor final : public XMonitor {
 public:
  explicit XAddMonitor(IcfxHandleWrapper* completion) : XMonitor(completion) { completion->AddRef(); }
  BOOL Wait(BOOL) override {
    WaitFor(Event::kInfinite);
    return 1;
  }
};

class CcfxObserverManager::XRemoveMonitor final : public XMonitor {
 public:
  XRemoveMonitor(IcfxHandleWrapper* completion, uint32_t timeout) : XMonitor(completion), timeout_(timeout) {
    completion->AddRef();
  }
  BOOL Wait(BOOL quick) override {
    if (WaitFor(quick != 0 ? kQuickRemoveWait : timeout_)) return 1;
    // Traced at level 2; the utility library exports the flags, not its tracer.
    if ((cfxGetTraceFlags() & 3) >= 2)
      std::printf("%s(%" PRId32 ") : trace %d %lu: %s\n", __FILE__, kRemoveTimedOutLine, static_cast<int>(::getpid()),
                  static_cast<unsigned long>(::pthread_self()),
                  "ObserverManager:XRemoveMonitor: Potentially a client removed observer in deprecated way; "
                  "they should change their code");
    return 0;
  }

 private:
  uint32_t timeout_;
};

class CcfxObserverManager::XEventsThread final : public zk::qal::osdep::Thread {
 public:
  explicit XEventsThread(std::shared_ptr<XShared> shared) : shared_(std::move(shared)) {}
  ~XEventsThread() override { stop(); }

 protected:
  int32_t run() override { return shared_->ProcessEvents(); }

 private:
  // The thread's hold on the state: when the thread detached itself, the state
  // goes with this object once run() has returned.
  const std::shared_ptr<XShared> shared_;
};

// ---- construction and destruction

CcfxObserverManager::CcfxObserverManager() : shared_(std::make_shared<XShared>()) {}

CcfxObserverManager::~CcfxObserverManager() {
  XEventsThread* thread = nullptr;
  {
    RecursiveMutexLock hold(threadLock_);
    shared_->stop.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> backlog(shared_->backlogLock);
    }
    shared_->backlogDropped.notify_all();
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread != nullptr) {
    shared_->wake.set();
    // On its own thread (the owner released inside a delivery) the thread ends
    // by itself after the call it is in, freeing its object and the state.
    if (!thread->detach()) {
      thread->join();
      delete thread;
    }
  }
  DiscardAll(syncPending_);
  DeleteHolders(syncObservers_);
}

// ---- the events thread

bool CcfxObserverManager::ThreadStarted() {
  RecursiveMutexLock hold(threadLock_);
  return thread_ != nullptr;
}

HRESULT CcfxObserverManager::StartNotifyThreadIfNecessary() {
  RecursiveMutexLock hold(threadLock_);
  if (thread_ != nullptr) return S_OK;
  if (shared_->Stopping()) return E_FAIL;  // never restarts
  XEventsThread* thread = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XEventsThread(shared_);
  if (thread == nullptr) return cfxOutOfMemory(kStartSignature);
  try {
    thread->start("CfxObserverMgr", kThreadStackSize);
  } catch (...) {
    delete thread;
    return E_FAIL;
  }
  thread_ = thread;
  return S_OK;
}

// ---- requests

template <typename Fill>
HRESULT CcfxObserverManager::Request(XEvent::eventType type, const char* signature, XMonitor** monitor,
                                     uint32_t wait, Fill fill) {
  if (monitor != nullptr) *monitor = nullptr;
  const bool add = IsAdd(type);
  bool answerLater = false;
  if (shared_->OnEventsThread()) {
    // A callback cannot wait for the thread that runs it.
    if (type == XEvent::kAddNotifier || type == XEvent::kRemoveNotifier) return E_FAIL;
    answerLater = add;
  } else if (add) {
    if (const HRESULT started = StartNotifyThreadIfNecessary(); FAILED(started)) return started;
  }
  XEvent* event = NewEvent(CFX_TEST_POINT_NT(), type);
  if (event == nullptr) return cfxOutOfMemory(signature);
  fill(*event);
  XMonitor* handed = nullptr;
  if (monitor != nullptr && !answerLater) {
    if (const HRESULT made = MakeCompletion(CFX_TEST_POINT_NT(), signature, &event->completion); FAILED(made)) {
      delete event;
      return made;
    }
    if (!CFX_TEST_POINT_NT())
      handed = add ? static_cast<XMonitor*>(new (std::nothrow) XAddMonitor(event->completion))
                   : new (std::nothrow) XRemoveMonitor(event->completion, wait);
    if (handed == nullptr) {
      delete event;
      return cfxOutOfMemory(signature);
    }
  }
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete handed;
    delete event;
    return cfxOutOfMemory(signature);
  }
  if (monitor != nullptr) *monitor = handed;
  if (!add && !ThreadStarted()) {
    // Nothing was ever registered, and no thread would complete the request.
    event->Complete();
    delete event;
    return S_OK;
  }
  shared_->Enqueue(add ? shared_->adds : shared_->removes, event);
  return answerLater ? E_FAIL : S_OK;
}

HRESULT CcfxObserverManager::AddObserver(uint32_t mask, cfxID filter, IcfxStorageObserver* observer,
                                         XMonitor** monitor) {
  if (observer == nullptr) return E_POINTER;
  return Request(XEvent::kAddObserver, kAddObserverSignature, monitor, 0, [&](XEvent& event) {
    event.mask = mask;
    event.filter = filter;
    event.observer = observer;
    observer->AddRef();
  });
}

HRESULT CcfxObserverManager::RemoveObserver(IcfxStorageObserver* observer, XMonitor** monitor, bool limited) {
  if (observer == nullptr) return E_POINTER;
  if (monitor == nullptr) return E_INVALIDARG;
  // Off the events thread the removal is applied between two calls of a
  // delivery, so its wait ends within one observer call: it needs no limit,
  // and once it ends no call of the observer starts. A callback cannot wait
  // for the thread that runs it: its removal follows the delivery it is in.
  const bool inCallback = shared_->OnEventsThread();
  return Request(XEvent::kRemoveObserver, kRemoveObserverSignature, monitor,
                 limited && inCallback ? kLimitedRemoveWait : Event::kInfinite, [&](XEvent& event) {
                   event.observer = observer;
                   event.betweenCalls = !inCallback;
                 });
}

HRESULT CcfxObserverManager::AddNotifier(IcfxChangeListNotifier* notifier, XMonitor** monitor) {
  if (notifier == nullptr) return E_POINTER;
  return Request(XEvent::kAddNotifier, kAddNotifierSignature, monitor, 0, [&](XEvent& event) {
    event.notifier = notifier;
    notifier->AddRef();
  });
}

HRESULT CcfxObserverManager::RemoveNotifier(IcfxChangeListNotifier* notifier, XMonitor** monitor) {
  if (notifier == nullptr) return E_POINTER;
  return Request(XEvent::kRemoveNotifier, kRemoveNotifierSignature, monitor, Event::kInfinite,
                 [&](XEvent& event) { event.notifier = notifier; });
}

// ---- synchronous observers

HRESULT CcfxObserverManager::AddSynchronousObserver(uint32_t mask, cfxID filter, IcfxStorageObserver* observer) {
  if (observer == nullptr) return E_POINTER;
  RecursiveMutexLock hold(syncLock_);
  XObserver* holder = nullptr;
  try {
    CFX_TEST_POINT();
    holder = new XObserver(observer, mask, filter);
    syncObservers_.push_back(holder);
  } catch (const std::bad_alloc&) {
    if (holder != nullptr) {
      holder->ReleaseInterfaces();
      delete holder;
    }
    return cfxOutOfMemory(kAddSynchronousSignature);
  }
  return S_OK;
}

HRESULT CcfxObserverManager::RemoveSynchronousObserver(IcfxStorageObserver* observer) {
  if (observer == nullptr) return E_POINTER;
  XObserver* holder = nullptr;
  {
    RecursiveMutexLock hold(syncLock_);
    for (auto at = syncObservers_.begin(); at != syncObservers_.end(); ++at) {
      if ((*at)->Observer() != observer || (*at)->Removed()) continue;
      if (syncWalks_ > 0) {
        (*at)->MarkRemoved();
        return S_OK;
      }
      holder = *at;
      syncObservers_.erase(at);
      break;
    }
  }
  if (holder == nullptr) return E_FAIL;
  holder->ReleaseInterfaces();
  delete holder;
  return S_OK;
}

HRESULT CcfxObserverManager::DeliverSynchronousChanges() {
  RecursiveMutexLock hold(syncLock_);
  // Positions stay as they were for the whole delivery.
  ++syncWalks_;
  while (XEvent* event = syncPending_.Pop()) {
    if (event->sink != nullptr) {
      try {
        cfxSendCommittedNotifications(event->list, event->sink);
      } catch (...) {
      }
    }
    delete event;
  }
  EndSynchronousWalk();
  return S_OK;
}

// ---- change lists and storage events

HRESULT CcfxObserverManager::QueueChanges(IcfxChangeList* list, IcfxChangeNotify* sink, uint32_t bytes) {
  if (list == nullptr) return E_POINTER;
  if (list->HasChanges() != S_OK) return S_OK;
  // Every add starts the thread before it is queued: without a thread no
  // asynchronous party listens.
  if (ThreadStarted()) {
    XEvent* event = NewChangeEvent(CFX_TEST_POINT_NT(), list, sink);
    if (const HRESULT checked = Checked(event, kQueueChangesSignature); FAILED(checked)) return checked;
    event->bytes = bytes;
    shared_->Enqueue(shared_->changes, event);
  }

  RecursiveMutexLock hold(syncLock_);
  // Synchronous delivery replays into a sink; a list for the notifiers has none.
  if (sink == nullptr || syncObservers_.empty()) return S_OK;
  XEvent* pending = NewChangeEvent(CFX_TEST_POINT_NT(), list, sink);
  if (const HRESULT checked = Checked(pending, kQueueChangesSignature); FAILED(checked)) return checked;
  syncPending_.Push(pending);
  return S_OK;
}

uint64_t CcfxObserverManager::BacklogBytes() const { return shared_->backlog.load(std::memory_order_acquire); }

bool CcfxObserverManager::WaitForBacklogAtMost(uint64_t bytes, uint32_t milliseconds) {
  if (shared_->OnEventsThread()) return true;
  std::unique_lock<std::mutex> hold(shared_->backlogLock);
  return shared_->backlogDropped.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] {
    return shared_->backlog.load(std::memory_order_acquire) <= bytes || shared_->Stopping();
  });
}

HRESULT CcfxObserverManager::QueueStorageNotification(IcfxStorage* storage, XEvent::eventType type) {
  if (type != XEvent::kStorageDisconnected && type != XEvent::kStorageConnected) return E_INVALIDARG;
  // Every add starts the thread before it is queued: without a thread nobody listens.
  if (!ThreadStarted()) return S_OK;
  XEvent* event = NewEvent(CFX_TEST_POINT_NT(), type);
  if (event != nullptr) event->storage = storage;
  if (const HRESULT checked = Checked(event, kQueueStorageSignature); FAILED(checked)) return checked;
  shared_->Enqueue(shared_->storage, event);
  return S_OK;
}

HRESULT CcfxObserverManager::ReleaseMonitors() {
  RecursiveMutexLock hold(shared_->queueLock);
  for (XQueue* queue : {&shared_->adds, &shared_->removes})
    for (XEvent* event = queue->oldest; event != nullptr; event = event->newer) event->Complete();
  return S_OK;
}

// ---- delivery, called by the sink a list replays into

template <typename Call>
void CcfxObserverManager::ForEachHolder(Call call) {
  if (shared_->OnEventsThread()) {
    zk::qal::Vector<XObserver*>& observers = shared_->observers;
    for (uint32_t i = 0; i < observers.size(); ++i) {
      shared_->ApplyQueuedRemovals();
      if (!observers[i]->Removed()) call(*observers[i], i);
    }
    return;
  }
  RecursiveMutexLock hold(syncLock_);
  ++syncWalks_;
  for (uint32_t i = 0; i < syncObservers_.size(); ++i)
    if (!syncObservers_[i]->Removed()) call(*syncObservers_[i], i);
  EndSynchronousWalk();
}

void CcfxObserverManager::EndSynchronousWalk() {
  if (--syncWalks_ > 0) return;
  for (auto i = syncObservers_.size(); i-- > 0;) {
    XObserver* holder = syncObservers_[i];
    if (!holder->Removed()) continue;
    syncObservers_.erase(syncObservers_.begin() + i);
    holder->ReleaseInterfaces();
    delete holder;
  }
}

HRESULT CcfxObserverManager::NotifyBeginChange(cfxID batch) {
  ForEachHolder([&](XObserver& holder, uint32_t position) {
    holder.OnBeginChangeEx(batch);
    holder.OnBeginChange(position);
  });
  return S_OK;
}

HRESULT CcfxObserverManager::NotifyEndChange(cfxID batch) {
  ForEachHolder([&](XObserver& holder, uint32_t position) {
    holder.OnEndChange(position);
    holder.OnEndChangeEx(batch);
  });
  return S_OK;
}

HRESULT CcfxObserverManager::NotifyAddObjectChange(IcfxStorage* storage, IcfxObject* object) {
  ForEachHolder([&](XObserver& holder, uint32_t) { holder.OnObjectAdded(storage, object); });
  return S_OK;
}

HRESULT CcfxObserverManager::NotifyRemoveObjectChange(IcfxStorage* storage, IcfxObject* object) {
  ForEachHolder([&](XObserver& holder, uint32_t) { holder.OnObjectRemoved(storage, object, 0); });
  return S_OK;
}

HRESULT CcfxObserverManager::NotifyModifyObjectChange(IcfxStorage* storage, IcfxObject* object, uint32_t count,
                                                      const cfxAttributeID* attributes) {
  ForEachHolder([&](XObserver& holder, uint32_t) { holder.OnObjectModified(storage, object, count, attributes); });
  return S_OK;
}
