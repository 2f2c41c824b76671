// The quantum lock: ordinary owners, managed threads that take it over in slices,
// outsiders, and guarded calls that hold a take-over off; each scenario on real
// threads ordered by futures, with a shortened slice.
#include <atomic>
#include <chrono>

#include "source/Common/cfxErrors.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Drives one quantum lock from several actors and checks who owns it, how many units the owner has
// left and what becomes of pending configuration changes. The lock's answer depends on the calling
// thread, so the helpers run each call on a chosen actor. An actor becomes managed through the
// configuration before it asks for the lock; its wait then uses up the owner's units slice by
// slice and ends in a take-over. The scenarios share one fixture and run in table order, so each
// must hand back the lock, its guards and its managed state.
class QuantumLockTest : public LockTest {
 protected:
  HRESULT QLock(Actor& actor) {
    return actor.Do([this] { return lock->QLock(); });
  }
  HRESULT QUnlock(Actor& actor) {
    return actor.Do([this] { return lock->QUnlock(); });
  }
  // For a QLock expected to block: the test thread stays free to act on the owner while the actor
  // waits, where QLock() above would hold it until the call returned.
  std::future<HRESULT> StartQLock(Actor& actor) {
    return actor.Start([this] { return lock->QLock(); });
  }
  HRESULT Manage(Actor& actor, const cfxID& client = kClientA) {
    return actor.Do([this, client] { return configuration->GetTransactionLock(client); });
  }
  HRESULT Unmanage(Actor& actor, const cfxID& client = kClientA) {
    return actor.Do([this, client] { return configuration->ReleaseTransactionLock(client); });
  }
  // Creates the object on the actor's own thread, so the pending change belongs to that caller.
  // Capturing id by reference relies on Do() returning only after the call has run.
  cfxID CreateOn(Actor& actor) {
    cfxID id{};
    actor.Do([&] {
      id = CreateID();
      return S_OK;
    });
    return id;
  }
  uint32_t Count() { return QuantumLockTestAccess::Count(*lock); }
  // The cast drops fractions of a millisecond, so the lower bounds checked with it err on the
  // strict side: 299.9 ms counts as 299 and fails a bound of 300.
  static milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }
};

