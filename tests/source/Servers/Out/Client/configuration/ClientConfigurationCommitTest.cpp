// Changing a remote configuration over the program's real cfxd: commits and
// reverts of one client configuration, what another configuration (its own
// observer registration, its own cache, its own pending edits) makes of them,
// received change lists that cannot be read, and client transactions.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxStorageObserver.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "support/GuidCompare.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/FakeRemoteStorage.h"
#include "tests/source/Servers/Out/Client/configuration/ObserverRecorder.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace outtest {
namespace {

constexpr uint32_t kProductNumber = 0x58C00010;  // u32 of a device
constexpr auto kWait = kObserverWait;

// ---- Remote commits counted, one answer spoiled on demand

std::atomic<int> g_commitCalls{0};
std::atomic<bool> g_spoilServerList{false};

HRESULT CountingCommit(NDR_CCONTEXT context, uint32_t identity, uint32_t size, const unsigned char* changes,
                       unsigned char** serverChanges, uint32_t* serverSize, uint32_t* changeNumber, BOOL returnChanged,
                       uint32_t* changedCount, unsigned char** changed, uint32_t* changedSize) {
  ++g_commitCalls;
  const HRESULT result = cfxRealProxyCalls().commitChanges(context, identity, size, changes, serverChanges, serverSize,
                                                           changeNumber, returnChanged, changedCount, changed,
                                                           changedSize);
  if (result == S_OK && g_spoilServerList.exchange(false)) {
    // The service committed; what it says it added itself cannot be read.
    cfxFree(*serverChanges);
    *serverChanges = static_cast<unsigned char*>(cfxAlloc(6));
    std::memset(*serverChanges, 0xEE, 6);
    *serverSize = 6;
  }
  return result;
}

// Reads of objects and classes made on another thread than the test's own.
std::atomic<std::thread::id> g_testThread{};
std::atomic<int> g_readsOffTestThread{0};

void NoteRead() {
  if (std::this_thread::get_id() != g_testThread.load()) ++g_readsOffTestThread;
}

// Run once between a get-object's reply and its return, when its object is asked.
std::mutex g_overtakeLock;
std::optional<cfxID> g_overtaken;
std::function<void()> g_overtake;

// The next get-object of this object answers this failure instead of the service's.
std::optional<std::pair<cfxID, HRESULT>> g_failedRead;

HRESULT OvertakenGetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                           uint32_t* size) {
  {
    std::lock_guard<std::mutex> guard(g_overtakeLock);
    if (g_failedRead && zk::qal::GuidEquals(g_failedRead->first, *id)) {
      const HRESULT failure = g_failedRead->second;
      g_failedRead.reset();
      *buffer = nullptr;
      *size = 0;
      return failure;
    }
  }
  const HRESULT result = cfxRealProxyCalls().getObject(context, identity, id, buffer, size);
  std::function<void()> overtake;
  {
    std::lock_guard<std::mutex> guard(g_overtakeLock);
    if (g_overtaken && zk::qal::GuidEquals(*g_overtaken, *id)) {
      overtake.swap(g_overtake);
      g_overtaken.reset();
    }
  }
  if (overtake) overtake();
  return result;
}

CcfxRpcProxyCalls& CountingCalls() {
  static CcfxRpcProxyCalls calls = [] {
    CcfxRpcProxyCalls c = cfxRealProxyCalls();
    c.commitChanges = CountingCommit;
    c.getObject = [](NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                     uint32_t* size) {
      NoteRead();
      return OvertakenGetObject(context, identity, id, buffer, size);
    };
    c.getClass = [](NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                    uint32_t* size) {
      NoteRead();
      return cfxRealProxyCalls().getClass(context, identity, id, buffer, size);
    };
    c.getObjectsByClass = [](NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* objects,
                             const cfxID* classes, unsigned char** buffer, uint32_t* size) {
      NoteRead();
      return cfxRealProxyCalls().getObjectsByClass(context, identity, count, objects, classes, buffer, size);
    };
    return c;
  }();
  return calls;
}

// Every test's objects have IDs of their own (the first word).
cfxID Id(uint32_t tag) { return cfxID{tag, 0x75c, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}}; }

// An observer of the storage proxy that, once armed, holds the pump in the
// next news it gets until it is let go (or passes that one and holds the
// next): a configuration registered after it hears nothing meanwhile, as a
// process hears late what another committed. (Armed only once the
// configurations are open: their registrations need the pump.)
class PumpHold final : public IcfxRemoteStorageObserver {
 public:
  explicit PumpHold(CcfxClientConfiguration* c) : proxy_(static_cast<CcfxRpcStorageProxy*>(c->StorageForTest())) {
    IcfxRemoteStorageMonitor* monitor = nullptr;
    if (proxy_->QueueAddObserver(0, this, &monitor) != S_OK) return;
    added_ = monitor->Wait(&cookie_) == S_OK;
    monitor->Release();
  }
  ~PumpHold() {
    LetGo();
    IcfxRemoteStorageMonitor* monitor = nullptr;
    if (added_ && proxy_->QueueRemoveObserver(0, cookie_, &monitor) == S_OK) {
      monitor->Wait(nullptr);
      monitor->Release();
    }
  }
  bool added() const { return added_; }
  void Arm() {
    std::lock_guard<std::mutex> lock(lock_);
    armed_ = true;
  }
  // Whether the pump is held, 30 s at most.
  bool Holding() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kWait, [this] { return holding_; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(lock_);
    letGo_ = true;
    changed_.notify_all();
  }
  // The news held goes on; the next is held.
  void PassOne() {
    std::lock_guard<std::mutex> lock(lock_);
    ++passed_;
    holding_ = false;
    changed_.notify_all();
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxRemoteStorageObserver))
      return E_NOINTERFACE;
    *out = static_cast<IcfxRemoteStorageObserver*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(uint32_t, const unsigned char*) override {
    std::unique_lock<std::mutex> lock(lock_);
    if (!armed_) return S_OK;
    const uint32_t mine = held_++;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return letGo_ || passed_ > mine; });
    return S_OK;
  }
  HRESULT NotifyDisconnected() override { return S_OK; }
  HRESULT NotifyConnected() override { return S_OK; }

 private:
  CcfxRpcStorageProxy* proxy_;
  uint32_t cookie_ = 0;
  bool added_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool holding_ = false;
  bool letGo_ = false;
  uint32_t held_ = 0;    // news held so far
  uint32_t passed_ = 0;  // of them, passed on one by one
};

class ClientConfigurationCommit : public testing::Test {
 protected:
  static void SetUpTestSuite() { cfxSetProxyCallsForTest(&CountingCalls()); }
  static void TearDownTestSuite() {
    cfxSetProxyCallsForTest(nullptr);
  }

  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    UseService(RunningService::Get());
    a_ = OpenPrivate(L"clientA", 0);
    b_ = OpenPrivate(L"clientB", 0);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }
  void TearDown() override {
    for (CcfxClientConfiguration* c : {a_, b_})
      if (c != nullptr) Primary(c)->Release();
  }

  static CcfxClientConfiguration* OpenPrivate(const wchar_t* name, uint32_t mode) {
    cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
    options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CLIENTNAME;
    options.mode = CFX_MODE_PRIVATE | mode;
    std::wstring copy = name;
    options.clientName = copy.data();
    HRESULT opened = E_FAIL;
    CcfxClientConfiguration* made = Open(&opened, options);
    EXPECT_EQ(opened, S_OK);
    return made;
  }

  void AddDevices(std::initializer_list<cfxID> ids) {
    svrtest::ChangeBuffer changes;
    for (const cfxID& id : ids) changes.Add(kDeviceClass, id);
    ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(a_->StorageForTest()), 0xFFFFFFFE,
                                 changes.Bytes()),
              S_OK);
  }

  static uint32_t Product(CcfxClientConfiguration* c, const cfxID& id) {
    uint32_t value = 0xDEAD;
    EXPECT_EQ(c->GetObjectU32Value(id, kProductNumber, &value), S_OK);
    return value;
  }

  static void SetProduct(CcfxClientConfiguration* c, const cfxID& id, uint32_t value) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(c->GetObject(id, &object), S_OK);
    EXPECT_EQ(object->SetU32(kProductNumber, value), S_OK);
    object->Release();
  }

  // What the service holds, read by a configuration that caches nothing yet.
  uint32_t ServiceProduct(const cfxID& id) {
    CcfxClientConfiguration* fresh = OpenPrivate(L"reader", 0);
    const uint32_t value = Product(fresh, id);
    Primary(fresh)->Release();
    return value;
  }

  // A configuration opened while the pump it shares with a_ can be held (the
  // test arms the hold), and its observer's record.
  struct HeldLate {
    std::optional<PumpHold> hold;
    CcfxClientConfiguration* late = nullptr;
    Recorder recorder;
    std::optional<Watching> watching;
    ~HeldLate() {
      watching.reset();
      if (late != nullptr) Primary(late)->Release();
    }
  };
  void OpenHeldLate(HeldLate& held) {
    held.hold.emplace(a_);
    ASSERT_TRUE(held.hold->added());
    held.late = OpenPrivate(L"late", 0);
    ASSERT_NE(held.late, nullptr);
    held.watching.emplace(held.late, held.recorder);
    ASSERT_TRUE(held.watching->added());
  }

  CcfxClientConfiguration* a_ = nullptr;
  CcfxClientConfiguration* b_ = nullptr;
};

