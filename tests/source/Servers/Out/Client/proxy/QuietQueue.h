#pragma once
// A change queue that takes no requests and dispatches nothing, for tests of
// the storage proxy where no change reaches it: its pump ends at once, a
// status change is accepted (a test may override that to record it), and its
// last release deletes it.
#include <atomic>
#include <cstdint>

#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"

namespace clienttest {

class QuietQueue : public IcfxRemoteEventQueue {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueueAddObserver(IcfxRemoteStorageObserver*, IcfxHandleWrapper*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT QueueRemoveObserver(uint32_t, IcfxHandleWrapper*) override { return E_NOTIMPL; }
  HRESULT QueueNotifyChanges(uint32_t, uint32_t, const unsigned char*) override { return E_NOTIMPL; }
  HRESULT QueueConnectionStatusChange(BOOL, IcfxHandleWrapper*) override { return S_OK; }
  HRESULT WaitForEvents(IcfxRemoteEventHandler*, int32_t) override { return 1; }
  HRESULT SignalQueued() override { return S_OK; }
  HRESULT SignalTerminate() override { return S_OK; }
  HRESULT Reinitialize(const wchar_t*, const wchar_t*) override { return S_OK; }

 private:
  std::atomic<uint32_t> references_{1};
};

}  // namespace clienttest
