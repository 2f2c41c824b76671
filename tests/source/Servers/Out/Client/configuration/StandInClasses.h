#pragma once
// The class proxies a stand-in configuration hands out, kept the way the
// client configuration's cache keeps them: made from the class buffers the
// test gave it, stale so that the first read reloads, held once by the
// stand-in's map until it goes. `Buffers` maps an ID to its bytes, `Proxies`
// an ID to its proxy.
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/configuration/IcfxClientObjectHost.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace cfxtest {

template <class Buffers>
HRESULT StandInReloadClass(const Buffers& buffers, CcfxClientClass* proxy) {
  const auto found = buffers.find(proxy->ID());
  if (found == buffers.end()) return CFX_E_NOTFOUND;
  CcfxInputStream stream(static_cast<uint32_t>(found->second.size()), found->second.data());
  return proxy->Load(stream);
}

template <class Buffers, class Proxies>
HRESULT StandInClassProxy(IcfxClientObjectHost* host, const Buffers& buffers, Proxies& proxies, const cfxID& id,
                          CcfxClientClass** out) {
  zk::qal::osdep::RecursiveMutexLock held(host->ProxyLock());
  auto cached = proxies.find(id);
  if (cached == proxies.end()) {
    if (buffers.count(id) == 0) return CFX_E_NOTFOUND;
    CZKComObject<CcfxClientClass>* made = nullptr;
    if (FAILED(CZKComObject<CcfxClientClass>::CreateInstance(&made))) return E_OUTOFMEMORY;
    made->Initialize(host, id);
    made->SetStateBits(kcfxProxyStale);
    static_cast<IcfxClass*>(made)->AddRef();
    made->SetHeldByCache(true);
    cached = proxies.emplace(id, made).first;
  }
  static_cast<IcfxClass*>(cached->second)->AddRef();
  *out = cached->second;
  return S_OK;
}

template <class Proxies>
void ReleaseStandInClasses(Proxies& proxies) {
  for (auto& [id, proxy] : proxies) {
    proxy->SetHeldByCache(false);
    static_cast<IcfxClass*>(proxy)->Release();
  }
}

}  // namespace cfxtest
