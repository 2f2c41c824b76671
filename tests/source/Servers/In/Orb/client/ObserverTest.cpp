// Storage observers of a facade: what any facade commits reaches them on the
// facade's own events thread, with the facade as the storage and every changed
// object in a new wrapper; a facade may go while a delivery is under way. Every
// wait has a deadline.
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "source/Common/IcfxStorageObserver.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

// One notice as the observer heard it. The object is not held: only compared.
struct Notice {
  char kind;  // 'a' added, 'r' removed, 'm' modified
  pthread_t thread;
  IcfxStorage* storage;
  const void* object;
  bool wrapper;
  cfxID id;
  std::vector<cfxAttributeID> attributes;
};

// Records every object notice; `onNotice` runs after each is recorded.
class RecordingObserver final : public IcfxStorageObserver {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!cfxIsEqualGuid(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IcfxStorageObserver*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage* storage, IcfxObject* object) override {
    Keep(object);
    return Record({'a', pthread_self(), storage, object, IsClientObject(object), IdOf(object), {}});
  }
  HRESULT OnObjectRemoved(IcfxStorage* storage, cfxID id, uint32_t) override {
    return Record({'r', pthread_self(), storage, nullptr, false, id, {}});
  }
  HRESULT OnObjectModified(IcfxStorage* storage, IcfxObject* object, uint32_t count,
                           const cfxAttributeID* attributes) override {
    Keep(object);
    return Record({'m', pthread_self(), storage, object, IsClientObject(object), IdOf(object),
                   std::vector<cfxAttributeID>(attributes, attributes + count)});
  }

  // The notices once there are `count`, or what there is at the deadline.
  std::vector<Notice> Await(size_t count) {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(30), [&] { return notices_.size() >= count; });
    return notices_;
  }

  // Gives back the objects kept so far, outside the mutex: a release may reach the
  // store, whose writers may be waiting on a notice that takes the mutex.
  void Drop() {
    std::vector<IcfxObject*> dropped;
    {
      const std::lock_guard hold(mutex_);
      dropped.swap(kept_);
    }
    for (IcfxObject* object : dropped) object->Release();
  }

  std::atomic<uint32_t> refs{1};
  std::function<void()> onNotice;
  // Keep every object heard until Drop, so that no two notices' objects can share
  // an address.
  bool keep = false;

 private:
  static cfxID IdOf(IcfxObject* object) {
    cfxID id{};
    object->GetID(&id);
    return id;
  }
  void Keep(IcfxObject* object) {
    if (!keep) return;
    object->AddRef();
    const std::lock_guard hold(mutex_);
    kept_.push_back(object);
  }
  HRESULT Record(Notice notice) {
    {
      const std::lock_guard hold(mutex_);
      notices_.push_back(std::move(notice));
    }
    changed_.notify_all();
    if (onNotice) onNotice();
    return S_OK;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notice> notices_;
  std::vector<IcfxObject*> kept_;
};

constexpr uint32_t kEveryChange = 0x1 | 0x2 | 0x8;

class ObserverTest : public ClientTest {
 protected:
  // Waits until no delivery holds the facade any more: an observer has heard its
  // notice before its events thread lets the list, and with it the facade, go.
  static bool Settled(CcfxInProcessClientCfg* f) {
    return WaitUntil([&] { return ClientTestAccess::References(*f) == 1; });
  }
  static IcfxStorage* StorageOf(CcfxInProcessClientCfg* f) { return static_cast<IcfxConfiguration3*>(f); }
  // Through `writer` on `thread`: `change`, then Commit.
  static HRESULT CommitThrough(Actor& thread, CcfxInProcessClientCfg* writer, const std::function<HRESULT()>& change) {
    return thread.Do([&] {
      const HRESULT changed = change();
      return FAILED(changed) ? changed : StorageOf(writer)->Commit(0, nullptr);
    });
  }
};

