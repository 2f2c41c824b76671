#include "zk/qal/osdep/Thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "tests/common/ChildProcess.h"
#include "tests/zk/qal/osdep/FileTestUtil.h"
#include "zk/qal/Exception.h"
#include "zk/qal/osdep/OSException.h"
#include "zk/qal/osdep/RealTimeKernel.h"

namespace zk::qal::osdep {
namespace {

// Runs a function on the new thread; stop() in the destructor as every
// subclass must.
class FunctionThread : public Thread {
 public:
  explicit FunctionThread(std::function<int32_t()> body) : body_(std::move(body)) {}
  ~FunctionThread() override { stop(); }

 private:
  int32_t run() override { return body_(); }
  std::function<int32_t()> body_;
};

std::string OwnComm() {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string CommOfThreadNamed(const char* name) {
  std::string comm;
  FunctionThread thread([&] {
    comm = OwnComm();
    return 0;
  });
  thread.start(name);
  thread.join();
  return comm;
}

TEST(Thread, NamesShowInTheKernelShortenedPast15Bytes) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"CfxObserverMgr", "CfxObserverMgr"},
      {"Exactly15Bytes.", "Exactly15Bytes."},
      {"CfxServiceStatus", "CfxSer...Status"},
      {"a b", "a_b"},
      {"A much longer thread name", "A_much...d_name"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommOfThreadNamed(c.given), c.shown) << c.given;
}

TEST(Thread, UnnamedThreadKeepsTheSystemName) {
  prctl(PR_SET_NAME, "osdep-parent");
  EXPECT_EQ(CommOfThreadNamed(nullptr), "osdep-parent");
}

TEST(Thread, StackSizeAddsTheGuardUnlessItWouldOverflow) {
  EXPECT_EQ(Thread::StackSizeWithGuard(65536, 4096), 69632u);
  EXPECT_EQ(Thread::StackSizeWithGuard(65536, 0), 65536u);
  EXPECT_EQ(Thread::StackSizeWithGuard(0xFFFFE000u, 0x1FFF), 0xFFFFFFFFu);
  EXPECT_EQ(Thread::StackSizeWithGuard(0xFFFFE000u, 0x2000), 0xFFFFE000u);
}

std::size_t StackOfThreadStartedWith(uint32_t requested) {
  std::size_t stack = 0;
  FunctionThread thread([&] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    return 0;
  });
  thread.start("stacked", requested);
  thread.join();
  return stack;
}

TEST(Thread, StartedWithAStackSizeGetsAtLeastThatStack) {
  for (uint32_t requested : {65536u, 1u << 20}) EXPECT_GE(StackOfThreadStartedWith(requested), requested);
}

constexpr const char* kRealTimeVariable = "CFX_THREAD_REALTIME";
constexpr int kNoNamespace = 77;

// A real-time kernel is faked by a private mount namespace whose /sys/kernel
// holds only the flag file; the checks run in a fresh process, since the
// flag is read once per process.
TEST(ThreadOnARealTimeKernel, DefaultStackIsTheRealTimeSize) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/sys/kernel", "tmpfs", 0, "size=64k") != 0)
      ::_exit(kNoNamespace);
    try {
      test::WriteFile("/sys/kernel/realtime", "1\n");
      ::_exit(test::WaitFor(test::StartSelf("ThreadOnARealTimeKernel.Inner", {{kRealTimeVariable, "1"}})));
    } catch (...) {
      ::_exit(1);  // never back into the test runner from a forked copy
    }
  }
  const int status = test::WaitFor(child);
  if (status == kNoNamespace) GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  EXPECT_EQ(status, 0) << "the checks on the real-time kernel failed; see above";
}

TEST(ThreadOnARealTimeKernel, Inner) {
  if (std::getenv(kRealTimeVariable) == nullptr)
    GTEST_SKIP() << "runs only inside the namespace made by DefaultStackIsTheRealTimeSize";
  ASSERT_TRUE(IsRealTimeKernel());
  EXPECT_EQ(StackOfThreadStartedWith(0), Thread::kRealTimeStackSize);
  EXPECT_GE(StackOfThreadStartedWith(1u << 20), 1u << 20);  // a size given still wins
}

