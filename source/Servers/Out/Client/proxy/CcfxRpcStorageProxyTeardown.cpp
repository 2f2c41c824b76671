// The storage proxy's client settings, and its threads' forced end when a
// client leaked the proxy past the library's unload.
#include <algorithm>

#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"

namespace {
constexpr uint32_t kDefaultCollectorIntervalMs = 20000;
}  // namespace

uint32_t CcfxRpcStorageProxy::ApplyCacheSettings(const cfxStartupOptions* options) {
  // Only an offline storage has a settings file of its own, under its upper-cased name.
  const std::wstring name = CcfxRpcConnectionManager::NameOf(options);
  BOOL offline = 0;
  wchar_t* offlineName = nullptr;
  if (FAILED(cfxIsOfflineStorage(name.c_str(), &offline, &offlineName))) offline = 0;
  if (offline != 0 && offlineName != nullptr) cfxWcsupr(offlineName);
  uint32_t limit = 0;
  uint32_t minimum = 0;
  uint32_t percentage = 0;
  uint32_t interval = kDefaultCollectorIntervalMs;
  const HRESULT read = cfxGetClientCacheSettings(nullptr, nullptr, nullptr, nullptr, &limit, &minimum, &percentage,
                                                 &interval, offline != 0 && offlineName != nullptr, offlineName);
  cfxFree(offlineName);
  if (FAILED(read)) return kDefaultCollectorIntervalMs;
  // A collector without a pause would spin.
  interval = std::max(interval, kShortestCollectorIntervalMs);
  IcfxBufferCache* cache = cache_;
  cache->SetCacheLimit(limit);
  cache->SetCacheFlushFraction(percentage / 100.0);
  IcfxBufferCache3* third = nullptr;
  if (SUCCEEDED(cache->QueryInterface(IID_IcfxBufferCache3, reinterpret_cast<void**>(&third)))) {
    third->SetCacheMinimumLimit(minimum);
    third->Release();
  }
  return interval;
}

void CcfxRpcStorageProxy::ForceTerminateThreads() {
  EndPumpForGood();
  StopCollector();
  cfTraceIfFlagged("Leaky client caused force-termination of PumpEvents and GC threads.", kCfTraceProgress);
}

bool CcfxRpcStorageProxy::AddRefUnlessDying() {
  if (dying_) return false;
  static_cast<IcfxRemoteStorage*>(this)->AddRef();
  return true;
}
