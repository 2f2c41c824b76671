#pragma once
// What a class proxy asks of the configuration it belongs to: whether it is
// connected, its lock, a reload of the class from the service, and other class
// proxies (base classes). The client configuration answers it.
//
// Internal to the client library: never handed out, never queried for.
#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxClientClass;

class IcfxClientClassHost : public IUnknown {
 public:
  virtual bool IsConnectedForProxy() = 0;
  // Recursive; held around every operation of the proxy that reads its state
  // and around every change of its count.
  virtual zk::qal::osdep::RecursiveMutex& ProxyLock() = 0;
  // Fetches the class buffer of the proxy's ID and has the proxy Load it;
  // the load's result, or the fetch's failure.
  virtual HRESULT ReloadClass(CcfxClientClass* proxy) = 0;
  // The proxy of that class, with a reference for the caller.
  virtual HRESULT GetClassProxy(const cfxID& id, CcfxClientClass** out) = 0;
  // The reference a proxy holds on its host while somebody besides the cache
  // holds it (cfxProxyPin.h). A host that tells its callers' references from
  // its proxies' counts these apart.
  virtual void Pin() { AddRef(); }
  virtual void Unpin() { Release(); }

 protected:
  ~IcfxClientClassHost() = default;
};
