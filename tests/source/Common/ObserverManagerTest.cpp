// The observer manager against recording fakes: who hears which change and in
// what order, requests made from inside callbacks, removal and destruction
// releasing every reference, and the events thread itself. Each scene ends by
// destroying its manager and checking that every fake got back each
// reference it gave. Waits are on recorded calls, never on time.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxObserverManager.h"
#include "tests/source/Common/ObserverFakes.h"

class CcfxObserverManagerTestPeer {
 public:
  static bool Stopping(CcfxObserverManager& manager) { return manager.shared_->Stopping(); }
};

namespace {

using cfxtest::CallLog;
using cfxtest::ChangedObject;
using cfxtest::Counted;
using cfxtest::FakeChangeList;
using cfxtest::FakeNotifier;
using cfxtest::FakeObserver;
using cfxtest::FakeSink;
using cfxtest::Gate;
using cfxtest::Letter;
using cfxtest::ObserverKinds;
using Lines = std::vector<std::string>;
using XMonitor = CcfxObserverManager::XMonitor;

IcfxStorage* const kStorage = reinterpret_cast<IcfxStorage*>(0x5700);

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<uint32_t>(result));
  return text;
}

int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++count;
  }
  return count;
}

// Ends the barrier list's replay by recording "flushed".
class BarrierSink final : public IcfxChangeNotify, public Counted {
 public:
  explicit BarrierSink(CallLog& log) : Counted("barrier sink"), log_(log) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return Up(); }
  uint32_t Release() override { return Down(); }
  HRESULT NotifyBeginChange(cfxID) override { return S_OK; }
  HRESULT NotifyAddObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyAddChildObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) override {
    return S_OK;
  }
  HRESULT NotifyEndChange(cfxID) override {
    log_.Add("flushed");
    return S_OK;
  }

 private:
  CallLog& log_;
};

// One manager with its fakes. Objects: X and Y of class K, W of class K that
// no longer knows its class, Z of class M.
class Scene {
 public:
  Scene()
      : manager(std::make_unique<CcfxObserverManager>()),
        x(Make<ChangedObject>('X', 'K')),
        y(Make<ChangedObject>('Y', 'K')),
        w(Make<ChangedObject>('W', 'K', false)),
        z(Make<ChangedObject>('Z', 'M')),
        sink(Make<FakeSink>("sink", kStorage)),
        barrierSink(Make<BarrierSink>(barrierLog)),
        barrier(Make<FakeChangeList>('B', std::vector<FakeChangeList::Change>{{FakeChangeList::kAdd, &x}})) {
    sink.manager = manager.get();
  }
  ~Scene() {
    manager.reset();
    for (const auto& fake : fakes) EXPECT_EQ(fake->references(), 0) << fake->name() << " still referenced";
  }

  template <typename Fake, typename... Arguments>
  Fake& Make(Arguments&&... arguments) {
    fakes.push_back(std::make_unique<Fake>(std::forward<Arguments>(arguments)...));
    return static_cast<Fake&>(*fakes.back());
  }
  FakeObserver& Observer(const std::string& name, ObserverKinds kinds = {}) {
    return Make<FakeObserver>(name, log, kinds);
  }
  FakeChangeList& List(char id, std::vector<FakeChangeList::Change> changes) {
    return Make<FakeChangeList>(id, std::move(changes));
  }
  FakeChangeList& EveryKindOfChange(char id) {
    return List(id, {{FakeChangeList::kAdd, &x},
                     {FakeChangeList::kRemove, &y},
                     {FakeChangeList::kRemove, &w},
                     {FakeChangeList::kModify, &z}});
  }

