// The storage proxy's pump thread and observer monitors against a scripted
// service and a queue on the real dispatch pass: registration with rising
// cookies, delivery to all but the committer, the pump's end and restart,
// connection news, and the proxy's last release on the caller's and the pump's
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "source/Servers/Out/Client/proxy/cfxRpcEventQueueBase.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "tests/source/Servers/Out/Client/proxy/ScriptedContext.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace {

using namespace std::chrono_literals;

// The dispatch pass of the real queues; its data event stands for a channel
// to the service that the test can report lost.
class LossQueue : public CcfxRpcEventQueueBase {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(LossQueue* object) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<IcfxRemoteEventQueue>(object, &IID_IcfxRemoteEventQueue),
                                              kZKMapEndEntry};
    return map;
  }
  HRESULT Open() {
    const HRESULT result = OpenControlEvents("test queue");
    if (FAILED(result)) return result;
    return cfxRpcMakeEvent(&lost_, "test queue");
  }
  void ReportLoss() { lost_->set(); }
  HRESULT Reinitialize(const wchar_t*, const wchar_t*) override { return S_OK; }

 protected:
  zk::qal::osdep::Event* DataEvent() noexcept override { return lost_.get(); }
  HRESULT DispatchData(IcfxRemoteEventHandler* handler) override {
    handler->HandleConnectionStatusChange(0, nullptr);
    return 0;
  }

 private:
  std::unique_ptr<zk::qal::osdep::Event> lost_;
};

std::atomic<LossQueue*> lastQueue{nullptr};
std::atomic<int> destroyCalls{0};
// Runs inside each context's destruction, an earlier test's proxy still going
// on its pump included.
std::atomic<const std::function<void()>*> onDestroy{nullptr};
NdrClientContext* const kContext = reinterpret_cast<NdrClientContext*>(0x1000);
RpcBinding* const kBinding = reinterpret_cast<RpcBinding*>(0x2000);

const CcfxRpcProxyCalls kScripted = clienttest::WithStandInTimeouts({
    [](const wchar_t*, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t, BOOL, const wchar_t*, uint32_t* version) {
      *binding = kBinding;
      *local = 1;
      *version = 4;
      return S_OK;
    },
    [](RPC_BINDING_HANDLE, const wchar_t*, uint32_t, uint32_t, uint32_t* version, NDR_CCONTEXT* context) {
      *context = kContext;
      *version = 0x30000;
      return S_OK;
    },
    [](RPC_BINDING_HANDLE, NDR_CCONTEXT* context) {
      ++destroyCalls;
      if (const std::function<void()>* hook = onDestroy.load()) (*hook)();
      *context = nullptr;
      return S_OK;
    },
    [](NDR_CCONTEXT, const cfxID*, uint32_t, const wchar_t*, uint32_t, const wchar_t*, uint32_t, uint32_t* identity,
       uint32_t* change) {
      *identity = 7;
      *change = 0;
      return S_OK;
    },
    [](NDR_CCONTEXT, uint32_t, const cfxID*, unsigned char** buffer, uint32_t* size) -> HRESULT {
      *buffer = static_cast<unsigned char*>(cfxAlloc(16));
      std::memset(*buffer, 1, 16);
      *size = 16;
      return S_OK;
    },
    [](BOOL, const wchar_t*, const wchar_t*, IcfxRemoteEventQueue** out) -> HRESULT {
      CZKComObject<LossQueue>* made = nullptr;
      if (FAILED(CZKComObject<LossQueue>::CreateInstance(&made))) return E_OUTOFMEMORY;
      static_cast<IcfxRemoteEventQueue*>(made)->AddRef();
      const HRESULT result = made->Open();
      if (FAILED(result)) {
        static_cast<IcfxRemoteEventQueue*>(made)->Release();
        return result;
      }
      lastQueue = made;
      *out = made;
      return S_OK;
    },
    [](uint32_t) {},
    [](RPC_BINDING_HANDLE* binding) { *binding = nullptr; },
    [](NDR_CCONTEXT* context) { *context = nullptr; },
});

