#include "zk/qal/osdep/Thread.h"

#include <sched.h>
#include <time.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zk/qal/Exception.h"
#include "zk/qal/NeverDestroyed.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RealTimeKernel.h"

namespace zk::qal::osdep {

namespace {

constexpr uint32_t Entry(int policy, uint32_t priority) {
  return static_cast<uint32_t>(policy) << 16 | priority;
}

constexpr uint32_t kDefaultTable[Thread::kLevelCount] = {
    Entry(SCHED_OTHER, 0), Entry(SCHED_OTHER, 0), Entry(SCHED_OTHER, 0),
    Entry(SCHED_OTHER, 0), Entry(SCHED_OTHER, 0), Entry(SCHED_RR, 10),
    Entry(SCHED_RR, 20),   Entry(SCHED_FIFO, 95), Entry(SCHED_FIFO, 99)};

// Lines recorded by the failures callers and logs know by their location.
constexpr int32_t kStackSizeLine = 604;
constexpr int32_t kCreateLine = 628;
constexpr int32_t kGetPriorityLine = 435;
constexpr int32_t kLevelLine = 332;
constexpr int32_t kSetPriorityLine = 406;
constexpr int32_t kRelativeLevelLine = 322;

// Handed to the new thread, which frees it.
struct StartRecord {
  Thread* thread;
  std::string name;
  bool named;
};

// Threads that detached themselves and have not been joined yet. Never
// destroyed: a thread may detach itself while the process exits. Its list
// holds no memory once empty, so an unloaded library leaves no block behind.
struct EndedThreads {
  std::mutex lock;
  std::vector<pthread_t> handles;
  bool exiting = false;  // the exit's join ran: a thread ending later goes by itself
};

EndedThreads& Ended() {
  static NeverDestroyed<EndedThreads> ended;
  return ended.get();
}

// Joins, without waiting, those of them that have ended.
void ReapEnded() noexcept {
  EndedThreads& ended = Ended();
  const std::lock_guard<std::mutex> hold(ended.lock);
  auto& handles = ended.handles;
  for (auto i = handles.begin(); i != handles.end();) {
    if (pthread_tryjoin_np(*i, nullptr) == 0)
      i = handles.erase(i);
    else
      ++i;
  }
  if (handles.empty()) std::vector<pthread_t>().swap(handles);
}

// At the process's exit, every thread that ended itself is gone before the
// exit handlers registered earlier (the sanitizers' leak check) run.
struct EndedJoiner {
  ~EndedJoiner() {
    {
      EndedThreads& ended = Ended();
      const std::lock_guard<std::mutex> hold(ended.lock);
      ended.exiting = true;
    }
    Thread::joinEnded();
  }
} g_endedJoiner;

}  // namespace

void Thread::joinEnded(uint32_t limitMs) noexcept {
  std::vector<pthread_t> handles;
  {
    EndedThreads& ended = Ended();
    const std::lock_guard<std::mutex> hold(ended.lock);
    handles.swap(ended.handles);
  }
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(limitMs / 1000);
  deadline.tv_nsec += static_cast<long>(limitMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (const pthread_t handle : handles) {
    if (pthread_equal(handle, pthread_self()) != 0 || pthread_timedjoin_np(handle, nullptr, &deadline) != 0)
      pthread_detach(handle);
  }
}

Thread::Thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_getschedpolicy(&attributes, &policy_);
  pthread_attr_destroy(&attributes);
  resetPriorityTable();
}

uint32_t Thread::StackSizeWithGuard(uint32_t stackSize, uint64_t guardSize) noexcept {
  if (guardSize > UINT32_MAX - stackSize) return stackSize;
  return stackSize + static_cast<uint32_t>(guardSize);
}

void Thread::start(const char* name, uint32_t stackSize) {
  ReapEnded();
  joined_ = false;
  launched_.store(false, std::memory_order_relaxed);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize > 0) {
    std::size_t guard = 0;
    if (pthread_attr_getguardsize(&attributes, &guard) != 0) guard = 0;
    const int error = pthread_attr_setstacksize(&attributes, StackSizeWithGuard(stackSize, guard));
    if (error != 0) {
      pthread_attr_destroy(&attributes);
      ZK_QAL_THROW_AT(PosixError, kStackSizeLine, error);
    }
  } else if (IsRealTimeKernel()) {
    pthread_attr_setstacksize(&attributes, kRealTimeStackSize);
  }
  auto* record = new StartRecord{this, name != nullptr ? std::string(name) : std::string(),
                                 name != nullptr};
  pthread_t handle;
  const int error = pthread_create(&handle, &attributes, &Thread::threadMain, record);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete record;
    ZK_QAL_THROW_AT(PosixError, kCreateLine, error);
  }
  handle_ = handle;
  started_ = true;
  launched_.store(true, std::memory_order_release);
  launched_.notify_all();
}

