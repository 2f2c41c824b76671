/*
 * Lets a caller block until the pump thread has handled a queued observer registration or removal.
 * Both monitors wait on two events at once, the request's completion and the pump's exit; on an
 * exit the add monitor starts the event loop again and goes on waiting, while the remove monitor
 * takes it as success. A thread-local pointer names the proxy whose pump runs on this thread,
 * which keeps a removal made on the pump thread from waiting for itself. Initialize must come
 * before Wait, since it takes the references that both waits use and the destructors give back.
 */
#include "source/Servers/Out/Client/proxy/CcfxRpcObserverMonitors.h"

#include <new>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "zk/qal/osdep/WaitForMultiple.h"

using zk::qal::osdep::Event;

namespace {

constexpr uint32_t kMonitorPollMs = 10;

thread_local const void* pumpingProxy = nullptr;

// 0 when the completion was found set, 1 for the pump's end.
uint32_t WaitCompletionOrExit(IcfxHandleWrapper* completion, IcfxHandleWrapper* pumpExit) {
  // The order gives the result its meaning: index 0 is the completion, index 1 the pump's exit.
  // Swapped, a finished registration would restart the pump.
  Event* events[2] = {cfxRpcCompletionEvent(completion), cfxRpcCompletionEvent(pumpExit)};
  return zk::qal::osdep::WaitForMultiple(2, events, false, zk::qal::osdep::kWaitNoLimit, kMonitorPollMs);
}

}  // namespace

const void* cfxRpcPumpingProxy() noexcept { return pumpingProxy; }
void cfxRpcSetPumpingProxy(const void* proxy) noexcept { pumpingProxy = proxy; }

HRESULT cfxRpcMakeCompletion(const char* signature, IcfxHandleWrapper** out) {
  *out = nullptr;
  // A test point that fires takes the path of a failed allocation, with *out already null.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
  return cfxCreateCompletionWrapper(signature, out);
}

Event* cfxRpcCompletionEvent(IcfxHandleWrapper* completion) {
  void* handle = nullptr;
  // The cast below is not checked, so the wrapper must be one whose handle is a CfxLocalEventCell.
  completion->GetHandle(&handle);
  return static_cast<CfxLocalEventCell*>(handle)->event;
}

void cfxRpcSetLocalCompletion(IcfxHandleWrapper* completion) {
  if (completion != nullptr) cfxRpcCompletionEvent(completion)->set();
}

// ---- Add

const ZKInterfaceMapEntry* CcfxRpcAddObserverMonitor::InterfaceMap(CcfxRpcAddObserverMonitor* object) {
  static const ZKInterfaceMapEntry map[] = {
      zkMapEntry<IcfxRemoteStorageMonitor>(object, &IID_IcfxRemoteStorageMonitor),
      kZKMapEndEntry,
  };
  return map;
}

void CcfxRpcAddObserverMonitor::Initialize(CcfxRpcStorageProxy* proxy, IcfxHandleWrapper* completion,
                                           IcfxHandleWrapper* pumpExit) {
  proxy_ = proxy;
  static_cast<IcfxRemoteStorage*>(proxy_)->AddRef();
  completion_ = completion;
  completion_->AddRef();
  pumpExit_ = pumpExit;
  pumpExit_->AddRef();
}

HRESULT CcfxRpcAddObserverMonitor::Wait(uint32_t* cookie) {
  // The exit event is set exactly while no pump runs, so each restart below
  // gives a pump that will take the queued request.
  while (WaitCompletionOrExit(completion_, pumpExit_) != 0) {
    const HRESULT started = proxy_->StartEventLoop(true);
    if (FAILED(started)) return started;
  }
  // The cookie place also carries failure: this reserved value in it means that the observer was
  // not registered, so it is not handed out as a cookie.
  if (cookie_ == kCfxServerChangesCookie) return E_OUTOFMEMORY;
  if (cookie != nullptr) *cookie = cookie_;
  return S_OK;
}

// The null checks cover a monitor that is released before Initialize ran.
CcfxRpcAddObserverMonitor::~CcfxRpcAddObserverMonitor() {
  if (completion_ != nullptr) completion_->Release();
  if (pumpExit_ != nullptr) pumpExit_->Release();
  if (proxy_ != nullptr) static_cast<IcfxRemoteStorage*>(proxy_)->Release();
}

// ---- Remove

const ZKInterfaceMapEntry* CcfxRpcRemoveObserverMonitor::InterfaceMap(CcfxRpcRemoveObserverMonitor* object) {
  static const ZKInterfaceMapEntry map[] = {
      zkMapEntry<IcfxRemoteStorageMonitor>(object, &IID_IcfxRemoteStorageMonitor),
      kZKMapEndEntry,
  };
  return map;
}

void CcfxRpcRemoveObserverMonitor::Initialize(const void* pumpOwner, IcfxHandleWrapper* completion,
                                              IcfxHandleWrapper* pumpExit) {
  pumpOwner_ = pumpOwner;
  completion_ = completion;
  completion_->AddRef();
  pumpExit_ = pumpExit;
  pumpExit_->AddRef();
}

HRESULT CcfxRpcRemoveObserverMonitor::Wait(uint32_t*) {
  if (pumpingProxy == pumpOwner_) return S_OK;  // waiting here would wait for ourselves
  // A pump that ended calls nobody any more: the observer may go either way.
  WaitCompletionOrExit(completion_, pumpExit_);
  return S_OK;
}

CcfxRpcRemoveObserverMonitor::~CcfxRpcRemoveObserverMonitor() {
  if (completion_ != nullptr) completion_->Release();
  if (pumpExit_ != nullptr) pumpExit_->Release();
}
