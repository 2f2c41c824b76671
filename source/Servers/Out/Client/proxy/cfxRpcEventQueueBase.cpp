/*
 * Carries requests from the threads that make them to the one that runs WaitForEvents. Each Queue
 * method wraps its arguments in an item, and Append puts it on the list of its kind and sets the
 * queued event. A pass waits for one event, takes whole lists under the lock and calls the handler
 * after letting it go, so the handler may queue more work. A pass answers 0 to go on, 1 to stop,
 * or a failure. OpenControlEvents must have succeeded before a pass can wait.
 */
#include "source/Servers/Out/Client/proxy/cfxRpcEventQueueBase.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/cfxMarkHandle.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/WaitForMultiple.h"

namespace {

using zk::qal::osdep::Event;

constexpr char kSigAdd[] =
    "virtual HRESULT CcfxRpcEventQueueBase::QueueAddObserver(IcfxRemoteStorageObserver*, IcfxHandleWrapper*, u32*)";
constexpr char kSigRemove[] = "virtual HRESULT CcfxRpcEventQueueBase::QueueRemoveObserver(u32, IcfxHandleWrapper*)";
constexpr char kSigChanges[] =
    "virtual HRESULT CcfxRpcEventQueueBase::QueueNotifyChanges(u32, u32, const unsigned char*)";
constexpr char kSigStatus[] =
    "virtual HRESULT CcfxRpcEventQueueBase::QueueConnectionStatusChange(BOOL, IcfxHandleWrapper*)";
// The longest sleep between two tests of a wait's events; a set of one of
// them ends it at once (the process's bell).
constexpr uint32_t kPollMilliseconds = 25;

void Trace(const char* text) { cfTraceIfFlagged(text, kCfTraceFailure); }

// Answers null when memory runs out. The reference on the completion is taken only once the item
// exists, so a failed allocation leaves nothing to release; from then on the item's destructor
// gives it back.
std::unique_ptr<CcfxRpcQueuedItem> NewItem(CcfxRpcQueuedItem::Kind kind, IcfxHandleWrapper* completion) {
  std::unique_ptr<CcfxRpcQueuedItem> item(new (std::nothrow) CcfxRpcQueuedItem(kind));
  if (item != nullptr && completion != nullptr) {
    completion->AddRef();
    item->completion = completion;
  }
  return item;
}

}  // namespace

// The first stamp is 1, so the 0 of an unstamped item lies before every real one. The atomic
// increment gives each caller its own number, whichever thread asks.
uint64_t cfxRpcNextArrival() noexcept {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

// One static object, so every call answers the same pointer and it can be recognised by its
// address.
IcfxHandleWrapper* cfxRpcCutOffMark() {
  static CfxMarkHandle mark;
  return &mark;
}

// An event that exists is kept with its state, so opening again after a partial failure makes only
// what is absent.
HRESULT cfxRpcMakeEvent(std::unique_ptr<Event>* event, const char* signature) {
  if (*event != nullptr) return S_OK;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
  try {
    *event = std::make_unique<Event>(false, false);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  } catch (...) {
    Trace("change-notification queue: an event cannot be made");
    return E_FAIL;
  }
}

// The buffer comes from new[] in QueueNotifyChanges, so delete[] must match it. The observer is
// not released, as the item took no reference on it.
CcfxRpcQueuedItem::~CcfxRpcQueuedItem() {
  delete[] buffer;
  if (completion != nullptr) completion->Release();
}

CcfxRpcEventQueueBase::CcfxRpcEventQueueBase() = default;

CcfxRpcEventQueueBase::~CcfxRpcEventQueueBase() = default;

HRESULT CcfxRpcEventQueueBase::OpenControlEvents(const char* signature) {
  if (const HRESULT hr = cfxRpcMakeEvent(&terminate_, signature); FAILED(hr)) return hr;
  return cfxRpcMakeEvent(&queued_, signature);
}

// 1 is a success code, so FAILED does not catch it; a caller has to compare the value to learn
// that the loop should end.
HRESULT CcfxRpcEventQueueBase::Terminated() {
  Trace("Storage proxy signals the event thread to exit.");
  return 1;
}

// ---- Queueing

HRESULT CcfxRpcEventQueueBase::Append(Items& list, std::unique_ptr<CcfxRpcQueuedItem> item, const char* signature,
                                      bool stamp) {
  {
    // The lock's scope closes before SignalQueued, so a thread woken by the event does not at once
    // block on it. The item must be listed before the event is set, or a pass could wake to empty
    // lists and leave the item waiting.
    const zk::qal::osdep::RecursiveMutexLock hold(lock_);
    // Stamped under the lock, so that the list stays in arrival order.
    if (stamp) item->arrival = cfxRpcNextArrival();
    try {
      CFX_TEST_POINT();
      list.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
      item.reset();  // never moved from when the node cannot be had
      return cfxOutOfMemory(signature);
    }
  }
  // Several sets before a pass merge into one on an auto-reset event. Nothing is lost, since
  // DispatchQueued empties all the lists each time.
  return SignalQueued();
}

HRESULT CcfxRpcEventQueueBase::QueueAddObserver(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                                                uint32_t* cookie) {
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigAdd);
  auto item = NewItem(CcfxRpcQueuedItem::kAddObserver, completion);
  if (item == nullptr) return cfxOutOfMemory(kSigAdd);
  // Both pointers are stored as they are and used in a later pass, so the observer and the cookie
  // variable must outlive this call.
  item->observer = observer;
  item->cookieOut = cookie;
  return Append(adds_, std::move(item), kSigAdd);
}