// Records what it was told, and on which thread. `onChanges` runs inside a
// change notification.
class RecordingObserver final : public IcfxRemoteStorageObserver2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (std::memcmp(&iid, &IID_IcfxRemoteStorageObserver2, sizeof iid) != 0) return E_NOINTERFACE;
    *out = static_cast<IcfxRemoteStorageObserver2*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 2; }  // lives on the test's stack
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(uint32_t size, const unsigned char* buffer) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(reinterpret_cast<const char*>(buffer), size);
      thread = std::this_thread::get_id();
      // Under the lock: a waiter that returns may destroy this observer at once.
      changed.notify_all();
    }
    if (onChanges) onChanges();
    return S_OK;
  }
  HRESULT NotifyDisconnected() override { return Note("disconnected"); }
  HRESULT NotifyConnected() override { return Note("connected"); }
  HRESULT ReleaseRemovedObjects() override {
    removedCalls++;
    return S_OK;
  }
  HRESULT ReleaseUnusedObjects() override {
    unusedCalls++;
    if (onCollect) onCollect();
    return S_OK;
  }

  HRESULT Note(const char* what) {
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(what);
      changed.notify_all();
    }
    if (onNote) onNote(what);
    return S_OK;
  }
  // Waits until `count` notes are in; the notes so far.
  std::vector<std::string> Seen(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, 5s, [&] { return seen.size() >= count; });
    return seen;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::thread::id thread;
  std::function<void()> onChanges;
  std::function<void()> onCollect;
  std::function<void(const std::string&)> onNote;
  std::atomic<int> removedCalls{0};
  std::atomic<int> unusedCalls{0};
};

template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class StorageProxyPump : public testing::Test {
 protected:
  void SetUp() override {
    cfxSetProxyCallsForTest(&kScripted);
    // The recording observers only pretend to count references: the collector
    // runs in its own cases only, which let their observers go after the proxy.
    cfxSetCollectorIntervalForTest(collectorInterval_);
    cfxStartupOptions options = cfxShortStartupOptions(L"pump", 0);
    IcfxRemoteStorage* storage = nullptr;
    ASSERT_EQ(cfxCreateRpcRemoteStorage(&options, &storage, nullptr), S_OK);
    proxy_ = static_cast<CcfxRpcStorageProxy*>(storage);
    key_ = proxy_->ProxyKey();
    queue_ = lastQueue.load();
    static_cast<IcfxRemoteEventQueue*>(queue_)->AddRef();  // the test queues after the proxy may be gone
  }
  void TearDown() override {
    if (proxy_ != nullptr) Release();
    EXPECT_TRUE(Gone()) << "the proxy went";
    static_cast<IcfxRemoteEventQueue*>(queue_)->Release();
    cfxSetProxyCallsForTest(nullptr);
    cfxSetCollectorIntervalForTest(0);
  }
  void Release() {
    static_cast<IcfxRemoteStorage*>(proxy_)->Release();
    proxy_ = nullptr;
  }
  bool Gone() {
    return Eventually([&] { return !CcfxRpcConnectionManager::IsLiveProxyForTest(key_); });
  }
  uint32_t Add(IcfxRemoteStorageObserver* observer, HRESULT expected = S_OK) {
    IcfxRemoteStorageMonitor* monitor = nullptr;
    EXPECT_EQ(proxy_->QueueAddObserver(0, observer, &monitor), S_OK);
    uint32_t cookie = 0xDEAD;
    if (monitor != nullptr) {
      EXPECT_EQ(monitor->Wait(&cookie), expected);
      monitor->Release();
    }
    return cookie;
  }
  void Remove(uint32_t cookie) {
    IcfxRemoteStorageMonitor* monitor = nullptr;
    ASSERT_EQ(proxy_->QueueRemoveObserver(0, cookie, &monitor), S_OK);
    EXPECT_EQ(monitor->Wait(nullptr), S_OK);
    monitor->Release();
  }
  void Changes(uint32_t from, const std::string& text) {
    ASSERT_EQ(queue_->QueueNotifyChanges(from, static_cast<uint32_t>(text.size()),
                                         reinterpret_cast<const unsigned char*>(text.data())),
              S_OK);
  }

  uint32_t collectorInterval_ = 3600000;
  CcfxRpcStorageProxy* proxy_ = nullptr;
  std::wstring key_;
  LossQueue* queue_ = nullptr;
};

