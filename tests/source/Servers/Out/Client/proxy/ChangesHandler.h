#pragma once
// A pump-thread handler for tests and benchmarks that look only at change
// buffers and connection news. It lives on the caller's stack, so it counts no
// references, and it answers observer requests as a proxy with none would.
// And a queue held by a pointer that releases it.
#include <cstdint>
#include <memory>

#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"

namespace cfxtest {

class ChangesHandler : public IcfxRemoteEventHandler {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT HandleObserverAdd(IcfxRemoteStorageObserver*, IcfxHandleWrapper*, uint32_t*) override { return S_OK; }
  HRESULT HandleObserverRemove(uint32_t, IcfxHandleWrapper*) override { return 0; }
  HRESULT HandleConnectionStatusChange(BOOL, IcfxHandleWrapper*) override { return S_OK; }
};

struct QueueRelease {
  void operator()(IcfxRemoteEventQueue* queue) const { queue->Release(); }
};
using QueuePtr = std::unique_ptr<IcfxRemoteEventQueue, QueueRelease>;

}  // namespace cfxtest
