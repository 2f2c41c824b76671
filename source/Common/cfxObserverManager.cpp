// The observer manager: requests and events queued by any thread, applied and
// delivered by the events thread (see CcfxObserverManager.h for the rules).
#include "source/Common/CcfxObserverManager.h"

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <new>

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
constexpr char kProcessSignature[] = "int32_t CcfxObserverManager::ProcessEvents()";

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
  auto* event = new (std::nothrow) Event(true, false);
  auto* cell = event != nullptr ? new (std::nothrow) CfxLocalEventCell{event} : nullptr;
  if (cell == nullptr) {
    delete event;
    return cfxOutOfMemory(signature);
  }
  const HRESULT wrapped = cfxCreateLocalEventWrapper(cell, out);
  if (FAILED(wrapped)) {
    delete event;
    delete cell;
  }
  return wrapped;
}

XEvent* NewEvent(bool fail, XEvent::eventType type) {
  return fail ? nullptr : new (std::nothrow) XEvent(type);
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
  ReleaseAndClear(sink);
  ReleaseAndClear(list);
  ReleaseAndClear(completion);
}

void XEvent::Complete() {
  if (completion == nullptr) return;
  CompletionEvent(completion)->set();
  ReleaseAndClear(completion);
}

void CcfxObserverManager::XQueue::Push(XEvent* event) {
  event->newer = nullptr;
  event->older = newest;
  if (newest != nullptr)
    newest->newer = event;
  else
    oldest = event;
  newest = event;
}

XEvent* CcfxObserverManager::XQueue::Pop() {
  XEvent* event = oldest;
  if (event == nullptr) return nullptr;
  oldest = event->newer;
  if (oldest != nullptr)
    oldest->older = nullptr;
  else
    newest = nullptr;
  event->newer = event->older = nullptr;
  return event;
}

void CcfxObserverManager::XQueue::MoveTo(XQueue& into) {
  into.newest = newest;
  into.oldest = oldest;
  newest = oldest = nullptr;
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
  explicit XEventsThread(CcfxObserverManager& manager) : manager_(manager) {}
  ~XEventsThread() override { stop(); }

 protected:
  int32_t run() override { return manager_.ProcessEvents(); }

 private:
  CcfxObserverManager& manager_;
};

// ---- construction and destruction

CcfxObserverManager::CcfxObserverManager(bool noJoin) : noJoin_(noJoin) {}

CcfxObserverManager::~CcfxObserverManager() {
  XEventsThread* thread = nullptr;
  {
    RecursiveMutexLock hold(threadLock_);
    stop_.store(true, std::memory_order_release);
    thread = thread_;
  }
  if (thread != nullptr) {
    wake_.set();
    done_.wait();
    if (!noJoin_) {
      thread->join();
      delete thread;
    }
  }
  // The thread has ended: nothing else reaches the lists and queues now.
  DiscardAll(adds_);
  DiscardAll(removes_);
  DiscardAll(storageEvents_);
  DiscardAll(changes_);
  DiscardAll(syncPending_);
  DeleteHolders(observers_);
  DeleteHolders(syncObservers_);
  while (!notifiers_.empty()) {
    IcfxChangeListNotifier* notifier = notifiers_[notifiers_.size() - 1];
    notifiers_.erase(notifiers_.end() - 1);
    notifier->Release();
  }
}

void CcfxObserverManager::DiscardAll(XQueue& queue) {
  while (XEvent* event = queue.Pop()) {
    event->Complete();
    delete event;
  }
}

void CcfxObserverManager::DeleteHolders(zk::qal::Vector<XObserver*>& holders) {
  while (!holders.empty()) {
    XObserver* holder = holders[holders.size() - 1];
    holders.erase(holders.end() - 1);
    holder->ReleaseInterfaces();
    delete holder;
  }
}

// ---- the events thread

bool CcfxObserverManager::OnEventsThread() const {
  return pthread_equal(eventsThreadID_.load(std::memory_order_acquire), pthread_self()) != 0;
}

bool CcfxObserverManager::ThreadStarted() {
  RecursiveMutexLock hold(threadLock_);
  return thread_ != nullptr;
}

