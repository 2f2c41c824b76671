// The storage proxy's change delivery: its pump thread, the handler slots the
// event queue calls on it, and the queueing of observer registrations.
#include <atomic>
#include <new>
#include <utility>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcObserverMonitors.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxMarkHandle.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Thread.h"

namespace {

constexpr uint32_t kPumpStackSize = 0x10000;
constexpr const char* kSigStartEventLoop = "HRESULT CcfxRpcStorageProxy::StartEventLoop(bool)";
constexpr const char* kSigObserverAdd =
    "virtual HRESULT CcfxRpcStorageProxy::HandleObserverAdd(IcfxRemoteStorageObserver*, IcfxHandleWrapper*, u32*)";
constexpr const char* kSigQueueAdd =
    "virtual HRESULT CcfxRpcStorageProxy::QueueAddObserver(u32, IcfxRemoteStorageObserver*, "
    "IcfxRemoteStorageMonitor**)";
constexpr const char* kSigQueueRemove =
    "virtual HRESULT CcfxRpcStorageProxy::QueueRemoveObserver(u32, u32, IcfxRemoteStorageMonitor**)";

// The mark of the lost-connection news the proxy queues itself when it
// disconnects: the pump tells it without taking it for the end of the queue's
// channel, and drops it once a reconnection came first. It owns nothing.
IcfxHandleWrapper* OwnLossMark() {
  static CfxMarkHandle mark;
  return &mark;
}

}  // namespace

// Owns itself once started: it detaches at the end of its run, so it is never
// joined, least of all by the proxy's last release on this very thread.
class CcfxRpcStorageProxy::XPumpEventsThread final : public zk::qal::osdep::Thread {
 public:
  explicit XPumpEventsThread(CcfxRpcStorageProxy* proxy) : proxy_(proxy) {}
  ~XPumpEventsThread() override = default;
  void Detach() { detach(); }

 protected:
  int32_t run() override {
    CcfxRpcStorageProxy* const proxy = proxy_;  // this object may go before run returns
    cfxRpcSetPumpingProxy(proxy);
    proxy->PumpEvents();
    cfxRpcSetPumpingProxy(nullptr);
    static_cast<IcfxRemoteStorage*>(proxy)->Release();  // the start's reference; may be the last
    return 0;
  }

 private:
  CcfxRpcStorageProxy* proxy_;
};

HRESULT CcfxRpcStorageProxy::StartEventLoop(bool signalQueued) {
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    if (forceTerminate_) return E_FAIL;  // ended for good at unload
    if (pumpExit_ == nullptr) {
      IcfxHandleWrapper* made = nullptr;
      const HRESULT result = cfxRpcMakeCompletion(kSigStartEventLoop, &made);
      if (FAILED(result)) return result;
      pumpExit_ = made;
      cfxRpcSetLocalCompletion(pumpExit_);  // no pump runs yet
    }
    if (pump_ == nullptr) {
      XPumpEventsThread* pump = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XPumpEventsThread(this);
      if (pump == nullptr) return cfxOutOfMemory(kSigStartEventLoop);
      static_cast<IcfxRemoteStorage*>(this)->AddRef();
      cfxRpcCompletionEvent(pumpExit_)->reset();
      pump_ = pump;
      try {
        pump->start("CfxProxyPump", kPumpStackSize);
      } catch (...) {
        pump_ = nullptr;
        delete pump;
        cfxRpcSetLocalCompletion(pumpExit_);
        static_cast<IcfxRemoteStorage*>(this)->Release();  // the caller holds another
        return cfxOutOfMemory(kSigStartEventLoop);
      }
    }
  }
  if (signalQueued && queue_ != nullptr) queue_->SignalQueued();
  return S_OK;
}

void CcfxRpcStorageProxy::PumpEvents() {
  cfTraceIfFlagged("Storage Proxy PumpEvents thread entering thread proc", kCfTraceProgress);
  IcfxRemoteEventQueue* queue = queue_;
  queue->AddRef();
  for (;;) {
    const HRESULT result = queue->WaitForEvents(this, -1);
    if (result != 0 || forceTerminate_) break;
    // A registration that failed leaves a pump with nobody to serve.
    if (addFailed_ && !HasObservers()) break;
    addFailed_ = false;
  }
  addFailed_ = false;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    // Null once ForceTerminateThreads took the thread to join it.
    if (pump_ != nullptr) {
      pump_->Detach();
      pump_ = nullptr;
      cfxRpcSetLocalCompletion(pumpExit_);
    }
  }
  cfTraceIfFlagged("Exiting PumpEvents thread", kCfTraceProgress);
  queue->Release();
}