HRESULT CcfxRpcEventQueueBase::QueueRemoveObserver(uint32_t cookie, IcfxHandleWrapper* completion) {
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigRemove);
  auto item = NewItem(CcfxRpcQueuedItem::kRemoveObserver, completion);
  if (item == nullptr) return cfxOutOfMemory(kSigRemove);
  item->cookie = cookie;
  return Append(removes_, std::move(item), kSigRemove);
}

HRESULT CcfxRpcEventQueueBase::QueueNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) {
  // Null is accepted with a count of 0, as nothing is then copied.
  if (buffer == nullptr && byteCount != 0) return E_POINTER;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigChanges);
  // No completion goes with changes, so the caller gets no signal when they are handled.
  auto item = NewItem(CcfxRpcQueuedItem::kChanges, nullptr);
  if (item == nullptr) return cfxOutOfMemory(kSigChanges);
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigChanges);
  // The copy lets the caller reuse its buffer on return. An empty change still gets one byte, so
  // the handler receives a non-null pointer with a count of 0.
  item->buffer = new (std::nothrow) unsigned char[byteCount == 0 ? 1 : byteCount];
  if (item->buffer == nullptr) return cfxOutOfMemory(kSigChanges);
  if (byteCount != 0) std::memcpy(item->buffer, buffer, byteCount);
  item->cookie = cookie;
  item->byteCount = byteCount;
  return Append(changes_, std::move(item), kSigChanges, /*stamp=*/true);
}

HRESULT CcfxRpcEventQueueBase::QueueConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) {
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigStatus);
  auto item = NewItem(CcfxRpcQueuedItem::kConnectionStatus, completion);
  if (item == nullptr) return cfxOutOfMemory(kSigStatus);
  item->connected = connected;
  return Append(statuses_, std::move(item), kSigStatus);
}

HRESULT CcfxRpcEventQueueBase::SignalQueued() {
  if (queued_ == nullptr) return E_UNEXPECTED;
  try {
    queued_->set();
  } catch (...) {
    // The request stays queued; the next pass that runs takes it.
    Trace("change-notification queue: the queued event cannot be set");
  }
  return S_OK;
}

// A failed set is reported here, unlike in SignalQueued: no list entry stands behind a terminate
// request, so a later pass could not pick it up.
HRESULT CcfxRpcEventQueueBase::SignalTerminate() {
  if (terminate_ == nullptr) return E_UNEXPECTED;
  try {
    terminate_->set();
  } catch (...) {
    Trace("change-notification queue: the terminate event cannot be set");
    return E_FAIL;
  }
  return S_OK;
}

// ---- The pass