TEST_F(StorageProxyPump, DeliversToAllButTheCommitterAndEndsWithTheLastObserver) {
  EXPECT_FALSE(proxy_->PumpRunningForTest()) << "no observer, no pump";
  RecordingObserver a;
  RecordingObserver b;
  EXPECT_EQ(Add(&a), 0u);
  EXPECT_EQ(Add(&b), 1u);
  EXPECT_TRUE(proxy_->PumpRunningForTest());
  Changes(0, "from a");
  Changes(kCfxServerChangesCookie, "from the service");
  EXPECT_EQ(b.Seen(2), (std::vector<std::string>{"from a", "from the service"}));
  EXPECT_EQ(a.Seen(1), (std::vector<std::string>{"from the service"}));
  EXPECT_NE(a.thread, std::this_thread::get_id());

  Remove(0);
  EXPECT_TRUE(proxy_->PumpRunningForTest()) << "b is still there";
  Remove(1);
  EXPECT_TRUE(Eventually([&] { return !proxy_->PumpRunningForTest(); })) << "the last removal ends the pump";

  RecordingObserver c;
  EXPECT_EQ(Add(&c), 2u) << "cookies keep rising across pumps";
  Changes(kCfxServerChangesCookie, "again");
  EXPECT_EQ(c.Seen(1), (std::vector<std::string>{"again"}));
  EXPECT_EQ(a.Seen(1).size(), 1u) << "removed observers hear nothing";
  Remove(2);
  EXPECT_TRUE(Eventually([&] { return !proxy_->PumpRunningForTest(); }));
  // TearDown's release is the last, on this thread, after the pump ended.
}

TEST_F(StorageProxyPump, RemovingWithoutAPumpStartsOneAndEndsIt) {
  Remove(41);  // never registered: must not wait for a pump that is not there
  EXPECT_TRUE(Eventually([&] { return !proxy_->PumpRunningForTest(); }));
}

TEST_F(StorageProxyPump, ObserversHearConnectionNewsAndALostChannelDisconnects) {
  RecordingObserver a;
  const uint32_t cookie = Add(&a);
  ASSERT_EQ(proxy_->Disconnect(1, 1), S_OK);
  EXPECT_EQ(a.Seen(1), (std::vector<std::string>{"disconnected"}));
  cfxStartupOptions options = cfxShortStartupOptions(L"pump", 0);
  IcfxHandleWrapper* completion = nullptr;
  ASSERT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
  ASSERT_NE(completion, nullptr);
  void* handle = nullptr;
  completion->GetHandle(&handle);
  EXPECT_TRUE(static_cast<CfxLocalEventCell*>(handle)->event->wait(5000)) << "the reconnection completes";
  EXPECT_EQ(a.Seen(2), (std::vector<std::string>{"disconnected", "connected"}));
  completion->Release();
  EXPECT_FALSE(proxy_->IsDisconnected()) << "the proxy's own news does not disconnect it again";

  queue_->ReportLoss();
  EXPECT_EQ(a.Seen(3).back(), "disconnected");
  EXPECT_TRUE(proxy_->IsDisconnected());
  Remove(cookie);
}

// A failed call queues the proxy's own news of the loss and the channel ends
// too; the channel's report is told, then a reconnection succeeds before the
// proxy's own news is dispatched. That news is old: it neither disconnects the
// new connection nor tells the observers a second time.
TEST_F(StorageProxyPump, OldNewsOfALossNeitherUndoesAReconnectionNorIsToldTwice) {
  RecordingObserver a;
  const uint32_t cookie = Add(&a);
  std::mutex changesGate;
  std::unique_lock<std::mutex> changesHeld(changesGate);
  std::mutex lossGate;
  std::unique_lock<std::mutex> lossHeld(lossGate);
  std::atomic<bool> inChanges{false};
  std::atomic<bool> inLoss{false};
  a.onChanges = [&] {
    inChanges = true;
    std::lock_guard<std::mutex> pass(changesGate);
  };
  a.onNote = [&](const std::string& what) {
    if (what != "disconnected" || inLoss.exchange(true)) return;
    std::lock_guard<std::mutex> pass(lossGate);
  };
  Changes(kCfxServerChangesCookie, "hold");
  ASSERT_TRUE(Eventually([&] { return inChanges.load(); }));
  ASSERT_EQ(proxy_->Disconnect(0, 1), S_OK);  // as a failed call does
  queue_->ReportLoss();
  changesHeld.unlock();
  ASSERT_TRUE(Eventually([&] { return inLoss.load(); })) << "the channel's report is told first";

  cfxStartupOptions options = cfxShortStartupOptions(L"pump", 0);
  IcfxHandleWrapper* completion = nullptr;
  ASSERT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
  lossHeld.unlock();
  void* handle = nullptr;
  completion->GetHandle(&handle);
  EXPECT_TRUE(static_cast<CfxLocalEventCell*>(handle)->event->wait(5000)) << "the reconnection completes";
  completion->Release();
  EXPECT_EQ(a.Seen(3), (std::vector<std::string>{"hold", "disconnected", "connected"}));
  EXPECT_FALSE(proxy_->IsDisconnected()) << "the reconnection stands";
  a.onNote = nullptr;
  a.onChanges = nullptr;
  Remove(cookie);
}