  // Registers and waits until the registration has taken effect.
  void Add(FakeObserver& observer, uint32_t mask = 0, cfxID filter = kCfxNilID) {
    XMonitor* monitor = nullptr;
    ASSERT_EQ(manager->AddObserver(mask, filter, &observer, &monitor), S_OK);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->Wait(0), 1);
    delete monitor;
  }
  void Add(FakeNotifier& notifier) {
    XMonitor* monitor = nullptr;
    ASSERT_EQ(manager->AddNotifier(&notifier, &monitor), S_OK);
    EXPECT_EQ(monitor->Wait(0), 1);
    delete monitor;
  }
  // Returns once everything queued before has been delivered (change lists
  // are delivered in order, storage events before them).
  void Flush() {
    barrierLog.Clear();
    ASSERT_EQ(manager->QueueChanges(&barrier, &barrierSink), S_OK);
    ASSERT_TRUE(barrierLog.WaitFor("flushed"));
  }
  // Delivers one list to the observers and waits for it.
  void Deliver(FakeChangeList& list) {
    ASSERT_EQ(manager->QueueChanges(&list, &sink), S_OK);
    Flush();
  }
  // Blocks the events thread inside `blocker`'s OnConnected until the gate opens.
  void Block(FakeObserver& blocker, Gate& gate) {
    blocker.onCall = [&gate](const std::string& operation) {
      if (operation == "Connected") {
        EXPECT_TRUE(gate.Pass());
      }
    };
    ASSERT_EQ(manager->QueueConnected(kStorage), S_OK);
    ASSERT_TRUE(log.WaitFor(blocker.name() + ".Connected()"));
  }

  CallLog log, barrierLog;
  std::vector<std::unique_ptr<Counted>> fakes;
  std::unique_ptr<CcfxObserverManager> manager;
  ChangedObject &x, &y, &w, &z;
  FakeSink& sink;
  BarrierSink& barrierSink;
  FakeChangeList& barrier;
};