void CcfxRpcStorageProxy::EndPumpForGood() {
  XPumpEventsThread* pump = nullptr;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    forceTerminate_ = true;
    pump = std::exchange(pump_, nullptr);
  }
  if (queue_ != nullptr) queue_->SignalTerminate();
  if (pump == nullptr) return;
  if (pump->isCurrentThread()) {
    pump->Detach();
  } else {
    pump->stop();  // it takes threadLock_ on its way out: never joined under it
    delete pump;
  }
  std::lock_guard<std::mutex> guard(threadLock_);
  cfxRpcSetLocalCompletion(pumpExit_);  // waiting monitors wake and find no pump
}

bool CcfxRpcStorageProxy::PumpRunningForTest() {
  std::lock_guard<std::mutex> guard(threadLock_);
  return pump_ != nullptr;
}

bool CcfxRpcStorageProxy::HasObservers() {
  std::lock_guard<std::mutex> guard(observerLock_);
  return !observers_.empty();
}

// ---- Handler slots (pump thread)

HRESULT CcfxRpcStorageProxy::HandleObserverAdd(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                                               uint32_t* cookie) {
  HRESULT result = S_OK;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    std::lock_guard<std::mutex> guard(observerLock_);
    observers_.push_back({nextCookie_, true, observer});
    observerCount_ = static_cast<uint32_t>(observers_.size());
    *cookie = nextCookie_++;
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSigObserverAdd);
    // The monitor's Wait answers E_OUTOFMEMORY.
    *cookie = kCfxServerChangesCookie;
    addFailed_ = true;
  }
  cfxRpcSetLocalCompletion(completion);  // the waiter wakes either way
  return result;
}

HRESULT CcfxRpcStorageProxy::HandleObserverRemove(uint32_t cookie, IcfxHandleWrapper* completion) {
  bool empty = false;
  {
    std::lock_guard<std::mutex> guard(observerLock_);
    for (auto entry = observers_.begin(); entry != observers_.end(); ++entry) {
      if (entry->cookie == cookie) {
        observers_.erase(entry);
        break;
      }
    }
    observerCount_ = static_cast<uint32_t>(observers_.size());
    empty = observers_.empty();
  }
  cfxRpcSetLocalCompletion(completion);
  return empty ? 1 : 0;
}

HRESULT CcfxRpcStorageProxy::HandleNotifyChanges(uint32_t cookie, uint32_t byteCount, const unsigned char* buffer) {
  // The observers read through the cache at once: it must not answer with what
  // the service just changed.
  if (cookie == kCfxServerChangesCookie) ApplyChangeBuffer(byteCount, buffer);
  // Counted once nothing cached is older than the list, and before the
  // observers take it: a body read from now on holds it (NewsHeard).
  newsBeingTold_ = newsHeard_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // An observer may remove another, or itself, during a call: look each one up
  // afresh rather than walk the vector across the calls.
  std::vector<uint32_t> cookies;
  {
    std::lock_guard<std::mutex> guard(observerLock_);
    for (const ObserverEntry& entry : observers_)
      if (entry.connected && entry.cookie != cookie) cookies.push_back(entry.cookie);
  }
  for (const uint32_t each : cookies) {
    IcfxRemoteStorageObserver* observer = nullptr;
    {
      std::lock_guard<std::mutex> guard(observerLock_);
      for (const ObserverEntry& entry : observers_)
        if (entry.cookie == each) observer = entry.observer;
    }
    if (observer != nullptr) observer->NotifyChanges(byteCount, buffer);
  }
  newsBeingTold_ = 0;
  return S_OK;
}

uint64_t CcfxRpcStorageProxy::NewsBeingTold() { return cfxRpcPumpingProxy() == this ? newsBeingTold_ : 0; }

HRESULT CcfxRpcStorageProxy::HandleConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) {
  const bool ownLoss = completion == OwnLossMark();
  const bool cutOff = !connected && completion == cfxRpcCutOffMark();
  if (cutOff) completion = nullptr;
  if (ownLoss) {
    completion = nullptr;
    // Queued before a reconnection that has succeeded since: old news.
    if (!IsDisconnected()) return S_OK;
  } else if (!connected && completion == nullptr) {
    // The queue lost its channel to the service. A connection attempt under
    // way makes a new channel and starts by ending the connection this one
    // served: it is not disturbed.
    std::unique_lock<std::recursive_mutex> attempt(connectLock_, std::try_to_lock);
    if (attempt.owns_lock()) Disconnect(1, 0);
  }
  std::vector<uint32_t> cookies;
  {
    std::lock_guard<std::mutex> guard(observerLock_);
    for (ObserverEntry& entry : observers_) {
      // One loss is told once, however many reports of it come.
      if (!connected && !entry.connected) continue;
      entry.connected = connected != 0;
      cookies.push_back(entry.cookie);
    }
  }
  for (const uint32_t each : cookies) {
    IcfxRemoteStorageObserver* observer = nullptr;
    {
      std::lock_guard<std::mutex> guard(observerLock_);
      for (const ObserverEntry& entry : observers_)
        if (entry.cookie == each) observer = entry.observer;
    }
    if (observer == nullptr) continue;
    if (connected)
      observer->NotifyConnected();
    else
      observer->NotifyDisconnected();
  }
  if (completion != nullptr) {
    cfxRpcSetLocalCompletion(completion);
    ForgetPendingReconnection(completion);
  }
  // After the observers heard the loss: what they hold is reloaded once the
  // connection is back, without the application's help.
  if (cutOff) ReconnectSoon();
  return S_OK;
}