TEST_F(ClientConfigurationCommit, AnEmptyListIsNotSentAndASuccessfulCommitStartsANewListWithTheClientName) {
  const int before = g_commitCalls;
  EXPECT_EQ(a_->Commit(0, nullptr), S_FALSE);
  EXPECT_EQ(g_commitCalls, before);

  const cfxID id = Id(0x1001);
  AddDevices({id});
  IcfxChangeList* committed = a_->PendingChanges();
  committed->AddRef();
  SetProduct(a_, id, 11);
  ASSERT_EQ(a_->Commit(0, nullptr), S_OK);
  EXPECT_EQ(g_commitCalls, before + 2);
  IcfxChangeList* fresh = a_->PendingChanges();
  EXPECT_NE(fresh, committed);
  EXPECT_EQ(fresh->HasChanges(), S_FALSE);
  wchar_t* group = nullptr;
  ASSERT_EQ(fresh->GetGroupName(&group), S_OK);
  EXPECT_STREQ(group, L"clientA");
  cfxFree(group);
  committed->Release();
  EXPECT_EQ(ServiceProduct(id), 11u);
}

TEST_F(ClientConfigurationCommit, AnotherConfigurationIsToldItsCacheShowsTheValuesAndItsPendingEditsSurvive) {
  const cfxID changed = Id(0x2001);
  const cfxID contested = Id(0x2002);
  const cfxID removed = Id(0x2003);
  const cfxID neverLoaded = Id(0x2004);
  AddDevices({changed, contested, removed, neverLoaded});
  Recorder recorder;
  Watching watching(b_, recorder);
  ASSERT_TRUE(watching.added());
  // B holds three of them and has an edit of its own on one.
  IcfxObject* heldChanged = nullptr;
  IcfxObject* heldRemoved = nullptr;
  ASSERT_EQ(b_->GetObject(changed, &heldChanged), S_OK);
  ASSERT_EQ(b_->GetObject(removed, &heldRemoved), S_OK);
  EXPECT_EQ(Product(b_, changed), 0u);
  SetProduct(b_, contested, 900);

  SetProduct(a_, changed, 21);
  SetProduct(a_, contested, 22);
  ASSERT_EQ(a_->RemoveObject(removed, nullptr), S_OK);
  ASSERT_EQ(a_->RemoveObject(neverLoaded, nullptr), S_OK);
  ASSERT_EQ(a_->Commit(0, nullptr), S_OK);

  ASSERT_TRUE(recorder.WaitFor("removed " + Tag(neverLoaded))) << testing::PrintToString(recorder.Events());
  EXPECT_TRUE(recorder.WaitFor("modified " + Tag(changed)));
  EXPECT_TRUE(recorder.WaitFor("removed " + Tag(removed)));
  // B's proxy shows A's value; B's own edit is still on top and still pending.
  EXPECT_EQ(Product(b_, changed), 21u);
  uint32_t value = 0;
  EXPECT_EQ(heldChanged->GetU32(kProductNumber, &value), S_OK);
  EXPECT_EQ(value, 21u);
  EXPECT_EQ(Product(b_, contested), 900u);
  EXPECT_NE(static_cast<CcfxClientObject*>(static_cast<IcfxObject2*>(heldRemoved))->StateBits() & kcfxProxyGone, 0u);
  IcfxObject* gone = nullptr;
  EXPECT_EQ(b_->GetObject(removed, &gone), CFX_E_NOOBJECT);
  heldChanged->Release();
  heldRemoved->Release();

  // B's edit is committed after A's and wins.
  ASSERT_EQ(b_->Commit(0, nullptr), S_OK);
  EXPECT_EQ(ServiceProduct(contested), 900u);
  EXPECT_TRUE(recorder.WaitFor("modified " + Tag(contested)));
}

// A change another client process makes, and what the observer is told of it.
struct OtherClientStep {
  std::vector<std::string> arguments;
  std::string told;
};

// Makes each change in another client process, and waits for the observer to
// be told of it before the next.
void HearOtherClient(Recorder& recorder, const std::vector<OtherClientStep>& steps) {
  for (const OtherClientStep& step : steps) {
    SCOPED_TRACE(step.told);
    const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, step.arguments, "other");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(recorder.WaitFor(step.told)) << testing::PrintToString(recorder.Events());
  }
}

TEST_F(ClientConfigurationCommit, CommitsOfAnotherProcessReachThisOneWhosePendingEditsSurvive) {
  const cfxID held = Id(0x2101);
  const cfxID edited = Id(0x2102);
  const cfxID neverLoaded = Id(0x2103);
  AddDevices({held, edited, neverLoaded});
  Recorder recorder;
  Watching watching(b_, recorder);
  ASSERT_TRUE(watching.added());
  IcfxObject* proxy = nullptr;
  ASSERT_EQ(b_->GetObject(held, &proxy), S_OK);
  SetProduct(b_, edited, 902);

  ASSERT_NO_FATAL_FAILURE(HearOtherClient(
      recorder, {{{"set", Braced(held), "81"}, "modified " + Tag(held)},
                 {{"set", Braced(edited), "82"}, "modified " + Tag(edited)},
                 {{"remove", Braced(neverLoaded)}, "removed " + Tag(neverLoaded)}}));
  uint32_t value = 0;
  EXPECT_EQ(proxy->GetU32(kProductNumber, &value), S_OK);
  EXPECT_EQ(value, 81u);
  EXPECT_EQ(Product(b_, edited), 902u) << "this configuration's own edit stays on top";
  IcfxObject* gone = nullptr;
  EXPECT_EQ(b_->GetObject(neverLoaded, &gone), CFX_E_NOOBJECT);
  ASSERT_EQ(b_->Commit(0, nullptr), S_OK);
  EXPECT_EQ(ServiceProduct(edited), 902u);
  proxy->Release();
}

// From a received change to the observers nothing waits on the service: the
// pump applies a change of an object this configuration never read without
// reading it, and the events thread answers an observer's kind test and a
// removed object's class from what the list said.
TEST_F(ClientConfigurationCommit, TheNotificationPathNeverReadsFromTheService) {
  const cfxID changed = Id(0x2a01);
  AddDevices({changed});
  CcfxClientConfiguration* c = OpenPrivate(L"clientC", 0);  // has heard nothing of it
  ASSERT_NE(c, nullptr);
  // The class and its bases are read once, beforehand, as any first use reads them.
  IcfxClass* deviceClass = nullptr;
  ASSERT_EQ(c->GetClass(kDeviceClass, &deviceClass), S_OK);
  cfxID kind = kDeviceClass;
  int32_t index = -1;
  EXPECT_EQ(deviceClass->IsType(1, &kind, &index), S_OK);
  deviceClass->Release();
  Recorder recorder;
  ASSERT_EQ(c->AddObserver(0xFFFFFFFF, kDeviceClass, &recorder), S_OK);  // a filter: each object's kind is asked
  g_testThread = std::this_thread::get_id();
  g_readsOffTestThread = 0;

  ASSERT_NO_FATAL_FAILURE(HearOtherClient(
      recorder, {{{"set", Braced(changed), "83"}, "modified " + Tag(changed)},
                 {{"remove", Braced(changed)}, "removed " + Tag(changed)}}));
  EXPECT_EQ(g_readsOffTestThread.load(), 0) << "reads from the service on the notification path";
  g_testThread = std::thread::id{};
  c->RemoveObserver(&recorder);
  Primary(c)->Release();
}