TEST_F(StorageProxyPump, AReconnectionWithoutObserversCompletesAtOnce) {
  ASSERT_EQ(proxy_->Disconnect(1, 1), S_OK);
  cfxStartupOptions options = cfxShortStartupOptions(L"pump", 0);
  IcfxHandleWrapper* completion = nullptr;
  ASSERT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
  void* handle = nullptr;
  completion->GetHandle(&handle);
  EXPECT_TRUE(static_cast<CfxLocalEventCell*>(handle)->event->isSet());
  completion->Release();
  EXPECT_FALSE(proxy_->PumpRunningForTest());
}

TEST_F(StorageProxyPump, FailedRegistrationsAnswerOutOfMemory) {
  stubtest::TakeLockdown();
  RecordingObserver a;
  stubtest::ArmPointsOf("Out/Client/proxy/CcfxRpcObserverMonitors.cpp");
  IcfxRemoteStorageMonitor* monitor = nullptr;
  EXPECT_EQ(proxy_->QueueAddObserver(0, &a, &monitor), E_OUTOFMEMORY) << "no completion event";
  EXPECT_EQ(monitor, nullptr);
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());

  // The pump is held inside a's notification while b's registration is queued,
  // then fails: b's waiter wakes with the failure, a is still served.
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> inside{false};
  a.onChanges = [&] {
    inside = true;
    std::lock_guard<std::mutex> pass(gate);
  };
  EXPECT_EQ(Add(&a), 0u);
  Changes(kCfxServerChangesCookie, "hold");
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  RecordingObserver b;
  ASSERT_EQ(proxy_->QueueAddObserver(0, &b, &monitor), S_OK);
  stubtest::ArmPointsOf("Out/Client/proxy/CcfxRpcStorageProxyPump.cpp");
  held.unlock();
  uint32_t cookie = 0;
  EXPECT_EQ(monitor->Wait(&cookie), E_OUTOFMEMORY);
  monitor->Release();
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());
  a.onChanges = nullptr;
  Changes(kCfxServerChangesCookie, "still served");
  EXPECT_EQ(a.Seen(2).back(), "still served");
  EXPECT_TRUE(b.Seen(0).empty());
  Remove(0);
}

// An observer that lets the proxy go inside its own notification: it removes
// itself (its monitor must not wait on the pump, which is this thread) and
// drops the last outside reference; the proxy then goes on its pump thread.
TEST_F(StorageProxyPump, TheLastReleaseMayComeOnThePumpThread) {
  RecordingObserver a;
  RecordingObserver b;
  const uint32_t cookieA = Add(&a);
  Add(&b);
  CcfxRpcStorageProxy* proxy = proxy_;
  static_cast<IcfxRemoteStorage*>(proxy)->AddRef();  // a's reference
  Release();                                         // the test's
  std::atomic<bool> done{false};
  a.onChanges = [&] {
    IcfxRemoteStorageMonitor* monitor = nullptr;
    ASSERT_EQ(proxy->QueueRemoveObserver(0, cookieA, &monitor), S_OK);
    EXPECT_EQ(monitor->Wait(nullptr), S_OK);
    monitor->Release();
    IcfxRemoteStorageMonitor* other = nullptr;
    ASSERT_EQ(proxy->QueueRemoveObserver(0, 1, &other), S_OK);  // b goes too
    EXPECT_EQ(other->Wait(nullptr), S_OK);
    other->Release();
    static_cast<IcfxRemoteStorage*>(proxy)->Release();
    done = true;
  };
  ASSERT_EQ(queue_->QueueNotifyChanges(kCfxServerChangesCookie, 1, reinterpret_cast<const unsigned char*>("x")),
            S_OK);
  ASSERT_EQ(queue_->QueueNotifyChanges(kCfxServerChangesCookie, 1, reinterpret_cast<const unsigned char*>("y")),
            S_OK);
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(a.Seen(1).size(), 1u) << "a removed itself: no second call";
}

