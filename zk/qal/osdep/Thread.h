#pragma once
// zk::qal::osdep::Thread: the base of every thread the system starts. A
// subclass implements run(); start() creates the POSIX thread, which names
// itself, blocks every signal and calls run(). Subclass destructors call
// stop() so that the thread has ended before its object goes, unless the
// thread detached itself: it then owns its object and deletes it once run()
// has returned.
//
// Nine priority levels (0..8, 4 normal) map through a table onto a scheduling
// policy (high 16 bits of an entry) and a priority (low 16 bits).
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "zk/qal/String.h"
#include "zk/qal/osdep/RecursiveMutex.h"

namespace zk::qal::osdep {

class Thread {
 public:
  static constexpr uint32_t kLevelCount = 9;
  static constexpr uint32_t kNormalLevel = 4;
  // The default stack of a thread started without a size on a real-time kernel.
  static constexpr uint32_t kRealTimeStackSize = 0x40000;

  Thread();
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates the thread with an optional name (null: the system's) and stack
  // size in bytes (0: the default). Throws PosixError; nothing is started then.
  void start(const char* name, uint32_t stackSize = 0);
  void start(uint32_t stackSize = 0) { start(nullptr, stackSize); }
  // Waits for the thread once; from the thread itself it returns at once.
  void join();
  void stop() { join(); }
  // Called by the thread itself during run(): nobody joins it any more, and it
  // deletes this object once run() has returned, so the caller must not use
  // the object after run() returns, nor join it. From any other thread it does
  // nothing and answers false. The system thread is not left running on its
  // own: it is joined once it has ended, by a later start() or by
  // joinEnded(); one that detaches after the process's exit joined them goes
  // by itself.
  bool detach() noexcept;
  // Waits, at most `limitMs` in all, for every thread that detached itself
  // and has not been joined yet (never the caller), so that none still runs
  // afterwards; one that does not end in time is let go. Run at the process's
  // exit (a thread ending while the exit's leak check stops the others can
  // crash it) and by an unload that ended threads.
  static void joinEnded(uint32_t limitMs = kEndedJoinLimitMs) noexcept;
  static constexpr uint32_t kEndedJoinLimitMs = 10000;
  bool isCurrentThread() const noexcept;

  // The level of the thread's current policy and priority: 4 for the normal
  // policy, else the first level whose priority is at least the thread's.
  // Throws PosixError.
  uint32_t getPriority();
  // Applies the table entry of `level`; above 8 throws InvalidArgument, a
  // refusal by the system PosixError (the stored policy is then already set).
  void setPriority(uint32_t level);
  // Relative priority -4..4 is level r + 4.
  void setRelativePriority(int32_t relative);
  void resetPriorityTable() noexcept;

  static void yield() noexcept;

  // The stack size start() asks for: `stackSize` plus the guard, or just
  // `stackSize` when the sum would not fit 32 bits.
  static uint32_t StackSizeWithGuard(uint32_t stackSize, uint64_t guardSize) noexcept;

 protected:
  // The thread's work; its value is the thread's exit value.
  virtual int32_t run() = 0;

 private:
  static void* threadMain(void* record);

  pthread_t handle_{};
  bool started_ = false;  // handle_ holds a thread
  bool joined_ = false;
  bool deletesItself_ = false;  // written and read by the thread itself only
  RecursiveMutex joinLock_;
  // Set by start() once it has stored the handle; run() begins only then. A flag,
  // not a lock held across run(): the running thread holds nothing that start()'s
  // caller took, so no lock taken before a start orders against the thread's own.
  std::atomic<bool> launched_{false};
  int32_t policy_ = 0;
  uint32_t priorityTable_[kLevelCount];
};

// A copyable thread identifier; 0 means no thread.
class ThreadID {
 public:
  ThreadID() noexcept = default;
  explicit ThreadID(pthread_t value) noexcept : value_(value) {}

  bool operator==(const ThreadID& other) const noexcept { return value_ == other.value_; }
  bool operator<(const ThreadID& other) const noexcept { return value_ < other.value_; }
  bool isCurrent() const noexcept { return pthread_equal(value_, pthread_self()) != 0; }
  // Upper-case hexadecimal without leading zeros.
  String toString() const;
  pthread_t value() const noexcept { return value_; }

 private:
  pthread_t value_ = 0;
};

ThreadID GetCurrentThreadID() noexcept;

// Names the calling thread as the kernel shows it: a name longer than 15
// bytes becomes its first 6 bytes, "..." and its last 6; spaces become '_'.
void SetCurrentThreadName(const char* name) noexcept;

}  // namespace zk::qal::osdep