// A read answered before another process's commit whose news this process
// applied before the reply came back: the older reply is not kept, so the next
// read (a fresh configuration's, through the same reply cache) shows the commit.
TEST_F(ClientConfigurationCommit, AReplyOvertakenByACommitsNewsIsNotKept) {
  const cfxID id = Id(0x2201);
  AddDevices({id});
  Recorder recorder;
  Watching watching(a_, recorder);
  ASSERT_TRUE(watching.added());
  {
    std::lock_guard<std::mutex> guard(g_overtakeLock);
    g_overtaken = id;
    g_overtake = [&] {
      const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(id), "77"}, "other");
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(recorder.WaitFor("modified " + Tag(id))) << testing::PrintToString(recorder.Events());
    };
  }
  auto* proxy = static_cast<CcfxRpcStorageProxy*>(a_->StorageForTest());
  static_cast<IcfxBufferCache*>(proxy->CacheForTest())->FlushCache();  // the add's bodies
  unsigned char* body = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(proxy->GetObject(0, &id, &body, &size), S_OK);
  cfxFree(body);
  EXPECT_FALSE(g_overtaken.has_value()) << "the read went to the service";
  EXPECT_EQ(ServiceProduct(id), 77u);
}

// Another process removes an object this configuration has changed and not
// committed: the removal wins. The proxy reads as gone, the observers are
// told, the object's pending changes are dropped and the next commit carries
// the others.
TEST_F(ClientConfigurationCommit, ARemovalByAnotherProcessWinsOverAPendingEdit) {
  const cfxID edited = Id(0x2301);
  const cfxID kept = Id(0x2302);
  AddDevices({edited, kept});
  Recorder recorder;
  Watching watching(b_, recorder);
  ASSERT_TRUE(watching.added());
  IcfxObject* proxy = nullptr;
  ASSERT_EQ(b_->GetObject(edited, &proxy), S_OK);
  ASSERT_EQ(proxy->SetU32(kProductNumber, 901), S_OK);
  SetProduct(b_, kept, 902);

  const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"remove", Braced(edited)}, "other");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(recorder.WaitFor("removed " + Tag(edited))) << testing::PrintToString(recorder.Events());
  EXPECT_EQ(proxy->SetU32(kProductNumber, 903), CFX_E_NOOBJECT) << "the proxy answers as gone";
  IcfxObject* again = nullptr;
  EXPECT_EQ(b_->GetObject(edited, &again), CFX_E_NOOBJECT);
  EXPECT_EQ(b_->PendingChanges()->IsObjectChanged(proxy), S_FALSE) << "its pending change was dropped";
  ASSERT_EQ(b_->Commit(0, nullptr), S_OK) << "the other changes still commit";
  EXPECT_EQ(ServiceProduct(kept), 902u);
  proxy->Release();
}

// Another process removed objects this client still holds as it read them
// (their news not heard yet): a removal of one, and an edit of another, are
// refused by the service. The commit drops what the service no longer has, as
// the news would, and commits the rest; no commit stays refused.
TEST_F(ClientConfigurationCommit, ChangesOfObjectsAnotherProcessRemovedUnheardDoNotStrandTheCommits) {
  const cfxID removedTwice = Id(0x2321);
  const cfxID editedGone = Id(0x2322);
  const cfxID kept = Id(0x2323);
  AddDevices({removedTwice, editedGone, kept});
  PumpHold hold(a_);
  ASSERT_TRUE(hold.added());
  CcfxClientConfiguration* late = OpenPrivate(L"late", 0);
  ASSERT_NE(late, nullptr);
  for (const cfxID& id : {removedTwice, editedGone}) EXPECT_EQ(Product(late, id), 0u);
  hold.Arm();
  for (const cfxID& id : {removedTwice, editedGone}) {
    const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"remove", Braced(id)}, "other");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  ASSERT_TRUE(hold.Holding());
  EXPECT_EQ(late->RemoveObject(removedTwice, nullptr), S_OK) << "its news is not heard yet";
  SetProduct(late, editedGone, 911);
  SetProduct(late, kept, 912);
  EXPECT_EQ(late->Commit(0, nullptr), S_OK) << "the change of the object still there commits";
  EXPECT_EQ(late->Commit(0, nullptr), S_FALSE) << "nothing is left to refuse";
  IcfxObject* gone = nullptr;
  EXPECT_EQ(late->GetObject(editedGone, &gone), CFX_E_NOOBJECT);
  hold.LetGo();
  EXPECT_EQ(ServiceProduct(kept), 912u);
  Primary(late)->Release();
}

// News of another process's commit that reaches this process after its own
// later commit is not applied over it: the object this process removed stays
// removed, the value it committed stays.
TEST_F(ClientConfigurationCommit, AnOlderCommitHeardLateIsNotAppliedOverThisProcesssLaterOne) {
  struct Case {
    const char* what;
    uint32_t n;
    bool remove;
  };
  for (const Case& c : {Case{"removed here", 0x2331, true}, Case{"set here", 0x2332, false}}) {
    SCOPED_TRACE(c.what);
    const cfxID object = Id(c.n);
    const cfxID marker = Id(c.n + 0x100);
    AddDevices({object, marker});
    HeldLate held;
    ASSERT_NO_FATAL_FAILURE(OpenHeldLate(held));
    auto& [hold, late, recorder, watching] = held;
    EXPECT_EQ(Product(late, object), 0u);
    hold->Arm();
    const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(object), "62"}, "other");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(hold->Holding());
    if (c.remove)
      ASSERT_EQ(late->RemoveObject(object, nullptr), S_OK);
    else
      SetProduct(late, object, 66);
    ASSERT_EQ(late->Commit(0, nullptr), S_OK);
    hold.reset();
    // Heard after the late news, in the service's order.
    const ClientRun after = RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(marker), "1"}, "other");
    ASSERT_EQ(after.status, 0) << after.out << after.err;
    ASSERT_TRUE(recorder.WaitFor("modified " + Tag(marker))) << testing::PrintToString(recorder.Events());
    IcfxObject* read = nullptr;
    if (c.remove) {
      EXPECT_EQ(late->GetObject(object, &read), CFX_E_NOOBJECT) << "the removal stands";
      if (read != nullptr) read->Release();
    } else {
      EXPECT_EQ(Product(late, object), 66u);
    }
  }
}

// Another process commits an object twice while the pump holds the first
// commit's news, taken but not yet applied here; meanwhile this configuration
// reads the object's body again, which holds both commits. The first news,
// applied after that read, must not put its older value back, whether the body
// came from a stale proxy read again or from an enumeration's batch.
TEST_F(ClientConfigurationCommit, NewsTakenBeforeABodyWasReadIsNotAppliedOverIt) {
  struct Case {
    const char* what;
    uint32_t n;
    bool walk;
    uint32_t older, newer;
  };
  for (const Case& c : {Case{"read again after a reverted removal", 0x2381, false, 71, 72},
                        Case{"walked by an enumeration", 0x2382, true, 73, 74}}) {
    SCOPED_TRACE(c.what);
    const cfxID id = Id(c.n);
    AddDevices({id});
    HeldLate held;
    ASSERT_NO_FATAL_FAILURE(OpenHeldLate(held));
    auto& [hold, late, recorder, watching] = held;
    EXPECT_EQ(Product(late, id), 0u);
    hold->Arm();
    for (const uint32_t value : {c.older, c.newer}) {
      const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(id), std::to_string(value)}, "other");
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      ASSERT_TRUE(hold->Holding());  // the first news; the second waits behind it
    }
    if (c.walk) {
      IcfxQuery* query = nullptr;
      ASSERT_EQ(late->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
      ASSERT_EQ(query->AddU32Term(kProductNumber, c.newer), S_OK);
      IcfxEnumID* walk = nullptr;
      ASSERT_EQ(late->EnumObjects(query, &walk), S_OK);
      query->Release();
      cfxID got[2] = {};
      uint32_t fetched = 0;
      EXPECT_EQ(walk->Next(2, got, &fetched), S_FALSE);
      EXPECT_EQ(fetched, 1u);
      walk->Release();
    } else {
      ASSERT_EQ(late->RemoveObject(id, nullptr), S_OK);
      ASSERT_EQ(late->Revert(), S_OK);
    }
    EXPECT_EQ(Product(late, id), c.newer);
    hold->PassOne();
    ASSERT_TRUE(hold->Holding());  // the second: the first has been applied here
    EXPECT_EQ(Product(late, id), c.newer) << "the first commit's news put its older value back";
    hold.reset();
    ASSERT_TRUE(recorder.WaitFor("modified " + Tag(id))) << testing::PrintToString(recorder.Events());
    EXPECT_EQ(Product(late, id), c.newer);
  }
}

