/*
 * Stands in for everything around the observer manager, so that its deliveries can be read back as
 * lines of text. A FakeChangeList replays its changes into a FakeSink, which adds a storage
 * pointer and forwards them to the manager; the manager's calls then arrive in FakeObserver, while
 * FakeNotifier receives whole lists. Both write to a CallLog, and a Gate lets a callback hold up
 * the delivering thread. Release here only counts and does not delete, so the fakes must outlive
 * the manager that refers to them. A sink's `manager` must be set before a list is replayed into
 * it.
 */
#pragma once
// Recording fakes for the observer manager's parties: storage observers,
// change-list notifiers, change lists, sinks and changed objects. Each fake
// counts the references others hold on it (0 at construction; the test owns
// the object), so a test can check that every reference taken was given back.
// Calls are recorded as text in a CallLog that other threads may wait on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "source/Common/CcfxObserverManager.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxObject.h"
#include "support/GuidCompare.h"
#include "tests/source/Common/FakeObject.h"
#include "tests/source/Common/InterfaceStubs.h"

namespace cfxtest {

// Long enough for a loaded machine under an emulator; reached only on a fault.
inline constexpr std::chrono::seconds kGenerousWait{60};

class CallLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(entry);
    // Waiters may be looking for different entries, so all of them are woken and each searches the
    // log again.
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // recording.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.clear();
  }
  // True once `entry` has been recorded.
  bool WaitFor(const std::string& entry) {
    // The search covers the whole log, so an entry recorded before this call counts at once. That
    // also means a repeated entry needs a Clear first, or the wait ends on the old one. On timeout
    // the result is false.
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kGenerousWait, [&] {
      for (const std::string& e : entries_)
        if (e == entry) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A one-shot gate a callback can block on until the test opens it.
class Gate {
 public:
  // The gate has no way to close again, so it does not matter whether Open comes before or after
  // Pass.
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Pass() {
    std::unique_lock<std::mutex> hold(mutex_);
    // Gives up with false after the generous wait instead of hanging the test run, so callers
    // should check the result.
    return changed_.wait_for(hold, kGenerousWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The references held on a fake by others.
class Counted {
 public:
  explicit Counted(std::string name) : name_(std::move(name)) {}
  // Virtual because a test may own fakes of different types through pointers to this base, as the
  // Scene in the manager's tests does.
  virtual ~Counted() = default;
  const std::string& name() const { return name_; }
  int32_t references() const { return references_.load(); }

 protected:
  uint32_t Up() { return static_cast<uint32_t>(++references_); }
  // The count is checked at the moment of the extra release, which names the fake at fault. The
  // expectation is not fatal, so the test runs on.
  uint32_t Down() {
    const int32_t left = --references_;
    EXPECT_GE(left, 0) << name_ << " released once too often";
    return static_cast<uint32_t>(left);
  }

 private:
  std::string name_;
  // Atomic because the test's thread and the manager's events thread may both take and give back
  // references.
  std::atomic<int32_t> references_{0};
};


// A changed object: its ID and class are letters. GetClass answers E_NOTIMPL
// when `classKnown` is false, the way an object that is already gone does.
class ChangedObject final : public ObjectStub, public Counted {
 public:
  ChangedObject(char id, char classLetter, bool classKnown = true)
      : Counted(std::string(1, id)), id_(Letter(id)), class_(Letter(classLetter)), classKnown_(classKnown) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxObject)) return E_NOINTERFACE;
    *out = static_cast<IcfxObject*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }
  HRESULT GetID(cfxID* out) override {
    *out = id_;
    return S_OK;
  }
  HRESULT GetClass(IcfxClass** out) override {
    // Only the result code carries meaning, since a known class still yields a null pointer. In
    // the manager's tests, removing an object built with `classKnown` false is heard as Removed
    // with an ID instead of RemovedEx.
    if (!classKnown_) return E_NOTIMPL;
    *out = nullptr;
    return S_OK;
  }
  // Matches one requested class at a time: index 0 with S_OK on a match, otherwise -1 with
  // S_FALSE. It does not look at `classKnown_`, so an object that is already gone can still pass a
  // class filter.
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* index) override {
    *index = -1;
    if (count != 1 || !zk::qal::GuidEquals(classes[0], class_)) return S_FALSE;
    *index = 0;
    return S_OK;
  }

 private:
  cfxID id_, class_;
  bool classKnown_;
};


// A change list that replays a fixed sequence into the sink it is given.
class FakeChangeList final : public ChangeListStub, public Counted {
 public:
  enum Kind { kAdd, kRemove, kModify };
  struct Change {
    Kind kind;
    // Borrowed without taking a reference, so the object must outlive the list.
    ChangedObject* object;
  };

  FakeChangeList(char id, std::vector<Change> changes)
      : Counted(std::string(1, id)), id_(Letter(id)), changes_(std::move(changes)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxChangeList))
      return E_NOINTERFACE;
    *out = static_cast<IcfxChangeList*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }
  // S_FALSE marks an empty list, which the manager's tests expect not to be queued at all.
  HRESULT HasChanges() override { return changes_.empty() ? S_FALSE : S_OK; }
  // The changes go out in their stored order between a begin and an end that carry the list's own
  // ID. Nothing is used up, so one list can be sent several times. The sink's results are ignored.
  HRESULT SendNotifications(IcfxChangeNotify* sink) override {
    sink->NotifyBeginChange(id_);
    static const cfxAttributeID kAttributes[2] = {7, 8};
    for (const Change& change : changes_) {
      if (change.kind == kAdd) sink->NotifyAddObjectChange(change.object);
      if (change.kind == kRemove) sink->NotifyRemoveObjectChange(change.object);
      // The count of 2 matches kAttributes and is what observers log, as in "Modified(Z,2)". No
      // values are passed.
      if (change.kind == kModify) sink->NotifyModifyObjectChange(change.object, 2, kAttributes, nullptr);
    }
    sink->NotifyEndChange(id_);
    return S_OK;
  }

 private:
  cfxID id_;
  std::vector<Change> changes_;
};

