// The events thread's side of the observer manager: the shared state it works
// on, its passes over the queues, and the end of that state. Nothing here
// touches the manager: it may be gone while the thread finishes its call.
#include <pthread.h>

#include <new>

#include "source/Common/CcfxObserverManager.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxTestPoint.h"

using zk::qal::osdep::RecursiveMutexLock;
using XEvent = CcfxObserverManager::XEvent;

namespace {

constexpr char kProcessSignature[] = "int32_t CcfxObserverManager::ProcessEvents()";

}  // namespace

// ---- queues

void CcfxObserverManager::XQueue::Push(XEvent* event) {
  event->newer = nullptr;
  event->older = newest;
  if (newest != nullptr)
    newest->newer = event;
  else
    oldest = event;
  newest = event;
}

void CcfxObserverManager::XQueue::PushOldest(XEvent* event) {
  event->older = nullptr;
  event->newer = oldest;
  if (oldest != nullptr)
    oldest->older = event;
  else
    newest = event;
  oldest = event;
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

void CcfxObserverManager::DiscardAll(XQueue& queue) {
  while (XEvent* event = queue.Pop()) {
    event->Complete();
    delete event;
  }
}

void CcfxObserverManager::XShared::Done(const XEvent& event) {
  if (event.bytes == 0) return;
  {
    std::lock_guard<std::mutex> hold(backlogLock);
    backlog.fetch_sub(event.bytes, std::memory_order_acq_rel);
  }
  backlogDropped.notify_all();
}

void CcfxObserverManager::DeleteHolders(zk::qal::Vector<XObserver*>& holders) {
  while (!holders.empty()) {
    XObserver* holder = holders[holders.size() - 1];
    holders.erase(holders.end() - 1);
    holder->ReleaseInterfaces();
    delete holder;
  }
}

// ---- the shared state

// Runs once the thread has ended (or never started): nothing else reaches the
// lists and queues now.
CcfxObserverManager::XShared::~XShared() {
  DiscardAll(adds);
  DiscardAll(removes);
  DiscardAll(storage);
  DiscardAll(changes);
  DeleteHolders(observers);
  while (!notifiers.empty()) {
    IcfxChangeListNotifier* notifier = notifiers[notifiers.size() - 1];
    notifiers.erase(notifiers.end() - 1);
    notifier->Release();
  }
}

bool CcfxObserverManager::XShared::OnEventsThread() const {
  return pthread_equal(eventsThreadID.load(std::memory_order_acquire), pthread_self()) != 0;
}

void CcfxObserverManager::XShared::Enqueue(XQueue& queue, XEvent* event) {
  if (event->bytes != 0) {
    std::lock_guard<std::mutex> hold(backlogLock);
    backlog.fetch_add(event->bytes, std::memory_order_acq_rel);
  }
  {
    RecursiveMutexLock hold(queueLock);
    queue.Push(event);
    if (event->betweenCalls) removalQueued.store(true, std::memory_order_release);
  }
  wake.set();
}

namespace {

// The first holder of `observer` not removed yet, or null.
CcfxObserverManager::XObserver* Registered(zk::qal::Vector<CcfxObserverManager::XObserver*>& holders,
                                           IcfxStorageObserver* observer) {
  for (uint32_t i = 0; i < holders.size(); ++i)
    if (holders[i]->Observer() == observer && !holders[i]->Removed()) return holders[i];
  return nullptr;
}

}  // namespace

void CcfxObserverManager::XShared::ApplyQueuedRemovals() {
  if (!removalQueued.exchange(false, std::memory_order_acq_rel)) return;
  XQueue taken, later;
  {
    RecursiveMutexLock hold(queueLock);
    removes.MoveTo(taken);
  }
  while (XEvent* event = taken.Pop()) {
    XObserver* holder = event->betweenCalls ? Registered(observers, event->observer) : nullptr;
    if (holder == nullptr) {
      later.Push(event);
      continue;
    }
    holder->MarkRemoved();
    holder->ReleaseInterfaces();
    event->Complete();
    delete event;
  }
  RecursiveMutexLock hold(queueLock);
  // Ahead of what was queued since, in their own order.
  for (XEvent* event = later.newest; event != nullptr;) {
    XEvent* older = event->older;
    removes.PushOldest(event);
    event = older;
  }
}

void CcfxObserverManager::XShared::PurgeRemoved() {
  for (auto i = observers.size(); i-- > 0;) {
    XObserver* holder = observers[i];
    if (!holder->Removed()) continue;
    observers.erase(observers.begin() + i);
    delete holder;  // its interfaces went when it was marked
  }
}

int32_t CcfxObserverManager::XShared::ProcessEvents() {
  eventsThreadID.store(pthread_self(), std::memory_order_release);
  // The destructor sets the stop flag before it wakes the thread, so a pass
  // that began before it ends the loop here or at the next wake.
  while (!Stopping()) {
    wake.wait();
    if (Stopping()) break;
    XQueue added, removed, storageEvents, lists;
    {
      RecursiveMutexLock hold(queueLock);
      adds.MoveTo(added);
      removes.MoveTo(removed);
      storage.MoveTo(storageEvents);
      changes.MoveTo(lists);
    }
    Serve(added, &XShared::Add);
    Serve(removed, &XShared::Remove);
    Serve(storageEvents, &XShared::Announce);
    Serve(lists, &XShared::Deliver);
    PurgeRemoved();
  }
  return 0;
}

void CcfxObserverManager::XShared::Serve(XQueue& queue, void (XShared::*step)(XEvent&)) {
  while (XEvent* event = queue.Pop()) {
    if (!Stopping()) (this->*step)(*event);
    // The last reference to a sink may go here, and with it the manager's owner
    // and the manager: from here on only this state and `queue` are used.
    event->Complete();
    Done(*event);
    delete event;
  }
}

void CcfxObserverManager::XShared::Add(XEvent& event) {
  if (event.type == XEvent::kAddObserver) {
    auto* holder = new (std::nothrow) XObserver(event.observer, event.mask, event.filter);
    try {
      if (holder != nullptr) observers.push_back(holder);
    } catch (const std::bad_alloc&) {
      holder->ReleaseInterfaces();
      delete holder;
      holder = nullptr;
    }
    if (holder == nullptr) cfxOutOfMemory(kProcessSignature);
  } else {
    try {
      notifiers.push_back(event.notifier);
      event.notifier = nullptr;  // the list's reference now
    } catch (const std::bad_alloc&) {
      cfxOutOfMemory(kProcessSignature);
    }
  }
}

void CcfxObserverManager::XShared::Remove(XEvent& event) {
  if (event.type == XEvent::kRemoveObserver) {
    PurgeRemoved();
    for (auto at = observers.begin(); at != observers.end(); ++at) {
      if ((*at)->Observer() != event.observer) continue;
      XObserver* holder = *at;
      observers.erase(at);
      holder->ReleaseInterfaces();
      delete holder;
      return;
    }
  } else {
    for (auto at = notifiers.begin(); at != notifiers.end(); ++at) {
      if (*at != event.notifier) continue;
      IcfxChangeListNotifier* notifier = *at;
      notifiers.erase(at);
      notifier->Release();
      return;
    }
  }
}

void CcfxObserverManager::XShared::Announce(XEvent& event) {
  for (uint32_t i = 0; i < observers.size() && !Stopping(); ++i) {
    ApplyQueuedRemovals();
    if (observers[i]->Removed()) continue;
    if (event.type == XEvent::kStorageDisconnected)
      observers[i]->OnDisconnected(event.storage);
    else
      observers[i]->OnConnected(event.storage);
  }
}

void CcfxObserverManager::XShared::Deliver(XEvent& event) {
  // A sink or notifier that throws loses this list, never the thread.
  if (event.sink != nullptr) {
    try {
      cfxSendCommittedNotifications(event.list, event.sink);
    } catch (...) {
    }
    return;
  }
  for (uint32_t i = 0; i < notifiers.size() && !Stopping(); ++i) {
    try {
      notifiers[i]->NotifyChanges(event.list);
    } catch (...) {
    }
  }
}