// ---- Connection news

void CcfxRpcStorageProxy::AfterConnected(IcfxHandleWrapper* completion) {
  if (HasObservers()) {
    if (SUCCEEDED(StartEventLoop(true))) return;
  }
  // Nobody to tell (or no pump to tell them): the reconnection is complete.
  cfxRpcSetLocalCompletion(completion);
}

void CcfxRpcStorageProxy::QueueLostConnection() {
  if (queue_ == nullptr || !HasObservers()) return;
  if (SUCCEEDED(queue_->QueueConnectionStatusChange(0, OwnLossMark()))) StartEventLoop(true);
}

void CcfxRpcStorageProxy::ForgetPendingReconnection(IcfxHandleWrapper* completion) {
  IcfxHandleWrapper* held = nullptr;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    for (auto entry = pendingReconnections_.begin(); entry != pendingReconnections_.end(); ++entry) {
      if (entry->second == completion) {
        held = entry->second;
        pendingReconnections_.erase(entry);
        break;
      }
    }
  }
  if (held != nullptr) held->Release();
}

bool CcfxRpcStorageProxy::IsPendingReconnection(IcfxHandleWrapper* completion) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  for (const auto& [name, event] : pendingReconnections_)
    if (event == completion) return true;
  return false;
}

// ---- Queueing registrations

HRESULT CcfxRpcStorageProxy::QueueAddObserver(uint32_t, IcfxRemoteStorageObserver* observer,
                                              IcfxRemoteStorageMonitor** monitor) {
  if (observer == nullptr || monitor == nullptr) return E_POINTER;
  *monitor = nullptr;
  if (queue_ == nullptr) return CFX_E_NOSERVER;
  HRESULT result = StartEventLoop(false);
  if (FAILED(result)) return result;
  IcfxHandleWrapper* completion = nullptr;
  result = cfxRpcMakeCompletion(kSigQueueAdd, &completion);
  if (FAILED(result)) return result;  // no event to wait on: no monitor
  CZKComObject<CcfxRpcAddObserverMonitor>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxRpcAddObserverMonitor>::CreateInstance(&made))) {
    completion->Release();
    return cfxOutOfMemory(kSigQueueAdd);
  }
  static_cast<IcfxRemoteStorageMonitor*>(made)->AddRef();
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    made->Initialize(this, completion, pumpExit_);
  }
  completion->Release();  // the monitor's and the request's references remain
  result = queue_->QueueAddObserver(observer, completion, made->CookiePlace());
  if (FAILED(result)) {
    static_cast<IcfxRemoteStorageMonitor*>(made)->Release();
    return result;
  }
  *monitor = made;
  return S_OK;
}

HRESULT CcfxRpcStorageProxy::QueueRemoveObserver(uint32_t, uint32_t cookie, IcfxRemoteStorageMonitor** monitor) {
  if (monitor == nullptr) return E_POINTER;
  *monitor = nullptr;
  if (queue_ == nullptr) return CFX_E_NOSERVER;
  IcfxHandleWrapper* completion = nullptr;
  HRESULT result = cfxRpcMakeCompletion(kSigQueueRemove, &completion);
  if (FAILED(result)) return result;
  CZKComObject<CcfxRpcRemoveObserverMonitor>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxRpcRemoveObserverMonitor>::CreateInstance(&made))) {
    completion->Release();
    return cfxOutOfMemory(kSigQueueRemove);
  }
  static_cast<IcfxRemoteStorageMonitor*>(made)->AddRef();
  if (cfxRpcPumpingProxy() == this) {
    // An observer letting go during its own notification: it must be called
    // no more in this pass, and nobody else changes the vector meanwhile.
    std::lock_guard<std::mutex> guard(observerLock_);
    for (auto entry = observers_.begin(); entry != observers_.end(); ++entry) {
      if (entry->cookie == cookie) {
        observers_.erase(entry);
        break;
      }
    }
    observerCount_ = static_cast<uint32_t>(observers_.size());
  }
  // The removal needs a pump to take it, even when none runs now.
  result = StartEventLoop(false);
  if (SUCCEEDED(result)) {
    std::lock_guard<std::mutex> guard(threadLock_);
    made->Initialize(this, completion, pumpExit_);
  }
  completion->Release();
  if (SUCCEEDED(result)) result = queue_->QueueRemoveObserver(cookie, completion);
  if (FAILED(result)) {
    static_cast<IcfxRemoteStorageMonitor*>(made)->Release();
    return result;
  }
  *monitor = made;
  return S_OK;
}