// The owner's sink: passes each change on to the manager, as a storage does.
class FakeSink : public IcfxChangeNotify, public Counted {
 public:
  FakeSink(std::string name, IcfxStorage* storage) : Counted(std::move(name)), storage_(storage) {}
  // Not owned, and used without a null check by the forwarding methods below.
  CcfxObserverManager* manager = nullptr;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxChangeNotify))
      return E_NOINTERFACE;
    *out = static_cast<IcfxChangeNotify*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }
  HRESULT NotifyBeginChange(cfxID source) override { return manager->NotifyBeginChange(source); }
  HRESULT NotifyAddObjectChange(IcfxObject* object) override {
    return manager->NotifyAddObjectChange(storage_, object);
  }
  // Child additions are accepted but not forwarded, so no observer hears of them.
  HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyRemoveObjectChange(IcfxObject* object) override {
    return manager->NotifyRemoveObjectChange(storage_, object);
  }
  HRESULT NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                   const cfxValue*) override {
    return manager->NotifyModifyObjectChange(storage_, object, count, ids);
  }
  HRESULT NotifyEndChange(cfxID source) override { return manager->NotifyEndChange(source); }

 private:
  // Only handed on, never dereferenced here, so a test may use a made-up address.
  IcfxStorage* storage_;
};

inline std::string ObjectName(IcfxObject* object) {
  cfxID id{};
  object->GetID(&id);
  return Name(id);
}

// Which extensions a fake observer answers for.
struct ObserverKinds {
  // The flags affect only what QueryInterface answers. The methods exist regardless, so a call the
  // manager should not have made would still appear in the log.
  bool removedEx = true;    // IcfxStorageObserver2
  bool batches = true;      // IcfxStorageObserver3 (needs removedEx)
  bool connection = true;   // IcfxStorageConnectionObserver
};

