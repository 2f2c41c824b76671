// The reply bodies the service keeps and the gate between reads of the storage
// and changes: what may be kept and when it goes, the bound, the gate's order,
// and, on the real configuration, that a kept body never outlives its
// object's change and answers while a change holds the gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "source/Servers/Out/Server/CcfxRpcBodyCache.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace svrtest {
namespace {

using BodyBytes = std::vector<unsigned char>;

// The byte is n cut to eight bits, so KeptBodyOf(1) and KeptBodyOf(257) are equal. Tests that keep
// more than 256 bodies must tell them apart by id, not by content.
BodyBytes KeptBodyOf(uint32_t n, size_t size = 40) { return BodyBytes(size, static_cast<unsigned char>(n)); }

// Holding the returned Body in a local lets the null check and the comparison look at the same
// body. The Find also counts as a use of the entry, which the bound test depends on.
bool KeptHolds(CcfxRpcBodyCache& cache, const cfxID& id, const BodyBytes& body) {
  const CcfxRpcBodyCache::Body kept = cache.Find(id);
  return kept != nullptr && *kept == body;
}

TEST(BodyCache, KeepsOnlyUnderTheGateAndNothingReadAcrossADrop) {
  CcfxRpcBodyCache cache;
  const BodyBytes body = KeptBodyOf(1);
  // The ticket is a parameter so that a case can pass one taken earlier, instead of the cache's
  // current one.
  auto keep = [&](const cfxID& id, uint64_t ticket) {
    cache.Keep(id, body.data(), static_cast<uint32_t>(body.size()), ticket);
  };

  // The ticket is current here and only the gate is missing, so a refusal can have no other cause.
  keep(NewId(1), cache.Ticket());
  EXPECT_EQ(cache.Find(NewId(1)), nullptr) << "no gate held: the storage may hold a change in flight";
  {
    const CcfxRpcBodyCache::Reading reading(cache);
    keep(NewId(1), cache.Ticket());
    // Id 9 was never kept, yet forgetting it outdates every ticket taken before. Id 2 is therefore
    // refused although nobody dropped id 2 itself. Id 1, kept before the drop, stays.
    const uint64_t before = cache.Ticket();
    cache.Forget({NewId(9)});
    keep(NewId(2), before);
  }
  EXPECT_TRUE(KeptHolds(cache, NewId(1), body));
  EXPECT_EQ(cache.Find(NewId(2)), nullptr) << "read across a drop: it may be of the state before";
  {
    // The reading above has to end with its block first: a changer waits for readers already in,
    // and on this one thread it would wait for itself.
    const CcfxRpcBodyCache::Changing changing(cache);
    keep(NewId(3), cache.Ticket());
  }
  EXPECT_TRUE(KeptHolds(cache, NewId(3), body)) << "a changer keeps what it read after its change";

  std::vector<cfxID> wereKept;
  // The second argument receives only the ids that really had a body. Of 1 and 2 asked for, 2 was
  // refused earlier, so one id comes back. Id 3 is left in place to give ForgetAll something to
  // drop.
  cache.Forget({NewId(1), NewId(2)}, &wereKept);
  ASSERT_EQ(wereKept.size(), 1u);
  EXPECT_TRUE(SameId(wereKept[0], NewId(1)));
  EXPECT_EQ(cache.Find(NewId(1)), nullptr);
  cache.ForgetAll();
  EXPECT_EQ(cache.Find(NewId(3)), nullptr);
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(BodyCache, StaysWithinItsBoundDroppingTheLeastRecentlyUsedFirst) {
  // 3000 bodies of 100 bytes make 300000 bytes against a bound of 65536, so the loop overruns the
  // bound more than four times and must push bodies out.
  constexpr size_t kBound = 64 * 1024;
  CcfxRpcBodyCache cache(kBound);
  // Held for the whole test, because Keep stores nothing without the gate.
  const CcfxRpcBodyCache::Reading reading(cache);
  const BodyBytes hot = KeptBodyOf(7, 100);
  cache.Keep(NewId(0), hot.data(), static_cast<uint32_t>(hot.size()), cache.Ticket());
  for (uint32_t n = 1; n < 3000; ++n) {
    const BodyBytes body = KeptBodyOf(n, 100);
    cache.Keep(NewId(n), body.data(), static_cast<uint32_t>(body.size()), cache.Ticket());
    // This lookup is what keeps id 0 recent. Without it, id 0 would be the oldest entry and the
    // first to go.
    ASSERT_TRUE(KeptHolds(cache, NewId(0), hot)) << "used after every keep, so never the least recent";
  }
  EXPECT_LE(cache.Bytes(), kBound);
  // At 100 bytes each, no more than 655 bodies fit in the bound. The lower limit catches a cache
  // that respects its bound merely by keeping next to nothing.
  EXPECT_GT(cache.Count(), 100u);
  EXPECT_EQ(cache.Find(NewId(1)), nullptr) << "the first kept and never used again went first";
  EXPECT_NE(cache.Find(NewId(2999)), nullptr);

  // The gate is held and the ticket is current, so size alone decides: one body as large as the
  // whole bound exceeds what a single shard may hold.
  const BodyBytes huge(kBound, 1);
  cache.Keep(NewId(5000), huge.data(), static_cast<uint32_t>(huge.size()), cache.Ticket());
  EXPECT_EQ(cache.Find(NewId(5000)), nullptr) << "a body beyond a shard's share is not kept";
}

TEST(BodyCache, AWaitingChangerHoldsNewReadersBackUntilItIsDone) {
  CcfxRpcBodyCache cache;
  std::atomic<int> order{0};
  std::atomic<int> changed{0}, lateRead{0};
  // On the heap so that the test can leave the gate in mid-function with reset(), not at the end
  // of the scope.
  auto reading = std::make_unique<CcfxRpcBodyCache::Reading>(cache);
  std::promise<void> release;
  std::thread changer([&] {
    const CcfxRpcBodyCache::Changing changing(cache);
    changed = ++order;
    release.get_future().wait();
  });
  // The changer must be queued before the reader starts. Otherwise the reader could join the one
  // already in and take number 1.
  ASSERT_TRUE(WaitUntil([&] { return cache.ChangersWaiting() == 1; }));
  std::thread reader([&] {
    const CcfxRpcBodyCache::Reading late(cache);
    lateRead = ++order;
  });
  ASSERT_TRUE(WaitUntil([&] { return cache.ReadersWaiting() == 1; })) << "held back behind the waiting changer";
  EXPECT_EQ(order.load(), 0) << "the changer waits for the reader in";
  reading.reset();
  ASSERT_TRUE(WaitUntil([&] { return changed.load() != 0; }));
  // Not a race: the changer stays inside the gate until release is set below, so a correct gate
  // cannot have let the reader in yet.
  EXPECT_EQ(lateRead.load(), 0) << "no reader while the change holds the gate";
  release.set_value();
  reader.join();
  changer.join();
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(lateRead.load(), 2);
}

// The counterpart of the test before: there a waiting changer goes ahead of a new reader, here a
// reader already waiting goes ahead of the next changer. Together they keep either side from
// starving the other.
TEST(BodyCache, ReadersThatWaitedThroughAChangeGoInBeforeTheNextChange) {
  CcfxRpcBodyCache cache;
  std::atomic<int> order{0}, read{0}, second{0};
  auto first = std::make_unique<CcfxRpcBodyCache::Changing>(cache);
  std::thread reader([&] {
    const CcfxRpcBodyCache::Reading reading(cache);
    read = ++order;
  });
  // Each waiter is seen in the queue before the next step, so the arrival order is fixed: reader,
  // then changer. If changers always went first, read would end as 2 and second as 1.
  ASSERT_TRUE(WaitUntil([&] { return cache.ReadersWaiting() == 1; }));
  std::thread changer([&] {
    const CcfxRpcBodyCache::Changing changing(cache);
    second = ++order;
  });
  ASSERT_TRUE(WaitUntil([&] { return cache.ChangersWaiting() == 1; }));
  first.reset();
  reader.join();
  changer.join();
  EXPECT_EQ(read.load(), 1) << "the reader waited first";
  EXPECT_EQ(second.load(), 2);
}

// ---- On the real configuration

// The object's body as the storage holds it now.
BodyBytes KeptStoredBody(IcfxConfiguration* configuration, const cfxID& id) {
  // Asks the configuration directly and not the context, so the expected bytes never come from the
  // kept bodies under test. A missing object gives an empty body.
  IcfxObject* object = nullptr;
  if (configuration->GetObject(id, &object) != S_OK || object == nullptr) return {};
  CcfxOutputStream stream;
  IcfxPersistStream* persist = nullptr;
  object->QueryInterface(IID_IcfxPersistStream, reinterpret_cast<void**>(&persist));
  EXPECT_EQ(persist->Save(&stream), S_OK);
  persist->Release();
  object->Release();
  return BodyBytes(stream.Data(), stream.Data() + stream.Size());
}

// A GetObject through the context: its answer and the body.
HRESULT KeptGet(CcfxRpcContext& context, uint32_t user, const cfxID& id, BodyBytes& body) {
  // Starting from null and 0 means a call that fails without setting them yields an empty body,
  // and the free below does nothing.
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  const HRESULT result = context.GetObject(user, id, &buffer, &size);
  body.assign(buffer, buffer + size);
  std::free(buffer);
  return result;
}

// Commits a change list and reduces the answer to its result. Both returned buffers belong to the
// caller and are freed here whatever the result.
HRESULT KeptCommit(CcfxRpcContext& context, uint32_t user, const BodyBytes& list) {
  unsigned char* server = nullptr;
  unsigned char* changed = nullptr;
  uint32_t serverSize = 0, number = 0, count = 0, changedSize = 0;
  const HRESULT result = context.CommitChanges(user, static_cast<uint32_t>(list.size()), list.data(), &server,
                                               &serverSize, &number, 0, &count, &changed, &changedSize);
  std::free(server);
  std::free(changed);
  return result;
}

struct KeptChange {
  const char* what;
  // Changes the device through the other context (or the configuration itself).
  void (*apply)(CcfxRpcContext& other, uint32_t user, const cfxID& device);
  // Decides what the next read must answer: CFX_E_NOOBJECT and nothing kept, or S_OK with the
  // stored body.
  bool removed;
  bool renewed;  // the commit keeps the new body at once
};

const KeptChange kKeptChanges[] = {
    {"another client's modification",
     [](CcfxRpcContext& other, uint32_t user, const cfxID& device) {
       EXPECT_EQ(KeptCommit(other, user, ChangeBuffer().ModifyU32(kDeviceClass, device, kProductNumber, 77).Bytes()),
                 S_OK);
     },
     false, true},
    {"another client's removal",
     [](CcfxRpcContext& other, uint32_t user, const cfxID& device) {
       EXPECT_EQ(KeptCommit(other, user, ChangeBuffer().Remove(kDeviceClass, device).Bytes()), S_OK);
     },
     true, false},
    {"a refused commit of the object and another that does not exist",
     [](CcfxRpcContext& other, uint32_t user, const cfxID& device) {
       // The first edit is valid alone and the second names an object that does not exist, which
       // refuses the list. A body carrying the refused 78 would differ from the storage and fail
       // the comparison after it.
       EXPECT_NE(KeptCommit(other, user,
                             ChangeBuffer()
                                 .ModifyU32(kDeviceClass, device, kProductNumber, 78)
                                 .ModifyU32(kDeviceClass, NewId(0x999), kProductNumber, 1)
                                 .Bytes()),
                 S_OK);
     },
     false, false},
    {"a change the configuration commits itself",
     [](CcfxRpcContext& other, uint32_t, const cfxID& device) {
       // Goes round CommitChanges, so the service learns of this change only from the
       // configuration. A failed ASSERT here leaves just this function, and the loop that called
       // it goes on.
       IcfxConfiguration* configuration = other.GetConfiguration();
       IcfxObject* object = nullptr;
       ASSERT_EQ(configuration->GetObject(device, &object), S_OK);
       object->SetU32(kProductNumber, 79);
       object->Release();
       ASSERT_EQ(configuration->Commit(0, nullptr), S_OK);
       // Its list reaches the service on a thread of the configuration.
       EXPECT_TRUE(WaitUntil([&] { return CcfxRpcContextManager::Instance()->Bodies().Find(device) == nullptr; }));
     },
     false, false},
};

TEST(KeptBodies, AKeptBodyNeverOutlivesItsObjectsChange) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto reader = ContextOf(Connect(L"{reader}"));
    auto writer = ContextOf(Connect(L"{writer}"));
    const uint32_t readerUser = User(*reader), writerUser = User(*writer);
    IcfxConfiguration* configuration = reader->GetConfiguration();
    uint32_t n = 0;
    for (const KeptChange& change : kKeptChanges) {
      SCOPED_TRACE(change.what);
      // A new device for each case, since one case removes its device and no case may profit from
      // a body kept by another.
      const cfxID device = MakeDevice(configuration, ++n);
      BodyBytes body;
      ASSERT_EQ(KeptGet(*reader, readerUser, device, body), S_OK);
      EXPECT_EQ(body, KeptStoredBody(configuration, device));
      // Without a body kept at this point, the case would pass while testing nothing.
      ASSERT_NE(manager->Bodies().Find(device), nullptr) << "kept by the read";

      change.apply(*writer, writerUser, device);
      if (change.renewed) {
        // Has to come before the next KeptGet, which may keep the body itself and so hide a commit
        // that did not.
        EXPECT_TRUE(KeptHolds(manager->Bodies(), device, KeptStoredBody(configuration, device)));
      }
      const HRESULT again = KeptGet(*reader, readerUser, device, body);
      if (change.removed) {
        EXPECT_EQ(again, CFX_E_NOOBJECT);
        EXPECT_EQ(manager->Bodies().Find(device), nullptr);
      } else {
        EXPECT_EQ(again, S_OK);
        EXPECT_EQ(body, KeptStoredBody(configuration, device)) << "the body of the state the storage holds";
      }
    }
  });
}