HRESULT CcfxObserverManager::StartNotifyThreadIfNecessary() {
  RecursiveMutexLock hold(threadLock_);
  if (thread_ != nullptr) return S_OK;
  if (stop_.load(std::memory_order_acquire)) return E_FAIL;  // never restarts
  XEventsThread* thread = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XEventsThread(*this);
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

int32_t CcfxObserverManager::ProcessEvents() {
  eventsThreadID_.store(pthread_self(), std::memory_order_release);
  while (!stop_.load(std::memory_order_acquire)) {
    wake_.wait();
    if (stop_.load(std::memory_order_acquire)) break;
    XQueue adds, removes, changes, storageEvents;
    {
      RecursiveMutexLock hold(queueLock_);
      adds_.MoveTo(adds);
      removes_.MoveTo(removes);
      changes_.MoveTo(changes);
      storageEvents_.MoveTo(storageEvents);
    }
    ApplyAdds(adds);
    ApplyRemoves(removes);
    DeliverStorageEvents(storageEvents);
    DeliverChanges(changes);
  }
  // What is still queued, and the registrations, are the destructor's: it
  // runs only once this event is set.
  done_.set();
  return 0;
}

void CcfxObserverManager::ApplyAdds(XQueue& adds) {
  while (XEvent* event = adds.Pop()) {
    if (event->type == XEvent::kAddObserver) {
      auto* holder = new (std::nothrow) XObserver(event->observer, event->mask, event->filter);
      try {
        if (holder != nullptr) observers_.push_back(holder);
      } catch (const std::bad_alloc&) {
        holder->ReleaseInterfaces();
        delete holder;
        holder = nullptr;
      }
      if (holder == nullptr) cfxOutOfMemory(kProcessSignature);
    } else if (event->type == XEvent::kAddNotifier) {
      try {
        notifiers_.push_back(event->notifier);
        event->notifier = nullptr;  // the list's reference now
      } catch (const std::bad_alloc&) {
        cfxOutOfMemory(kProcessSignature);
      }
    }
    event->Complete();
    delete event;
  }
}

void CcfxObserverManager::ApplyRemoves(XQueue& removes) {
  while (XEvent* event = removes.Pop()) {
    if (event->type == XEvent::kRemoveObserver) {
      for (auto at = observers_.begin(); at != observers_.end(); ++at) {
        if ((*at)->Observer() != event->observer) continue;
        XObserver* holder = *at;
        observers_.erase(at);
        holder->ReleaseInterfaces();
        delete holder;
        break;
      }
    } else if (event->type == XEvent::kRemoveNotifier) {
      for (auto at = notifiers_.begin(); at != notifiers_.end(); ++at) {
        if (*at != event->notifier) continue;
        IcfxChangeListNotifier* notifier = *at;
        notifiers_.erase(at);
        notifier->Release();
        break;
      }
    }
    event->Complete();
    delete event;
  }
}

void CcfxObserverManager::DeliverStorageEvents(XQueue& events) {
  while (XEvent* event = events.Pop()) {
    for (uint32_t i = 0; i < observers_.size(); ++i) {
      if (event->type == XEvent::kStorageDisconnected)
        observers_[i]->OnDisconnected(event->storage);
      else
        observers_[i]->OnConnected(event->storage);
    }
    delete event;
  }
}

void CcfxObserverManager::DeliverChanges(XQueue& changes) {
  if (stop_.load(std::memory_order_acquire)) return DiscardAll(changes);
  while (XEvent* event = changes.Pop()) {
    // A sink or notifier that throws loses this list, never the thread.
    if (event->sink != nullptr) {
      try {
        event->list->SendNotifications(event->sink);
      } catch (...) {
      }
    } else {
      for (uint32_t i = 0; i < notifiers_.size(); ++i) {
        try {
          notifiers_[i]->NotifyChanges(event->list);
        } catch (...) {
        }
      }
    }
    delete event;
  }
}

// ---- requests

HRESULT CcfxObserverManager::Enqueue(XQueue& queue, XEvent* event) {
  {
    RecursiveMutexLock hold(queueLock_);
    queue.Push(event);
  }
  wake_.set();
  return S_OK;
}

HRESULT CcfxObserverManager::AddObserver(uint32_t mask, cfxID filter, IcfxStorageObserver* observer,
                                         XMonitor** monitor) {
  if (observer == nullptr) return E_POINTER;
  if (monitor != nullptr) *monitor = nullptr;
  if (OnEventsThread()) {
    // A callback cannot wait for the thread that runs it: no monitor.
    XEvent* event = NewEvent(CFX_TEST_POINT_NT(), XEvent::kAddObserver);
    if (event == nullptr) return cfxOutOfMemory(kAddObserverSignature);
    event->mask = mask;
    event->filter = filter;
    event->observer = observer;
    observer->AddRef();
    try {
      CFX_TEST_POINT();
    } catch (const std::bad_alloc&) {
      delete event;
      return cfxOutOfMemory(kAddObserverSignature);
    }
    Enqueue(adds_, event);
    return E_FAIL;
  }
  if (const HRESULT started = StartNotifyThreadIfNecessary(); FAILED(started)) return started;
  XEvent* event = NewEvent(CFX_TEST_POINT_NT(), XEvent::kAddObserver);
  if (event == nullptr) return cfxOutOfMemory(kAddObserverSignature);
  event->mask = mask;
  event->filter = filter;
  event->observer = observer;
  observer->AddRef();
  XMonitor* handed = nullptr;
  if (monitor != nullptr) {
    if (const HRESULT made = MakeCompletion(CFX_TEST_POINT_NT(), kAddObserverSignature, &event->completion);
        FAILED(made)) {
      delete event;
      return made;
    }
    handed = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XAddMonitor(event->completion);
    if (handed == nullptr) {
      delete event;
      return cfxOutOfMemory(kAddObserverSignature);
    }
  }
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete handed;
    delete event;
    return cfxOutOfMemory(kAddObserverSignature);
  }
  if (monitor != nullptr) *monitor = handed;
  return Enqueue(adds_, event);
}

