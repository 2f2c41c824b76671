#include "zk/qal/osdep/Event.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "zk/qal/NeverDestroyed.h"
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

// The bell of every Event in the process. A ring counts up `rings_` and then
// wakes the sleepers, if any; a sleeper counts itself in `sleepers_` before it
// looks at `rings_` under the mutex. Both orders are sequentially consistent,
// so either the ring sees the sleeper and wakes it, or the sleeper sees the
// ring and does not sleep.
class ProcessBell final : public WakeBell {
 public:
  uint32_t ticket() noexcept override { return rings_.load(); }

  void sleepPast(uint32_t ticket, uint32_t milliseconds) noexcept override {
    std::unique_lock<std::mutex> hold(mutex_);
    sleepers_.fetch_add(1);
    rung_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return rings_.load() != ticket; });
    sleepers_.fetch_sub(1);
  }

  void ring() noexcept {
    rings_.fetch_add(1);
    if (sleepers_.load() == 0) return;
    { const std::lock_guard<std::mutex> hold(mutex_); }
    rung_.notify_all();
  }

 private:
  std::atomic<uint32_t> rings_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable rung_;
};

ProcessBell& TheProcessBell() {
  static NeverDestroyed<ProcessBell> bell;
  return bell.get();
}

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
  {
    Hold hold(mutex_);
    signalled_ = true;
    if (manualReset_)
      pthread_cond_broadcast(&condition_);
    else
      pthread_cond_signal(&condition_);
  }
  TheProcessBell().ring();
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

WakeBell* Event::bell() noexcept { return &TheProcessBell(); }

}  // namespace zk::qal::osdep