HRESULT CcfxRpcEventQueueBase::WaitForEvents(IcfxRemoteEventHandler* handler, int32_t timeout) {
  if (handler == nullptr) return E_POINTER;
  if (queued_ == nullptr || terminate_ == nullptr) return E_UNEXPECTED;
  // The place in this array is the order of testing. Only one event is acted on per call; another
  // that is set stays so for the next one.
  Event* events[3];
  uint32_t count = 0;
  Event* const data = DataEvent();
  if (data != nullptr) events[count++] = data;
  events[count++] = queued_.get();
  events[count++] = terminate_.get();
  uint32_t index = zk::qal::osdep::kWaitTimedOut;
  try {
    // Any negative time-out waits without limit; others are taken as milliseconds.
    index = zk::qal::osdep::WaitForMultiple(count, events, false,
                                            timeout < 0 ? zk::qal::osdep::kWaitNoLimit : static_cast<uint32_t>(timeout),
                                            kPollMilliseconds);
  } catch (...) {
    Trace("change-notification queue: its events cannot be tested");
    return E_FAIL;
  }
  // A time-out answers 0 like a pass that did its work, so the caller cannot tell them apart and
  // simply waits again.
  if (index == zk::qal::osdep::kWaitTimedOut) return 0;
  // Without a data event the array is {queued, terminate}, so index 0 becomes 1 and 1 becomes 2,
  // which fits the cases below.
  if (data == nullptr) ++index;
  switch (index) {
    case 0:
      return DispatchData(handler);
    case 1:
      return DispatchQueued(handler);
    default:
      return Terminated();
  }
}

// Changes are listed in stamp order, so the loop can stop at the first that is not earlier. With
// stamps 4, 6 and 9 and an arrival of 7, items 4 and 6 are handled and 9 stays. The queued event
// may remain set; the pass it wakes then finds fewer items or none, which does no harm.
void CcfxRpcEventQueueBase::DispatchChangesBefore(IcfxRemoteEventHandler* handler, uint64_t arrival) {
  Items earlier;
  {
    const zk::qal::osdep::RecursiveMutexLock hold(lock_);
    while (!changes_.empty() && changes_.front()->arrival < arrival) {
      earlier.push_back(std::move(changes_.front()));
      changes_.pop_front();
    }
  }
  for (; !earlier.empty(); earlier.pop_front()) {
    CcfxRpcQueuedItem& item = *earlier.front();
    handler->HandleNotifyChanges(item.cookie, item.byteCount, item.buffer);
  }
}

HRESULT CcfxRpcEventQueueBase::DispatchQueued(IcfxRemoteEventHandler* handler) {
  // Swapping with empty local lists keeps the lock short. Whatever the handler queues meanwhile
  // lands in the member lists and waits for the next pass.
  Items adds;
  Items removes;
  Items changes;
  Items statuses;
  {
    const zk::qal::osdep::RecursiveMutexLock hold(lock_);
    adds.swap(adds_);
    removes.swap(removes_);
    changes.swap(changes_);
    statuses.swap(statuses_);
  }
  // Each item goes (buffer freed, reference released) as soon as it is handled.
  for (; !adds.empty(); adds.pop_front()) {
    CcfxRpcQueuedItem& item = *adds.front();
    handler->HandleObserverAdd(item.observer, item.completion, item.cookieOut);
  }
  for (; !statuses.empty(); statuses.pop_front()) {
    CcfxRpcQueuedItem& item = *statuses.front();
    handler->HandleConnectionStatusChange(item.connected, item.completion);
  }
  bool noneLeft = false;
  for (; !removes.empty(); removes.pop_front()) {
    CcfxRpcQueuedItem& item = *removes.front();
    // 1 from the handler means no observer is left. The loop still goes on, so that every removal
    // taken reaches the handler with its completion.
    if (handler->HandleObserverRemove(item.cookie, item.completion) == 1) noneLeft = true;
  }
  if (noneLeft) return 1;  // the change items go with the local list
  for (; !changes.empty(); changes.pop_front()) {
    CcfxRpcQueuedItem& item = *changes.front();
    handler->HandleNotifyChanges(item.cookie, item.byteCount, item.buffer);
  }
  return 0;
}
