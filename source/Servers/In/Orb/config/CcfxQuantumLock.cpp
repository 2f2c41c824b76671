#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"

#include "source/Common/cfxErrors.h"

HRESULT CcfxQuantumLock::QLock() {
  std::unique_lock hold(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  released_.wait(hold, [&] { return depth_ == 0 || owner_ == self; });
  owner_ = self;
  ++depth_;
  return S_OK;
}

HRESULT CcfxQuantumLock::QUnlock() {
  {
    const std::lock_guard hold(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return CFX_E_LOCKDENIED;
    depth_ = 0;
    owner_ = std::thread::id();
  }
  released_.notify_all();
  return S_OK;
}