// Another facade's commits reach this facade's observer on this facade's events
// thread: additions and modifications with a new wrapper each, modifications with
// the attribute IDs, removals by ID, all with this facade as the storage.
TEST_F(ObserverTest, AnotherFacadesCommitsReachThisFacadesObserver) {
  RecordingObserver observer;
  observer.keep = true;
  ASSERT_EQ(client->AddObserver(kEveryChange, kCfxNilID, &observer), S_OK);
  CcfxInProcessClientCfg* writer = MakeFacade();
  Actor committer;
  IcfxObject* made = nullptr;
  ASSERT_EQ(CommitThrough(committer, writer,
                          [&] { return StorageOf(writer)->CreateInstance(CoreClassGuid(kDeviceID), 1, &made); }),
            S_OK);
  const cfxID id = IdOf(made);
  ASSERT_EQ(CommitThrough(committer, writer, [&] { return made->SetU32(kGroupTag, 7); }), S_OK);
  ASSERT_EQ(CommitThrough(committer, writer, [&] { return StorageOf(writer)->RemoveObject(id, nullptr); }), S_OK);
  made->Release();

  const std::vector<Notice> notices = observer.Await(3);
  ASSERT_EQ(notices.size(), 3u);
  const char kinds[] = {'a', 'm', 'r'};
  for (size_t i = 0; i < notices.size(); ++i) {
    const Notice& notice = notices[i];
    EXPECT_EQ(notice.kind, kinds[i]);
    EXPECT_TRUE(cfxIsEqualGuid(notice.id, id)) << notice.kind;
    EXPECT_EQ(notice.storage, static_cast<IcfxStorage*>(client)) << notice.kind << ": this facade as the storage";
    EXPECT_FALSE(pthread_equal(notice.thread, committer.Id().value())) << notice.kind << ": the committer's thread";
    EXPECT_FALSE(pthread_equal(notice.thread, pthread_self())) << notice.kind;
    EXPECT_TRUE(pthread_equal(notice.thread, notices[0].thread)) << notice.kind << ": one events thread";
    if (notice.kind != 'r') {
      EXPECT_TRUE(notice.wrapper) << notice.kind;
    }
  }
  EXPECT_NE(notices[0].object, notices[1].object) << "each notice has a wrapper of its own";
  ASSERT_EQ(notices[1].attributes.size(), 1u);
  EXPECT_EQ(notices[1].attributes[0], kGroupTag);

  observer.Drop();
  EXPECT_TRUE(Settled(facade));
  EXPECT_EQ(client->RemoveObserver(&observer), S_OK);
  EXPECT_EQ(observer.refs, 1u) << "the removal gave the observer back";
  static_cast<IcfxConfiguration3*>(writer)->Release();
  EXPECT_TRUE(Delivered());
}

// One commit reaches the observers of two facades, each with its own facade and
// its own wrapper.
TEST_F(ObserverTest, TwoFacadesHearOneCommitEachWithItsOwnWrapper) {
  CcfxInProcessClientCfg* second = MakeFacade();
  RecordingObserver first, other;
  first.keep = other.keep = true;
  ASSERT_EQ(client->AddObserver(0x1, kCfxNilID, &first), S_OK);
  ASSERT_EQ(StorageOf(second)->AddObserver(0x1, kCfxNilID, &other), S_OK);
  IcfxObject* made = Create();
  ASSERT_EQ(config->Commit(0, nullptr), S_OK);
  const std::vector<Notice> heard[] = {first.Await(1), other.Await(1)};
  ASSERT_EQ(heard[0].size(), 1u);
  ASSERT_EQ(heard[1].size(), 1u);
  EXPECT_EQ(heard[0][0].storage, StorageOf(facade));
  EXPECT_EQ(heard[1][0].storage, StorageOf(second));
  EXPECT_NE(heard[0][0].object, heard[1][0].object);
  EXPECT_FALSE(pthread_equal(heard[0][0].thread, heard[1][0].thread)) << "each facade has its own events thread";
  for (const auto& notices : heard) {
    EXPECT_TRUE(notices[0].wrapper);
    EXPECT_TRUE(cfxIsEqualGuid(notices[0].id, IdOf(made)));
  }
  made->Release();
  first.Drop();
  other.Drop();
  EXPECT_TRUE(Settled(facade));
  EXPECT_TRUE(Settled(second));
  EXPECT_EQ(static_cast<IcfxConfiguration3*>(second)->Release(), 0u);
  EXPECT_EQ(other.refs, 1u) << "the facade's end gave its observer back";
  EXPECT_EQ(client->RemoveObserver(&first), S_OK);
  EXPECT_TRUE(Delivered());
}

