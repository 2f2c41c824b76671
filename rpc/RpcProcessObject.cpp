#include "rpc/RpcProcessObject.h"

#include <mutex>

namespace {

// Both live as long as the code: nothing to destroy, usable at any time.
constinit std::mutex g_lock;
constinit RpcProcessObjectBase* g_made = nullptr;

}  // namespace

void* RpcProcessObjectBase::makeListed() {
  std::lock_guard hold(g_lock);
  if (void* made = object_.load(std::memory_order_relaxed)) return made;  // another thread made it
  void* fresh = make_();
  next_ = g_made;
  g_made = this;
  object_.store(fresh, std::memory_order_release);
  return fresh;
}

void RpcReleaseProcessObjects() {
  for (;;) {
    RpcProcessObjectBase* holder = nullptr;
    void* object = nullptr;
    {
      std::lock_guard hold(g_lock);
      if (g_made == nullptr) return;
      holder = g_made;
      g_made = holder->next_;
      holder->next_ = nullptr;
      object = holder->object_.exchange(nullptr, std::memory_order_acq_rel);
    }
    // Freed outside the lock: a destructor that used another object would make
    // it again, and it would be freed in a later turn.
    holder->free_(object);
  }
}