TEST(KeptBodies, KeptBodiesAnswerWhileAChangeHoldsTheGateAndReadsOfTheStorageWaitForIt) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto reader = ContextOf(Connect(L"{reader}"));
    const uint32_t user = User(*reader);
    IcfxConfiguration* configuration = reader->GetConfiguration();
    const cfxID kept = MakeDevice(configuration, 1), notKept = MakeDevice(configuration, 2);
    BodyBytes body;
    ASSERT_EQ(KeptGet(*reader, user, kept, body), S_OK);

    std::promise<void> release, holding;
    std::thread changer([&] {
      // Takes the gate directly, not through a commit, so the test decides how long the change
      // lasts.
      const CcfxRpcBodyCache::Changing changing(manager->Bodies());
      holding.set_value();
      release.get_future().wait();
    });
    holding.get_future().wait();
    // Runs on its own thread with a limited wait, so a read that wrongly waits for the gate is
    // reported as a failure. The release further down then lets it finish.
    auto keptRead = std::async(std::launch::async, [&] {
      BodyBytes got;
      return KeptGet(*reader, user, kept, got) == S_OK && got == body;
    });
    const bool answered = keptRead.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a kept body waits for no change";
    std::atomic<bool> storageReadDone{false};
    std::thread storageRead([&] {
      BodyBytes got;
      EXPECT_EQ(KeptGet(*reader, user, notKept, got), S_OK);
      storageReadDone = true;
    });
    // The kept read never queues, so the one waiting reader is the read of the device that was not
    // kept.
    EXPECT_TRUE(WaitUntil([&] { return manager->Bodies().ReadersWaiting() == 1; }));
    EXPECT_FALSE(storageReadDone.load()) << "the storage may hold the change in flight";
    release.set_value();
    changer.join();
    storageRead.join();
    EXPECT_TRUE(storageReadDone.load());
    EXPECT_TRUE(keptRead.get());
  });
}

