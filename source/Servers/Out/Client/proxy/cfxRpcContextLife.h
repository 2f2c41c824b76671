#pragma once
// CcfxRpcContextLife: the life of one server context of a storage proxy,
// shared with the handles of the enumerators opened on it. The service ends
// those enumerators with the context, and a reconnection frees the binding
// they were opened on; so a handle reaches the service only through this,
// and only while the context lives. Its calls hold the proxy's calls lock as
// the proxy's own do (shared; exclusively for one with a time-out of its
// own), so no call on the shared binding runs with another's time-out.
//
// What it keeps true: once End has returned, no call through WhileAlive runs
// or will run; End waits for the calls in flight. Locks: the calls lock
// before the life's own.
#include <mutex>
#include <shared_mutex>

#include "rpc/Rpc.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"

class CcfxRpcContextLife {
 public:
  // `calls`: the proxy's calls lock; null: one of the life's own.
  explicit CcfxRpcContextLife(RPC_BINDING_HANDLE binding, std::shared_mutex* calls = nullptr)
      : binding_(binding), calls_(calls != nullptr ? calls : &ownCalls_) {}
  CcfxRpcContextLife(const CcfxRpcContextLife&) = delete;
  CcfxRpcContextLife& operator=(const CcfxRpcContextLife&) = delete;

  // Runs call(binding) and answers true while the context lives; false, with
  // nothing run, once it has ended.
  template <class Call>
  bool WhileAlive(Call&& call) {
    std::shared_lock<std::shared_mutex> onBinding(*calls_);
    return Run(call);
  }
  // The same alone on the binding, with its time-out set to `timeoutMs` and
  // the binding's own put back after.
  template <class Call>
  bool WhileAliveAlone(int32_t timeoutMs, Call&& call) {
    std::unique_lock<std::shared_mutex> alone(*calls_);
    return Run([&](RPC_BINDING_HANDLE binding) {
      const cfxRpcTimeoutScope limited(binding, timeoutMs);
      call(binding);
    });
  }
  // Its caller may hold the calls lock.
  void End() {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    binding_ = nullptr;
  }

 private:
  template <class Call>
  bool Run(Call&& call) {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    if (binding_ == nullptr) return false;
    call(binding_);
    return true;
  }

  std::shared_mutex mutex_;
  RPC_BINDING_HANDLE binding_;  // null once ended
  std::shared_mutex ownCalls_;
  std::shared_mutex* calls_;
};