// The same with the body read while both commits' news were still on their
// way (behind news the pump holds, not yet taken): the body holds both, so the
// first news, applied after it, must not put its older value back either,
// nor take away an uncommitted edit of the object's other attribute.
TEST_F(ClientConfigurationCommit, NewsStillOnItsWayWhenABodyWasReadIsNotAppliedOverIt) {
  constexpr cfxAttributeID kIsPresent = 0x5AC00011;  // i32 of a device
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "with an edit of its own" : "read only");
    const cfxID id = Id(edited ? 0x23b3 : 0x23b1);
    const cfxID marker = Id(edited ? 0x23b4 : 0x23b2);
    AddDevices({id, marker});
    HeldLate held;
    ASSERT_NO_FATAL_FAILURE(OpenHeldLate(held));
    auto& [hold, late, recorder, watching] = held;
    hold->Arm();
    for (const auto& [object, value] : {std::pair{marker, 1u}, std::pair{id, 81u}, std::pair{id, 82u}}) {
      const ClientRun run =
          RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(object), std::to_string(value)}, "other");
      ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    ASSERT_TRUE(hold->Holding());  // the marker's news; the others wait behind it
    // The body comes from the service, not from a reply kept here.
    auto* storage = static_cast<CcfxRpcStorageProxy*>(late->StorageForTest());
    static_cast<IcfxBufferCache*>(storage->CacheForTest())->FlushCache();
    IcfxObject* object = nullptr;
    ASSERT_EQ(late->GetObject(id, &object), S_OK);
    if (edited) {
      EXPECT_EQ(object->SetI32(kIsPresent, 1), S_OK);
    }
    const auto expect = [&](const char* when) {
      uint32_t product = 0;
      int32_t present = -1;
      EXPECT_EQ(object->GetU32(kProductNumber, &product), S_OK);
      EXPECT_EQ(product, 82u) << when;
      EXPECT_EQ(object->GetI32(kIsPresent, &present), S_OK);
      EXPECT_EQ(present, edited ? 1 : 0) << when;
    };
    expect("read");
    for (int passed = 0; passed < 2; ++passed) {
      hold->PassOne();
      ASSERT_TRUE(hold->Holding());
      expect("news applied after the body");
    }
    hold.reset();
    ASSERT_TRUE(recorder.WaitFor("modified " + Tag(id))) << testing::PrintToString(recorder.Events());
    expect("all news heard");
    object->Release();
    ASSERT_EQ(late->Commit(0, nullptr), edited ? S_OK : S_FALSE);
  }
}

// The connection lost between two calls of an IcfxEnumID walk: the next call
// hands out no nil ID, and answers the failure when it has no real one.
TEST_F(ClientConfigurationCommit, AnEnumerationWhoseConnectionIsLostHandsOutOnlyRealIDs) {
  const cfxID ids[] = {Id(0x2341), Id(0x2342), Id(0x2343)};
  AddDevices({ids[0], ids[1], ids[2]});
  for (const cfxID& id : ids) SetProduct(a_, id, 0x2340);
  ASSERT_EQ(a_->Commit(0, nullptr), S_OK);
  for (cfxEnumType type : {1u, 2u}) {
    SCOPED_TRACE(type);
    IcfxQuery* query = nullptr;
    ASSERT_EQ(a_->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
    ASSERT_EQ(query->AddU32Term(kProductNumber, 0x2340), S_OK);
    IUnknown* made = nullptr;
    ASSERT_EQ(a_->EnumObjects(query, type, &made), S_OK);
    query->Release();
    IcfxEnumID* walk = nullptr;
    ASSERT_EQ(made->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&walk)), S_OK);
    made->Release();
    cfxID got[3] = {};
    uint32_t fetched = 0;
    ASSERT_EQ(walk->Next(1, got, &fetched), S_OK);
    ASSERT_EQ(fetched, 1u);
    ASSERT_EQ(static_cast<CcfxRpcStorageProxy*>(a_->StorageForTest())->Disconnect(1, 1), S_OK);
    for (int i = 0; i < 2000 && a_->IsDisconnected() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(a_->IsDisconnected(), 1);
    fetched = 0;
    const HRESULT next = walk->Next(2, got, &fetched);
    for (uint32_t i = 0; i < fetched; ++i) EXPECT_FALSE(zk::qal::GuidEquals(got[i], kCfxNilID)) << i;
    if (fetched == 0) {
      EXPECT_TRUE(FAILED(next)) << std::hex << next;
    }
    walk->Release();
    cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
    BOOL changed = 0;
    ASSERT_TRUE(SUCCEEDED(a_->Reconnect2(&options, &changed)));
  }
}

// An object another process removed after an enumeration read it ahead is
// not handed out once the removal is heard.
TEST_F(ClientConfigurationCommit, AnEnumerationHandsOutNoObjectRemovedSinceItWasReadAhead) {
  const cfxID ids[] = {Id(0x2361), Id(0x2362), Id(0x2363)};
  AddDevices({ids[0], ids[1], ids[2]});
  for (const cfxID& id : ids) SetProduct(a_, id, 0x2360);
  ASSERT_EQ(a_->Commit(0, nullptr), S_OK);
  Recorder recorder;
  Watching watching(a_, recorder);
  ASSERT_TRUE(watching.added());
  IcfxQuery* query = nullptr;
  ASSERT_EQ(a_->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
  ASSERT_EQ(query->AddU32Term(kProductNumber, 0x2360), S_OK);
  IcfxEnumID* walk = nullptr;
  ASSERT_EQ(a_->EnumObjects(query, &walk), S_OK);  // the storage's walk, which reads ahead
  query->Release();
  std::vector<cfxID> handed(3);
  uint32_t fetched = 0;
  ASSERT_EQ(walk->Next(1, handed.data(), &fetched), S_OK);  // the batch brings all three
  handed.resize(fetched);
  std::optional<cfxID> removed;
  for (const cfxID& id : ids)
    if (!zk::qal::GuidEquals(id, handed[0])) removed = id;
  const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"remove", Braced(*removed)}, "other");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(recorder.WaitFor("removed " + Tag(*removed))) << testing::PrintToString(recorder.Events());
  cfxID rest[3] = {};
  EXPECT_EQ(walk->Next(3, rest, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u) << "the removed one is not handed out";
  for (uint32_t i = 0; i < fetched; ++i) EXPECT_FALSE(zk::qal::GuidEquals(rest[i], *removed));
  walk->Release();
}

// An observer that holds the events thread in its first call until let go.
class StuckObserver final : public IcfxStorageObserver {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    *out = zk::qal::GuidEquals(iid, IID_IUnknown) ? static_cast<IcfxStorageObserver*>(this) : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override {
    std::unique_lock<std::mutex> lock(lock_);
    ++added_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return letGo_; });
    return S_OK;
  }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }
  // Whether `n` objects were told added, 30 s at most.
  bool Added(uint32_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kWait, [&] { return added_ >= n; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(lock_);
    letGo_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t added_ = 0;
  bool letGo_ = false;
};

// An observer that does not return: what waits for it stays within its bound
// (here lowered to 32 KiB), the pump pushing back on the channel rather than
// taking every list the service sends; let go, it hears every list.
TEST_F(ClientConfigurationCommit, WhatWaitsForASlowObserverStaysWithinItsBound) {
  constexpr uint64_t kBound = 32 << 10;
  CcfxClientConfiguration::SetObserverBacklogBoundForTest(kBound);
  struct Default {
    ~Default() { CcfxClientConfiguration::SetObserverBacklogBoundForTest(0); }
  } restore;
  StuckObserver stuck;
  ASSERT_EQ(b_->AddObserver(0xFFFFFFFF, cfxID{}, &stuck), S_OK);
  const uint32_t waitsBefore = CcfxClientConfiguration::ObserverWaitsForTest();
  constexpr uint32_t kLists = 12;
  constexpr uint32_t kPerList = 300;  // about 15 KiB a list
  uint32_t biggest = 0;
  for (uint32_t list = 0; list < kLists; ++list) {
    svrtest::ChangeBuffer adds;
    for (uint32_t n = 0; n < kPerList; ++n) adds.Add(kDeviceClass, Id(0x23700000 + list * kPerList + n));
    biggest = std::max(biggest, static_cast<uint32_t>(adds.Bytes().size()));
    ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(a_->StorageForTest()), 0xFFFFFFFE, adds.Bytes()),
              S_OK);
  }
  ASSERT_TRUE(stuck.Added(1));
  for (int i = 0; i < 3000 && CcfxClientConfiguration::ObserverWaitsForTest() == waitsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(CcfxClientConfiguration::ObserverWaitsForTest(), waitsBefore) << "the pump pushes back";
  EXPECT_LE(b_->ObserverBacklogForTest(), kBound + biggest);
  stuck.LetGo();
  EXPECT_TRUE(stuck.Added(kLists * kPerList)) << "every list is heard once let go";
  EXPECT_EQ(b_->RemoveObserver(&stuck, 1), S_OK);
}

