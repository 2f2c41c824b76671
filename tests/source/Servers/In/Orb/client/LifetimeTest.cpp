// The end of a facade's work at the caller's last release, on the caller's
// thread, on a third thread and on the facade's own events thread inside a
// delivery with more deliveries queued: its own changes are reverted and the lock
// given back, its events thread ends, and an observer that keeps the wrappers it
// heard of keeps only their memory. Every wait has a deadline.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "source/Common/IcfxStorageObserver.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

// Keeps every object it hears of; `onNotice` runs after each notice.
class KeepingObserver final : public IcfxStorageObserver {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject* object) override { return Heard(object); }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject* object, uint32_t, const cfxAttributeID*) override {
    return Heard(object);
  }

  bool AwaitNotices(size_t count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return notices_ >= count; });
  }
  // The objects kept, handed to the caller with their references.
  std::vector<IcfxObject*> Take() {
    const std::lock_guard hold(mutex_);
    return std::move(kept_);
  }

  std::atomic<uint32_t> refs{1};
  std::function<void()> onNotice;

 private:
  HRESULT Heard(IcfxObject* object) {
    object->AddRef();
    {
      const std::lock_guard hold(mutex_);
      kept_.push_back(object);
      ++notices_;
    }
    changed_.notify_all();
    if (onNotice) onNotice();
    return S_OK;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t notices_ = 0;
  std::vector<IcfxObject*> kept_;
};

// How many threads of this process carry the observer manager's name.
int EventsThreads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "CfxObserverMgr") ++count;
  }
  ::closedir(tasks);
  return count;
}

enum class Where { kCallersThread, kThirdThread, kEventsThread };

class LifetimeTest : public ClientTest {
 protected:
  static uint32_t Release(CcfxInProcessClientCfg* f) { return static_cast<IcfxConfiguration3*>(f)->Release(); }
  bool Free() { return cfxIsNilGuid(Holder()); }
  uint32_t Group(const cfxID& id) {
    IcfxObject* object = Wrapped(id);
    uint32_t group = 0;
    EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
    object->Release();
    return group;
  }
};

TEST_F(LifetimeTest, TheCallersLastReleaseEndsTheWorkWhereverItIsMade) {
  // The events-thread case repeats: a delivery queued behind the one that ends
  // the facade once reached it after it was freed.
  const struct {
    const char* what;
    Where where;
    int rounds;
  } rows[] = {
      {"on the caller's thread", Where::kCallersThread, 1},
      {"on a third thread", Where::kThirdThread, 1},
      {"inside a delivery, more queued", Where::kEventsThread, 20},
  };
  constexpr int kLists = 3;
  const int threadsBefore = EventsThreads();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (int round = 0; round < row.rounds; ++round) {
      const cfxID x = StoredObject();
      CcfxInProcessClientCfg* listening = MakeFacade();
      IcfxObject* mine = Wrapped(x, listening);
      KeepingObserver keeper;
      std::mutex gateMutex;
      std::condition_variable gateChanged;
      bool open = false;
      std::atomic<bool> ended{false};
      if (row.where == Where::kEventsThread) {
        keeper.onNotice = [&] {
          if (ended.exchange(true)) return;
          {
            std::unique_lock hold(gateMutex);
            gateChanged.wait_for(hold, std::chrono::seconds(30), [&] { return open; });
          }
          // The change takes the lock on this thread; the release ends the work here.
          EXPECT_EQ(mine->SetU32(kGroupTag, 5), S_OK);
          Release(listening);
        };
      }
      ASSERT_EQ(static_cast<IcfxStorage*>(listening)->AddObserver(0x1, kCfxNilID, &keeper), S_OK);
      // Lists committed by another writer: the first is being delivered while the
      // others queue behind it.
      for (int i = 0; i < kLists; ++i) {
        IcfxObject* made = nullptr;
        ASSERT_EQ(client->CreateInstance(CoreClassGuid(kDeviceID), 1, &made), S_OK);
        made->Release();
        ASSERT_EQ(client->Commit(0, nullptr), S_OK);
      }
      if (row.where == Where::kEventsThread) {
        {
          const std::lock_guard hold(gateMutex);
          open = true;
        }
        gateChanged.notify_all();
      } else {
        ASSERT_TRUE(keeper.AwaitNotices(kLists));
        ASSERT_EQ(mine->SetU32(kGroupTag, 5), S_OK);
        ASSERT_TRUE(cfxIsEqualGuid(Holder(), FacadeID(listening)));
        if (row.where == Where::kCallersThread) {
          EXPECT_EQ(Release(listening), 0u);
        } else {
          Actor third;
          EXPECT_EQ(third.Do([&] { return static_cast<HRESULT>(Release(listening)); }), 0);
        }
      }
      ASSERT_TRUE(WaitUntil([&] { return EventsThreads() == threadsBefore; })) << "the events thread ended";
      EXPECT_TRUE(Free()) << "the lock went back";
      EXPECT_EQ(Group(x), 1u) << "its own change was reverted";
      EXPECT_EQ(keeper.refs, 1u) << "the observer was given back";
      // What the observer kept answers, and holds nothing but memory.
      uint32_t group = 0;
      EXPECT_EQ(mine->SetU32(kGroupTag, 6), CFX_E_NOSERVER);
      EXPECT_EQ(mine->GetU32(kGroupTag, &group), CFX_E_NOSERVER);
      IcfxStorage* storage = nullptr;
      EXPECT_EQ(mine->GetStorage(&storage), CFX_E_NOSERVER);
      EXPECT_TRUE(Free());
      for (IcfxObject* kept : keeper.Take()) {
        EXPECT_EQ(kept->GetU32(kGroupTag, &group), CFX_E_NOSERVER);
        kept->Release();
      }
      mine->Release();
      if (HasFailure()) return;
    }
  }
  EXPECT_TRUE(Delivered());
}

}  // namespace
}  // namespace cfxtest