class StorageProxyCollector : public StorageProxyPump {
 protected:
  StorageProxyCollector() { collectorInterval_ = 10; }
};

TEST_F(StorageProxyCollector, ServesConnectedObserversOnly) {
  RecordingObserver a;
  Add(&a);
  EXPECT_TRUE(Eventually([&] { return a.unusedCalls >= 2; }));
  EXPECT_EQ(a.removedCalls.load(), a.unusedCalls.load()) << "removed objects first, each step";
  ASSERT_EQ(proxy_->Disconnect(1, 1), S_OK);
  a.Seen(1);
  const int before = a.unusedCalls;
  std::this_thread::sleep_for(100ms);  // ten steps
  EXPECT_LE(a.unusedCalls, before + 1) << "at most the step that was running";
  Remove(0);
  Release();
  EXPECT_TRUE(Gone()) << "its collector stopped before a goes";
}

// A client that leaked its proxy past the library's unload: the sweep ends
// both threads for good, a second sweep finds nothing to do, and the proxy's
// own last release still ends cleanly with an observer left registered.
TEST_F(StorageProxyCollector, TheUnloadSweepEndsThePumpAndTheCollectorForGood) {
  RecordingObserver a;
  Add(&a);
  ASSERT_TRUE(Eventually([&] { return a.unusedCalls >= 1; }));
  CcfxRpcConnectionManager::ForceTerminateLeakedProxies();
  EXPECT_FALSE(proxy_->PumpRunningForTest());
  const int steps = a.unusedCalls;
  std::this_thread::sleep_for(50ms);  // five collector steps
  EXPECT_EQ(a.unusedCalls.load(), steps) << "the collector ended";

  RecordingObserver b;
  IcfxRemoteStorageMonitor* monitor = nullptr;
  EXPECT_TRUE(FAILED(proxy_->QueueAddObserver(0, &b, &monitor))) << "no pump starts again";
  EXPECT_EQ(monitor, nullptr);
  EXPECT_FALSE(proxy_->PumpRunningForTest());
  CcfxRpcConnectionManager::ForceTerminateLeakedProxies();
  EXPECT_TRUE(CcfxRpcConnectionManager::IsLiveProxyForTest(key_)) << "the sweep's hold is given back, no more";
}

// The sweep's own hold is the proxy's last: the proxy goes in the sweep, and
// asks the service nothing (at unload the stubs' tables may be gone).
TEST_F(StorageProxyCollector, TheSweepLetsGoWithoutCallingTheService) {
  RecordingObserver a;
  Add(&a);
  Release();  // the pump holds the last reference
  const int before = destroyCalls;
  CcfxRpcConnectionManager::ForceTerminateLeakedProxies();
  EXPECT_TRUE(Gone());
  EXPECT_EQ(destroyCalls.load(), before) << "the context was ended on the wire at unload";
}

// A proxy whose last release is the pump's own, on its detached thread, is
// still being destroyed when the sweep comes: the sweep returns only once it
// is gone, so no thread runs the library's code as the process ends.
TEST_F(StorageProxyPump, TheSweepWaitsForAProxyBeingDestroyedOnItsPump) {
  RecordingObserver a;
  const uint32_t cookie = Add(&a);
  CcfxRpcStorageProxy* proxy = proxy_;
  Release();  // the pump holds the last reference
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
  const std::function<void()> hook = [&] {
    inside = true;
    std::lock_guard<std::mutex> pass(gate);
    done = true;
  };
  onDestroy = &hook;
  IcfxRemoteStorageMonitor* monitor = nullptr;
  ASSERT_EQ(proxy->QueueRemoveObserver(0, cookie, &monitor), S_OK);  // the pump ends and lets go
  EXPECT_EQ(monitor->Wait(nullptr), S_OK);
  monitor->Release();
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  const uint32_t waits = CcfxRpcConnectionManager::SweepWaitsForTest();
  std::atomic<bool> swept{false};
  std::thread sweep([&] {
    CcfxRpcConnectionManager::ForceTerminateLeakedProxies();
    EXPECT_TRUE(done.load()) << "the sweep returned while a proxy was being destroyed";
    swept = true;
  });
  EXPECT_TRUE(Eventually([&] { return swept || CcfxRpcConnectionManager::SweepWaitsForTest() > waits; }));
  held.unlock();
  sweep.join();
  onDestroy = nullptr;  // no destruction runs now: the sweep waited for them all
  EXPECT_TRUE(Gone());
}