TEST_F(QuantumLockTest, Scenarios) {
  const struct {
    const char* name;
    // Milliseconds. Short where a row waits for slices to run out; a minute where a hand-over must
    // be shown to come from a release and not from an expired slice.
    uint32_t slice;
    std::function<void()> run;
  } table[] = {
      {"three QLocks and one QUnlock leave it free", 50,
       [&] {
         Actor owner, other;
         for (int i = 0; i < 3; ++i) EXPECT_EQ(QLock(owner), S_OK);
         EXPECT_EQ(Count(), 3u);
         EXPECT_EQ(QUnlock(other), S_OK) << "a thread that owns nothing changes nothing";
         EXPECT_TRUE(Owns(owner));
         // The count is not a nesting depth: one release by the owner drops all three units.
         EXPECT_EQ(QUnlock(owner), S_OK);
         EXPECT_TRUE(Free());
         EXPECT_EQ(Count(), 0u);
         EXPECT_EQ(QLock(other), S_OK);
         EXPECT_EQ(QUnlock(other), S_OK);
       }},
      {"a managed thread takes over after count + 1 slices; the old owner is refused until a managed release", 100,
       [&] {
         Actor owner, bystander, managed;
         EXPECT_EQ(QLock(owner), S_OK);
         EXPECT_EQ(QLock(owner), S_OK);
         const cfxID ownersChange = CreateOn(owner);
         const cfxID othersChange = CreateOn(bystander);  // made without the quantum
         ASSERT_EQ(Manage(managed), S_OK);
         const auto start = Clock::now();
         EXPECT_EQ(QLock(managed), S_OK);
         // Two units and the final slice make 3 * 100 = 300 ms. Only a lower bound is checked, as
         // scheduling can lengthen the wait but not shorten it.
         EXPECT_GE(Since(start), milliseconds(3 * 100));
         EXPECT_TRUE(Owns(managed));
         EXPECT_EQ(Count(), 0u);
         EXPECT_FALSE(Exists(ownersChange)) << "the old owner's pending changes are reverted";
         EXPECT_FALSE(Exists(othersChange)) << "and so is every other caller's: the storage has one pending list";
         EXPECT_EQ(QLock(owner), CFX_E_LOCKDENIED);
         EXPECT_EQ(QUnlock(owner), CFX_E_LOCKDENIED);
         EXPECT_EQ(QLock(managed), S_OK) << "a managed owner locks again at once";
         EXPECT_EQ(Count(), 0u) << "and adds nothing";
         EXPECT_TRUE(Owns(managed));
         EXPECT_EQ(QUnlock(managed), S_OK);
         EXPECT_TRUE(Free());
         EXPECT_EQ(QLock(owner), S_OK) << "a managed release ends the refusal";
         EXPECT_EQ(QUnlock(owner), S_OK);
         EXPECT_EQ(Unmanage(managed), S_OK);
       }},
      {"a take-over while a commit runs reverts nothing", 20,
       [&] {
         Actor owner, managed;
         EXPECT_EQ(QLock(owner), S_OK);
         const cfxID change = CreateOn(owner);
         // Stands in for a running commit; it has to be set before the managed thread's slices run
         // out, because the take-over is what decides whether to revert.
         ConfigurationTestAccess::SetBusy(*configuration, 0, true);
         ASSERT_EQ(Manage(managed), S_OK);
         EXPECT_EQ(QLock(managed), S_OK);
         ConfigurationTestAccess::SetBusy(*configuration, 0, false);
         EXPECT_TRUE(Exists(change));
         EXPECT_EQ(QUnlock(managed), S_OK);
         EXPECT_EQ(Unmanage(managed), S_OK);
         // The change survived the take-over and is still pending, so it is dropped here to keep
         // it out of the later rows.
         config->Revert();
       }},
      {"an owner that keeps locking keeps the managed thread waiting", 300,
       [&] {
         Actor owner, managed;
         EXPECT_EQ(QLock(owner), S_OK);
         ASSERT_EQ(Manage(managed), S_OK);
         const auto start = Clock::now();
         auto taken = StartQLock(managed);
         ASSERT_TRUE(WaitUntil([&] { return Count() == 0; })) << "the first slice uses the owner's unit";
         // Both calls must land before the current slice ends: with the count at 0, its end would
         // be the take-over and the owner would be refused.
         EXPECT_EQ(QLock(owner), S_OK) << "the owner buys more slices while the managed thread waits";
         EXPECT_EQ(QLock(owner), S_OK);
         EXPECT_TRUE(Owns(owner));
         ASSERT_TRUE(Ready(taken));
         EXPECT_EQ(taken.get(), S_OK);
         // One slice used the first unit, two use the units just bought and one more ends in the
         // take-over: 4 * 300 = 1200 ms.
         EXPECT_GE(Since(start), milliseconds(4 * 300));
         EXPECT_TRUE(Owns(managed));
         EXPECT_EQ(QUnlock(owner), CFX_E_LOCKDENIED);
         EXPECT_EQ(QUnlock(managed), S_OK);
         EXPECT_EQ(Unmanage(managed), S_OK);
       }},
      {"a release while the managed thread waits hands over at once", 60000,
       [&] {
         Actor owner, managed;
         for (int i = 0; i < 3; ++i) EXPECT_EQ(QLock(owner), S_OK);
         ASSERT_EQ(Manage(managed), S_OK);
         auto taken = StartQLock(managed);
         // Frees all three units at once. The result is the same whether the managed thread is
         // already waiting or only now reaches the lock.
         EXPECT_EQ(QUnlock(owner), S_OK);
         ASSERT_TRUE(Ready(taken)) << "well before its one-minute slice ends";
         EXPECT_EQ(taken.get(), S_OK);
         EXPECT_TRUE(Owns(managed));
         EXPECT_EQ(Count(), 0u);
         auto again = StartQLock(owner);  // not an outsider: it waits
         EXPECT_TRUE(Pending(again));
         EXPECT_EQ(QUnlock(managed), S_OK);
         ASSERT_TRUE(Ready(again));
         EXPECT_EQ(again.get(), S_OK);
         EXPECT_EQ(QUnlock(owner), S_OK);
         EXPECT_EQ(Unmanage(managed), S_OK);
       }},
      {"a release with an ordinary and a managed thread waiting hands over to one of them", 60000,
       [&] {
         Actor owner, ordinary, managed;
         EXPECT_EQ(QLock(owner), S_OK);
         ASSERT_EQ(Manage(managed), S_OK);
         auto managedTook = StartQLock(managed);
         auto ordinaryTook = StartQLock(ordinary);
         EXPECT_EQ(QUnlock(owner), S_OK);
         // The release names no successor, so the test waits for whichever thread gets there first
         // and then follows that branch.
         ASSERT_TRUE(WaitUntil([&] { return Owns(ordinary) || Owns(managed); }));
         if (Owns(ordinary)) {
           // The ordinary waiter won the race: the managed one goes on waiting in
           // slices against the new owner's count.
           ASSERT_TRUE(Ready(ordinaryTook));
           EXPECT_EQ(Count(), 1u);
           // With one unit on the new owner, a take-over would need two one-minute slices, so the
           // managed thread can only be waiting here.
           EXPECT_TRUE(Pending(managedTook));
           EXPECT_EQ(QUnlock(ordinary), S_OK);
           ASSERT_TRUE(Ready(managedTook));
           EXPECT_TRUE(Owns(managed));
           EXPECT_EQ(QUnlock(managed), S_OK);
         } else {
           ASSERT_TRUE(Ready(managedTook));
           EXPECT_TRUE(Pending(ordinaryTook));
           EXPECT_EQ(QUnlock(managed), S_OK);
           ASSERT_TRUE(Ready(ordinaryTook));
           EXPECT_EQ(QUnlock(ordinary), S_OK);
         }
         EXPECT_EQ(managedTook.get(), S_OK);
         EXPECT_EQ(ordinaryTook.get(), S_OK);
         EXPECT_EQ(Unmanage(managed), S_OK);
       }},
      {"a guarded call defers the take-over until it returns", 50,
       [&] {
         Actor owner, managed;
         EXPECT_EQ(QLock(owner), S_OK);
         const cfxID change = CreateOn(owner);
         owner.Do([&] { return lock->DisableCoOpt() ? S_OK : E_FAIL; });  // inside a view call
         std::promise<void> waiting;
         // The point may be reached more than once during the wait, and a second set_value() on
         // the promise would throw.
         std::once_flag once;
         // Installed before the managed thread starts, so that its arrival cannot be missed.
         orbtestpoints::OnPoint("CcfxQuantumLock::CoOptLock",
                                [&] { std::call_once(once, [&] { waiting.set_value(); }); });
         ASSERT_EQ(Manage(managed), S_OK);
         auto taken = StartQLock(managed);
         auto reached = waiting.get_future();
         ASSERT_TRUE(Ready(reached)) << "the slices ran out";
         EXPECT_TRUE(Pending(taken));
         EXPECT_TRUE(Owns(owner));
         EXPECT_TRUE(Exists(change)) << "nothing is reverted under a running call";
         // Run on the owner's thread, the one that disabled the take-over.
         owner.Do([&] {
           lock->EnableCoOpt();
           return S_OK;
         });
         ASSERT_TRUE(Ready(taken));
         // The hook refers to this row's locals, so it is removed before they go out of scope.
         orbtestpoints::OnPoint("CcfxQuantumLock::CoOptLock", {});
         EXPECT_TRUE(Owns(managed));
         EXPECT_FALSE(Exists(change));
         EXPECT_EQ(QLock(owner), CFX_E_LOCKDENIED);
         EXPECT_EQ(QUnlock(managed), S_OK);
         EXPECT_EQ(Unmanage(managed), S_OK);
       }},
      {"a guard on a managed thread does nothing, and a guard ends as it began", 50,
       [&] {
         Actor managed, ordinary;
         ASSERT_EQ(Manage(managed), S_OK);
         managed.Do([&] {
           const CcfxCoOptGuard guard(lock);
           EXPECT_EQ(QuantumLockTestAccess::ActiveGuards(*lock), 0u);
           return S_OK;
         });
         ordinary.Do([&] {
           const CcfxCoOptGuard guard(lock);
           EXPECT_EQ(QuantumLockTestAccess::ActiveGuards(*lock), 1u);
           // The guard is destroyed after this call, on a thread that has become managed
           // meanwhile. It must still take back the count it added, or the check below would find
           // 1 instead of 0.
           return configuration->GetTransactionLock(kClientA);  // managed from here on
         });
         EXPECT_TRUE(Managed(ordinary));
         EXPECT_EQ(QuantumLockTestAccess::ActiveGuards(*lock), 0u);
         EXPECT_EQ(Unmanage(managed), S_OK);
       }},
      {"a managed thread whose lock was taken over never clears the new owner", 50,
       [&] {
         Actor first, second;
         ASSERT_EQ(Manage(first), S_OK);
         ASSERT_EQ(Manage(second), S_OK);  // the same client on two threads
         EXPECT_EQ(QLock(first), S_OK);
         // A managed owner holds no units, so the wait is 0 + 1 slices, about 50 ms.
         EXPECT_EQ(QLock(second), S_OK) << "after one slice against a managed owner";
         EXPECT_TRUE(Owns(second));
         // Unlike an ordinary owner that lost the lock, a managed one gets S_OK here, yet the call
         // must leave the lock with the second thread.
         EXPECT_EQ(QUnlock(first), S_OK);
         EXPECT_TRUE(Owns(second)) << "two threads would own the quantum";
         EXPECT_EQ(QUnlock(second), S_OK);
         EXPECT_EQ(Unmanage(first), S_OK);
       }},
  };
  // A failed ASSERT leaves only its row's lambda, so the remaining rows still run; the checks
  // after each row show which one left the lock or a guard behind.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Slice(row.slice);
    row.run();
    EXPECT_TRUE(Free());
    EXPECT_EQ(QuantumLockTestAccess::ActiveGuards(*lock), 0u);
  }
}

// The product's slice, untouched: an owner with one unit loses the lock after two.
TEST_F(QuantumLockTest, TheRealSliceIsOneSecond) {
  Actor owner, managed;
  EXPECT_EQ(QLock(owner), S_OK);
  ASSERT_EQ(Manage(managed), S_OK);
  const auto start = Clock::now();
  EXPECT_EQ(QLock(managed), S_OK);
  // Slice() is not called in this test, so the bound follows the product's constant: one unit and
  // the final slice make two.
  EXPECT_GE(Since(start), milliseconds(2 * CcfxQuantumLock::kSliceMilliseconds));
  EXPECT_EQ(QUnlock(managed), S_OK);
  EXPECT_EQ(Unmanage(managed), S_OK);
}

}  // namespace
}  // namespace cfxtest