// Records "<name>.<operation>(<arguments>)"; throws from the operation named
// in `throwOn`; calls `onCall` (with the operation's name) after recording.
class FakeObserver final : public IcfxStorageObserver3, public IcfxStorageConnectionObserver, public Counted {
 public:
  FakeObserver(std::string name, CallLog& log, ObserverKinds kinds = {})
      : Counted(std::move(name)), log_(log), kinds_(kinds) {}
  // Compared with the bare operation name, such as "Added". Left empty, it matches no operation.
  std::string throwOn;
  // Runs on whichever thread delivers the call, so what it captures must stay valid until
  // deliveries have ended.
  std::function<void(const std::string&)> onCall;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    // The class has more than one interface base, so the cast names the path to use. Going through
    // the same base each time gives one stable identity pointer.
    if (zk::qal::GuidEquals(iid, IID_IUnknown)) *out = static_cast<IcfxStorageObserver*>(this);
    if (kinds_.removedEx && zk::qal::GuidEquals(iid, IID_IcfxStorageObserver2))
      *out = static_cast<IcfxStorageObserver2*>(this);
    if (kinds_.batches && zk::qal::GuidEquals(iid, IID_IcfxStorageObserver3))
      *out = static_cast<IcfxStorageObserver3*>(this);
    if (kinds_.connection && zk::qal::GuidEquals(iid, IID_IcfxStorageConnectionObserver))
      *out = static_cast<IcfxStorageConnectionObserver*>(this);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }
  HRESULT OnBeginChange(uint32_t position) override { return Call("Begin", std::to_string(position)); }
  HRESULT OnEndChange(uint32_t position) override { return Call("End", std::to_string(position)); }
  HRESULT Reserved5() override { return Call("Reserved5", ""); }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject* object) override { return Call("Added", ObjectName(object)); }
  // Receives only the ID, unlike OnObjectRemovedEx, which is given the object itself.
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID object, uint32_t flag) override {
    return Call("Removed", Name(object) + "," + std::to_string(flag));
  }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject* object, uint32_t count, const cfxAttributeID*) override {
    return Call("Modified", ObjectName(object) + "," + std::to_string(count));
  }
  HRESULT Reserved9() override { return Call("Reserved9", ""); }
  HRESULT OnObjectRemovedEx(IcfxStorage*, IcfxObject* object) override {
    return Call("RemovedEx", ObjectName(object));
  }
  HRESULT Reserved11() override { return Call("Reserved11", ""); }
  HRESULT OnBeginChangeEx(cfxID batch) override { return Call("BeginEx", Name(batch)); }
  HRESULT OnEndChangeEx(cfxID batch) override { return Call("EndEx", Name(batch)); }
  HRESULT OnDisconnected(IcfxStorage*) override { return Call("Disconnected", ""); }
  HRESULT OnConnected(IcfxStorage*) override { return Call("Connected", ""); }

 private:
  // Recording comes first, so a call that throws still shows in the log. A throw also skips
  // `onCall`. The exception leaves through the interface method, and the manager has to cope with
  // it.
  HRESULT Call(const std::string& operation, const std::string& arguments) {
    log_.Add(name() + "." + operation + "(" + arguments + ")");
    if (operation == throwOn) throw std::runtime_error("observer failed");
    if (onCall) onCall(operation);
    return S_OK;
  }

  CallLog& log_;
  ObserverKinds kinds_;
};

// Records "<name>.Changes(<list>)" and calls `onCall` afterwards.
class FakeNotifier final : public IcfxChangeListNotifier, public Counted {
 public:
  FakeNotifier(std::string name, CallLog& log) : Counted(std::move(name)), log_(log) {}
  std::function<void()> onCall;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxChangeListNotifier))
      return E_NOINTERFACE;
    *out = static_cast<IcfxChangeListNotifier*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }
  HRESULT NotifyChanges(IcfxChangeList* list) override {
    // The cast is unchecked, so only FakeChangeList objects may be queued for this notifier.
    log_.Add(name() + ".Changes(" + static_cast<FakeChangeList*>(list)->name() + ")");
    // Runs after the entry is logged, and nothing of the manager is touched afterwards, so the
    // callback may even destroy the manager.
    if (onCall) onCall();
    return S_OK;
  }

 private:
  CallLog& log_;
};

}  // namespace cfxtest