// The sweep while the pump delivers, the collector steps and observers leave
// (the last one ending the pump on its own): whichever wins, no thread is
// left and a waiting removal wakes.
TEST_F(StorageProxyCollector, TheUnloadSweepRacesThePumpAndTheCollector) {
  RecordingObserver a;
  RecordingObserver b;
  const uint32_t first = Add(&a);
  const uint32_t second = Add(&b);
  std::atomic<bool> stop{false};
  std::thread changes([&] {
    while (!stop) {
      queue_->QueueNotifyChanges(first, 1, reinterpret_cast<const unsigned char*>("x"));
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread remover([&] {
    for (const uint32_t cookie : {second, first}) {
      IcfxRemoteStorageMonitor* monitor = nullptr;
      if (FAILED(proxy_->QueueRemoveObserver(0, cookie, &monitor))) continue;  // the sweep came first
      const HRESULT waited = monitor->Wait(nullptr);
      EXPECT_TRUE(waited == S_OK || waited == E_FAIL) << waited;
      monitor->Release();
    }
  });
  std::this_thread::sleep_for(15ms);
  CcfxRpcConnectionManager::ForceTerminateLeakedProxies();
  stop = true;
  changes.join();
  remover.join();
  EXPECT_FALSE(proxy_->PumpRunningForTest());
}

// An observer whose own release lets the proxy go, inside a collection step:
// it removed itself first, and the proxy's last reference goes with the
// collector's hold on it, on the collector's thread.
TEST_F(StorageProxyCollector, TheLastReleaseMayComeOnItsThread) {
  class Holder final : public IcfxRemoteStorageObserver2 {
   public:
    explicit Holder(CcfxRpcStorageProxy* proxy) : proxy_(proxy) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
      if (std::memcmp(&iid, &IID_IcfxRemoteStorageObserver2, sizeof iid) != 0) return E_NOINTERFACE;
      AddRef();
      *out = static_cast<IcfxRemoteStorageObserver2*>(this);
      return S_OK;
    }
    uint32_t AddRef() override { return ++references_; }
    uint32_t Release() override {
      const uint32_t left = --references_;
      if (left == 0) {
        static_cast<IcfxRemoteStorage*>(proxy_)->Release();
        delete this;
      }
      return left;
    }
    HRESULT NotifyChanges(uint32_t, const unsigned char*) override { return S_OK; }
    HRESULT NotifyDisconnected() override { return S_OK; }
    HRESULT NotifyConnected() override { return S_OK; }
    HRESULT ReleaseRemovedObjects() override { return S_OK; }
    HRESULT ReleaseUnusedObjects() override {
      if (cookie == kCfxServerChangesCookie || gone_.exchange(true)) return S_OK;  // not known yet, or gone
      IcfxRemoteStorageMonitor* monitor = nullptr;
      if (SUCCEEDED(proxy_->QueueRemoveObserver(0, cookie, &monitor))) {
        monitor->Wait(nullptr);
        monitor->Release();
      }
      std::this_thread::sleep_for(50ms);  // the ended pump lets go of the proxy
      Release();                          // the owner's reference; the collector holds the last
      return S_OK;
    }
    std::atomic<uint32_t> cookie{kCfxServerChangesCookie};

   private:
    std::atomic<uint32_t> references_{1};
    std::atomic<bool> gone_{false};
    CcfxRpcStorageProxy* proxy_;
  };
  auto* holder = new Holder(proxy_);
  static_cast<IcfxRemoteStorage*>(proxy_)->AddRef();  // the holder's
  IcfxRemoteStorageMonitor* monitor = nullptr;
  ASSERT_EQ(proxy_->QueueAddObserver(0, holder, &monitor), S_OK);
  uint32_t cookie = 0;
  ASSERT_EQ(monitor->Wait(&cookie), S_OK);
  holder->cookie = cookie;
  monitor->Release();
  Release();  // the test's; TearDown waits for the proxy to go
}

}  // namespace