void* Thread::threadMain(void* argument) {
  auto* record = static_cast<StartRecord*>(argument);
  Thread* thread = record->thread;
  if (record->named) SetCurrentThreadName(record->name.c_str());
  delete record;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  thread->launched_.wait(false, std::memory_order_acquire);
  const int32_t result = thread->run();
  // A thread that detached itself is the last user of its object.
  if (thread->deletesItself_) delete thread;
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

bool Thread::detach() noexcept {
  if (!isCurrentThread()) return false;
  {
    EndedThreads& ended = Ended();
    const std::lock_guard<std::mutex> hold(ended.lock);
    // Nobody would join it once the exit's join ran, or without room in the list.
    bool listed = false;
    if (!ended.exiting) {
      try {
        ended.handles.push_back(handle_);
        listed = true;
      } catch (...) {
      }
    }
    if (!listed) pthread_detach(handle_);  // it goes by itself
  }
  deletesItself_ = true;
  return true;
}

void Thread::join() {
  // Tested before the join lock: a joiner holds that lock while it waits for
  // this thread, so the thread itself must never wait for it.
  if (isCurrentThread()) return;
  std::lock_guard<RecursiveMutex> hold(joinLock_);
  if (joined_ || !started_) return;  // never started: nothing to wait for
  pthread_join(handle_, nullptr);
  joined_ = true;
}

bool Thread::isCurrentThread() const noexcept {
  return started_ && pthread_equal(handle_, pthread_self()) != 0;
}

uint32_t Thread::getPriority() {
  // The system cannot be asked about a thread that was never created.
  if (!started_) ZK_QAL_THROW(PosixError, ESRCH);
  sched_param parameters{};
  if (const int error = pthread_getschedparam(handle_, &policy_, &parameters); error != 0)
    ZK_QAL_THROW_AT(PosixError, kGetPriorityLine, error);
  if (policy_ == SCHED_OTHER) return kNormalLevel;
  for (uint32_t level = 0; level + 1 < kLevelCount; ++level) {
    if (static_cast<int32_t>(priorityTable_[level] & 0xFFFF) >= parameters.sched_priority)
      return level;
  }
  return kLevelCount - 1;
}

void Thread::setPriority(uint32_t level) {
  if (level >= kLevelCount) ZK_QAL_THROW_AT(exception::InvalidArgument, kLevelLine);
  if (!started_) ZK_QAL_THROW(PosixError, ESRCH);
  const uint32_t entry = priorityTable_[level];
  const auto policy = static_cast<int32_t>(entry >> 16);
  if (policy != policy_) policy_ = policy;
  sched_param parameters{};
  parameters.sched_priority = static_cast<int>(entry & 0xFFFF);
  if (const int error = pthread_setschedparam(handle_, policy, &parameters); error != 0)
    ZK_QAL_THROW_AT(PosixError, kSetPriorityLine, error);
}

void Thread::setRelativePriority(int32_t relative) {
  const uint32_t level = static_cast<uint32_t>(relative) + kNormalLevel;
  if (level >= kLevelCount) ZK_QAL_THROW_AT(exception::InvalidArgument, kRelativeLevelLine);
  setPriority(level);
}

void Thread::resetPriorityTable() noexcept {
  std::memcpy(priorityTable_, kDefaultTable, sizeof priorityTable_);
}

void Thread::yield() noexcept { sched_yield(); }

String ThreadID::toString() const {
  char text[2 * sizeof(uintmax_t) + 1];
  std::snprintf(text, sizeof text, "%" PRIXMAX, static_cast<uintmax_t>(value_));
  return String(text);
}

ThreadID GetCurrentThreadID() noexcept { return ThreadID(pthread_self()); }

void SetCurrentThreadName(const char* name) noexcept {
  if (name == nullptr) return;
  constexpr std::size_t kMax = 15;  // the kernel keeps 15 bytes and a NUL
  constexpr std::size_t kKept = 6;
  char text[kMax + 1];
  const std::size_t length = std::strlen(name);
  if (length > kMax) {
    std::memcpy(text, name, kKept);
    std::memcpy(text + kKept, "...", 3);
    std::memcpy(text + kKept + 3, name + length - kKept, kKept);
    text[kMax] = '\0';
  } else {
    std::memcpy(text, name, length + 1);
  }
  for (char* c = text; *c != '\0'; ++c)
    if (*c == ' ') *c = '_';
  prctl(PR_SET_NAME, text);
}

}  // namespace zk::qal::osdep