// A process whose slow observer is still being told of a long list lets the
// observer go and ends: once RemoveObserver returned, the observer is never
// called again, and the process ends cleanly.
TEST_F(ClientConfigurationCommit, NoCallReachesAnObserverOnceItsRemovalReturned) {
  const std::string ready = cfxtest::PathOf("listening");
  const int listener = StartClient(CFX_CONFIGURATION_CLIENT, {"listen", ready}, "listener");
  ASSERT_TRUE(zk::qal::osdep::test::WaitForFile(ready));
  svrtest::ChangeBuffer many;
  for (uint32_t n = 0; n < 1000; ++n) many.Add(kDeviceClass, Id(0x23500000 + n));
  ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(a_->StorageForTest()), 0xFFFFFFFE, many.Bytes()),
            S_OK);
  const ClientRun run = FinishClient(listener, "listener");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("after its removal"), std::string::npos) << run.out;
}

// A removal reverted after another process changed or removed the object
// brings back a proxy that is read again: it shows what the service holds now,
// never the values it had when it was removed here.
TEST_F(ClientConfigurationCommit, ARevertedRemovalShowsWhatTheServiceHoldsNow) {
  struct Case {
    const char* verb;
    uint32_t n;
  };
  for (const Case& c : {Case{"set", 0x2311}, Case{"remove", 0x2312}}) {
    SCOPED_TRACE(c.verb);
    const cfxID id = Id(c.n);
    // Its news comes in order after the object's, which this configuration
    // is not told of while it holds the object removed.
    const cfxID fence = Id(c.n + 0x10);
    AddDevices({id, fence});
    Recorder recorder;
    Watching watching(b_, recorder);
    ASSERT_TRUE(watching.added());
    IcfxObject* held = nullptr;
    ASSERT_EQ(b_->GetObject(id, &held), S_OK);
    ASSERT_EQ(b_->RemoveObject(id, nullptr), S_OK);
    std::vector<std::string> arguments{c.verb, Braced(id)};
    if (std::string(c.verb) == "set") arguments.push_back("81");
    const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, arguments, "other");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const ClientRun fenced = RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(fence), "1"}, "other");
    ASSERT_EQ(fenced.status, 0) << fenced.out << fenced.err;
    ASSERT_TRUE(recorder.WaitFor("modified " + Tag(fence))) << testing::PrintToString(recorder.Events());
    b_->Revert();
    IcfxObject* back = nullptr;
    const HRESULT found = b_->GetObject(id, &back);
    uint32_t value = 0;
    const HRESULT read = found == S_OK ? back->GetU32(kProductNumber, &value) : found;
    if (std::string(c.verb) == "set") {
      EXPECT_EQ(read, S_OK);
      EXPECT_EQ(value, 81u);
    } else {
      EXPECT_EQ(read, CFX_E_NOOBJECT) << "value " << value;
    }
    if (back != nullptr) back->Release();
    held->Release();
  }
}

// The callers' last release ends a configuration's work whatever its proxies
// still hold (a changed one through the pending list, a new one, one a caller
// kept): the uncommitted changes are discarded, it leaves the connection's
// observers, and a proxy a caller kept answers as disconnected.
TEST_F(ClientConfigurationCommit, TheCallersLastReleaseEndsItsWorkWhateverItsProxiesHold) {
  const cfxID edited = Id(0x2401);
  AddDevices({edited});
  const uint32_t before = ServiceProduct(edited);
  auto* connection = static_cast<CcfxRpcStorageProxy*>(a_->StorageForTest());
  const uint32_t observers = connection->observerCount_;
  for (const bool keepProxy : {false, true}) {
    SCOPED_TRACE(keepProxy ? "a proxy kept" : "no proxy kept");
    CcfxClientConfiguration* c = OpenPrivate(L"leaving", 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(connection->observerCount_, observers + 1);
    IcfxObject* object = nullptr;
    ASSERT_EQ(c->GetObject(edited, &object), S_OK);
    ASSERT_EQ(object->SetU32(kProductNumber, 555), S_OK);
    IcfxObject* made = nullptr;
    ASSERT_EQ(c->CreateInstance(kDeviceClass, 1, &made), S_OK);
    made->Release();
    if (!keepProxy) object->Release();
    EXPECT_EQ(Primary(c)->Release(), keepProxy ? 1u : 0u);
    EXPECT_EQ(connection->observerCount_, observers) << "it left the connection's observers";
    if (keepProxy) {
      EXPECT_EQ(object->SetU32(kProductNumber, 556), CFX_E_DISCONNECTED);
      object->Release();
    }
    EXPECT_EQ(ServiceProduct(edited), before) << "nothing uncommitted reached the service";
  }
}

TEST_F(ClientConfigurationCommit, RevertRestoresTheProxiesAndEmptiesTheList) {
  const cfxID edited = Id(0x3001);
  const cfxID removed = Id(0x3002);
  AddDevices({edited, removed});
  EXPECT_EQ(a_->Revert(), S_FALSE);  // nothing to undo

  IcfxObject* held = nullptr;
  ASSERT_EQ(a_->GetObject(removed, &held), S_OK);
  SetProduct(a_, edited, 31);
  ASSERT_EQ(a_->RemoveObject(removed, nullptr), S_OK);
  IcfxObject* gone = nullptr;
  EXPECT_EQ(a_->GetObject(removed, &gone), CFX_E_NOOBJECT);
  IcfxObject* made = nullptr;
  ASSERT_EQ(a_->CreateInstance(kDeviceClass, 1, &made), S_OK);

  EXPECT_EQ(a_->Revert(), S_OK);
  EXPECT_EQ(a_->PendingChanges()->HasChanges(), S_FALSE);
  EXPECT_EQ(made->SetU32(kProductNumber, 5), CFX_E_NOOBJECT) << "a reverted creation is gone";
  EXPECT_EQ(a_->PendingChanges()->HasChanges(), S_FALSE);
  made->Release();
  EXPECT_EQ(Product(a_, edited), 0u);
  IcfxObject* back = nullptr;
  ASSERT_EQ(a_->GetObject(removed, &back), S_OK);
  EXPECT_EQ(back, held);
  uint32_t value = 1;
  EXPECT_EQ(held->GetU32(kProductNumber, &value), S_OK);
  back->Release();
  held->Release();
  EXPECT_EQ(a_->Commit(0, nullptr), S_FALSE);
}

TEST_F(ClientConfigurationCommit, RemovalsRefuseBadArgumentsAndReportTheLastFailure) {
  const cfxID present = Id(0x4001);
  const cfxID absent = Id(0x4002);
  AddDevices({present});
  cfxID ids[] = {absent, present};
  EXPECT_EQ(a_->RemoveObjects(2, static_cast<cfxID*>(nullptr)), E_POINTER);
  // Stops at the first failing ID: the present one stays.
  EXPECT_EQ(a_->RemoveObjects(2, ids), CFX_E_NOOBJECT);
  EXPECT_EQ(a_->PendingChanges()->HasChanges(), S_FALSE);

  IcfxObject* object = nullptr;
  ASSERT_EQ(a_->GetObject(present, &object), S_OK);
  IcfxFastStorage* fast = a_;
  EXPECT_EQ(fast->RemoveObjects(0, &object), E_INVALIDARG);
  EXPECT_EQ(fast->RemoveObject(static_cast<IcfxObject*>(nullptr)), E_INVALIDARG);
  EXPECT_EQ(fast->RemoveObjects(1, &object), S_OK);
  EXPECT_EQ(a_->PendingChanges()->IsObjectRemoved(object), S_OK);
  object->Release();
  EXPECT_EQ(a_->Revert(), S_OK);
}

TEST_F(ClientConfigurationCommit, ACommitTheServiceMadeIsNotKeptWhenItsAnswerCannotBeRead) {
  const cfxID id = Id(0x5001);
  AddDevices({id});
  IcfxObject* held = nullptr;
  ASSERT_EQ(a_->GetObject(id, &held), S_OK);
  SetProduct(a_, id, 51);
  const int before = g_commitCalls;
  g_spoilServerList = true;
  EXPECT_EQ(a_->Commit(0, nullptr), CFX_E_INVALIDOBJECT);
  // Committed once: nothing is left to commit a second time.
  EXPECT_EQ(a_->PendingChanges()->HasChanges(), S_FALSE);
  EXPECT_EQ(a_->Commit(0, nullptr), S_FALSE);
  EXPECT_EQ(g_commitCalls, before + 1);
  // The proxy reads what the service holds.
  uint32_t value = 0;
  EXPECT_EQ(held->GetU32(kProductNumber, &value), S_OK);
  EXPECT_EQ(value, 51u);
  held->Release();
  EXPECT_EQ(ServiceProduct(id), 51u);
}

// Many creations of one configuration reach another whole: each object told
// once and readable there with its value, while the other's cache stays
// within its limit.
TEST_F(ClientConfigurationCommit, ManyCreationsReachAnotherConfigurationWholeWithinItsCache) {
  const uint32_t count = std::getenv("CFX_LONG_TESTS") != nullptr ? 100000u : 20000u;
  // One list of 100,000 would outlast the call's time-out under the sanitizers.
  constexpr uint32_t kPart = 20000;
  Recorder recorder;
  std::optional<Watching> watching(std::in_place, b_, recorder);
  ASSERT_TRUE(watching->added());
  cfxID last{};
  for (uint32_t i = 0; i < count; ++i) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(a_->CreateInstance(kDeviceClass, 0, &object), S_OK);
    EXPECT_EQ(object->SetU32(kProductNumber, i + 1), S_OK);
    object->GetID(&last);
    object->Release();
    if ((i + 1) % kPart == 0 || i + 1 == count) {
      ASSERT_EQ(a_->Commit(0, nullptr), S_OK) << i;
    }
  }
  // A list's additions are told in the order of their IDs, not of their
  // creation: the last one made can be told long before the others.
  ASSERT_EQ(recorder.WaitForAdded(count).size(), count);
  watching.reset();  // the replay under way ends first
  const std::vector<cfxID> added = recorder.WaitForAdded(count);
  EXPECT_EQ(added.size(), count);
  std::set<std::string> distinct;
  for (const cfxID& id : added) distinct.insert(Braced(id));
  EXPECT_EQ(distinct.size(), count) << "each told once";
  EXPECT_EQ(Product(b_, last), count);
  const CcfxClientCache* cache = b_->ClientCacheForTest();
  EXPECT_LE(cache->objectCount(), cache->objectLimit() + size_t{1});
}

