// Library-wide state of the service: the lockdown event held open, the stop
// event ServiceMain waits on, the activation, the load of the configuration
// and a bare listener; the clearing of killed clients' event files runs from
// the start to the cleanup.
#include "source/Servers/Out/Server/cfxServiceEntry.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Server/CcfxRpcContextManager.h"
#include "source/Servers/Out/Server/CcfxRpcControlThread.h"
#include "source/Servers/Out/Server/CcfxRpcListenerThread.h"
#include "source/Servers/Out/Server/CcfxRpcSingletonServer.h"
#include "source/Servers/Out/Server/cfxLeftOverEvents.h"
#include "source/Servers/Out/Server/cfxServiceLoad.h"
#include "source/Servers/Out/Server/cfxStartFailure.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/HResult.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"
#include "zk/qal/Exception.h"
#include "zk/qal/NeverDestroyed.h"
#include "zk/qal/osdep/Event.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

enum class LoadState { kNone, kRunning, kLoaded, kFailed };

struct ServiceState {
  // Every field below. Taken after the context manager's creation lock (a
  // load's start reports under it), never before it.
  std::mutex lock;
  std::unique_ptr<zk::qal::osdep::NamedEvent> lockdown;
  std::unique_ptr<zk::qal::osdep::Event> stopEvent;
  void* activation = nullptr;
  bool stopRequested = false;  // a stop came while no activation was held
  bool stopping = false;        // ServiceStop came: no start is told any more
  void (*started)() = nullptr;  // told once ServiceMain's activation serves
  LoadState load = LoadState::kNone;
  std::condition_variable loadChanged;  // load or stopping changed
  std::unique_ptr<CcfxRpcListenerThread> bareListener;
};

// Outlives every static destructor, and goes with the library's memory when it
// is unloaded: after ServiceCleanup (and a bare listener's stop) it holds
// nothing of the heap.
ServiceState& State() {
  static zk::qal::NeverDestroyed<ServiceState> state;
  return state.get();
}

}  // namespace

extern "C" {

int32_t ServiceInit(int32_t) {
  cfxRefreshHook();
  ServiceState& state = State();
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    if (state.lockdown == nullptr) {
      if (CFX_TEST_POINT_NT()) {
        cfxReportAllocationFailure("HRESULT ServiceInit()");
      } else {
        try {
          state.lockdown = std::make_unique<zk::qal::osdep::NamedEvent>(zk::qal::String(L"LockdownCFXEvent"),
                                                                        /*manualReset=*/true, /*initiallySet=*/false);
        } catch (const std::bad_alloc&) {
          cfxReportAllocationFailure("HRESULT ServiceInit()");
        } catch (const zk::qal::exception::Exception& error) {
          cfTraceIfFlagged("ServiceInit: the lockdown event cannot be opened", kCfTraceUnexpected);
          cfxReportStartFailure(std::string("the named event LockdownCFXEvent cannot be opened: ") +
                                error.what());
        } catch (...) {
          cfTraceIfFlagged("ServiceInit: the lockdown event cannot be opened", kCfTraceUnexpected);
          cfxReportStartFailure("the named event LockdownCFXEvent cannot be opened");
        }
      }
    }
    if (state.lockdown == nullptr) return 0;
  }
  cfxStartLeftOverClearing();
  CcfxRpcSingletonServer::Initialize();
  CcfxRpcContextManager::Initialize();
  const std::lock_guard<std::mutex> hold(state.lock);
  state.stopRequested = false;
  state.stopping = false;
  state.load = LoadState::kNone;
  if (state.stopEvent == nullptr) state.stopEvent.reset(new (std::nothrow) zk::qal::osdep::Event(true, false));
  return 0;
}

