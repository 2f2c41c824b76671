// The storage proxy's connection life against a scripted service (the proxy's
// remote steps replaced): retried creates, refused users, identity checks on
// reconnection, and one proxy per name under racing threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/RpcStatus.h"
#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Client/proxy/QuietQueue.h"
#include "tests/source/Servers/Out/Client/proxy/ScriptedContext.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"
#include "tests/source/Utilities/DataFiles.h"

namespace {

constexpr HRESULT kRaise1722 = 0x7000'0001;  // scripted answers that raise instead
// The two raised statuses must lead to different results: 1722 reaches the caller as
// CFX_E_SERVERBUSY, 1726 as CFX_E_NOSERVER.
constexpr HRESULT kRaise1726 = 0x7000'0002;

using clienttest::Id;
using clienttest::Same;
using clienttest::kContext;

// A queue that only records what the proxy queued.
class RecordingQueue final : public clienttest::QuietQueue {
 public:
  // Only declared here, because its body uses Script, which is defined further down.
  HRESULT QueueConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) override;
};

// What the scripted service answers and what it saw. Guarded by `lock`.
struct Script {
  std::mutex lock;
  // Each create takes one answer from the front. Five CFX_E_RETRY followed by the default S_OK
  // therefore make six creates.
  std::deque<HRESULT> creates;  // answers in turn; empty: S_OK
  HRESULT keepAnswering = S_OK;  // after the list, when not S_OK
  HRESULT registerAnswer = S_OK;
  // Each identity read takes one entry. With two entries the first answers the opening and the
  // second the reconnection.
  std::deque<std::pair<HRESULT, cfxID>> identities;  // per connection; empty: S_OK and Id(1)
  std::vector<cfxID> existing;                        // objects the service holds
  std::vector<uint32_t> sleeps;
  std::vector<std::wstring> clientNames;
  int createCalls = 0;
  // Compared with contextsDestroyed at the end of a test: equal counts mean that no context was
  // left open on the service.
  int contextsMade = 0;
  int contextsDestroyed = 0;
  int contextsForgotten = 0;  // dropped without telling the service
  int refusedRecords = 0;     // handles answered with a refusal, as the service does
  int refusedForgotten = 0;
  // The events are stored as bare pointers without a reference of their own, so they serve for
  // comparison while the test still holds the event.
  std::vector<std::pair<BOOL, IcfxHandleWrapper*>> statusChanges;
  std::chrono::milliseconds createDelay{0};
  // Atomic because a test polls it without the lock to learn that a create is under way.
  std::atomic<bool> inCreate{false};
  uint32_t probedVersion = 4;  // what the bind's version probe reports; 0: no probe (a local service)
};
Script* script = nullptr;

// Records the change and its event and does not signal the event, so a test must not wait for it.
HRESULT RecordingQueue::QueueConnectionStatusChange(BOOL connected, IcfxHandleWrapper* completion) {
  std::lock_guard<std::mutex> guard(script->lock);
  script->statusChanges.emplace_back(connected, completion);
  return S_OK;
}

// Turns a scripted value into what the remote call would do: throw for the two reserved values,
// return otherwise. A throw leaves the calling entry before it writes its outputs.
HRESULT Answer(HRESULT scripted) {
  if (scripted == kRaise1722) throw RpcStatusError{RPC_S_SERVER_UNAVAILABLE};
  if (scripted == kRaise1726) throw RpcStatusError{RPC_S_CALL_FAILED};
  return scripted;
}

// Differs from kContext so that the entries which end or forget a context can tell a refused
// create's handle from a real one and count them apart.
NdrClientContext* const kRefusedContext = reinterpret_cast<NdrClientContext*>(0x1800);
RpcBinding* const kBinding = reinterpret_cast<RpcBinding*>(0x2000);

