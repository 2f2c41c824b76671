#include "support/ZKMutex.h"

#include <cstdlib>

CZKMutex::CZKMutex() : impl_(new Impl) {}

CZKMutex::~CZKMutex() {
  pthread_mutex_destroy(&impl_->mutex);
  delete impl_;
}

void CZKMutex::lock() {
  pthread_mutex_lock(&impl_->mutex);
  if (impl_->held.load(std::memory_order_acquire) != 0) std::abort();
  impl_->owner.store(pthread_self(), std::memory_order_relaxed);
  impl_->held.store(1, std::memory_order_release);
}

void CZKMutex::unlock() {
  impl_->held.store(0, std::memory_order_release);
  impl_->owner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&impl_->mutex);
}

bool CZKMutex::isHeldByCaller() const {
  return impl_->held.load(std::memory_order_acquire) != 0 &&
         pthread_equal(impl_->owner.load(std::memory_order_relaxed), pthread_self());
}

// Lock-free steps: every component object's AddRef and Release runs one, so a
// shared lock would serialise every thread's object use.
int32_t zkInterlockedIncrement(int32_t* count) { return std::atomic_ref<int32_t>(*count).fetch_add(1) + 1; }

int32_t zkInterlockedDecrement(int32_t* count) { return std::atomic_ref<int32_t>(*count).fetch_sub(1) - 1; }

bool zkInterlockedIncrementUnless(int32_t* count, int32_t refused, int32_t* result) {
  std::atomic_ref<int32_t> shared(*count);
  int32_t seen = shared.load();
  while (seen != refused) {
    if (shared.compare_exchange_weak(seen, seen + 1)) {
      *result = seen + 1;
      return true;
    }
  }
  *result = seen;
  return false;
}

bool zkInterlockedDecrementFrom(int32_t* count, int32_t floor, int32_t* result) {
  std::atomic_ref<int32_t> shared(*count);
  int32_t seen = shared.load();
  while (seen >= floor) {
    if (shared.compare_exchange_weak(seen, seen - 1)) {
      *result = seen - 1;
      return true;
    }
  }
  *result = seen;
  return false;
}