// ---- Received lists

std::vector<unsigned char> Modifying(const cfxID& id, uint32_t value) {
  return svrtest::ChangeBuffer().ModifyU32(kDeviceClass, id, kProductNumber, value).Bytes();
}

// The stream form of `changes` nested `depth` lists deep, as the service sends
// several commits as one list of lists.
std::vector<unsigned char> Nested(const std::vector<unsigned char>& changes, int depth) {
  auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
  list->AddRef();
  CcfxInputStream in(static_cast<uint32_t>(changes.size()), changes.data());
  EXPECT_EQ(list->Load(&in), S_OK);
  for (int level = 0; level < depth; ++level) {
    auto* outer = new CcfxChangeList(1, cfxID{}, nullptr);
    outer->AddRef();
    EXPECT_EQ(outer->AppendChanges(list), S_OK);
    list->Release();
    list = outer;
  }
  CcfxOutputStream out;
  EXPECT_EQ(list->Save(&out), S_OK);
  list->Release();
  return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// A received list reconciled with the pending list drops what the caller's
// uncommitted edits override at every depth: a change nested in it is not
// applied over such an edit, which the caller then commits.
TEST_F(ClientConfigurationCommit, AReceivedChangeAtAnyDepthIsNotAppliedOverAPendingEdit) {
  for (const int depth : {0, 1, 2}) {
    SCOPED_TRACE(depth);
    const cfxID id = Id(0x2391 + static_cast<uint32_t>(depth));
    const cfxID marker = Id(0x23a1 + static_cast<uint32_t>(depth));
    AddDevices({id, marker});
    Recorder recorder;
    Watching watching(b_, recorder);
    ASSERT_TRUE(watching.added());
    EXPECT_EQ(Product(b_, id), 0u);
    SetProduct(b_, id, 8);
    // News taken since the object was read: its body is older than what comes.
    const ClientRun run = RunClient(CFX_CONFIGURATION_CLIENT, {"set", Braced(marker), "1"}, "other");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(recorder.WaitFor("modified " + Tag(marker))) << testing::PrintToString(recorder.Events());
    const std::vector<unsigned char> news = Nested(Modifying(id, 3), depth);
    ASSERT_EQ(b_->NotifyChanges(static_cast<uint32_t>(news.size()), news.data()), S_OK);
    EXPECT_EQ(Product(b_, id), 8u) << "the received change undid the pending edit";
    ASSERT_EQ(b_->Commit(0, nullptr), S_OK);
    EXPECT_EQ(Product(b_, id), 8u);
  }
}

TEST_F(ClientConfigurationCommit, ListsThatCannotBeReadAreDroppedAndThoseDeferredBeforeThemStillApply) {
  const cfxID first = Id(0x6001);
  const cfxID second = Id(0x6002);
  {
    // The process is told of these additions before `made` exists: told to it
    // later, their list would apply the deferred one in the garbage's place.
    Recorder told;
    const Watching watching(b_, told);
    ASSERT_TRUE(watching.added());
    AddDevices({first, second});
    ASSERT_TRUE(told.WaitFor("added " + Tag(second)));
  }
  // Not held by any caller yet: lists wait.
  CZKComObject<CcfxClientConfiguration>* made = nullptr;
  ASSERT_EQ(CZKComObject<CcfxClientConfiguration>::CreateInstance(&made), S_OK);
  const std::vector<unsigned char> early = Modifying(first, 61);
  std::vector<unsigned char> cut = Modifying(first, 62);
  cut.resize(cut.size() - 3);
  const std::vector<unsigned char> garbage(40, 0xA5);
  EXPECT_EQ(made->NotifyChanges(static_cast<uint32_t>(early.size()), early.data()), S_OK);
  EXPECT_TRUE(FAILED(made->NotifyChanges(static_cast<uint32_t>(cut.size()), cut.data())));
  EXPECT_TRUE(FAILED(made->NotifyChanges(static_cast<uint32_t>(garbage.size()), garbage.data())));
  EXPECT_EQ(made->DeferredListCountForTest(), 1u);

  Primary(made)->AddRef();
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE;
  options.mode = CFX_MODE_PRIVATE;
  ASSERT_EQ(made->Initialize(&options), S_OK);
  IcfxObject* one = nullptr;
  IcfxObject* two = nullptr;
  ASSERT_EQ(made->GetObject(first, &one), S_OK);
  ASSERT_EQ(made->GetObject(second, &two), S_OK);
  Recorder recorder;
  std::optional<Watching> watching(std::in_place, made, recorder);
  ASSERT_TRUE(watching->added());

  // The next list, readable or not, applies the deferred one first (a read
  // proxy it names is read again). The garbage answers for the deferred list
  // it let through.
  const auto stale = [](IcfxObject* object) {
    return (static_cast<CcfxClientObject*>(static_cast<IcfxObject2*>(object))->StateBits() & kcfxProxyStale) != 0;
  };
  EXPECT_EQ(made->NotifyChanges(static_cast<uint32_t>(garbage.size()), garbage.data()), S_OK);
  EXPECT_EQ(made->DeferredListCountForTest(), 0u);
  EXPECT_TRUE(stale(one));
  EXPECT_FALSE(stale(two));
  const std::vector<unsigned char> late = Modifying(second, 63);
  EXPECT_EQ(made->NotifyChanges(static_cast<uint32_t>(late.size()), late.data()), S_OK);
  EXPECT_TRUE(stale(two));
  ASSERT_TRUE(recorder.WaitFor("modified " + Tag(second)));
  std::vector<std::string> modified;
  for (const std::string& event : recorder.Events())
    if (event.rfind("modified", 0) == 0) modified.push_back(event);
  EXPECT_EQ(modified, (std::vector<std::string>{"modified " + Tag(first), "modified " + Tag(second)}));
  watching.reset();
  one->Release();
  two->Release();
  Primary(made)->Release();
}

// ---- Client transactions

// The service keys a client transaction by process and thread: each
// configuration's calls run on a thread of its own.
class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    Do([this] { stop_ = true; });
    thread_.join();
  }
  void Do(const std::function<void()>& task) {
    std::unique_lock<std::mutex> hold(lock_);
    task_ = task;
    done_ = false;
    changed_.notify_all();
    changed_.wait(hold, [&] { return done_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
      changed_.wait(hold, [&] { return task_ != nullptr; });
      std::function<void()> task = std::move(task_);
      task_ = nullptr;
      task();
      done_ = true;
      changed_.notify_all();
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

TEST_F(ClientConfigurationCommit, ClientTransactionsNestAreRefusedToOthersOfTheGroupAndCatchUpOnGrant) {
  CcfxClientConfiguration* first = OpenPrivate(L"txgroup", CFX_MODE_CLIENTGROUP);
  CcfxClientConfiguration* second = OpenPrivate(L"txgroup", CFX_MODE_CLIENTGROUP);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const cfxID id = Id(0x7001);
  AddDevices({id});
  IcfxObject* held = nullptr;
  ASSERT_EQ(second->GetObject(id, &held), S_OK);
  Worker firstThread;
  Worker secondThread;

  struct Step {
    const char* what;
    bool byFirst;
    bool complete;
    BOOL granted;
  };
  const Step steps[] = {
      {"the first takes it", true, false, 1},
      {"and nests", true, false, 1},
      {"the other of the group is refused", false, false, 0},
      {"one level back", true, true, 0},
      {"still refused", false, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    CcfxClientConfiguration* by = step.byFirst ? first : second;
    (step.byFirst ? firstThread : secondThread).Do([&] {
      if (step.complete) {
        EXPECT_EQ(by->ClientTransactionComplete(), S_OK);
        return;
      }
      BOOL granted = 7;
      EXPECT_EQ(by->CanClientTransact(&granted), S_OK);
      EXPECT_EQ(granted, step.granted);
    });
  }
  // Committed inside the transaction: the other one is granted only once it
  // has the commit's echo.
  uint32_t committed = 0;
  firstThread.Do([&] {
    SetProduct(first, id, 71);
    ASSERT_EQ(first->Commit(0, nullptr), S_OK);
    committed = first->LastCookieForTest();
    EXPECT_EQ(first->ClientTransactionComplete(), S_OK);
  });
  EXPECT_GT(committed, 0u);
  secondThread.Do([&] {
    BOOL granted = 0;
    EXPECT_EQ(second->CanClientTransact(&granted), S_OK);
    EXPECT_EQ(granted, 1);
    EXPECT_GE(second->LastCookieForTest(), committed);
    uint32_t value = 0;
    EXPECT_EQ(held->GetU32(kProductNumber, &value), S_OK);
    EXPECT_EQ(value, 71u);
    EXPECT_EQ(second->ClientTransactionComplete(), S_OK);
  });
  held->Release();

  // Configurations that cannot take part.
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* shared = Open(&opened);
  ASSERT_EQ(opened, S_OK);
  BOOL granted = 0;
  EXPECT_EQ(shared->CanClientTransact(&granted), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(shared->ClientTransactionComplete(), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(shared->CanClientTransact(nullptr), E_POINTER);
  Primary(shared)->Release();
  Primary(first)->Release();
  Primary(second)->Release();
}

// Two contexts of one group, every ask well within the line's lapse: a
// context whose grant ended, or that was released while it waited, holds
// nobody's turn, and a context waiting in line is granted the free claim
// whichever of its threads asks.
TEST_F(ClientConfigurationCommit, AContextDoneOrReleasedLeavesTheGroupsLineAtOnce) {
  struct Step {
    int by;      // configuration 0 or 1
    int thread;  // 0, 1 or 2
    enum { kCan, kComplete, kRelease } op;
    BOOL granted;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the second, in line, asks again from another thread",
       {{0, 0, Step::kCan, 1}, {1, 1, Step::kCan, 0}, {0, 0, Step::kComplete, 0}, {1, 2, Step::kCan, 1},
        {1, 2, Step::kComplete, 0}}},
      {"the second, in line, is released",
       {{0, 0, Step::kCan, 1}, {1, 1, Step::kCan, 0}, {1, 1, Step::kRelease, 0}, {0, 0, Step::kComplete, 0},
        {0, 0, Step::kCan, 1}, {0, 0, Step::kComplete, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CcfxClientConfiguration* made[2] = {OpenPrivate(L"txline", CFX_MODE_CLIENTGROUP),
                                        OpenPrivate(L"txline", CFX_MODE_CLIENTGROUP)};
    ASSERT_NE(made[0], nullptr);
    ASSERT_NE(made[1], nullptr);
    Worker threads[3];
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      CcfxClientConfiguration*& by = made[step.by];
      threads[step.thread].Do([&] {
        if (step.op == Step::kRelease) {
          Primary(by)->Release();
          by = nullptr;
        } else if (step.op == Step::kComplete) {
          EXPECT_EQ(by->ClientTransactionComplete(), S_OK) << "step " << i;
        } else {
          BOOL granted = 7;
          EXPECT_EQ(by->CanClientTransact(&granted), S_OK) << "step " << i;
          EXPECT_EQ(granted, step.granted) << "step " << i;
        }
      });
    }
    for (CcfxClientConfiguration* configuration : made)
      if (configuration != nullptr) Primary(configuration)->Release();
  }
}

// The holder of the group's client transaction is another process, killed:
// the service lets the group in once that connection is gone.
TEST_F(ClientConfigurationCommit, AClientTransactionWhoseHolderIsKilledIsGrantedToTheGroup) {
  const int holder = StartClient(CFX_CONFIGURATION_CLIENT, {"hold", "txkilled"}, "holder");
  ASSERT_GT(holder, 0);
  const auto told = [&] { return cfxtest::ReadBytes(cfxtest::PathOf("holder.out")); };
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (told().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(told(), "granted 1 0x00000000\n");

  CcfxClientConfiguration* waiter = OpenPrivate(L"txkilled", CFX_MODE_CLIENTGROUP);
  ASSERT_NE(waiter, nullptr);
  BOOL granted = 7;
  EXPECT_EQ(waiter->CanClientTransact(&granted), S_OK);
  EXPECT_EQ(granted, 0) << "held by the other process";
  ::kill(holder, SIGKILL);
  EXPECT_EQ(FinishClient(holder, "holder").status, 128 + SIGKILL);
  const auto limit = std::chrono::steady_clock::now() + kWait;
  while (granted == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(waiter->CanClientTransact(&granted), S_OK);
  }
  EXPECT_EQ(granted, 1) << "still refused after the holder was killed";
  if (granted == 1) {
    EXPECT_EQ(waiter->ClientTransactionComplete(), S_OK);
  }
  Primary(waiter)->Release();
}

// Another of the group commits the object, so the proxy here is read again on
// its next use. That read failing for a reason that says nothing of the
// object (the service short of memory or busy, an answer refused here) leaves
// the proxy to be read again: it is never taken for gone, neither by the next
// read nor by the group's later news, as it was when every later read of a
// group's counter answered CFX_E_NOOBJECT.
TEST_F(ClientConfigurationCommit, AGroupsObjectWhoseReadFailedIsReadAgain) {
  CcfxClientConfiguration* worker = OpenPrivate(L"txreread", CFX_MODE_CLIENTGROUP);
  CcfxClientConfiguration* peer = OpenPrivate(L"txreread", CFX_MODE_CLIENTGROUP);
  ASSERT_NE(worker, nullptr);
  ASSERT_NE(peer, nullptr);
  // Each inside the group's client transaction, whose grant waits for the
  // group's news.
  const auto transact = [](CcfxClientConfiguration* c, const std::function<void()>& step) {
    BOOL granted = 0;
    ASSERT_EQ(c->CanClientTransact(&granted), S_OK);
    ASSERT_EQ(granted, 1);
    step();
    EXPECT_EQ(c->ClientTransactionComplete(), S_OK);
  };
  const auto commit = [&](CcfxClientConfiguration* c, const cfxID& id, uint32_t value) {
    transact(c, [&] {
      SetProduct(c, id, value);
      EXPECT_EQ(c->Commit(0, nullptr), S_OK);
    });
  };
  const struct {
    const char* what;
    HRESULT failure;
  } cases[] = {
      {"the service short of memory", E_OUTOFMEMORY},
      {"the service busy", CFX_E_SERVERBUSY},
      {"a failure", E_FAIL},
  };
  uint32_t tag = 0x7301;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const cfxID id = Id(tag++);
    AddDevices({id});
    commit(worker, id, 1);
    commit(peer, id, 2);
    transact(worker, [&] {
      // Past the reply cache, so that the read reaches the service.
      static_cast<CcfxRpcStorageProxy*>(worker->StorageForTest())->ForgetRefusedObject(id);
      {
        std::lock_guard<std::mutex> guard(g_overtakeLock);
        g_failedRead.emplace(id, c.failure);
      }
      IcfxObject* object = nullptr;
      ASSERT_EQ(worker->GetObject(id, &object), S_OK);
      uint32_t value = 0;
      EXPECT_EQ(object->GetU32(kProductNumber, &value), c.failure);
      EXPECT_EQ(object->GetU32(kProductNumber, &value), S_OK) << "the proxy it was read into reads again";
      EXPECT_EQ(value, 2u);
      object->Release();
      {
        std::lock_guard<std::mutex> guard(g_overtakeLock);
        EXPECT_FALSE(g_failedRead.has_value()) << "the read never reached the service";
        g_failedRead.reset();
      }
      EXPECT_EQ(Product(worker, id), 2u);
    });
    commit(peer, id, 3);
    transact(worker, [&] { EXPECT_EQ(Product(worker, id), 3u) << "the group's next commit is read"; });
  }
  Primary(worker)->Release();
  Primary(peer)->Release();
}

// Four threads of one configuration committing while another configuration
// reads the same objects and applies the lists (scripts/tsan runs it).
TEST_F(ClientConfigurationCommit, ThreadsCommittingWhileAnotherConfigurationReadsAndApplies) {
  constexpr int kThreads = 4;
  constexpr uint32_t kRounds = 15;
  std::vector<cfxID> ids;
  for (int t = 0; t < kThreads; ++t) ids.push_back(Id(0x9001 + t));
  svrtest::ChangeBuffer changes;
  for (const cfxID& id : ids) changes.Add(kDeviceClass, id);
  ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(a_->StorageForTest()), 0xFFFFFFFE, changes.Bytes()),
            S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      for (const cfxID& id : ids) {
        uint32_t value = 0;
        if (b_->GetObjectU32Value(id, kProductNumber, &value) != S_OK) ++failures;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (uint32_t round = 1; round <= kRounds; ++round) {
        IcfxObject* object = nullptr;
        if (a_->GetObject(ids[t], &object) != S_OK) {
          ++failures;
          continue;
        }
        if (object->SetU32(kProductNumber, round) != S_OK) ++failures;
        object->Release();
        if (FAILED(a_->Commit(0, nullptr))) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // B has seen every list once the last value of each object shows.
  const auto end = std::chrono::steady_clock::now() + kWait;
  bool caughtUp = false;
  while (!caughtUp && std::chrono::steady_clock::now() < end) {
    caughtUp = true;
    for (const cfxID& id : ids) caughtUp = caughtUp && Product(b_, id) == kRounds;
    if (!caughtUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(caughtUp);
  EXPECT_EQ(failures, 0);
}

// A service that grants every client transaction, saying the group's newest
// commit has change number 50.
class GrantingService final : public clienttest::FakeStorage {
 public:
  HRESULT ClientBeginTransaction(const wchar_t*, BOOL* granted, uint32_t* cookie) override {
    *granted = 1;
    *cookie = 50;
    return S_OK;
  }
  HRESULT ClientEndTransaction(const wchar_t*) override { return S_OK; }
};

// The service's list of a commit of the group "grp" with change number `cookie`.
std::vector<unsigned char> GroupEcho(uint32_t cookie) {
  auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
  list->AddRef();
  list->SetGroupName(L"grp");
  list->SetCookie(cookie);
  // An empty list has no stream form: it removes an object nobody holds.
  EXPECT_EQ(list->AppendRemoveObjectID(Id(0xA001 + cookie), kDeviceClass), S_OK);
  CcfxOutputStream out;
  EXPECT_EQ(list->Save(&out), S_OK);
  list->Release();
  return std::vector<unsigned char>(out.Data(), out.Data() + out.Size());
}

// A grant waits for the group's newest commit to be applied here: the echo
// of a later one ends the wait, a lost connection ends it too.
TEST(ClientTransactionWait, EndsOnTheEchoOfTheGroupsCommitOrOnALostConnection) {
  struct Case {
    const char* what;
    bool disconnect;
    HRESULT expected;
    BOOL granted;
  };
  const Case cases[] = {
      {"the echo", false, S_OK, 1},
      {"the connection lost", true, CFX_E_DISCONNECTED, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    GrantingService service;
    CZKComObject<CcfxClientConfiguration>* made = nullptr;
    ASSERT_EQ(CZKComObject<CcfxClientConfiguration>::CreateInstance(&made), S_OK);
    Primary(made)->AddRef();
    ASSERT_EQ(made->PrepareWithoutServiceForTest(&service, L"grp", CFX_MODE_CLIENTGROUP), S_OK);
    // An echo older than the grant's number does not end the wait.
    const std::vector<unsigned char> older = GroupEcho(49);
    EXPECT_TRUE(SUCCEEDED(made->NotifyChanges(static_cast<uint32_t>(older.size()), older.data())));
    EXPECT_EQ(made->LastCookieForTest(), 49u);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (each.disconnect) {
        made->NotifyDisconnected();
      } else {
        const std::vector<unsigned char> echo = GroupEcho(51);
        made->NotifyChanges(static_cast<uint32_t>(echo.size()), echo.data());
      }
    });
    BOOL granted = 0;
    EXPECT_EQ(made->CanClientTransact(&granted), each.expected);
    EXPECT_EQ(granted, each.granted);
    other.join();
    if (!each.disconnect) {
      EXPECT_EQ(made->LastCookieForTest(), 51u);
      EXPECT_EQ(made->ClientTransactionComplete(), S_OK);
    }
    Primary(made)->Release();
  }
}

// ---- Files

TEST_F(ClientConfigurationCommit, ExpertRunsAndFilesRefuseBadArgumentsBeforeAnythingIsSent) {
  cfxID id = Id(0xB001);
  EXPECT_EQ(a_->RunResourceExpertsForObjects(0, &id, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(a_->RunResourceExpertsForObjects(1, nullptr, 0, nullptr), E_POINTER);
  // The program's service runs no experts: an answer without changes.
  const HRESULT ran = a_->RunResourceExperts(1, &id);
  EXPECT_TRUE(SUCCEEDED(ran)) << std::hex << ran;

  const std::wstring longPath(260, L'x');
  EXPECT_EQ(a_->ImportFromFile(longPath.c_str()), E_INVALIDARG);
  EXPECT_EQ(a_->ExportToFile(0, nullptr, longPath.c_str()), E_INVALIDARG);
  EXPECT_EQ(a_->ImportFromFile(nullptr), E_POINTER);
  EXPECT_EQ(a_->ExportToFile(1, nullptr, L"x"), E_POINTER);
  EXPECT_EQ(a_->IsDisconnected(), 0);
}

// Files named by a client go through the service, whose storage neither
// exports nor imports: a local caller gets that refusal (E_FAIL), a caller on
// another host E_ACCESSDENIED before any file is touched; nothing is written,
// nothing changes, and both stay connected.
TEST_F(ClientConfigurationCommit, FilesGoThroughTheServiceWhichRefusesRemoteCallers) {
  const cfxID id = Id(0xB101);
  AddDevices({id});
  const ServicePorts& ports = RunningService::Get().ports();
  const std::wstring otherHost = L"127.0.0.2:" + std::to_wstring(ports.remote) + L"," +
                                 std::to_wstring(ports.events) + L"," + std::to_wstring(ports.bootstrap);
  const std::string kept = cfxtest::PathOf("kept.cfx");
  cfxtest::WriteBytes(kept, "an earlier export");
  Recorder recorder;
  Watching watching(b_, recorder);
  ASSERT_TRUE(watching.added());
  struct Case {
    const char* what;
    std::wstring url;
    HRESULT expected;
  };
  const Case cases[] = {
      {"a local caller", Url(), E_FAIL},
      {"a caller on another host", otherHost, E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfxStartupOptions options = cfxShortStartupOptions(c.url.c_str(), 0);
    options.flags |= CFX_STARTUP_MODE;
    options.mode = CFX_MODE_PRIVATE;
    HRESULT opened = E_FAIL;
    CcfxClientConfiguration* caller = Open(&opened, options);
    ASSERT_EQ(opened, S_OK);
    const std::string fresh = cfxtest::PathOf("fresh.cfx");
    cfxID one = id;
    for (const std::string& path : {fresh, kept}) {
      const std::wstring wide(path.begin(), path.end());
      EXPECT_EQ(caller->ExportToFile(1, &one, wide.c_str()), c.expected) << path;
      EXPECT_EQ(caller->ExportToFile(0, nullptr, wide.c_str()), c.expected) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_EQ(cfxtest::ReadBytes(kept), "an earlier export");
    const std::wstring wideKept(kept.begin(), kept.end());
    EXPECT_EQ(caller->ImportFromFile(wideKept.c_str()), c.expected);
    EXPECT_EQ(caller->PendingChanges()->HasChanges(), S_FALSE);
    EXPECT_EQ(caller->IsDisconnected(), 0);
    EXPECT_EQ(Product(caller, id), 0u) << "the service still serves this caller";
    Primary(caller)->Release();
  }
  // Nothing reached the other configuration: the next thing it is told is A's commit.
  SetProduct(a_, id, 0xB1);
  ASSERT_EQ(a_->Commit(0, nullptr), S_OK);
  ASSERT_TRUE(recorder.WaitFor("modified " + Tag(id)));
  std::vector<std::string> told = recorder.Events();
  std::erase(told, "added " + Tag(id));  // the device's own add may come late
  EXPECT_EQ(told, std::vector<std::string>{"modified " + Tag(id)});
}

}  // namespace
}  // namespace outtest