// Filled by position, so the order must follow the fields of CcfxRpcProxyCalls. Counting happens
// under the script's lock, because proxies are opened and released from several threads at once.
const CcfxRpcProxyCalls kScripted = clienttest::WithStandInTimeouts({
    [](const wchar_t*, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t, BOOL, const wchar_t*, uint32_t* version) {
      *binding = kBinding;
      *local = 1;
      // With 0 the output is left as the proxy passed it in, which stands for a bind that made no
      // probe.
      if (script->probedVersion != 0) *version = script->probedVersion;
      return S_OK;
    },
    [](RPC_BINDING_HANDLE, const wchar_t* name, uint32_t, uint32_t, uint32_t* version, NDR_CCONTEXT* context) {
      // Raised before the delay and outside the lock, so a waiting test gets to act while this
      // create is still running.
      script->inCreate = true;
      std::this_thread::sleep_for(script->createDelay);
      std::lock_guard<std::mutex> guard(script->lock);
      ++script->createCalls;
      script->clientNames.emplace_back(name);
      // Used once the list is empty. Its default S_OK lets a create succeed after the scripted
      // refusals.
      HRESULT answer = script->keepAnswering;
      if (!script->creates.empty()) {
        answer = script->creates.front();
        script->creates.pop_front();
      }
      // If this throws, no handle is given and neither counter below moves.
      const HRESULT result = Answer(answer);
      if (result == S_OK) {
        *context = kContext;
        *version = 0x30000;
        ++script->contextsMade;
      } else {
        *context = kRefusedContext;
        // A refusal still leaves a handle behind, and the client has to free that record although
        // no context exists on the service.
        ++script->refusedRecords;
      }
      return result;
    },
    [](RPC_BINDING_HANDLE binding, NDR_CCONTEXT* context) {
      std::lock_guard<std::mutex> guard(script->lock);
      // The context must be ended while the binding is still held, since freeing the binding sets
      // it to null.
      EXPECT_EQ(binding, kBinding);
      if (*context == kContext) ++script->contextsDestroyed;
      *context = nullptr;
      return S_OK;
    },
    [](NDR_CCONTEXT context, const cfxID*, uint32_t, const wchar_t*, uint32_t, const wchar_t*, uint32_t,
       uint32_t* identity, uint32_t* change) {
      EXPECT_EQ(context, kContext);
      std::lock_guard<std::mutex> guard(script->lock);
      // The answer comes first: a raised status leaves identity and change unwritten, while a
      // returned failure still fills them.
      const HRESULT result = Answer(script->registerAnswer);
      *identity = 7;
      *change = 0;
      return result;
    },
    [](NDR_CCONTEXT, uint32_t, const cfxID* id, unsigned char** buffer, uint32_t* size) -> HRESULT {
      std::lock_guard<std::mutex> guard(script->lock);
      if (Same(*id, kServerIdentityObjectID)) {
        // Tests that script no identities get the same service on each connection.
        std::pair<HRESULT, cfxID> answer{S_OK, Id(1)};
        if (!script->identities.empty()) {
          answer = script->identities.front();
          script->identities.pop_front();
        }
        // A failed identity read returns or raises before any buffer is allocated, so there is
        // nothing to free.
        if (answer.first != S_OK) return Answer(answer.first);
        *buffer = static_cast<unsigned char*>(cfxAlloc(16));
        std::memcpy(*buffer, &answer.second, 16);
        *size = 16;
        return S_OK;
      }
      // Reads of other objects are answered by their result alone, with no body. The check of
      // formerly cached objects after a reconnection needs to know only whether the object exists.
      for (const cfxID& held : script->existing)
        if (Same(held, *id)) return S_OK;
      return CFX_E_NOOBJECT;
    },
    [](BOOL, const wchar_t*, const wchar_t*, IcfxRemoteEventQueue** out) -> HRESULT {
      *out = new RecordingQueue;
      return S_OK;
    },
    [](uint32_t milliseconds) {
      std::lock_guard<std::mutex> guard(script->lock);
      // Noted without pausing, so a hundred retries take no real time and their lengths can be
      // compared exactly.
      script->sleeps.push_back(milliseconds);
    },
    [](RPC_BINDING_HANDLE* binding) { *binding = nullptr; },
    [](NDR_CCONTEXT* context) {
      // Counts contexts dropped without telling the service apart from refused handles, for which
      // dropping is the right end.
      std::lock_guard<std::mutex> guard(script->lock);
      if (*context == kContext) ++script->contextsForgotten;
      if (*context == kRefusedContext) ++script->refusedForgotten;
      *context = nullptr;
    },
});

