// Ordinary, managed and guarded threads (the last through the expert view) take
// the quantum at once, with a slice short enough that take-overs happen all the
// time: no thread may ever find the lock owned by another while it believes it
// holds it, and every thread ends by its deadline. Bounded rounds; CFX_LONG_TESTS=1
// runs ten times as many. scripts/tsan runs it under ThreadSanitizer.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

using LockStressTest = LockTest;

TEST_F(LockStressTest, OrdinaryManagedAndGuardedThreadsNeverShareTheQuantum) {
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 2000 : 200;
  Slice(2);
  // A thread that owns the quantum where nothing may take it over (inside a guard,
  // or as the one managed thread: the two managed clients exclude each other) is
  // "inside". Two threads inside at once, or one inside that does not own the lock,
  // would be two owners.
  std::atomic<int> inside{0};
  std::atomic<int> faults{0};
  std::atomic<int> refused{0};
  auto enter = [&] {
    if (inside.fetch_add(1) != 0) ++faults;
    if (!(QuantumLockTestAccess::Owner(*lock) == zk::qal::osdep::GetCurrentThreadID())) ++faults;
  };
  auto leave = [&] {
    if (!(QuantumLockTestAccess::Owner(*lock) == zk::qal::osdep::GetCurrentThreadID())) ++faults;
    inside.fetch_sub(1);
  };
  auto count = [&](HRESULT result) {
    if (result == CFX_E_LOCKDENIED) ++refused;
  };

  auto ordinary = [&] {
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        // Holds the lock past a slice without a guard: a managed thread may take it.
        if (lock->QLock() == S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        count(lock->QUnlock());
        continue;
      }
      const CcfxCoOptGuard guard(lock);
      const HRESULT locked = lock->QLock();
      count(locked);
      if (locked == S_OK) {
        enter();
        if (lock->QLock() == S_OK) std::this_thread::yield();  // a larger quantum
        leave();
      }
      count(lock->QUnlock());
    }
  };
  auto managed = [&](cfxID client) {
    for (int round = 0; round < rounds; ++round) {
      configuration->GetTransactionLock(client);
      if (lock->QLock() == S_OK) {
        enter();
        std::this_thread::yield();
        leave();
      }
      lock->QUnlock();
      configuration->ReleaseTransactionLock(client);
    }
  };
  auto guarded = [&] {
    for (int round = 0; round < rounds; ++round) {
      IcfxObject* made = nullptr;
      {
        // The expert's own guard around two view calls, as a view call nested in
        // another would hold one.
        const CcfxCoOptGuard guard(lock);
        const HRESULT created = view->CreateInstance(CoreClassGuid(kDeviceID), 1, &made);
        count(created);
        if (SUCCEEDED(created)) {
          enter();
          if (FAILED(made->SetU32(kGroupTag, static_cast<uint32_t>(round)))) ++faults;
          leave();
        }
      }
      if (made != nullptr) made->Release();
      count(view->Revert());
    }
  };

  std::vector<std::function<void()>> bodies = {ordinary, ordinary, guarded, guarded,
                                               [&] { managed(kClientA); }, [&] { managed(kClientB); }};
  std::vector<std::future<void>> ends;
  std::vector<std::thread> threads;
  for (auto& body : bodies) {
    std::packaged_task<void()> task(body);
    ends.push_back(task.get_future());
    threads.emplace_back(std::move(task));
  }
  for (auto& end : ends) {
    if (end.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "a thread did not end by its deadline: a deadlock";
      std::abort();  // its thread cannot be joined
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0) << "two threads owned the quantum, or a guarded owner lost it";
  std::printf("%d calls refused after a take-over\n", refused.load());
  // Outsiders stay refused until a managed owner releases the lock.
  Actor managedAtEnd;
  managedAtEnd.Do([&] { return configuration->GetTransactionLock(kClientC); });
  EXPECT_EQ(managedAtEnd.Do([&] { return lock->QLock(); }), S_OK);
  EXPECT_EQ(managedAtEnd.Do([&] { return lock->QUnlock(); }), S_OK);
  managedAtEnd.Do([&] { return configuration->ReleaseTransactionLock(kClientC); });
  EXPECT_TRUE(Free());
  EXPECT_EQ(QuantumLockTestAccess::ActiveGuards(*lock), 0u);
  config->Revert();
}

}  // namespace
}  // namespace cfxtest