// Bad inputs, and a facade without observers: nothing is made, nothing queued.
TEST_F(ObserverTest, WithoutAnObserverThereIsNoManager) {
  EXPECT_EQ(client->AddObserver(kEveryChange, kCfxNilID, nullptr), E_FAIL);
  EXPECT_EQ(ClientTestAccess::Observers(*facade), nullptr);
  RecordingObserver observer;
  EXPECT_EQ(client->RemoveObserver(&observer), E_FAIL) << "nothing was ever added";
  EXPECT_EQ(client->RemoveObserver(nullptr), E_FAIL);
  EXPECT_EQ(facade->NotifyChanges(nullptr), S_OK);
  IcfxObject* made = Create();
  EXPECT_EQ(config->Commit(0, nullptr), S_OK);
  EXPECT_EQ(ClientTestAccess::Observers(*facade), nullptr);
  EXPECT_EQ(facade->NotifyBeginChange(kCfxNilID), E_FAIL) << "no manager to play back into";
  EXPECT_EQ(facade->NotifyAddObjectChange(made), E_FAIL);
  EXPECT_EQ(facade->NotifyAddChildObjectChange(made), S_OK);
  EXPECT_EQ(observer.refs, 1u);
  made->Release();
  EXPECT_TRUE(Delivered());
}

// The caller's last release of a facade while its observer is being told: from
// another thread it waits for the delivery in progress; inside the observer it
// ends the work on the facade's own events thread, which must not wait for
// itself, and the queued delivery holds the facade's memory until it is done.
TEST_F(ObserverTest, AFacadeReleasedDuringADeliveryEndsCleanly) {
  for (bool insideTheObserver : {false, true}) {
    SCOPED_TRACE(insideTheObserver ? "released by the observer" : "released by the caller meanwhile");
    CcfxInProcessClientCfg* listening = MakeFacade();
    RecordingObserver observer;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool entered = false, open = false;
    observer.onNotice = [&] {
      if (insideTheObserver) {
        static_cast<IcfxConfiguration3*>(listening)->Release();
        return;
      }
      std::unique_lock hold(gateMutex);
      entered = true;
      gateChanged.notify_all();
      gateChanged.wait_for(hold, std::chrono::seconds(30), [&] { return open; });
    };
    ASSERT_EQ(StorageOf(listening)->AddObserver(0x1, kCfxNilID, &observer), S_OK);
    IcfxObject* made = Create();
    ASSERT_EQ(config->Commit(0, nullptr), S_OK);
    made->Release();
    if (!insideTheObserver) {
      {
        std::unique_lock hold(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(hold, std::chrono::seconds(30), [&] { return entered; }));
      }
      // The caller's last release ends the events thread, which first finishes the
      // delivery it is in.
      std::future<uint32_t> released =
          std::async(std::launch::async, [&] { return static_cast<IcfxConfiguration3*>(listening)->Release(); });
      EXPECT_EQ(released.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      {
        const std::lock_guard hold(gateMutex);
        open = true;
      }
      gateChanged.notify_all();
      ASSERT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(released.get(), 0u);
    }
    // The facade, its manager and with them the registration go on the events thread.
    EXPECT_TRUE(WaitUntil([&] { return observer.refs == 1; })) << "the observer is still held";
    EXPECT_TRUE(WaitUntil([&] { return ConfigurationTestAccess::Notifiers(*configuration) == 1; }))
        << "the facade's notifier is still registered";
    EXPECT_TRUE(Delivered());
  }
}

}  // namespace
}  // namespace cfxtest