// Holds the script and the helpers that open, reconnect and release proxies. The helpers are
// static, so racing threads can call them without touching the fixture.
class StorageProxy : public testing::Test {
 protected:
  void SetUp() override {
    script = &script_;
    cfxSetProxyCallsForTest(&kScripted);
  }
  void TearDown() override {
    // Refused handles are not included, as they have their own counter. A context let go on any
    // path of a test shows up here.
    EXPECT_EQ(script_.contextsForgotten, 0) << "a context was dropped without telling the service";
    cfxSetProxyCallsForTest(nullptr);
    script = nullptr;
  }
  // Finds or makes the proxy of `name`; null when that failed.
  static CcfxRpcStorageProxy* Open(const wchar_t* name, HRESULT* result = nullptr) {
    cfxStartupOptions options = cfxShortStartupOptions(name, 0);
    IcfxRemoteStorage* storage = nullptr;
    const HRESULT answer = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
    if (result != nullptr) *result = answer;
    return static_cast<CcfxRpcStorageProxy*>(storage);
  }
  static void Release(CcfxRpcStorageProxy* proxy) {
    if (proxy != nullptr) static_cast<IcfxRemoteStorage*>(proxy)->Release();
  }
  // With `event` given, the caller gets the completion event and must release it. Otherwise it is
  // released here, on failure too, since a failed reconnection may also hand one out.
  static HRESULT Reconnect(CcfxRpcStorageProxy* proxy, const wchar_t* name, IcfxHandleWrapper** event = nullptr) {
    cfxStartupOptions options = cfxShortStartupOptions(name, 0);
    IcfxHandleWrapper* completion = nullptr;
    const HRESULT result = proxy->Reconnect(&options, &completion);
    if (event != nullptr)
      *event = completion;
    else if (completion != nullptr)
      completion->Release();
    return result;
  }
  Script script_;
};

// The server version is what the last version probe reported; the create's
// answer (the context's version) never takes its place.
TEST_F(StorageProxy, TheServerVersionIsTheLastProbesAnswer) {
  // The create entry reports 0x30000, so a proxy that took the context's version would show that
  // value in place of 0x30007 or 0.
  const struct {
    const wchar_t* name;
    uint32_t probed;
  } cases[] = {{L"probed", 0x30007}, {L"never probed", 0}};
  for (const auto& c : cases) {
    script_.probedVersion = c.probed;
    CcfxRpcStorageProxy* proxy = Open(c.name);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->ServerVersion(), c.probed) << std::hex << proxy->ServerVersion();
    Release(proxy);
  }
}

