/*
 * Runs test steps on a dedicated thread and prepares the lock tests' fixture. Start queues a step
 * and returns its future, Loop takes steps out in order, and Do is Start with a bounded wait. The
 * queue and the stop flag are shared under one mutex.
 */
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {

Actor::Actor() {
  std::promise<zk::qal::osdep::ThreadID> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(zk::qal::osdep::GetCurrentThreadID());
    Loop();
  });
  // Blocks until the new thread has reported its ID, so Id() is valid once the constructor
  // returns.
  id_ = id.get();
}

Actor::~Actor() {
  {
    const std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void Actor::Loop() {
  for (;;) {
    std::packaged_task<HRESULT()> step;
    {
      std::unique_lock hold(mutex_);
      queued_.wait(hold, [&] { return stopping_ || !steps_.empty(); });
      // Empty here means stopping: with two steps still queued at destruction, both run before the
      // loop returns.
      if (steps_.empty()) return;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // Run without the mutex, so Start can queue more while this step blocks.
    step();
  }
}

std::future<HRESULT> Actor::Start(std::function<HRESULT()> step) {
  std::packaged_task<HRESULT()> task(std::move(step));
  std::future<HRESULT> done = task.get_future();
  {
    const std::lock_guard hold(mutex_);
    steps_.push_back(std::move(task));
  }
  queued_.notify_one();
  return done;
}

HRESULT Actor::Do(std::function<HRESULT()> step) {
  std::future<HRESULT> done = Start(std::move(step));
  if (!Ready(done)) {
    ADD_FAILURE() << "a step did not end by its deadline";
    std::abort();  // its thread cannot be joined
  }
  return done.get();
}

void LockTest::SetUp() {
  ConfigTest::SetUp();
  lock = ConfigurationTestAccess::QuantumLock(*configuration);
  view = ConfigurationTestAccess::View(*configuration);
}

bool LockTest::Exists(const cfxID& id) {
  IcfxObject* object = nullptr;
  const HRESULT found = config->GetObject(id, &object);
  if (object != nullptr) object->Release();
  return SUCCEEDED(found);
}

cfxID LockTest::CreateID(int32_t classID) {
  IcfxObject* object = Create(classID);
  // A failed creation gives the all-zero ID.
  if (object == nullptr) return cfxID{};
  const cfxID id = IdOf(object);
  object->Release();
  return id;
}

}  // namespace cfxtest
