// The transaction lock: one client at a time, served in arrival order, and the
// managed marks it puts on the threads that take it.
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

class TransactionLockTest : public LockTest {
 protected:
  HRESULT Get(Actor& actor, const cfxID& client) {
    return actor.Do([this, client] { return configuration->GetTransactionLock(client); });
  }
  std::future<HRESULT> StartGet(Actor& actor, const cfxID& client) {
    return actor.Start([this, client] { return configuration->GetTransactionLock(client); });
  }
  HRESULT Release(Actor& actor, const cfxID& client) {
    return actor.Do([this, client] { return configuration->ReleaseTransactionLock(client); });
  }
  // Waits until that many calls are queued.
  bool Queued(size_t waiters) {
    return WaitUntil([&] { return ConfigurationTestAccess::TransactionWaiters(*configuration) == waiters; });
  }
  // Client A holds the lock on `a`; then B on `b` and C on `c` queue, in that order.
  std::pair<std::future<HRESULT>, std::future<HRESULT>> HoldAndQueue(Actor& a, Actor& b, Actor& c) {
    EXPECT_EQ(Get(a, kClientA), S_OK);
    auto bTook = StartGet(b, kClientB);
    EXPECT_TRUE(Queued(1));
    auto cTook = StartGet(c, kClientC);
    EXPECT_TRUE(Queued(2));
    return {std::move(bTook), std::move(cTook)};
  }
};

TEST_F(TransactionLockTest, ClientsAreServedInArrivalOrder) {
  Actor a, b, c;
  auto [bTook, cTook] = HoldAndQueue(a, b, c);
  EXPECT_EQ(Release(a, kClientA), S_OK);
  ASSERT_TRUE(Ready(bTook));
  EXPECT_EQ(bTook.get(), S_OK);
  EXPECT_TRUE(Pending(cTook)) << "only a release wakes the next";
  EXPECT_TRUE(Managed(b));
  EXPECT_FALSE(Managed(a));
  EXPECT_EQ(Release(b, kClientB), S_OK);
  ASSERT_TRUE(Ready(cTook));
  EXPECT_EQ(cTook.get(), S_OK);
  EXPECT_EQ(Release(c, kClientC), S_OK);
  EXPECT_FALSE(Managed(c));
}

// A caller that comes between a release and the woken waiter takes the lock; the
// woken one queues again behind those already waiting. The test thread holds the
// lock's mutex across the release and the late call, so nothing runs between them.
TEST_F(TransactionLockTest, ALateCallerAfterAReleaseWinsAndTheWokenWaiterQueuesAgain) {
  Actor a, b, c;
  auto [bTook, cTook] = HoldAndQueue(a, b, c);
  {
    const zk::qal::osdep::RecursiveMutexLock hold(ConfigurationTestAccess::TransactionMutex(*configuration));
    EXPECT_EQ(configuration->ReleaseTransactionLock(kClientA), S_OK);
    EXPECT_EQ(configuration->GetTransactionLock(kClientD), S_OK) << "free: the late caller takes it";
  }
  EXPECT_TRUE(Queued(2)) << "the woken waiter queued again";
  EXPECT_TRUE(Pending(bTook));
  EXPECT_EQ(configuration->ReleaseTransactionLock(kClientD), S_OK);
  ASSERT_TRUE(Ready(cTook)) << "the one that waited longest comes first";
  EXPECT_TRUE(Pending(bTook));
  EXPECT_EQ(Release(c, kClientC), S_OK);
  ASSERT_TRUE(Ready(bTook));
  EXPECT_EQ(Release(b, kClientB), S_OK);
  EXPECT_FALSE(configuration->IsManagedThread(zk::qal::osdep::GetCurrentThreadID()));
}

TEST_F(TransactionLockTest, OneClientTwiceIsFreedByOneRelease) {
  Actor a, other;
  ASSERT_EQ(Get(a, kClientA), S_OK);
  ASSERT_EQ(Get(a, kClientA), S_OK) << "its own client gets it at once";
  EXPECT_EQ(Release(a, kClientA), S_OK);
  EXPECT_EQ(Get(other, kClientB), S_OK) << "free after one release";
  EXPECT_EQ(Release(other, kClientB), S_OK);
}

// Every thread that took the lock under the holder's ID is managed until the
// holder's release, whichever thread makes it; the releasing thread itself is not
// marked by releasing.
TEST_F(TransactionLockTest, ManagedMarksAreSetAndClearedOnEveryThread) {
  Actor first, second, releaser;
  ASSERT_EQ(Get(first, kClientA), S_OK);
  ASSERT_EQ(Get(second, kClientA), S_OK);
  EXPECT_TRUE(Managed(first));
  EXPECT_TRUE(Managed(second));
  EXPECT_FALSE(Managed(releaser));
  EXPECT_EQ(Release(releaser, kClientA), S_OK);
  EXPECT_FALSE(Managed(first));
  EXPECT_FALSE(Managed(second));
  EXPECT_FALSE(Managed(releaser));
}

// A release under another ID, or of a free lock, changes nothing; a nil ID, which
// would hold the lock and exclude nobody, is refused.
TEST_F(TransactionLockTest, BadReleasesAndNilClientsChangeNothing) {
  Actor a, b;
  EXPECT_EQ(Release(a, kClientA), S_FALSE) << "free";
  ASSERT_EQ(Get(a, kClientA), S_OK);
  EXPECT_EQ(Release(b, kClientB), S_FALSE);
  EXPECT_EQ(Release(b, kCfxNilID), S_FALSE);
  EXPECT_TRUE(Managed(a));
  auto bTook = StartGet(b, kClientB);
  ASSERT_TRUE(Queued(1)) << "still held";
  EXPECT_EQ(Release(a, kClientA), S_OK);
  ASSERT_TRUE(Ready(bTook));
  EXPECT_EQ(Release(b, kClientB), S_OK);

  EXPECT_EQ(Get(a, kCfxNilID), E_INVALIDARG);
  EXPECT_FALSE(Managed(a));
  EXPECT_EQ(Get(b, kClientB), S_OK) << "the refused call took nothing";
  EXPECT_EQ(Release(b, kClientB), S_OK);
}

}  // namespace
}  // namespace cfxtest
