// The storage proxy's collector: a thread that now and then has the observers
// let go of what they no longer need, then trims the reply cache.
#include <atomic>
#include <new>
#include <utility>

#include "source/Common/cfxTestPoint.h"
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
    while (running_) {
      wake_.wait(interval_);
      if (terminate_) break;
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
