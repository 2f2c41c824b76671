/*
 * Wraps a pthread mutex with a held flag and an owner, so that a thread can ask whether it holds
 * the lock without taking it. The bookkeeping is written only between acquiring and releasing the
 * mutex. The count functions share one instance, which makes them atomic against each other, but
 * not against code that changes a count directly.
 */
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
  // Stored before held is published with release order, so a reader that sees held as 1 also sees
  // this owner.
  impl_->owner.store(pthread_self(), std::memory_order_relaxed);
  impl_->held.store(1, std::memory_order_release);
}

void CZKMutex::unlock() {
  // Cleared while the mutex is still locked: done after the release, it could erase the next
  // holder's mark.
  impl_->held.store(0, std::memory_order_release);
  impl_->owner.store(pthread_t{}, std::memory_order_relaxed);
  pthread_mutex_unlock(&impl_->mutex);
}

bool CZKMutex::isHeldByCaller() const {
  return impl_->held.load(std::memory_order_acquire) != 0 &&
         pthread_equal(impl_->owner.load(std::memory_order_relaxed), pthread_self());
}

namespace {

// Never destroyed, so that counts still work in destructors of other statics.
CZKMutex& CountMutex() {
  static CZKMutex* mutex = new CZKMutex;
  return *mutex;
}

}  // namespace

int32_t zkInterlockedIncrement(int32_t* count) {
  CZKMutex& mutex = CountMutex();
  mutex.lock();
  int32_t value = ++*count;
  mutex.unlock();
  return value;
}

int32_t zkInterlockedDecrement(int32_t* count) {
  CZKMutex& mutex = CountMutex();
  mutex.lock();
  int32_t value = --*count;
  mutex.unlock();
  return value;
}

bool zkInterlockedIncrementUnless(int32_t* count, int32_t refused, int32_t* result) {
  CZKMutex& mutex = CountMutex();
  mutex.lock();
  const bool step = *count != refused;
  if (step) ++*count;
  *result = *count;
  mutex.unlock();
  return step;
}

bool zkInterlockedDecrementFrom(int32_t* count, int32_t floor, int32_t* result) {
  CZKMutex& mutex = CountMutex();
  mutex.lock();
  // With floor 1, a count of 1 drops to 0 and answers true, while a count of 0 stays and answers
  // false.
  const bool step = *count >= floor;
  if (step) --*count;
  *result = *count;
  mutex.unlock();
  return step;
}
