// The storage proxy's collector: a thread that now and then has the observers
// let go of what they no longer need, then trims the reply cache.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "source/Common/cfxStartupOptions.h"
#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxBufferCache.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "support/Tracer.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/Thread.h"

namespace {

constexpr const char* kSigStartCollector = "HRESULT CcfxRpcStorageProxy::StartCollector()";

std::atomic<uint32_t> intervalForTest{0};

// Pauses before each attempt to connect again after a cut-off: the first at
// once, then longer; after the last the application reconnects as before.
constexpr uint32_t kReconnectPausesMs[] = {0, 250, 1000, 2000, 4000};
constexpr uint32_t kReconnectAttempts = sizeof kReconnectPausesMs / sizeof kReconnectPausesMs[0];

}  // namespace

void cfxSetCollectorIntervalForTest(uint32_t milliseconds) { intervalForTest = milliseconds; }

// The flags live here, not in the proxy, so a thread that outlives the proxy
// (its last release ran on it) can still read them.
class CcfxRpcStorageProxy::XGCThread final : public zk::qal::osdep::Thread {
 public:
  XGCThread(CcfxRpcStorageProxy* proxy, uint32_t interval, IcfxBufferCache3* cache)
      : proxy_(proxy), cache_(cache), interval_(interval) {}
  ~XGCThread() override {
    if (cache_ != nullptr) cache_->Release();
  }
  // An attempt to connect again is due now.
  void Wake() { wake_.set(); }
  // From the proxy's destructor: ends the thread; never joins from itself.
  void Stop() {
    running_ = false;
    terminate_ = true;
    wake_.set();
    if (isCurrentThread())
      detach();
    else
      stop();
  }

 protected:
  int32_t run() override {
    cfTraceIfFlagged("Entering XGCThread's proc", kCfTraceProgress);
    using Clock = std::chrono::steady_clock;
    auto collectAt = Clock::now() + std::chrono::milliseconds(interval_);
    // No attempt due: the end of time.
    constexpr auto kNoAttempt = Clock::time_point::max();
    auto reconnectAt = kNoAttempt;
    while (running_) {
      const auto until = std::min(collectAt, reconnectAt);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      const bool woken = wake_.wait(static_cast<uint32_t>(std::max<int64_t>(wait, 0)));
      if (terminate_) break;
      // Asked for (woken), or due after a failed attempt.
      if (woken || Clock::now() >= reconnectAt) {
        const uint32_t pause = proxy_->ReconnectStep();
        if (terminate_) break;  // the proxy went with the attempt's reference
        reconnectAt = pause != 0 ? Clock::now() + std::chrono::milliseconds(pause) : kNoAttempt;
      }
      if (Clock::now() < collectAt) continue;
      collectAt = Clock::now() + std::chrono::milliseconds(interval_);
      proxy_->ReleaseObserversObjects();
      if (terminate_) break;  // the proxy went during the step
      if (cache_ != nullptr) cache_->TrimCache();
    }
    cfTraceIfFlagged("Exiting XGCThread's proc", kCfTraceProgress);
    return 0;
  }

 private:
  CcfxRpcStorageProxy* proxy_;
  IcfxBufferCache3* cache_;  // one reference
  uint32_t interval_;
  std::atomic<bool> running_{true};
  std::atomic<bool> terminate_{false};
  zk::qal::osdep::Event wake_{false, false};
};

HRESULT CcfxRpcStorageProxy::StartCollector(uint32_t interval) {
  if (const uint32_t forced = intervalForTest.load(); forced != 0) interval = forced;
  std::lock_guard<std::mutex> guard(threadLock_);
  if (collector_ != nullptr || forceTerminate_) return S_OK;
  IcfxBufferCache3* cache = nullptr;
  if (cache_ != nullptr)
    static_cast<IcfxBufferCache*>(cache_)->QueryInterface(IID_IcfxBufferCache3, reinterpret_cast<void**>(&cache));
  XGCThread* made = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) XGCThread(this, interval, cache);
  if (made == nullptr) {
    if (cache != nullptr) cache->Release();
    return cfxOutOfMemory(kSigStartCollector);
  }
  try {
    made->start("CfxProxyGC");
  } catch (...) {
    delete made;
    return cfxOutOfMemory(kSigStartCollector);
  }
  collector_ = made;
  return S_OK;
}

