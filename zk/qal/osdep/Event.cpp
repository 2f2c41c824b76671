#include "zk/qal/osdep/Event.h"

#include <cerrno>
#include <ctime>

#include "zk/qal/osdep/OSException.h"

namespace zk::qal::osdep {

namespace {

// Holds the event's mutex for one scope.
class Hold {
 public:
  explicit Hold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~Hold() { pthread_mutex_unlock(&mutex_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset), signalled_(initiallySet) {
  pthread_condattr_t attributes;
  int error = pthread_condattr_init(&attributes);
  if (error == 0) {
    error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (error == 0) error = pthread_cond_init(&condition_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (error != 0) ZK_QAL_THROW(PosixError, error);
  error = pthread_mutex_init(&mutex_, nullptr);
  if (error != 0) {
    pthread_cond_destroy(&condition_);
    ZK_QAL_THROW(PosixError, error);
  }
}

Event::~Event() {
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

void Event::set() {
  Hold hold(mutex_);
  signalled_ = true;
  if (manualReset_)
    pthread_cond_broadcast(&condition_);
  else
    pthread_cond_signal(&condition_);
}

void Event::reset() {
  Hold hold(mutex_);
  signalled_ = false;
}

bool Event::isSet() {
  Hold hold(mutex_);
  return signalled_;
}

bool Event::tryWait() {
  Hold hold(mutex_);
  bool result = signalled_;
  if (!manualReset_) signalled_ = false;
  return result;
}

void Event::wait() {
  Hold hold(mutex_);
  while (!signalled_) pthread_cond_wait(&condition_, &mutex_);
  if (!manualReset_) signalled_ = false;
}

bool Event::wait(uint32_t milliseconds) {
  if (milliseconds == 0) return tryWait();
  if (milliseconds == kInfinite) {
    wait();
    return true;
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  Hold hold(mutex_);
  while (!signalled_) {
    if (pthread_cond_timedwait(&condition_, &mutex_, &deadline) == ETIMEDOUT) break;
  }
  bool result = signalled_;
  if (!manualReset_) signalled_ = false;
  return result;
}

void Event::clearIfAutoReset() {
  if (!manualReset_) reset();
}

}  // namespace zk::qal::osdep