// The service still loads its configuration: the create is retried with
// growing pauses, 101 times at most; its other answers end the attempt.
TEST_F(StorageProxy, CreatingTheContextIsRetriedWhileTheServiceLoads) {
  std::vector<uint32_t> hundred = {125, 250, 500, 1000};
  // Keeps the four growing pauses and fills up with 96 pauses of 2000 ms, which makes 100.
  hundred.resize(100, 2000);
  std::vector<uint32_t> all = hundred;
  // The service that never gets ready is paused for after its last create as well: 101 creates and
  // 101 pauses.
  all.push_back(2000);
  struct Case {
    const char* what;
    std::deque<HRESULT> creates;
    HRESULT keepAnswering;
    HRESULT expected;
    std::vector<uint32_t> sleeps;
    int createCalls;
  } cases[] = {
      {"at once", {}, S_OK, S_OK, {}, 1},
      {"after five retries", std::deque<HRESULT>(5, CFX_E_RETRY), S_OK, S_OK, {125, 250, 500, 1000, 2000}, 6},
      {"after a hundred retries", std::deque<HRESULT>(100, CFX_E_RETRY), S_OK, S_OK, hundred, 101},
      {"never", {}, CFX_E_RETRY, CFX_E_RETRY, all, 101},
      {"unreachable (1722)", {kRaise1722}, S_OK, CFX_E_SERVERBUSY, {}, 1},
      {"another raised status", {kRaise1726}, S_OK, CFX_E_NOSERVER, {}, 1},
      {"an unexpected answer", {CFX_E_UNEXPECTED}, S_OK, CFX_E_NOSERVER, {}, 1},
      {"busy after a retry", {CFX_E_RETRY, CFX_E_SERVERBUSY}, S_OK, CFX_E_SERVERBUSY, {125}, 2},
      {"refused", {E_ACCESSDENIED}, S_OK, E_ACCESSDENIED, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.creates = c.creates;
    script_.keepAnswering = c.keepAnswering;
    // The pauses and the create count start anew per case, while the context and refusal counters
    // run on for the totals after the loop.
    script_.sleeps.clear();
    script_.createCalls = 0;
    HRESULT result = E_FAIL;
    // The same name in each case, so a failed attempt that kept the name would disturb the next
    // one.
    CcfxRpcStorageProxy* proxy = Open(L"retry", &result);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(proxy != nullptr, SUCCEEDED(c.expected)) << "only a connected proxy is handed out";
    EXPECT_EQ(script_.sleeps, c.sleeps);
    EXPECT_EQ(script_.createCalls, c.createCalls);
    Release(proxy);
  }
  EXPECT_EQ(script_.contextsDestroyed, script_.contextsMade) << "every context made was ended";
  // Guards the next check against passing with nothing to count. The cases add up to 5 + 100 + 101
  // + 1 + 2 + 1 = 210 refused handles, and the two raised statuses add none.
  EXPECT_GT(script_.refusedRecords, 200);
  EXPECT_EQ(script_.refusedForgotten, script_.refusedRecords) << "a refused create's handle record was freed";
}

// The pauses really pass (the real pause, five of them: 3875 ms); slow, so
// it runs on CFX_LONG_TESTS only.
TEST_F(StorageProxy, TheFirstFiveRetryPausesReallyPass) {
  if (std::getenv("CFX_LONG_TESTS") == nullptr) GTEST_SKIP() << "slow: set CFX_LONG_TESTS";
  CcfxRpcProxyCalls calls = kScripted;
  // Only the pause is the real one. The other steps stay scripted, so the time measured is almost
  // entirely the retries'.
  calls.sleep = cfxRealProxyCalls().sleep;
  cfxSetProxyCallsForTest(&calls);
  script_.creates = std::deque<HRESULT>(5, CFX_E_RETRY);
  const auto start = std::chrono::steady_clock::now();
  CcfxRpcStorageProxy* proxy = Open(L"slow");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_NE(proxy, nullptr);
  // Only a lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(125 + 250 + 500 + 1000 + 2000));
  EXPECT_EQ(script_.createCalls, 6);
  Release(proxy);
}

// A refused user ends the context made for it, first connection or later,
// and leaves the proxy disconnected; every failure is answered, none as success.
TEST_F(StorageProxy, ARefusedUserIsAnsweredAndItsContextDestroyed) {
  const struct {
    HRESULT answer;
    HRESULT expected;
  } cases[] = {
      {CFX_E_NOSERVER, CFX_E_NOSERVER},
      {CFX_E_UNEXPECTED, CFX_E_NOSERVER},
      {kRaise1726, CFX_E_NOSERVER},
      {E_INVALIDARG, E_INVALIDARG},
      {CFX_E_SERVERBUSY, CFX_E_SERVERBUSY},
  };
  CcfxRpcStorageProxy* proxy = Open(L"user");
  ASSERT_NE(proxy, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c.answer));
    script_.registerAnswer = c.answer;
    HRESULT result = S_OK;
    // The first-connection path: a new name, no proxy handed out, and the name free again for the
    // next case.
    EXPECT_EQ(Open(L"user-first", &result), nullptr);
    EXPECT_EQ(result, c.expected);

    ASSERT_EQ(proxy->Disconnect(1, 1), S_OK);
    // Taken after the Disconnect, which ends a context itself, so the one added below belongs to
    // the refused reconnection.
    const int destroyedBefore = script_.contextsDestroyed;
    EXPECT_EQ(Reconnect(proxy, L"user"), c.expected);
    EXPECT_TRUE(proxy->IsDisconnected());
    EXPECT_EQ(script_.contextsDestroyed, destroyedBefore + 1) << "while the proxy lives on";
    script_.registerAnswer = S_OK;
    // Brings the proxy back for the next case and shows that a refusal does not bar later
    // attempts.
    EXPECT_EQ(Reconnect(proxy, L"user"), S_OK);
  }
  Release(proxy);
  CcfxRpcStorageProxy* first = Open(L"user-first");
  ASSERT_NE(first, nullptr) << "the name was left free";
  EXPECT_FALSE(first->IsDisconnected());
  Release(first);
  // Counts 17 contexts: the opening, three in each of the five cases (refused opening, refused
  // reconnection, good reconnection), and the last opening.
  EXPECT_EQ(script_.contextsDestroyed, script_.contextsMade);
}