TEST(Thread, ImpossibleStackSizeThrowsAndStartsNothing) {
  bool ran = false;
  FunctionThread thread([&] {
    ran = true;
    return 0;
  });
  EXPECT_THROW(thread.start("tiny", 1), PosixError);  // below PTHREAD_STACK_MIN
  thread.join();
  EXPECT_FALSE(ran);
  thread.start("second try", 0);  // the run lock was released
  thread.join();
  EXPECT_TRUE(ran);
}

TEST(Thread, JoinFromInsideRunReturnsAndJoinWaitsOnce) {
  Thread* self = nullptr;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool joinedItself = false;
  FunctionThread thread([&] {
    self->join();  // must not deadlock
    joinedItself = true;
    released.wait();
    return 0;
  });
  self = &thread;
  thread.start("joiner");
  release.set_value();
  thread.join();
  thread.join();
  EXPECT_TRUE(joinedItself);
  thread.start("again");  // a joined object may start once more
  thread.join();
}

TEST(Thread, RunBlocksEverySignal) {
  bool allBlocked = false;
  FunctionThread thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    allBlocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGUSR1) == 1 &&
                 sigismember(&mask, SIGINT) == 1;
    return 0;
  });
  thread.start("masked");
  thread.join();
  EXPECT_TRUE(allBlocked);
}

// A started thread that waits until the test lets it end.
class ParkedThread : public Thread {
 public:
  ~ParkedThread() override {
    release_.set_value();
    stop();
  }

 private:
  int32_t run() override {
    done_.wait();
    return 0;
  }
  std::promise<void> release_;
  std::shared_future<void> done_ = release_.get_future().share();
};

// A thread that detaches itself owns its object: it is deleted once run() has
// returned, on the thread itself, and nobody joins it. From elsewhere, and
// before a start, detach does nothing.
TEST(Thread, AThreadThatDetachesItselfDeletesItsObjectOnceRunEnds) {
  std::promise<bool> detached;
  std::promise<pid_t> deletedOn;
  class SelfOwned final : public Thread {
   public:
    SelfOwned(std::promise<bool>& detached, std::promise<pid_t>& deletedOn)
        : detached_(detached), deletedOn_(deletedOn) {}
    ~SelfOwned() override {
      stop();  // from the thread itself: returns at once
      deletedOn_.set_value(::gettid());
    }

   private:
    int32_t run() override {
      detached_.set_value(detach());
      return 0;
    }
    std::promise<bool>& detached_;
    std::promise<pid_t>& deletedOn_;
  };
  auto* thread = new SelfOwned(detached, deletedOn);
  EXPECT_FALSE(thread->detach());  // not started: nothing to detach
  thread->start("selfowned");
  auto deleted = deletedOn.get_future();
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(detached.get_future().get());
  EXPECT_NE(deleted.get(), ::gettid());

  ParkedThread parked;
  parked.start("parked");
  EXPECT_FALSE(parked.detach());  // another thread's: it stays joinable
}

// A thread that detached itself runs on after its detach (its owner's
// destructor, its own object's): joinEnded waits until it has ended, so that
// none runs on into the process's exit, whose leak check can crash on a
// thread that ends under it.
TEST(Thread, JoinEndedReturnsOnceTheThreadsThatDetachedThemselvesHaveEnded) {
  std::promise<void> detached;
  std::promise<void> gate;
  std::atomic<bool> finished{false};
  class Ending final : public Thread {
   public:
    Ending(std::promise<void>& detached, std::promise<void>& gate, std::atomic<bool>& finished)
        : detached_(detached), gate_(gate), finished_(finished) {}
    ~Ending() override { finished_ = true; }  // the last thing done on the thread

   private:
    int32_t run() override {
      detach();
      detached_.set_value();
      gate_.get_future().wait();
      return 0;
    }
    std::promise<void>& detached_;
    std::promise<void>& gate_;
    std::atomic<bool>& finished_;
  };
  (new Ending(detached, gate, finished))->start("ending");
  detached.get_future().wait();
  gate.set_value();
  Thread::joinEnded();
  EXPECT_TRUE(finished);
}