int32_t ServiceMain(int32_t) {
  ServiceState& state = State();
  void* activation = TesselCreateThread(L"/SINGLETON:ZK:CFX:3.0 /LOAD:cfxsvr.so");
  zk::qal::osdep::Event* stopEvent = nullptr;
  bool stopped = false;
  void (*started)() = nullptr;
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    if (activation != nullptr) {
      if (state.stopRequested) {
        stopped = true;
        state.stopRequested = false;
      } else {
        state.activation = activation;
      }
    }
    stopEvent = state.stopEvent.get();
    started = state.started;
  }
  if (activation == nullptr) return E_FAIL;
  if (stopped) {
    // The stop came during the activation: nobody else will release it.
    CcfxRpcControlThread::Release(activation);
    const std::lock_guard<std::mutex> hold(state.lock);
    return state.load == LoadState::kFailed ? E_FAIL : 0;
  }
  if (stopEvent == nullptr) return E_FAIL;
  bool serves = false;
  {
    std::unique_lock<std::mutex> hold(state.lock);
    state.loadChanged.wait(hold, [&] { return state.load != LoadState::kRunning || state.stopping; });
    serves = (state.load == LoadState::kNone || state.load == LoadState::kLoaded) && !state.stopping;
  }
  if (serves && started != nullptr) started();
  stopEvent->wait();
  // A load that failed for good ends the service here, unless a stop took the
  // activation first.
  void* failed = nullptr;
  bool loadFailed = false;
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    loadFailed = state.load == LoadState::kFailed;
    if (loadFailed) std::swap(failed, state.activation);
  }
  if (failed != nullptr) CcfxRpcControlThread::Release(failed);
  return loadFailed ? E_FAIL : 0;
}

int32_t ServiceStop(int32_t) {
  ServiceState& state = State();
  void* activation = nullptr;
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    activation = state.activation;
    state.activation = nullptr;
    if (activation == nullptr) state.stopRequested = true;
    state.stopping = true;
  }
  state.loadChanged.notify_all();
  if (activation == nullptr) return 0;
  CcfxRpcControlThread::Release(activation);  // waits until the listener is down
  const std::lock_guard<std::mutex> hold(state.lock);
  if (state.stopEvent != nullptr) state.stopEvent->set();
  return 0;
}

int32_t ServiceCleanup(int32_t) {
  ServiceState& state = State();
  std::unique_ptr<zk::qal::osdep::Event> stopEvent;
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    stopEvent = std::move(state.stopEvent);
  }
  stopEvent.reset();
  cfxStopLeftOverClearing();
  CcfxRpcContextManager::Uninitialize();
  CcfxRpcSingletonServer::Uninitialize();
  const std::lock_guard<std::mutex> hold(state.lock);
  state.lockdown.reset();
  return 0;
}

void ServiceSetStartedCallback(void (*started)()) {
  ServiceState& state = State();
  const std::lock_guard<std::mutex> hold(state.lock);
  state.started = started;
}

void* TesselCreateThread(const wchar_t* commandLine) {
  CcfxRpcSingletonServer* server = CcfxRpcSingletonServer::Instance();
  return server == nullptr ? nullptr : server->BeginActivation(commandLine);
}

int32_t StartServerFromService(void*) {
  ServiceState& state = State();
  const std::lock_guard<std::mutex> hold(state.lock);
  if (state.bareListener != nullptr) return 0;
  state.bareListener.reset(new (std::nothrow) CcfxRpcListenerThread(false));
  if (state.bareListener != nullptr) (void)state.bareListener->Start();
  return 0;
}

int32_t StopServerFromService(void*) {
  ServiceState& state = State();
  std::unique_ptr<CcfxRpcListenerThread> listener;
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    listener = std::move(state.bareListener);
  }
  if (listener != nullptr) listener->Stop();
  return 0;
}

}  // extern "C"

void cfxServiceLoadBegins() {
  ServiceState& state = State();
  const std::lock_guard<std::mutex> hold(state.lock);
  state.load = LoadState::kRunning;
}

void cfxServiceLoadEnds(bool loaded) {
  ServiceState& state = State();
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    state.load = loaded ? LoadState::kLoaded : LoadState::kFailed;
    // ServiceMain, once its wait ends, releases the activation (a call of the
    // service's own may be what waits for this thread).
    if (!loaded && state.stopEvent != nullptr) state.stopEvent->set();
  }
  state.loadChanged.notify_all();
}