// Each attempt sends a name of its own; a later one that cannot be had is not
// replaced by the last one.
TEST_F(StorageProxy, EveryAttemptHasAFreshConnectionName) {
  CcfxRpcStorageProxy* proxy = Open(L"names");
  ASSERT_NE(proxy, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(proxy->Disconnect(1, 1), S_OK);
    EXPECT_EQ(Reconnect(proxy, L"names"), S_OK);
  }
  // One name from the opening and one from each of the two reconnections.
  ASSERT_EQ(script_.clientNames.size(), 3u);
  EXPECT_NE(script_.clientNames[0], script_.clientNames[1]);
  EXPECT_NE(script_.clientNames[1], script_.clientNames[2]);
  EXPECT_NE(script_.clientNames[0], script_.clientNames[2]);
  for (const std::wstring& name : script_.clientNames) EXPECT_EQ(name.size(), 38u);
  Release(proxy);
  // Two were ended by the disconnections and the third by the last release.
  EXPECT_EQ(script_.contextsDestroyed, 3);
}

// Disconnect ends the context once, keeps the IDs the cache held and empties
// it; the status calls answer throughout.
TEST_F(StorageProxy, DisconnectKeepsTheCachedIdsAndEndsTheContextOnce) {
  CcfxRpcStorageProxy* proxy = Open(L"cached");
  ASSERT_NE(proxy, nullptr);
  IcfxRemoteStorage2* named = nullptr;
  // The server name is reached through the second interface, which takes a reference that is
  // released below. The name itself is a copy for the caller to free.
  ASSERT_EQ(static_cast<IcfxRemoteStorage*>(proxy)->QueryInterface(IID_IcfxRemoteStorage2,
                                                                    reinterpret_cast<void**>(&named)),
            S_OK);
  wchar_t* name = nullptr;
  ASSERT_EQ(named->GetServerName(&name), S_OK);
  EXPECT_STREQ(name, L"cached");
  cfxFree(name);
  EXPECT_EQ(named->GetServerName(nullptr), E_POINTER);
  named->Release();

  unsigned char body[20] = {};
  const cfxID object = Id(42);
  // A body carries its object's ID after the first four bytes, so this one agrees with the ID it
  // is cached under.
  std::memcpy(body + 4, &object, 16);
  IcfxBufferCache* cache = proxy->CacheForTest();
  ASSERT_EQ(cache->CacheObjectBuffer(object, sizeof body, body), S_OK);

  EXPECT_EQ(proxy->Disconnect(1, 1), S_OK);
  EXPECT_TRUE(proxy->IsDisconnected());
  ASSERT_EQ(proxy->CachedIdsForTest().size(), 1u);
  EXPECT_TRUE(Same(proxy->CachedIdsForTest()[0], object));
  // Starts at 1, so the 0 expected next must have been written by the call.
  uint32_t size = 1;
  cache->GetCacheSize(&size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(proxy->Disconnect(1, 1), S_OK) << "a disconnected proxy does nothing";
  EXPECT_EQ(script_.contextsDestroyed, 1);
  Release(proxy);
  // Releasing a proxy that is already disconnected must not end its context a second time.
  EXPECT_EQ(script_.contextsDestroyed, 1);
}

// An allocation that fails (its test point) fails the step, reported, and
// leaves no proxy, name, lock or context behind.
TEST_F(StorageProxy, AllocationFailuresFailTheStepAndLeaveNothingBehind) {
  // Takes away a report left from before, so the one expected below comes from this test's own
  // failure.
  stubtest::TakeLockdown();
  for (const char* file : {"Out/Client/proxy/CcfxRpcStorageProxy.cpp", "Out/Client/proxy/CcfxRpcConnectionManager.cpp"}) {
    SCOPED_TRACE(file);
    stubtest::ArmPointsOf(file);
    HRESULT result = S_OK;
    EXPECT_EQ(Open(L"memory", &result), nullptr);
    EXPECT_EQ(result, E_OUTOFMEMORY);
    stubtest::ArmPointsOf("");
    EXPECT_TRUE(stubtest::TakeLockdown()) << "reported";
    // The failed opening must also remove the connection lock it made for the name, or the lock
    // would stay with no proxy to drop it.
    EXPECT_EQ(CcfxRpcConnectionManager::ConnectionLockCountForTest(), 0u);
  }
  // Both failures come before the create, so the service has heard nothing yet.
  EXPECT_EQ(script_.createCalls, 0);

  CcfxRpcStorageProxy* proxy = Open(L"memory");
  ASSERT_NE(proxy, nullptr);
  unsigned char body[20] = {};
  proxy->CacheForTest()->CacheObjectBuffer(Id(42), sizeof body, body);
  stubtest::ArmPointsOf("Out/Client/proxy/CcfxRpcStorageProxy.cpp");
  // The list of cached IDs cannot be built, and that is reported, but the proxy still disconnects
  // and empties its cache.
  EXPECT_EQ(proxy->Disconnect(1, 1), E_OUTOFMEMORY);
  EXPECT_TRUE(proxy->IsDisconnected());
  EXPECT_TRUE(proxy->CachedIdsForTest().empty()) << "no half list is kept";
  uint32_t size = 1;
  proxy->CacheForTest()->GetCacheSize(&size);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Reconnect(proxy, L"memory"), E_OUTOFMEMORY);
  cfxStartupOptions options = cfxShortStartupOptions(L"memory", 0);
  EXPECT_EQ(proxy->Connect(&options, nullptr), E_OUTOFMEMORY) << "an attempt short of memory sends nothing";
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());
  // The single create is the opening's. Neither the failed Reconnect nor the direct Connect got
  // that far.
  EXPECT_EQ(script_.createCalls, 1);
  EXPECT_EQ(Reconnect(proxy, L"memory"), S_OK);
  Release(proxy);
  // One context ended by the Disconnect that ran short of memory, the other by the release after
  // the good reconnection.
  EXPECT_EQ(script_.contextsDestroyed, 2);
}