TEST(Thread, PriorityLevelsOutsideTheTableAreRefused) {
  ParkedThread thread;
  thread.start("prio");
  const std::pair<std::function<void()>, int32_t> refusals[] = {
      {[&] { thread.setPriority(9); }, 332},
      {[&] { thread.setRelativePriority(5); }, 322},
      {[&] { thread.setRelativePriority(-5); }, 322},
  };
  for (const auto& [refuse, line] : refusals) {
    try {
      refuse();
      ADD_FAILURE() << "accepted; line " << line;
    } catch (const exception::InvalidArgument& e) {
      EXPECT_STREQ(e.file(), "Thread");
      EXPECT_EQ(e.line(), line);
    }
  }
  thread.setRelativePriority(-4);  // level 0: the normal policy
  EXPECT_EQ(thread.getPriority(), Thread::kNormalLevel);
}

TEST(Thread, NormalPolicyIsLevelFourWhateverTheNiceValue) {
  ParkedThread thread;
  EXPECT_THROW(thread.getPriority(), PosixError);  // not started
  thread.start("nice");
  EXPECT_EQ(thread.getPriority(), 4u);
  thread.setPriority(0);
  EXPECT_EQ(thread.getPriority(), 4u);
}

// The level that getPriority gives a thread that put itself under `policy`
// and `priority`; -1 when the machine refuses real-time scheduling.
int64_t LevelOfThreadScheduledAs(int policy, int priority) {
  std::promise<int> scheduled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FunctionThread thread([&] {
    sched_param parameters{};
    parameters.sched_priority = priority;
    scheduled.set_value(pthread_setschedparam(pthread_self(), policy, &parameters));
    released.wait();
    return 0;
  });
  thread.start("scheduled");
  const int error = scheduled.get_future().get();
  int64_t level = -1;
  if (error == 0) level = thread.getPriority();
  release.set_value();
  thread.join();
  if (error != 0 && error != EPERM) ADD_FAILURE() << "pthread_setschedparam: " << error;
  return level;
}

TEST(Thread, RealTimePrioritiesMapOntoLevels) {
  const struct {
    int policy;
    int priority;
    int64_t level;
  } cases[] = {{SCHED_RR, 1, 5},    {SCHED_RR, 10, 5},   {SCHED_RR, 11, 6},
               {SCHED_RR, 20, 6},   {SCHED_FIFO, 21, 7}, {SCHED_FIFO, 95, 7},
               {SCHED_FIFO, 96, 8}, {SCHED_FIFO, 99, 8}};
  for (const auto& c : cases) {
    const int64_t level = LevelOfThreadScheduledAs(c.policy, c.priority);
    if (level < 0) GTEST_SKIP() << "real-time scheduling refused here (EPERM)";
    EXPECT_EQ(level, c.level) << "policy " << c.policy << " priority " << c.priority;
  }
}

TEST(Thread, SetPriorityAppliesTheTable) {
  ParkedThread thread;
  thread.start("levels");
  for (uint32_t level = 5; level < Thread::kLevelCount; ++level) {
    try {
      thread.setPriority(level);
    } catch (const PosixError& error) {
      if (error.osError() != EPERM) throw;
      GTEST_SKIP() << "real-time scheduling refused here (EPERM)";
    }
    EXPECT_EQ(thread.getPriority(), level);
  }
  thread.setRelativePriority(0);
  EXPECT_EQ(thread.getPriority(), Thread::kNormalLevel);
}

TEST(ThreadID, ComparesAndPrintsInUpperCaseHex) {
  EXPECT_TRUE(GetCurrentThreadID().isCurrent());
  EXPECT_FALSE(ThreadID().isCurrent());
  EXPECT_EQ(ThreadID(static_cast<pthread_t>(0xABC0)).toString().compare(L"ABC0"), 0);
  EXPECT_EQ(ThreadID().toString().compare(L"0"), 0);
  EXPECT_TRUE(ThreadID(static_cast<pthread_t>(1)) < ThreadID(static_cast<pthread_t>(2)));
  ThreadID other;
  std::thread([&] { other = GetCurrentThreadID(); }).join();
  EXPECT_FALSE(other == GetCurrentThreadID());
}

}  // namespace
}  // namespace zk::qal::osdep