HRESULT CcfxObserverManager::RemoveObserver(IcfxStorageObserver* observer, XMonitor** monitor, bool limited) {
  if (observer == nullptr) return E_POINTER;
  if (monitor == nullptr) return E_INVALIDARG;
  *monitor = nullptr;
  IcfxHandleWrapper* completion = nullptr;
  if (const HRESULT made = MakeCompletion(CFX_TEST_POINT_NT(), kRemoveObserverSignature, &completion); FAILED(made))
    return made;
  XEvent* event = NewEvent(CFX_TEST_POINT_NT(), XEvent::kRemoveObserver);
  if (event == nullptr) {
    completion->Release();
    return cfxOutOfMemory(kRemoveObserverSignature);
  }
  event->observer = observer;
  event->completion = completion;
  XMonitor* handed = CFX_TEST_POINT_NT() ? nullptr
                                         : new (std::nothrow) XRemoveMonitor(
                                               completion, limited ? kLimitedRemoveWait : Event::kInfinite);
  if (handed == nullptr) {
    delete event;
    return cfxOutOfMemory(kRemoveObserverSignature);
  }
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete handed;
    delete event;
    return cfxOutOfMemory(kRemoveObserverSignature);
  }
  *monitor = handed;
  if (!ThreadStarted()) {
    // Nothing was ever registered, and no thread would complete the request.
    event->Complete();
    delete event;
    return S_OK;
  }
  return Enqueue(removes_, event);
}

HRESULT CcfxObserverManager::AddNotifier(IcfxChangeListNotifier* notifier, XMonitor** monitor) {
  if (notifier == nullptr) return E_POINTER;
  if (monitor != nullptr) *monitor = nullptr;
  if (OnEventsThread()) return E_FAIL;
  IcfxHandleWrapper* completion = nullptr;
  if (const HRESULT made = MakeCompletion(CFX_TEST_POINT_NT(), kAddNotifierSignature, &completion); FAILED(made))
    return made;
  if (const HRESULT started = StartNotifyThreadIfNecessary(); FAILED(started)) {
    completion->Release();
    return started;
  }
  XEvent* event = NewEvent(CFX_TEST_POINT_NT(), XEvent::kAddNotifier);
  if (event == nullptr) {
    completion->Release();
    return cfxOutOfMemory(kAddNotifierSignature);
  }
  event->notifier = notifier;
  notifier->AddRef();
  event->completion = completion;
  XMonitor* handed = nullptr;
  if (monitor != nullptr) {
    handed = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XAddMonitor(completion);
    if (handed == nullptr) {
      delete event;
      return cfxOutOfMemory(kAddNotifierSignature);
    }
  }
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete handed;
    delete event;
    return cfxOutOfMemory(kAddNotifierSignature);
  }
  if (monitor != nullptr) *monitor = handed;
  return Enqueue(adds_, event);
}