void CcfxRpcStorageProxy::StopCollector() {
  XGCThread* collector = nullptr;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    collector = std::exchange(collector_, nullptr);
  }
  if (collector == nullptr) return;
  const bool own = collector->isCurrentThread();
  collector->Stop();
  if (!own) delete collector;  // a detached one deletes itself
}

HRESULT CcfxRpcStorageProxy::ReleaseObserversObjects() {
  struct Held {
    bool connected;
    IcfxRemoteStorageObserver* observer;
  };
  std::vector<Held> held;
  try {
    std::lock_guard<std::mutex> guard(observerLock_);
    held.reserve(observers_.size());
    for (const ObserverEntry& entry : observers_)
      if (entry.observer->AddRef() != 0) held.push_back({entry.connected, entry.observer});
  } catch (const std::bad_alloc&) {
    return S_OK;  // nothing held: the next step tries again
  }
  // From here on `this` may go: an observer's release can be the proxy's last.
  for (const Held& each : held) {
    if (each.connected) {
      IcfxRemoteStorageObserver2* second = nullptr;
      if (SUCCEEDED(each.observer->QueryInterface(IID_IcfxRemoteStorageObserver2,
                                                  reinterpret_cast<void**>(&second)))) {
        second->ReleaseRemovedObjects();
        second->ReleaseUnusedObjects();
        second->Release();
      }
    } else {
      cfTraceIfFlagged(
          "CcfxRpcStorageProxy::ReleaseObserversObjects - Observer not connected. Cannot release Removed/Unused "
          "objects.",
          kCfTraceFailure);
    }
    each.observer->Release();
  }
  return S_OK;
}

// ---- Connecting again by itself

void CcfxRpcStorageProxy::ReconnectSoon() {
  reconnectsLeft_ = kReconnectAttempts;
  std::lock_guard<std::mutex> guard(threadLock_);
  if (collector_ != nullptr) collector_->Wake();
}

uint32_t CcfxRpcStorageProxy::ReconnectStep() {
  const uint32_t left = reconnectsLeft_.load();
  if (left == 0) return 0;
  // Held before any virtual call: the last release may be running its
  // destructor on another thread, which waits for this one.
  {
    std::lock_guard<std::recursive_mutex> lock(cfxClientLibraryLock());
    if (!AddRefUnlessDying()) return 0;
  }
  if (!IsDisconnected()) {  // the application was first
    reconnectsLeft_ = 0;
    static_cast<IcfxRemoteStorage*>(this)->Release();  // may be the last
    return 0;
  }
  cfxStartupOptions options{};
  std::wstring name;
  {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    options = lastOptions_;
    name = serverName_;
  }
  options.storageName = name.data();
  IcfxHandleWrapper* completion = nullptr;
  const HRESULT result = Reconnect(&options, &completion);
  if (completion != nullptr) completion->Release();
  uint32_t pause = 0;
  if (SUCCEEDED(result)) {
    cfTraceIfFlagged("CcfxRpcStorageProxy: connected again after the service cut this client off", kCfTraceProgress);
    reconnectsLeft_ = 0;
  } else {
    const uint32_t remaining = left - 1;
    reconnectsLeft_ = remaining;
    if (remaining != 0) pause = kReconnectPausesMs[kReconnectAttempts - remaining];
    cfTraceIfFlagged(remaining != 0 ? "CcfxRpcStorageProxy: connecting again failed; trying again"
                                    : "CcfxRpcStorageProxy: connecting again failed; left to the application",
                     kCfTraceFailure);
  }
  static_cast<IcfxRemoteStorage*>(this)->Release();  // may be the last
  return pause;
}