// A commit held with its list applied and not yet durable, through the purge
// point, which then fails it (armed) or lets it go on: the storage rolls the
// list back, or makes it durable, only once the reads below were answered.
struct HeldCommit {
  const char* what;
  bool fails;
};

TEST(KeptBodies, NoReadSeesAListAppliedBeforeItsCommitIsDurableAndReadsOfKeptBodiesDoNotWaitForIt) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    auto reader = ContextOf(Connect(L"{reader}"));
    auto writer = ContextOf(Connect(L"{writer}"));
    const uint32_t readerUser = User(*reader), writerUser = User(*writer);
    IcfxConfiguration* configuration = reader->GetConfiguration();
    uint32_t n = 0;
    for (const HeldCommit& held : {HeldCommit{"a commit that fails after", true}, HeldCommit{"one that stands", false}}) {
      SCOPED_TRACE(held.what);
      // Two devices a round: one the commit changes, and one whose kept body must stay readable
      // meanwhile.
      const cfxID changed = MakeDevice(configuration, ++n), other = MakeDevice(configuration, ++n);
      const BodyBytes before = KeptStoredBody(configuration, changed), otherBody = KeptStoredBody(configuration, other);
      BodyBytes body;
      ASSERT_EQ(KeptGet(*reader, readerUser, other, body), S_OK);  // kept
      // With no body kept for it, the later read of this device has to go to the storage and so
      // meet the gate.
      manager->Bodies().Forget({changed});

      // The hold is set before the commit starts, so the commit cannot run past the point unseen.
      // It runs on another thread because it stops there until ReleaseHold.
      stubtest::HoldAt({"CcfxCfgConfiguration::Purge"});
      if (held.fails) stubtest::ArmPointsOf("CcfxCfgConfiguration::Purge");
      auto commit = std::async(std::launch::async, [&] {
        return KeptCommit(*writer, writerUser, ChangeBuffer().ModifyU32(kDeviceClass, changed, kProductNumber, 99).Bytes());
      });
      ASSERT_TRUE(stubtest::WaitHeld(20));
      auto keptRead = std::async(std::launch::async, [&] {
        BodyBytes got;
        return KeptGet(*reader, readerUser, other, got) == S_OK && got == otherBody;
      });
      EXPECT_EQ(keptRead.wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << "a kept body waits for no commit";
      auto storageRead = std::async(std::launch::async, [&] {
        BodyBytes got;
        EXPECT_EQ(KeptGet(*reader, readerUser, changed, got), S_OK);
        return got;
      });
      // Ends on either outcome, the read queued at the gate or already answered, so a wrong early
      // answer shows at once. The next check tells the two apart.
      EXPECT_TRUE(WaitUntil([&] {
        return manager->Bodies().ReadersWaiting() == 1 ||
               storageRead.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
      EXPECT_NE(storageRead.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << "answered while the storage held a list not yet durable";
      stubtest::ReleaseHold();
      const HRESULT committed = commit.get();
      stubtest::ArmPointsOf("");
      EXPECT_EQ(FAILED(committed), held.fails);
      EXPECT_TRUE(keptRead.get());
      // Taken only after the commit has returned, when the storage has settled on one state.
      const BodyBytes after = KeptStoredBody(configuration, changed);
      // A failed commit must leave the old bytes, and one that stands must change them, since it
      // wrote 99. The second half proves that the list had an effect to hide.
      EXPECT_EQ(after == before, held.fails);
      EXPECT_EQ(storageRead.get(), after) << "the state the commit left, whole";
    }
  });
}

}  // namespace
}  // namespace svrtest