TEST(ObserverManager, TheEventsThreadStartsWithTheFirstRegistrationNamedAndSized) {
  Scene scene;
  FakeChangeList& list = scene.EveryKindOfChange('L');
  FakeChangeList& empty = scene.List('E', {});
  EXPECT_EQ(scene.manager->QueueChanges(&list, &scene.sink), S_OK);  // nobody to tell
  EXPECT_EQ(scene.manager->QueueConnected(kStorage), S_OK);
  EXPECT_EQ(list.references(), 0);
  EXPECT_EQ(scene.sink.references(), 0);
  EXPECT_EQ(ThreadsNamed("CfxObserverMgr"), 0);

  FakeObserver& a = scene.Observer("A");
  size_t stack = 0;
  a.onCall = [&](const std::string& operation) {
    if (operation != "Connected") return;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    scene.log.Add("measured");
  };
  scene.Add(a);
  EXPECT_EQ(ThreadsNamed("CfxObserverMgr"), 1);
  EXPECT_EQ(scene.manager->QueueChanges(&empty, &scene.sink), S_OK);
  EXPECT_EQ(empty.references(), 0);  // not queued
  ASSERT_EQ(scene.manager->QueueConnected(kStorage), S_OK);
  ASSERT_TRUE(scene.log.WaitFor("measured"));
  EXPECT_GE(stack, CcfxObserverManager::kThreadStackSize);
  EXPECT_LE(stack, CcfxObserverManager::kThreadStackSize + 0x10000);

  scene.manager.reset();
  // Joined; under an emulator the host thread may linger a moment after the
  // join has returned, so its entry is awaited rather than read once.
  const auto deadline = std::chrono::steady_clock::now() + cfxtest::kGenerousWait;
  while (ThreadsNamed("CfxObserverMgr") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(ThreadsNamed("CfxObserverMgr"), 0);
}

// One observer's registration against one list holding every kind of change,
// then a disconnection and a connection.
TEST(ObserverManager, MaskFilterAndInterfacesChooseWhatAnObserverHears) {
  struct Case {
    const char* name;
    ObserverKinds kinds;
    uint32_t mask;
    char filter;  // 0: nil
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"every change",
       {},
       0,
       0,
       {"A.BeginEx(L)", "A.Begin(0)", "A.Added(X)", "A.RemovedEx(Y)", "A.Removed(W,0)", "A.Modified(Z,2)",
        "A.End(0)", "A.EndEx(L)", "A.Disconnected()", "A.Connected()"}},
      {"removals only",
       {},
       CcfxObserverManager::kRemovedMask,
       0,
       {"A.BeginEx(L)", "A.Begin(0)", "A.RemovedEx(Y)", "A.Removed(W,0)", "A.End(0)", "A.EndEx(L)",
        "A.Disconnected()", "A.Connected()"}},
      {"additions and modifications",
       {},
       CcfxObserverManager::kAddedMask | CcfxObserverManager::kModifiedMask,
       0,
       {"A.BeginEx(L)", "A.Begin(0)", "A.Added(X)", "A.Modified(Z,2)", "A.End(0)", "A.EndEx(L)",
        "A.Disconnected()", "A.Connected()"}},
      {"objects of class K",
       {},
       0,
       'K',
       {"A.BeginEx(L)", "A.Begin(0)", "A.Added(X)", "A.RemovedEx(Y)", "A.Removed(W,0)", "A.End(0)", "A.EndEx(L)",
        "A.Disconnected()", "A.Connected()"}},
      {"objects of an absent class", {}, 0, 'Q', {"A.BeginEx(L)", "A.Begin(0)", "A.End(0)", "A.EndEx(L)",
        "A.Disconnected()", "A.Connected()"}},
      {"base interface only",
       {false, false, false},
       0,
       0,
       {"A.Begin(0)", "A.Added(X)", "A.Removed(Y,0)", "A.Removed(W,0)", "A.Modified(Z,2)", "A.End(0)"}},
      {"removals whole, no batch IDs",
       {true, false, true},
       0,
       0,
       {"A.Begin(0)", "A.Added(X)", "A.RemovedEx(Y)", "A.Removed(W,0)", "A.Modified(Z,2)", "A.End(0)",
        "A.Disconnected()", "A.Connected()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    FakeObserver& a = scene.Observer("A", c.kinds);
    scene.Add(a, c.mask, c.filter == 0 ? kCfxNilID : Letter(c.filter));
    scene.Deliver(scene.EveryKindOfChange('L'));
    EXPECT_EQ(scene.manager->QueueDisconnected(kStorage), S_OK);
    EXPECT_EQ(scene.manager->QueueConnected(kStorage), S_OK);
    scene.Flush();
    EXPECT_EQ(scene.log.Entries(), c.expected);
  }
}

// Observers registered A then B hear every call in that order; an observer
// that throws is silent from then on, and B still hears everything.
TEST(ObserverManager, ObserversHearInRegistrationOrderAndOneThatThrowsIsSkipped) {
  const Lines bFirst = {"B.Added(X)", "B.Modified(Z,2)", "B.End(1)", "B.EndEx(L)"};
  const Lines bSecond = {"B.BeginEx(M)", "B.Begin(1)", "B.Added(X)", "B.End(1)", "B.EndEx(M)"};
  struct Case {
    const char* throwOn;
    Lines expected;
  };
  auto join = [](std::vector<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"",
       {"A.BeginEx(L)", "A.Begin(0)", "B.BeginEx(L)", "B.Begin(1)", "A.Added(X)", "B.Added(X)", "A.Modified(Z,2)",
        "B.Modified(Z,2)", "A.End(0)", "A.EndEx(L)", "B.End(1)", "B.EndEx(L)", "A.BeginEx(M)", "A.Begin(0)",
        "B.BeginEx(M)", "B.Begin(1)", "A.Added(X)", "B.Added(X)", "A.End(0)", "A.EndEx(M)", "B.End(1)",
        "B.EndEx(M)"}},
      {"Added", join({{"A.BeginEx(L)", "A.Begin(0)", "B.BeginEx(L)", "B.Begin(1)", "A.Added(X)"}, bFirst, bSecond})},
      {"BeginEx", join({{"A.BeginEx(L)", "B.BeginEx(L)", "B.Begin(1)"}, bFirst, bSecond})},
      {"End", join({{"A.BeginEx(L)", "A.Begin(0)", "B.BeginEx(L)", "B.Begin(1)", "A.Added(X)", "B.Added(X)",
                     "A.Modified(Z,2)", "B.Modified(Z,2)", "A.End(0)", "B.End(1)", "B.EndEx(L)"},
                    bSecond})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throwOn);
    Scene scene;
    FakeObserver& a = scene.Observer("A");
    FakeObserver& b = scene.Observer("B");
    a.throwOn = c.throwOn;
    scene.Add(a);
    scene.Add(b);
    scene.Deliver(scene.List('L', {{FakeChangeList::kAdd, &scene.x}, {FakeChangeList::kModify, &scene.z}}));
    scene.Deliver(scene.List('M', {{FakeChangeList::kAdd, &scene.x}}));
    EXPECT_EQ(scene.log.Entries(), c.expected);
  }
}

// Requests queued while the thread is busy are applied in its next pass, adds
// before removes; a removal gives back the registration's references at once.
TEST(ObserverManager, AnAddAndARemoveInOnePassLeaveNothingRegistered) {
  Scene scene;
  FakeObserver& p = scene.Observer("P", {false, false, true});
  FakeObserver& q = scene.Observer("Q");
  FakeNotifier& n = scene.Make<FakeNotifier>("N", scene.log);
  Gate gate;
  scene.Add(p, CcfxObserverManager::kRemovedMask);
  scene.Block(p, gate);
  XMonitor* monitors[4] = {};
  ASSERT_EQ(scene.manager->AddObserver(0, kCfxNilID, &q, &monitors[0]), S_OK);
  ASSERT_EQ(scene.manager->RemoveObserver(&q, &monitors[1], false), S_OK);
  ASSERT_EQ(scene.manager->AddNotifier(&n, &monitors[2]), S_OK);
  ASSERT_EQ(scene.manager->RemoveNotifier(&n, &monitors[3]), S_OK);
  gate.Open();
  for (XMonitor* monitor : monitors) {
    EXPECT_EQ(monitor->Wait(0), 1);
    delete monitor;
  }
  EXPECT_EQ(q.references(), 0);
  EXPECT_EQ(n.references(), 0);
  FakeChangeList& list = scene.EveryKindOfChange('L');
  ASSERT_EQ(scene.manager->QueueChanges(&list, nullptr), S_OK);
  scene.Deliver(list);
  EXPECT_EQ(scene.log.Entries(),
            (Lines{"P.Connected()", "P.Begin(0)", "P.Removed(Y,0)", "P.Removed(W,0)", "P.End(0)"}));
}

// A callback may queue requests but cannot wait for the thread that runs it.
TEST(ObserverManager, RequestsFromInsideACallbackTakeEffectAfterTheDelivery) {
  Scene scene;
  FakeObserver& a = scene.Observer("A");
  FakeObserver& b = scene.Observer("B");
  FakeNotifier& n = scene.Make<FakeNotifier>("N", scene.log);
  FakeNotifier& other = scene.Make<FakeNotifier>("O", scene.log);
  CcfxObserverManager& manager = *scene.manager;
  a.onCall = [&](const std::string& operation) {
    if (operation != "Added") return;
    XMonitor* monitor = nullptr;
    const HRESULT removed = manager.RemoveObserver(&a, &monitor, true);
    const BOOL waited = monitor->Wait(0);
    delete monitor;
    scene.log.Add("A removes itself: " + Hex(removed) + " wait " + std::to_string(waited));
    monitor = reinterpret_cast<XMonitor*>(0x10);
    const HRESULT added = manager.AddObserver(0, kCfxNilID, &b, &monitor);
    scene.log.Add("A adds B: " + Hex(added) + (monitor == nullptr ? " null" : " monitor"));
  };
  n.onCall = [&] {
    XMonitor* monitor = reinterpret_cast<XMonitor*>(0x10);
    const HRESULT added = manager.AddNotifier(&other, &monitor);
    scene.log.Add("N adds O: " + Hex(added) + (monitor == nullptr ? " null" : " monitor"));
    monitor = reinterpret_cast<XMonitor*>(0x10);
    const HRESULT removed = manager.RemoveNotifier(&n, &monitor);
    scene.log.Add("N removes itself: " + Hex(removed) + (monitor == nullptr ? " null" : " monitor"));
  };
  scene.Add(a);
  scene.Add(n);
  FakeChangeList& list = scene.List('L', {{FakeChangeList::kAdd, &scene.x}, {FakeChangeList::kModify, &scene.z}});
  ASSERT_EQ(manager.QueueChanges(&list, nullptr), S_OK);
  scene.Deliver(list);
  scene.Deliver(scene.List('M', {{FakeChangeList::kAdd, &scene.x}}));
  EXPECT_EQ(scene.log.Entries(),
            (Lines{"N.Changes(L)", "N adds O: 80004005 null", "N removes itself: 80004005 null", "A.BeginEx(L)",
                   "A.Begin(0)", "A.Added(X)", "A removes itself: 00000000 wait 0", "A adds B: 80004005 null",
                   "A.Modified(Z,2)", "A.End(0)", "A.EndEx(L)", "B.BeginEx(M)", "B.Begin(0)", "B.Added(X)",
                   "B.End(0)", "B.EndEx(M)"}));
  EXPECT_EQ(other.references(), 0);
}

// Destruction while the thread delivers and a caller waits on a monitor: the
// thread ends after its current call, nothing still queued is delivered, the
// waiter is woken, and every reference comes back.
TEST(ObserverManager, DestructionDeliversNothingQueuedAndReleasesEverything) {
  Scene scene;
  FakeObserver& a = scene.Observer("A");
  FakeNotifier& n = scene.Make<FakeNotifier>("N", scene.log);
  Gate gate;
  scene.Add(a);
  scene.Add(n);
  scene.Block(a, gate);
  FakeChangeList& list = scene.EveryKindOfChange('L');
  ASSERT_EQ(scene.manager->QueueChanges(&list, nullptr), S_OK);
  ASSERT_EQ(scene.manager->QueueChanges(&list, &scene.sink), S_OK);
  ASSERT_EQ(scene.manager->QueueDisconnected(kStorage), S_OK);
  XMonitor* monitor = nullptr;
  ASSERT_EQ(scene.manager->RemoveObserver(&a, &monitor, false), S_OK);
  std::thread waiter([&] { scene.log.Add("waited " + std::to_string(monitor->Wait(0))); });

  CcfxObserverManager* manager = scene.manager.release();
  std::thread destroyer([manager] { delete manager; });
  const auto deadline = std::chrono::steady_clock::now() + cfxtest::kGenerousWait;
  while (!CcfxObserverManagerTestPeer::Stopping(*manager) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  gate.Open();
  destroyer.join();
  waiter.join();
  delete monitor;
  EXPECT_EQ(scene.log.Entries(), (Lines{"A.Connected()", "waited 1"}));
}

// True once no events thread is left, within the generous wait (under an
// emulator a thread may linger a moment after it ended).
bool NoEventsThreadLeft() {
  const auto deadline = std::chrono::steady_clock::now() + cfxtest::kGenerousWait;
  while (ThreadsNamed("CfxObserverMgr") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ThreadsNamed("CfxObserverMgr") == 0;
}

// The owner of a manager that is also the sink its lists replay into, as a
// storage is: its last release destroys the manager, on whatever thread it
// comes, and logs which one that was.
class ManagerOwner final : public FakeSink {
 public:
  ManagerOwner(std::unique_ptr<CcfxObserverManager> manager, CallLog& log)
      : FakeSink("owner", kStorage), manager_(std::move(manager)), log_(log) {
    this->manager = manager_.get();
  }
  uint32_t Release() override {
    const uint32_t left = Down();
    if (left == 0) {
      char name[16] = {};
      ::prctl(PR_GET_NAME, name);
      const std::string where = std::string(name) == "CfxObserverMgr" ? "its events thread" : "another thread";
      manager_.reset();
      log_.Add("manager destroyed on " + where);
      log_.Add("manager destroyed");
    }
    return left;
  }
  // A committed list, as the storage queues it: for the notifiers, then (unless
  // `notifiersOnly`) for the observers through this sink.
  HRESULT Commit(IcfxChangeList* list, bool notifiersOnly = false) {
    const HRESULT queued = manager_->QueueChanges(list, nullptr);
    return FAILED(queued) || notifiersOnly ? queued : manager_->QueueChanges(list, this);
  }

 private:
  std::unique_ptr<CcfxObserverManager> manager_;
  CallLog& log_;
};

// The owner's last reference goes with the event the events thread is
// delivering (its caller let go while an observer held the delivery open):
// the manager is destroyed on its own thread, which finishes its call, drops
// what is still queued, releases every registration and ends by itself.
TEST(ObserverManager, ItsOwnersLastReleaseOnTheEventsThreadEndsTheThreadWithoutAJoin) {
  Scene scene;
  FakeObserver& a = scene.Observer("A");
  FakeNotifier& n = scene.Make<FakeNotifier>("N", scene.log);
  scene.Add(a);
  scene.Add(n);
  ManagerOwner& owner = scene.Make<ManagerOwner>(std::move(scene.manager), scene.log);
  owner.AddRef();
  Gate gate;
  a.onCall = [&](const std::string& operation) {
    if (operation != "Begin") return;
    scene.log.Add("held");
    EXPECT_TRUE(gate.Pass());
  };
  ASSERT_EQ(owner.Commit(&scene.List('L', {{FakeChangeList::kAdd, &scene.x}})), S_OK);
  ASSERT_TRUE(scene.log.WaitFor("held"));
  ASSERT_EQ(owner.Commit(&scene.List('M', {{FakeChangeList::kAdd, &scene.y}}), true), S_OK);
  owner.Release();  // the caller's: the queued event still holds the owner
  gate.Open();
  ASSERT_TRUE(scene.log.WaitFor("manager destroyed"));
  EXPECT_TRUE(NoEventsThreadLeft());
  // M was queued behind L: the notifier never hears it.
  EXPECT_EQ(scene.log.Entries(),
            (Lines{"N.Changes(L)", "A.BeginEx(L)", "A.Begin(0)", "held", "A.Added(X)", "A.End(0)", "A.EndEx(L)",
                   "manager destroyed on its events thread", "manager destroyed"}));
}

// A notifier may destroy the manager from its call: the notifiers after it and
// the lists queued after are not called, and the thread ends by itself.
TEST(ObserverManager, ANotifierMayDestroyTheManagerFromItsCall) {
  Scene scene;
  FakeNotifier& first = scene.Make<FakeNotifier>("N", scene.log);
  FakeNotifier& second = scene.Make<FakeNotifier>("O", scene.log);
  scene.Add(first);
  scene.Add(second);
  // The caller must be done with the manager before it goes: the notifier
  // waits for that.
  Gate callerDone;
  first.onCall = [&] {
    EXPECT_TRUE(callerDone.Pass());
    scene.manager.reset();
    scene.log.Add("destroyed");
  };
  CcfxObserverManager& manager = *scene.manager;
  ASSERT_EQ(manager.QueueChanges(&scene.List('L', {{FakeChangeList::kAdd, &scene.x}}), nullptr), S_OK);
  ASSERT_EQ(manager.QueueChanges(&scene.List('M', {{FakeChangeList::kAdd, &scene.y}}), nullptr), S_OK);
  callerDone.Open();
  ASSERT_TRUE(scene.log.WaitFor("destroyed"));
  EXPECT_TRUE(NoEventsThreadLeft());
  EXPECT_EQ(scene.log.Entries(), (Lines{"N.Changes(L)", "destroyed"}));
}

// Managers started and destroyed over and over, half on their own events
// thread and half elsewhere, leave no thread behind.
TEST(ObserverManager, ManyManagersLeaveNoThreadBehind) {
  CallLog log;
  FakeObserver observer("A", log);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto manager = std::make_unique<CcfxObserverManager>();
    XMonitor* monitor = nullptr;
    ASSERT_EQ(manager->AddObserver(0, kCfxNilID, &observer, &monitor), S_OK);
    ASSERT_EQ(monitor->Wait(0), 1);
    delete monitor;
    if (round % 2 == 0) {
      manager.reset();
      continue;
    }
    ManagerOwner owner(std::move(manager), log);
    ChangedObject x('X', 'K');
    FakeChangeList changed('C', {{FakeChangeList::kAdd, &x}});
    owner.AddRef();
    ASSERT_EQ(owner.Commit(&changed), S_OK);
    owner.Release();
    ASSERT_TRUE(log.WaitFor("manager destroyed"));
    log.Clear();
    ASSERT_TRUE(NoEventsThreadLeft());
    EXPECT_EQ(changed.references(), 0);
  }
  EXPECT_TRUE(NoEventsThreadLeft());
  EXPECT_EQ(observer.references(), 0);
}

TEST(ObserverManager, MonitorsCompleteWithoutAThreadOrWhenReleased) {
  Scene scene;
  FakeObserver& a = scene.Observer("A");
  FakeNotifier& n = scene.Make<FakeNotifier>("N", scene.log);
  XMonitor* monitor = nullptr;
  // Before any registration nothing can be removed: done at once.
  ASSERT_EQ(scene.manager->RemoveObserver(&a, &monitor, false), S_OK);
  EXPECT_EQ(monitor->Wait(1), 1);
  delete monitor;
  ASSERT_EQ(scene.manager->RemoveNotifier(&n, &monitor), S_OK);
  EXPECT_EQ(monitor->Wait(1), 1);
  delete monitor;
  EXPECT_EQ(ThreadsNamed("CfxObserverMgr"), 0);

  // Released monitors return while the thread is still busy; their requests
  // are applied afterwards all the same.
  FakeObserver& p = scene.Observer("P", {false, false, true});
  Gate gate;
  scene.Add(p, CcfxObserverManager::kRemovedMask);
  scene.Block(p, gate);
  ASSERT_EQ(scene.manager->AddObserver(CcfxObserverManager::kAddedMask, kCfxNilID, &a, &monitor), S_OK);
  EXPECT_EQ(scene.manager->ReleaseMonitors(), S_OK);
  EXPECT_EQ(monitor->Wait(0), 1);
  delete monitor;
  gate.Open();
  scene.Deliver(scene.List('L', {{FakeChangeList::kAdd, &scene.x}}));
  EXPECT_EQ(scene.log.Entries(),
            (Lines{"P.Connected()", "P.Begin(0)", "A.BeginEx(L)", "A.Begin(1)", "A.Added(X)", "P.End(0)",
                   "A.End(1)", "A.EndEx(L)"}));
}

TEST(ObserverManager, RefusesMissingArguments) {
  Scene scene;
  FakeObserver& a = scene.Observer("A");
  CcfxObserverManager& manager = *scene.manager;
  XMonitor* monitor = nullptr;
  const std::vector<std::pair<const char*, std::pair<HRESULT, HRESULT>>> cases = {
      {"add null observer", {manager.AddObserver(0, kCfxNilID, nullptr, &monitor), E_POINTER}},
      {"remove null observer", {manager.RemoveObserver(nullptr, &monitor, true), E_POINTER}},
      {"remove without monitor", {manager.RemoveObserver(&a, nullptr, true), E_INVALIDARG}},
      {"add null notifier", {manager.AddNotifier(nullptr, &monitor), E_POINTER}},
      {"remove null notifier", {manager.RemoveNotifier(nullptr, &monitor), E_POINTER}},
      {"add null synchronous", {manager.AddSynchronousObserver(0, kCfxNilID, nullptr), E_POINTER}},
      {"remove null synchronous", {manager.RemoveSynchronousObserver(nullptr), E_POINTER}},
      {"remove unregistered synchronous", {manager.RemoveSynchronousObserver(&a), E_FAIL}},
      {"queue null list", {manager.QueueChanges(nullptr, &scene.sink), E_POINTER}},
      {"queue a change list as a storage event",
       {manager.QueueStorageNotification(kStorage, CcfxObserverManager::XEvent::kChangeList), E_INVALIDARG}},
  };
  for (const auto& [name, results] : cases) EXPECT_EQ(Hex(results.first), Hex(results.second)) << name;
  EXPECT_EQ(monitor, nullptr);
}

// Synchronous observers hear a list on the thread that delivers it, the
// asynchronous ones on the events thread.
TEST(ObserverManager, SynchronousObserversHearOnTheDeliveringThread) {
  Scene scene;
  FakeObserver& a = scene.Observer("A", {false, false, false});
  FakeObserver& s = scene.Observer("S", {false, false, false});
  const pthread_t caller = pthread_self();
  s.onCall = [&](const std::string& operation) {
    if (operation == "End") scene.log.Add(pthread_equal(caller, pthread_self()) ? "on the caller" : "elsewhere");
  };
  scene.Add(a, CcfxObserverManager::kAddedMask);
  ASSERT_EQ(scene.manager->AddSynchronousObserver(CcfxObserverManager::kRemovedMask, kCfxNilID, &s), S_OK);
  scene.Deliver(scene.EveryKindOfChange('L'));
  EXPECT_EQ(scene.log.Entries(), (Lines{"A.Begin(0)", "A.Added(X)", "A.End(0)"}));
  scene.log.Clear();
  EXPECT_EQ(scene.manager->DeliverSynchronousChanges(), S_OK);
  EXPECT_EQ(scene.log.Entries(),
            (Lines{"S.Begin(0)", "S.Removed(Y,0)", "S.Removed(W,0)", "S.End(0)", "on the caller"}));
  EXPECT_EQ(scene.manager->RemoveSynchronousObserver(&s), S_OK);
  EXPECT_EQ(s.references(), 0);
}

// Without any asynchronous party there is no events thread, and a committed
// list still reaches the synchronous observers.
TEST(ObserverManager, SynchronousObserversAloneHearWithoutAnEventsThread) {
  Scene scene;
  FakeObserver& s = scene.Observer("S", {false, false, false});
  ASSERT_EQ(scene.manager->AddSynchronousObserver(0, kCfxNilID, &s), S_OK);
  FakeChangeList& list = scene.EveryKindOfChange('L');
  EXPECT_EQ(scene.manager->QueueChanges(&list, nullptr), S_OK);  // for notifiers: nobody
  EXPECT_EQ(scene.manager->QueueChanges(&list, &scene.sink), S_OK);
  EXPECT_EQ(list.references(), 1);
  EXPECT_EQ(ThreadsNamed("CfxObserverMgr"), 0);
  EXPECT_EQ(scene.manager->DeliverSynchronousChanges(), S_OK);
  EXPECT_EQ(scene.log.Entries(), (Lines{"S.Begin(0)", "S.Added(X)", "S.Removed(Y,0)", "S.Removed(W,0)",
                                        "S.Modified(Z,2)", "S.End(0)"}));
  EXPECT_EQ(list.references(), 0);
  EXPECT_EQ(scene.manager->RemoveSynchronousObserver(&s), S_OK);
}

TEST(ObserverManager, ASynchronousObserverThatRemovesItselfMidDeliveryLeavesTheOthersTheirCalls) {
  Scene scene;
  FakeObserver& a = scene.Observer("A", {false, false, false});
  FakeObserver& s = scene.Observer("S", {false, false, false});
  FakeObserver& t = scene.Observer("T", {false, false, false});
  HRESULT removed = E_UNEXPECTED;
  s.onCall = [&](const std::string& operation) {
    if (operation == "Begin") removed = scene.manager->RemoveSynchronousObserver(&s);
  };
  scene.Add(a, CcfxObserverManager::kAddedMask);
  ASSERT_EQ(scene.manager->AddSynchronousObserver(CcfxObserverManager::kRemovedMask, kCfxNilID, &s), S_OK);
  ASSERT_EQ(scene.manager->AddSynchronousObserver(CcfxObserverManager::kRemovedMask, kCfxNilID, &t), S_OK);
  scene.Deliver(scene.EveryKindOfChange('L'));
  scene.log.Clear();
  EXPECT_EQ(scene.manager->DeliverSynchronousChanges(), S_OK);
  EXPECT_EQ(removed, S_OK);
  EXPECT_EQ(scene.log.Entries(),
            (Lines{"S.Begin(0)", "T.Begin(1)", "T.Removed(Y,0)", "T.Removed(W,0)", "T.End(1)"}));
  EXPECT_EQ(s.references(), 0);
  EXPECT_EQ(scene.manager->RemoveSynchronousObserver(&s), E_FAIL);
  EXPECT_EQ(scene.manager->RemoveSynchronousObserver(&t), S_OK);
}

}  // namespace

namespace {

// Batches of random adds and removes, each batch queued while the thread is
// busy so that it is applied in one pass, against a plain list: adds of a pass
// in order, then removes, each taking out the first registration of its
// observer. After each batch one list shows who is registered, in which order,
// and each observer holds one reference per registration. CFX_LONG_TESTS=1
// runs long; CFX_OBSERVER_SEED repeats a run.
TEST(ObserverManager, RegistrationsFollowAPlainModelOverRandomRequests) {
  const char* given = std::getenv("CFX_OBSERVER_SEED");
  const uint32_t seed = given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10))
                                         : std::random_device()();
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 3000 : 40;
  std::printf("observer model seed %u, %d rounds\n", seed, rounds);
  std::mt19937 random(seed);

  Scene scene;
  FakeObserver& blocker = scene.Observer("P", {false, false, true});
  std::vector<FakeObserver*> pool;
  for (const char* name : {"A", "B", "C", "D"}) pool.push_back(&scene.Observer(name, {false, false, false}));
  std::vector<FakeObserver*> model = {&blocker};
  scene.Add(blocker);
  FakeChangeList& list = scene.List('L', {{FakeChangeList::kModify, &scene.z}});

  for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    scene.log.Clear();
    Gate gate;
    scene.Block(blocker, gate);
    std::vector<FakeObserver*> adds, removes;
    std::vector<XMonitor*> monitors;
    for (int requests = std::uniform_int_distribution<int>(1, 6)(random); requests > 0; --requests) {
      FakeObserver* observer = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random)];
      XMonitor* monitor = nullptr;
      if (random() % 2 == 0) {
        ASSERT_EQ(scene.manager->AddObserver(0, kCfxNilID, observer, &monitor), S_OK);
        adds.push_back(observer);
      } else {
        ASSERT_EQ(scene.manager->RemoveObserver(observer, &monitor, false), S_OK);
        removes.push_back(observer);
      }
      monitors.push_back(monitor);
    }
    gate.Open();
    for (XMonitor* monitor : monitors) {
      EXPECT_EQ(monitor->Wait(0), 1);
      delete monitor;
    }
    model.insert(model.end(), adds.begin(), adds.end());
    for (FakeObserver* observer : removes) {
      const auto at = std::find(model.begin(), model.end(), observer);
      if (at != model.end()) model.erase(at);
    }

    scene.log.Clear();
    scene.Deliver(list);
    Lines begins, expected;
    for (const std::string& entry : scene.log.Entries())
      if (entry.find(".Begin(") != std::string::npos) begins.push_back(entry);
    for (size_t i = 0; i < model.size(); ++i) expected.push_back(model[i]->name() + ".Begin(" + std::to_string(i) + ")");
    EXPECT_EQ(begins, expected);
    for (FakeObserver* observer : pool)
      EXPECT_EQ(observer->references(), std::count(model.begin(), model.end(), observer)) << observer->name();
  }
}

}  // namespace