// A reconnection checks that the service is the one it left: its identity,
// or without one the objects cached before.
TEST_F(StorageProxy, AReconnectionChecksTheServiceIdentity) {
  // Lists what the service tells at the opening and at the reconnection. When both identities are
  // known they decide alone: a different one means a changed service even though object 42 is
  // still there. Without a first identity, object 42 decides.
  const struct Case {
    const char* what;
    std::pair<HRESULT, cfxID> first, second;
    std::vector<cfxID> existing;  // the service's objects at the reconnection
    HRESULT expected;
    cfxID identityAfter;
  } cases[] = {
      {"same identity", {S_OK, Id(1)}, {S_OK, Id(1)}, {}, S_OK, Id(1)},
      {"another identity", {S_OK, Id(1)}, {S_OK, Id(2)}, {Id(42)}, CFX_E_SERVERCHANGED, Id(1)},
      {"none, cached object held", {CFX_E_NOOBJECT, {}}, {CFX_E_NOOBJECT, {}}, {Id(42)}, S_OK, {}},
      {"none, cached object gone", {CFX_E_NOOBJECT, {}}, {CFX_E_NOOBJECT, {}}, {}, CFX_E_SERVERCHANGED, {}},
      {"one now, cached object held", {CFX_E_NOOBJECT, {}}, {S_OK, Id(3)}, {Id(42)}, S_OK, Id(3)},
      {"one now, cached object gone", {CFX_E_NOOBJECT, {}}, {S_OK, Id(3)}, {}, CFX_E_SERVERCHANGED, {}},
      {"identity unreadable", {S_OK, Id(1)}, {kRaise1726, {}}, {}, CFX_E_NOSERVER, Id(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two answers, taken in order by the opening and the reconnection. The later Open finds this
    // list used up, so a new proxy then gets the default identity.
    script_.identities = {c.first, c.second};
    script_.existing = c.existing;
    script_.statusChanges.clear();
    CcfxRpcStorageProxy* proxy = Open(L"identity");
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(Same(proxy->ServerIdentityForTest(), c.first.first == S_OK ? c.first.second : cfxID{}));
    unsigned char body[20] = {};
    const cfxID object = Id(42);
    std::memcpy(body + 4, &object, 16);
    // Object 42 has to be cached before the Disconnect, which saves the cached IDs that the
    // reconnection asks the service about.
    proxy->CacheForTest()->CacheObjectBuffer(object, sizeof body, body);
    ASSERT_EQ(proxy->Disconnect(1, 1), S_OK);

    IcfxHandleWrapper* event = nullptr;
    EXPECT_EQ(Reconnect(proxy, L"identity", &event), c.expected);
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(proxy->IsDisconnected(), FAILED(c.expected) ? 1 : 0);
    // A newly told identity is taken over only after the cached object was found. If the object is
    // gone, the proxy keeps having none.
    EXPECT_TRUE(Same(proxy->ServerIdentityForTest(), c.identityAfter));
    if (SUCCEEDED(c.expected)) {
      // Exactly one since the list was cleared before the opening, so neither the opening nor the
      // Disconnect queued a change.
      ASSERT_EQ(script_.statusChanges.size(), 1u) << "the observers are told, through the event";
      EXPECT_EQ(script_.statusChanges[0], std::make_pair(BOOL{1}, event));
    } else {
      EXPECT_TRUE(script_.statusChanges.empty());
    }
    // An identity that could not be read is a lost connection and not a changed service, so the
    // proxy keeps its name and a later Open finds it again.
    const bool changed = c.expected == CFX_E_SERVERCHANGED;
    EXPECT_EQ(CcfxRpcConnectionManager::IsChangedServerProxyForTest(proxy->ProxyKey()), changed);
    CcfxRpcStorageProxy* next = Open(L"identity");
    EXPECT_EQ(next != proxy, changed) << "a changed service gets a new proxy";
    Release(next);
    if (event != nullptr) event->Release();
    // Copied because the release below destroys the proxy, and the maps are searched by key
    // afterwards.
    const std::wstring key = proxy->ProxyKey();
    Release(proxy);
    EXPECT_FALSE(CcfxRpcConnectionManager::IsChangedServerProxyForTest(key)) << "a destroyed proxy is in no map";
    EXPECT_FALSE(CcfxRpcConnectionManager::IsLiveProxyForTest(key));
  }
  EXPECT_EQ(script_.contextsDestroyed, script_.contextsMade);
}

// A connected proxy is not reconnected; callers that find it disconnected at
// once share one completion event and one new connection.
TEST_F(StorageProxy, ConcurrentReconnectionsShareOneEvent) {
  CcfxRpcStorageProxy* proxy = Open(L"shared");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(Reconnect(proxy, L"shared"), S_FALSE);
  ASSERT_EQ(proxy->Disconnect(1, 1), S_OK);
  // Keeps the first reconnection inside its create long enough for the second caller to find it
  // under way.
  script_.createDelay = std::chrono::milliseconds(300);
  // The opening has already raised this flag. Without the reset the wait below would end before
  // the other thread had started its create.
  script_.inCreate = false;
  IcfxHandleWrapper* first = nullptr;
  IcfxHandleWrapper* second = nullptr;
  HRESULT firstResult = E_FAIL;
  std::thread one([&] { firstResult = Reconnect(proxy, L"shared", &first); });
  while (!script_.inCreate) std::this_thread::yield();
  EXPECT_EQ(Reconnect(proxy, L"shared", &second), S_OK);
  one.join();
  EXPECT_EQ(firstResult, S_OK);
  EXPECT_NE(first, nullptr);
  // Compared before the releases, while both references still keep the event alive.
  EXPECT_EQ(first, second);
  // One create for the opening and one for both reconnections together.
  EXPECT_EQ(script_.createCalls, 2);
  if (first != nullptr) first->Release();
  if (second != nullptr) second->Release();
  Release(proxy);
}

// Eight threads opening one name at once get one proxy made once; after the
// last release the name is free and its connection lock gone.
TEST_F(StorageProxy, EightRacingThreadsShareOneProxyPerName) {
  // Stretches each create so that the other threads arrive while it is still running.
  script_.createDelay = std::chrono::milliseconds(20);
  for (int round = 0; round < 3; ++round) {
    script_.createCalls = 0;
    std::vector<CcfxRpcStorageProxy*> got(8, nullptr);
    std::vector<std::thread> threads;
    // Holds the threads back until eight have started, so their opens fall together.
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < 8) std::this_thread::yield();
        // Even threads share one name and odd threads the other. Each writes a slot of its own, so
        // the vector needs no lock.
        got[i] = Open(i % 2 == 0 ? L"race" : L"race-other");
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(script_.createCalls, 2) << "one proxy made per name";
    for (int i = 0; i < 8; ++i) {
      ASSERT_NE(got[i], nullptr);
      // Slots 0 and 1 stand for the two names: got[6] must equal got[0], and got[7] must equal
      // got[1].
      EXPECT_EQ(got[i], got[i % 2]);
    }
    EXPECT_NE(got[0], got[1]);
    // Released from every thread, the last release racing new opens of the
    // name: an open finds the proxy alive or makes a new one, never a dying one.
    std::vector<std::thread> releasers;
    std::atomic<int> reopened{0};
    for (int i = 0; i < 8; ++i)
      releasers.emplace_back([&, i] {
        // Gives back this thread's one reference out of four on the name. Whichever thread comes
        // last destroys the proxy while others may be opening the name again.
        Release(got[i]);
        CcfxRpcStorageProxy* again = Open(i % 2 == 0 ? L"race" : L"race-other");
        // A proxy caught while being destroyed would be null or disconnected and leave the count
        // below 8.
        if (again != nullptr && !again->IsDisconnected()) ++reopened;
        Release(again);
      });
    for (std::thread& thread : releasers) thread.join();
    EXPECT_EQ(reopened, 8);
  }
  EXPECT_EQ(CcfxRpcConnectionManager::ConnectionLockCountForTest(), 0u);
  // The number of proxies made in the second phase depends on timing, so the totals are compared
  // with each other and not with a fixed number.
  EXPECT_EQ(script_.contextsDestroyed, script_.contextsMade);
}

// The reply cache takes its limits from the client settings: the common file
// for a served storage, an offline storage's own file under its upper-cased
// name; without a file of its own, the defaults. A trim of four equal bodies
// under the limit shows the minimum and the fraction.
TEST_F(StorageProxy, TheCacheTakesTheClientSettingsOfItsStorage) {
  utiltest::MakeDataDir();
  cfxtest::WriteBytes(utiltest::DataFile("tessel.ini"),
                      "[STORAGE]\nClientBufferCacheLimit = 1000\nClientBufferCacheMinimumLimit = 10\n"
                      "ClientBufferCacheFlushPercentage = 50\nGarbageCollectorInterval = 0\n");
  cfxtest::WriteBytes(utiltest::DataFile("OFF1.ini"),
                      "[STORAGE]\nClientBufferCacheLimit = 3000\nClientBufferCacheMinimumLimit = 10\n"
                      "ClientBufferCacheFlushPercentage = 75\nGarbageCollectorInterval = 5000\n");
  struct Case {
    const wchar_t* name;
    // The limit shows which file was read. The number of bodies left by a trim shows the minimum
    // and the percentage.
    uint32_t limit;
    uint32_t keptByATrim;
    uint32_t collectorInterval;  // a collector without a pause would spin
  } cases[] = {
      {L"served", 1000, 2, kShortestCollectorIntervalMs},
      {L"CFXOFFLINESTORAGE=off1", 3000, 1, 5000},
      {L"CFXOFFLINESTORAGE=nofile", 0x2000000, 4, 20000},  // the default minimum is far above
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    CcfxRpcStorageProxy* proxy = Open(c.name);
    ASSERT_NE(proxy, nullptr);
    CcfxRpcBufferCache* cache = proxy->CacheForTest();
    uint32_t limit = 0;
    ASSERT_EQ(cache->GetCacheLimit(&limit), S_OK);
    EXPECT_EQ(limit, c.limit);
    const unsigned char body[100] = {};
    // Four bodies of equal size, so a percentage turns into a whole number of them: flushing 50
    // percent leaves 2 and flushing 75 percent leaves 1. Below the default minimum a trim removes
    // none and 4 stay.
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(cache->CacheObjectBuffer(Id(n), sizeof body, body), S_OK);
    cache->TrimCache();
    uint32_t kept = 0;
    cfxID* ids = nullptr;
    ASSERT_EQ(cache->GetCachedObjectIDs(&kept, &ids), S_OK);
    // The ID list is an array the caller owns and frees with delete[], unlike the buffers
    // elsewhere that go to cfxFree.
    delete[] ids;
    EXPECT_EQ(kept, c.keptByATrim);
    const cfxStartupOptions options = cfxShortStartupOptions(c.name, 0);
    // Applying the settings again returns the collector's interval. The 0 in the common file comes
    // back as the shortest one allowed, while 5000 is taken as it is.
    EXPECT_EQ(proxy->ApplyCacheSettings(&options), c.collectorInterval);
    Release(proxy);
  }
  // Removed so that proxies opened by later tests do not pick up these limits.
  std::remove(utiltest::DataFile("tessel.ini").c_str());
  std::remove(utiltest::DataFile("OFF1.ini").c_str());
}

}  // namespace
