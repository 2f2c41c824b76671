#pragma once
// CcfxRpcControlThread: owns the listener of an activated service and, on the
// thread "CfxRpcControl", waits for the stop request; then it takes the
// interfaces off the locator, stops listening, unregisters both interfaces
// and frees itself.
//
// The activation handle is its run thread (XRunThread). Releasing the handle
// (Release) asks for the stop and, from any other thread, waits until the
// whole server is down. Kept true: nothing joins a thread from itself. A
// release on the control thread itself only asks for the stop; the thread
// then frees the handle once it has ended. A release from inside a call of
// the service's interfaces would wait for its own worker: never done (the
// service stops from the service program's signal thread).
#include <memory>

#include "source/Servers/Out/Server/CcfxRpcListenerThread.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/Event.h"

class CcfxRpcSingletonServer;

class CcfxRpcControlThread {
 public:
  class XRunThread;

  explicit CcfxRpcControlThread(CcfxRpcSingletonServer& owner);
  // Only for an object whose Start failed; a started one frees itself.
  ~CcfxRpcControlThread();
  CcfxRpcControlThread(const CcfxRpcControlThread&) = delete;
  CcfxRpcControlThread& operator=(const CcfxRpcControlThread&) = delete;

  // S_OK, E_OUTOFMEMORY, or the listener's failure (nothing left registered).
  HRESULT Start(const zk::qal::String& endpoint, bool offline);
  // The activation handle once Start succeeded.
  XRunThread* RunThread() const noexcept { return runThread_; }
  // Releases an activation handle (null: nothing).
  static void Release(void* activation);

 private:
  CcfxRpcSingletonServer& owner_;
  std::unique_ptr<CcfxRpcListenerThread> listener_;
  zk::qal::osdep::Event stopEvent_{true, false};
  XRunThread* runThread_ = nullptr;
};
