#pragma once
// CcfxRpcContextLife: the life of one server context of a storage proxy,
// shared with the handles of the enumerators opened on it. The service ends
// those enumerators with the context, and a reconnection frees the binding
// they were opened on; so a handle reaches the service only through this,
// and only while the context lives.
//
// What it keeps true: once End has returned, no call through WhileAlive runs
// or will run; End waits for the calls in flight.
#include <mutex>
#include <shared_mutex>

#include "rpc/Rpc.h"

class CcfxRpcContextLife {
 public:
  explicit CcfxRpcContextLife(RPC_BINDING_HANDLE binding) : binding_(binding) {}
  CcfxRpcContextLife(const CcfxRpcContextLife&) = delete;
  CcfxRpcContextLife& operator=(const CcfxRpcContextLife&) = delete;

  // Runs call(binding) and answers true while the context lives; false, with
  // nothing run, once it has ended.
  template <class Call>
  bool WhileAlive(Call&& call) {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    if (binding_ == nullptr) return false;
    call(binding_);
    return true;
  }
  void End() {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    binding_ = nullptr;
  }

 private:
  std::shared_mutex mutex_;
  RPC_BINDING_HANDLE binding_;  // null once ended
};
