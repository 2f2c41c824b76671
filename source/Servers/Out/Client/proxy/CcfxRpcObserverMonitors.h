#pragma once
// The monitors a storage proxy hands out for a queued observer registration or
// removal. Each holds one reference on its completion wrapper and on the
// proxy's pump-exit wrapper (both process-local events, which nothing outside
// the process can set), released when it goes.
#include <cstdint>

#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"

class CcfxRpcStorageProxy;
class IcfxHandleWrapper;

namespace zk::qal::osdep {
class Event;
}

// Waits for the pump thread to register the observer. A pump that ended
// before it took the request is replaced, so Wait never waits for nothing.
// Kept true: the cookie place outlives the queued request (the request is
// queued only through a monitor that the caller holds until Wait returns).
class CcfxRpcAddObserverMonitor : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                                  public IcfxRemoteStorageMonitor {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcAddObserverMonitor* object);

  // Holds a reference on the proxy, so a restart never meets a dead one.
  void Initialize(CcfxRpcStorageProxy* proxy, IcfxHandleWrapper* completion, IcfxHandleWrapper* pumpExit);
  uint32_t* CookiePlace() { return &cookie_; }
  // S_OK with the cookie, or E_OUTOFMEMORY when the registration failed.
  HRESULT Wait(uint32_t* cookie) override;

 protected:
  CcfxRpcAddObserverMonitor() = default;
  ~CcfxRpcAddObserverMonitor();

 private:
  CcfxRpcStorageProxy* proxy_ = nullptr;
  IcfxHandleWrapper* completion_ = nullptr;
  IcfxHandleWrapper* pumpExit_ = nullptr;
  uint32_t cookie_ = 0;  // written by the pump thread before it sets the completion, read after
};

// Waits for the pump thread to remove the observer, or to end. On the pump
// thread itself Wait returns at once: the removal took effect already.
class CcfxRpcRemoveObserverMonitor : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                                     public IcfxRemoteStorageMonitor {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcRemoveObserverMonitor* object);

  void Initialize(const void* pumpOwner, IcfxHandleWrapper* completion, IcfxHandleWrapper* pumpExit);
  // S_OK; the cookie is not written.
  HRESULT Wait(uint32_t* cookie) override;

 protected:
  CcfxRpcRemoveObserverMonitor() = default;
  ~CcfxRpcRemoveObserverMonitor();

 private:
  const void* pumpOwner_ = nullptr;  // the proxy whose pump thread needs no wait; compared only
  IcfxHandleWrapper* completion_ = nullptr;
  IcfxHandleWrapper* pumpExit_ = nullptr;
};

// The proxy whose pump runs on the calling thread, or null.
const void* cfxRpcPumpingProxy() noexcept;
void cfxRpcSetPumpingProxy(const void* proxy) noexcept;

// A fresh manual-reset process-local event, clear, in a wrapper with one
// reference. E_OUTOFMEMORY (reported with `signature`).
HRESULT cfxRpcMakeCompletion(const char* signature, IcfxHandleWrapper** out);
// The event of a process-local-event wrapper.
zk::qal::osdep::Event* cfxRpcCompletionEvent(IcfxHandleWrapper* completion);
// Sets the event of a process-local-event wrapper; null does nothing.
void cfxRpcSetLocalCompletion(IcfxHandleWrapper* completion);