HRESULT CcfxObserverManager::RemoveNotifier(IcfxChangeListNotifier* notifier, XMonitor** monitor) {
  if (notifier == nullptr) return E_POINTER;
  if (monitor != nullptr) *monitor = nullptr;
  if (OnEventsThread()) return E_FAIL;
  IcfxHandleWrapper* completion = nullptr;
  if (const HRESULT made = MakeCompletion(CFX_TEST_POINT_NT(), kRemoveNotifierSignature, &completion);
      FAILED(made))
    return made;
  XEvent* event = NewEvent(CFX_TEST_POINT_NT(), XEvent::kRemoveNotifier);
  if (event == nullptr) {
    completion->Release();
    return cfxOutOfMemory(kRemoveNotifierSignature);
  }
  event->notifier = notifier;
  event->completion = completion;
  XMonitor* handed = nullptr;
  if (monitor != nullptr) {
    handed = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XRemoveMonitor(completion, Event::kInfinite);
    if (handed == nullptr) {
      delete event;
      return cfxOutOfMemory(kRemoveNotifierSignature);
    }
  }
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete handed;
    delete event;
    return cfxOutOfMemory(kRemoveNotifierSignature);
  }
  if (monitor != nullptr) *monitor = handed;
  if (!ThreadStarted()) {
    event->Complete();
    delete event;
    return S_OK;
  }
  return Enqueue(removes_, event);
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
        event->list->SendNotifications(event->sink);
      } catch (...) {
      }
    }
    delete event;
  }
  EndSynchronousWalk();
  return S_OK;
}

// ---- change lists and storage events

HRESULT CcfxObserverManager::QueueChanges(IcfxChangeList* list, IcfxChangeNotify* sink) {
  if (list == nullptr) return E_POINTER;
  if (list->HasChanges() != S_OK) return S_OK;
  // Every add starts the thread before it is queued: without a thread nobody listens.
  if (!ThreadStarted()) return S_OK;
  const auto make = [&](bool fail) {
    XEvent* event = NewEvent(fail, XEvent::kChangeList);
    if (event == nullptr) return event;
    event->list = list;
    list->AddRef();
    event->sink = sink;
    if (sink != nullptr) sink->AddRef();
    return event;
  };
  XEvent* event = make(CFX_TEST_POINT_NT());
  if (event == nullptr) return cfxOutOfMemory(kQueueChangesSignature);
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete event;
    return cfxOutOfMemory(kQueueChangesSignature);
  }
  Enqueue(changes_, event);

  RecursiveMutexLock hold(syncLock_);
  // Synchronous delivery replays into a sink; a list for the notifiers has none.
  if (sink == nullptr || syncObservers_.empty()) return S_OK;
  XEvent* pending = make(CFX_TEST_POINT_NT());
  if (pending == nullptr) return cfxOutOfMemory(kQueueChangesSignature);
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete pending;
    return cfxOutOfMemory(kQueueChangesSignature);
  }
  syncPending_.Push(pending);
  return S_OK;
}

HRESULT CcfxObserverManager::QueueStorageNotification(IcfxStorage* storage, XEvent::eventType type) {
  if (type != XEvent::kStorageDisconnected && type != XEvent::kStorageConnected) return E_INVALIDARG;
  // Every add starts the thread before it is queued: without a thread nobody listens.
  if (!ThreadStarted()) return S_OK;
  XEvent* event = NewEvent(CFX_TEST_POINT_NT(), type);
  if (event == nullptr) return cfxOutOfMemory(kQueueStorageSignature);
  event->storage = storage;
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    delete event;
    return cfxOutOfMemory(kQueueStorageSignature);
  }
  return Enqueue(storageEvents_, event);
}

HRESULT CcfxObserverManager::ReleaseMonitors() {
  RecursiveMutexLock hold(queueLock_);
  for (XQueue* queue : {&adds_, &removes_})
    for (XEvent* event = queue->oldest; event != nullptr; event = event->newer) event->Complete();
  return S_OK;
}

// ---- delivery, called by the sink a list replays into

template <typename Call>
void CcfxObserverManager::ForEachHolder(Call call) {
  if (OnEventsThread()) {
    for (uint32_t i = 0; i < observers_.size(); ++i) call(*observers_[i], i);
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
