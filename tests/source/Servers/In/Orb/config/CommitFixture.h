#pragma once
// Commits through the experts: a configuration over the storage fixture with the
// expert catalogue (no start-up run), a notifier that keeps what the storage
// delivers, and an observer that flattens a delivered list into its changes with
// the source of the list each one sits in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {

// A test whose allocation failures put the process in lockdown (the expert view
// then refuses everything) runs only as a child of its own, started by
// CommitLockdown.EachInAChildOfItsOwn with this variable set.
inline constexpr char kLockdownChild[] = "CFX_COMMIT_LOCKDOWN_CHILD";
#define CFX_LOCKDOWN_CHILD_ONLY() \
  if (std::getenv(kLockdownChild) == nullptr) GTEST_SKIP() << "runs only in a child of its own"

// One change of a delivered list: "add", "remove" or "modify", its object and the
// kind and ID of the list that holds it.
struct SeenChange {
  std::string what;
  cfxID object;
  uint32_t sourceKind;
  cfxID sourceID;
};

class ChangeLog final : public IcfxChangeListObserver {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT BeginChanges() override { return S_OK; }
  HRESULT AddObjectChange(cfxChangeSource s, cfxID, cfxID object, IcfxObject*, HRESULT) override {
    return Note("add", object, s);
  }
  HRESULT RemoveObjectChange(cfxChangeSource s, cfxID, cfxID object, IcfxObject*, HRESULT) override {
    return Note("remove", object, s);
  }
  HRESULT ModifyObjectChange(cfxChangeSource s, cfxID, cfxID object, IcfxObject*, uint32_t, const cfxAttributeID*,
                             const cfxValue*, const cfxValue*, uint32_t, HRESULT) override {
    return Note("modify", object, s);
  }
  HRESULT EndChanges(HRESULT result) override { return result; }

  // The changes of `list`, nested lists after the list's own.
  static std::vector<SeenChange> Of(IcfxChangeList* list) {
    ChangeLog log;
    EXPECT_EQ(list->DeliverChanges(&log), S_OK);
    return log.seen;
  }

  std::vector<SeenChange> seen;

 private:
  HRESULT Note(const char* what, const cfxID& object, const cfxChangeSource& s) {
    seen.push_back({what, object, s.kind, s.id});
    return S_OK;
  }
};

// Keeps every list the storage delivers, in order.
class DeliveredLists final : public IcfxChangeListNotifier {
 public:
  ~DeliveredLists() { Clear(); }
  // Lets the lists go (before their storage goes).
  void Clear() {
    std::vector<IcfxChangeList*> lists;
    {
      const std::lock_guard hold(mutex_);
      lists.swap(lists_);
    }
    for (IcfxChangeList* list : lists) list->Release();
  }
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(IcfxChangeList* list) override {
    list->AddRef();
    {
      const std::lock_guard hold(mutex_);
      lists_.push_back(list);
    }
    changed_.notify_all();
    return S_OK;
  }
  // Waits (with a deadline) until `count` lists came; what came by then.
  std::vector<IcfxChangeList*> WaitFor(size_t count) {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(20), [&] { return lists_.size() >= count; });
    return lists_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<IcfxChangeList*> lists_;
};

class CommitTest : public ExpertTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new object of the core class, committed to the file as it was made.
  IcfxObject* Made(int32_t classID);
  uint32_t Group(IcfxObject* object);
  void SetGroup(IcfxObject* object, uint32_t group);
  // The group as the file holds it: the storage rolled back to its last commit.
  uint32_t DurableGroup(IcfxObject* object);
  // Delivered lists reach `delivered`.
  void Watch();
  HRESULT CommitNow() { return config->Commit(0, nullptr); }
  // A kChange step of `operation` that runs `change` with what the expert got.
  void OnCall(const GUID& expert, const std::string& operation, std::function<HRESULT(IUnknown*)> change);

  std::vector<IcfxObject*> made;
  DeliveredLists delivered;
  bool watching = false;
};

// A PCI bus and a device, each with its own batch expert: a change of one makes
// the other's expert run.
class CycleTest : public CommitTest {
 protected:
  void SetUp() override;
  // The bus's expert sets the device's group to base + n on its n-th call (and,
  // with `busToo`, the bus's own to base + 50 + n), the device's expert sets the
  // bus's to base + 100 + n: each only on its first `times` calls, answering as
  // given.
  void Answering(int times, HRESULT busAnswer = S_OK, HRESULT deviceAnswer = S_OK, uint32_t base = 100,
                 bool busToo = false);

  IcfxObject* bus = nullptr;
  IcfxObject* device = nullptr;
};

}  // namespace cfxtest
