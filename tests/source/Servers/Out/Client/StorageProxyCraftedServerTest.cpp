// The storage proxy, through its real binding and stubs, against a service
// that runs the real server stubs on the RPC runtime in this process but
// answers from this file's manager routines: replies out of shape, sent
// whole over the wire, are refused before anything is kept, and the
// connection stays for the next read.
//
// Only the change queue is a quiet one: changes never reach the proxy here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/cfxRpcProxyCalls.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/rpc/RpcTestListen.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Client/QuietQueue.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

using clienttest::Body;
using clienttest::Bytes;
using clienttest::Id;
using clienttest::Reply;
using clienttest::Same;

// What the test service answers, shared with the runtime's call threads.
struct Script {
  // The runtime runs the manager routines on threads of its own while the test thread sets up the
  // next answer, so every access to the fields below is made with this lock held.
  std::mutex lock;
  Bytes reply;          // the reads' multi-object reply, and a commit's changed objects
  uint32_t count = 0;   // the object count a read answers with it
  Bytes serverChanges;  // a commit's own change list
  BOOL askedForChanged = 0;
  int calls = 0;
};
// One instance for the whole program, since the manager routines are free functions and cannot
// reach a fixture. What one case sets stays in force until something overwrites it.
Script script;

// Stands for the open context and is never dereferenced. It must not be zero, because a null
// context handle means to the RPC runtime that no context is open.
constexpr uintptr_t kCookie = 0x51;

// Exactly as long as its bytes, so that a read past it is seen on either side.
void Give(const Bytes& bytes, unsigned char** buffer, uint32_t* size) {
  *buffer = nullptr;
  *size = 0;
  // Leaves the null and zero set above, so a routine with nothing to send still gives both outputs
  // a defined value.
  if (bytes.empty()) return;
  *buffer = static_cast<unsigned char*>(std::malloc(bytes.size()));
  std::memcpy(*buffer, bytes.data(), bytes.size());
  *size = static_cast<uint32_t>(bytes.size());
}
// The shared answer of the multi-object reads. The count comes from the script and is not worked
// out from the bytes, so a reply and a count that disagree can be sent on purpose.
HRESULT Serve(unsigned char** buffer, uint32_t* size, uint32_t* count) {
  // Held over the copy as well, so that the bytes and the count come from the same Answer.
  std::lock_guard<std::mutex> hold(script.lock);
  ++script.calls;
  Give(script.reply, buffer, size);
  *count = script.count;
  return S_OK;
}

// The proxy's real steps, but a change queue that hears nothing.
const CcfxRpcProxyCalls& CraftedCalls() {
  // Built on the first call and kept for the life of the program, so the pointer given to
  // cfxSetProxyCallsForTest stays valid however many tests use it.
  static const CcfxRpcProxyCalls calls = [] {
    // Starts as a copy of the real table; only createQueue is replaced, so the other steps run as
    // they do outside the tests.
    CcfxRpcProxyCalls table = cfxRealProxyCalls();
    table.createQueue = [](BOOL, const wchar_t*, const wchar_t*, IcfxRemoteEventQueue** out) -> HRESULT {
      *out = new clienttest::QuietQueue;
      return S_OK;
    };
    return table;
  }();
  return calls;
}

// The suite registers the interfaces and listens once; each test then opens its own proxy to that
// port and releases it. Answers travel through the global script, so a test sets them before it
// makes the call that needs them.
class CraftedServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both interfaces are registered before the port opens, so no call can arrive for an interface
    // the runtime does not know yet.
    ASSERT_EQ(RpcServerRegisterIf(cfxRpcServerInterface(), nullptr, nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerRegisterIf(cfxRpcBootstrapInterface(), nullptr, nullptr), RPC_S_OK);
    port_ = rpctest::ListenOnChosenPort();
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite() { rpctest::StopListening(); }

  void SetUp() override {
    // Stops the test here if the suite got no port, instead of trying to connect to port 0.
    ASSERT_NE(port_, 0);
    // Has to come before the storage is created, so that the proxy is built with the quiet queue.
    cfxSetProxyCallsForTest(&CraftedCalls());
    const std::wstring url = L"127.0.0.1:" + std::to_wstring(port_);
    cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
    IcfxRemoteStorage* storage = nullptr;
    ASSERT_EQ(cfxCreateRpcRemoteStorage(&options, &storage, nullptr), S_OK);
    // The tests need the concrete class for CacheForTest and observerCount_.
    proxy_ = static_cast<CcfxRpcStorageProxy*>(storage);
    ASSERT_FALSE(proxy_->IsDisconnected());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT ended SetUp early, and proxy_ is then still
    // null.
    if (proxy_ != nullptr) static_cast<IcfxRemoteStorage*>(proxy_)->Release();
    // Done after the release, so the crafted table is in place for as long as this test holds its
    // proxy.
    cfxSetProxyCallsForTest(nullptr);
  }
  // Sets both values under one lock. The answer is not used up by a read: one call here serves all
  // the reads that follow until the next one. The service's own change list is left as it was.
  void Answer(const Bytes& reply, uint32_t count) {
    std::lock_guard<std::mutex> hold(script.lock);
    script.reply = reply;
    script.count = count;
  }
  // The size is in bytes, not in entries; the commit test compares it with the length of Body(51).
  uint32_t CacheSize() const {
    uint32_t size = 0;
    static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->GetCacheSize(&size);
    return size;
  }
  // The buffer that a hit hands out is the caller's to free. The free runs after a miss too, which
  // is why bytes starts as null.
  bool Cached(uint32_t n) const {
    unsigned char* bytes = nullptr;
    uint32_t size = 0;
    const bool hit = proxy_->CacheForTest()->GetCachedObjectBuffer(Id(n), &size, &bytes) == S_OK;
    cfxFree(bytes);
    return hit;
  }
  // A good read after a refused one: the connection is still there.
  void ExpectAGoodRead() {
    const Bytes good = Reply({0}, Body(70));
    Answer(good, 1);
    const cfxID id = Id(70);
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    // A failed ASSERT leaves only this helper; the loop that called it goes on with its next case.
    ASSERT_EQ(proxy_->GetObjectsByClass(7, 1, &id, &id, &buffer, &size), S_OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), good);
    cfxFree(buffer);
    EXPECT_TRUE(Cached(70));
    // Empties the cache again, because the next case in the reply test expects a cache size of 0
    // and does not flush by itself.
    static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->FlushCache();
  }

  static inline uint16_t port_ = 0;
  CcfxRpcStorageProxy* proxy_ = nullptr;
};

// Sends each crafted reply through up to three reads, GetObjectsByClass, GetReferences and
// EnumObjects, then checks the cache and the connection, and last makes a good read over the same
// proxy.
TEST_F(CraftedServer, RepliesOutOfShapeAreRefusedWholeAndTheConnectionStays) {
  for (const clienttest::CraftedReply& c : clienttest::CraftedReplies()) {
    SCOPED_TRACE(c.what);
    Answer(c.reply, c.count);
    // GetObjectsByClass brings no count back from the service, so the proxy can hold the reply
    // only against the number of IDs it asked for. Asking for c.count makes that number the one
    // the crafted case is meant to have.
    const std::vector<cfxID> ids(c.count, Id(40));
    const cfxID one = Id(9);
    unsigned char* buffer = nullptr;
    // Starts at 7, as the count does, so that a later 0 shows that the refused call wrote it.
    uint32_t size = 7;
    uint32_t count = 7;
    // Cases marked this way are tried only on the two reads below, which receive a count from the
    // service.
    if (!c.collapsedOnly) {
      EXPECT_EQ(proxy_->GetObjectsByClass(7, c.count, ids.data(), ids.data(), &buffer, &size), CFX_E_INVALIDOBJECT);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(proxy_->GetReferences(7, 1, &one, &one, 2, &count, &buffer, &size), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(count, 0u);
    cfxQuery query{};
    // The refused read before this one left 0 here; without the 7 the next check for 0 would prove
    // nothing.
    count = 7;
    EXPECT_EQ(proxy_->EnumObjects(7, &query, &count, &buffer, &size), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(count, 0u);
    // Must be checked before ExpectAGoodRead, which puts an object into the cache itself.
    EXPECT_EQ(CacheSize(), 0u) << "nothing cached";
    EXPECT_FALSE(proxy_->IsDisconnected());
    ExpectAGoodRead();
  }
}

// A commit whose reply the proxy cannot read: its own changes reach the
// cache, the service's list and bodies out of shape never do.
TEST_F(CraftedServer, CommitRepliesOutOfShapeAreRefused) {
  // The two lists remove different objects, 50 for the commit's own and 51 for the service's, so
  // the cache shows afterwards which of them was applied.
  const Bytes mine = svrtest::ChangeBuffer().Remove(Id(2), Id(50)).Bytes();
  const Bytes theirs = svrtest::ChangeBuffer().Remove(Id(2), Id(51)).Bytes();
  Bytes version2 = theirs;
  // Only the first byte changes. The rest stays a good list, so the version alone can be the
  // reason for the refusal.
  version2[0] = 2;
  const Bytes cut(theirs.begin(), theirs.end() - 3);
  struct Case {
    const char* what;
    // Decides whether the commit asks for the changed objects: 1 does not, 2 does. That is why
    // only the last case has a changedReply.
    uint32_t observers;
    Bytes serverChanges;
    Bytes changedReply;
    HRESULT expected;
    bool serverApplied;
  } cases[] = {
      {"the service's own changes", 1, theirs, {}, S_OK, true},
      {"a service list of version 2", 1, version2, {}, CFX_E_INVALIDOBJECT, false},
      {"a service list cut short", 1, cut, {}, CFX_E_INVALIDOBJECT, false},
      {"changed objects out of shape", 2, {}, Reply({0}, Bytes(12, 1)), CFX_E_INVALIDOBJECT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* cache = proxy_->CacheForTest();
    // Each case starts with exactly objects 50 and 51 cached, whatever the case before it left.
    static_cast<IcfxBufferCache*>(cache)->FlushCache();
    for (uint32_t n : {50u, 51u}) {
      const Bytes body = Body(n);
      ASSERT_EQ(cache->CacheObjectBuffer(Id(n), static_cast<uint32_t>(body.size()), body.data()), S_OK);
    }
    // Set directly, with no observer added; the number alone is what the commit goes by. It is put
    // back to 0 before the proxy is used for the good read.
    proxy_->observerCount_ = c.observers;
    {
      std::lock_guard<std::mutex> hold(script.lock);
      script.serverChanges = c.serverChanges;
      script.reply = c.changedReply;
      script.count = c.changedReply.empty() ? 0 : 1;
    }
    auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
    // This reference is the test's own and is given back right after the commit.
    list->AddRef();
    CcfxInputStream in(static_cast<uint32_t>(mine.size()), mine.data());
    ASSERT_EQ(list->Load(&in), S_OK);
    CcfxChangeList* server = nullptr;
    uint32_t change = 0;
    EXPECT_EQ(proxy_->CommitChanges(L"group", 7, 3, list, &server, &change), c.expected);
    list->Release();
    // The number is handed out even when the reply is refused, since the service has already
    // answered the commit by then.
    EXPECT_EQ(change, 77u);
    {
      std::lock_guard<std::mutex> hold(script.lock);
      EXPECT_EQ(script.askedForChanged, c.observers >= 2 ? 1 : 0);
    }
    EXPECT_FALSE(Cached(50)) << "the commit's own removal reached the cache";
    // When the service's list is applied, object 51 is gone as well and the cache holds 0 bytes.
    // When it is refused, 51 stays and the size is exactly that of Body(51).
    EXPECT_EQ(Cached(51), !c.serverApplied);
    EXPECT_EQ(server != nullptr, c.serverApplied);
    EXPECT_EQ(CacheSize(), c.serverApplied ? 0u : Body(51).size()) << "nothing else kept (bytes)";
    if (server != nullptr) server->Release();
    proxy_->observerCount_ = 0;
    EXPECT_FALSE(proxy_->IsDisconnected());
    ExpectAGoodRead();
  }
}

}  // namespace

// ---- The test service's manager routines: what the proxy's connection,
// reads and commits call; anything else is not implemented here.

HRESULT cfxRpcServerGetVersion(void*, uint32_t maxClientVersion, uint32_t, uint32_t* serverVersion) {
  *serverVersion = maxClientVersion;
  return S_OK;
}
// Takes whatever version the client names, so opening a connection cannot fail over versions here.
HRESULT cfxRpcServerCreate(void*, const wchar_t*, uint32_t, uint32_t clientVersion, uint32_t* serverVersion,
                           void** context) {
  *serverVersion = clientVersion;
  *context = reinterpret_cast<void*>(kCookie);
  return S_OK;
}
// Setting the context to null tells the runtime that it is closed, so no rundown follows for it.
HRESULT cfxRpcServerDestroy(void*, void** context) {
  *context = nullptr;
  return S_OK;
}
// Answers 7 only for the context that Create handed out, so a registration that succeeds shows
// that the context handle came back intact.
HRESULT cfxRpcServerRegisterUser(void*, void* context, cfxID, uint32_t, const wchar_t*, uint32_t, const wchar_t*,
                                 uint32_t, uint32_t* identity, uint32_t* changeNumber) {
  *identity = context == reinterpret_cast<void*>(kCookie) ? 7 : 0;
  *changeNumber = 0;
  return *identity != 0 ? S_OK : CFX_E_NOSERVER;
}
HRESULT cfxRpcServerUnregisterUser(void*, void*, uint32_t) { return S_OK; }
HRESULT cfxRpcServerClientBeginTransaction(void*, void*, uint32_t, uint32_t, uint32_t, const wchar_t*, BOOL*,
                                           uint32_t*) {
  return E_NOTIMPL;
}
HRESULT cfxRpcServerClientEndTransaction(void*, void*, uint32_t, uint32_t, uint32_t, const wchar_t*) {
  return E_NOTIMPL;
}
HRESULT cfxRpcServerGetClass(void*, void*, uint32_t, cfxID, unsigned char** buffer, uint32_t* size) {
  // The outputs are filled in even for a failing call, because the server stub marshals them
  // whatever HRESULT is returned. The other routines that use Give({}) follow the same rule.
  Give({}, buffer, size);
  return E_NOTIMPL;
}
// Only the service's identity is read one object at a time here.
HRESULT cfxRpcServerGetObject(void*, void*, uint32_t, cfxID objectID, unsigned char** buffer, uint32_t* size) {
  if (!Same(objectID, kServerIdentityObjectID)) {
    Give({}, buffer, size);
    return CFX_E_NOOBJECT;
  }
  const cfxID identity = Id(1);
  const auto* p = reinterpret_cast<const unsigned char*>(&identity);
  // Sent as the raw bytes of the struct, which holds because client and service share one process
  // and thus one layout.
  Give(Bytes(p, p + sizeof identity), buffer, size);
  return S_OK;
}
HRESULT cfxRpcServerGetObjectsByClass(void*, void*, uint32_t, uint32_t, cfxID*, cfxID*, unsigned char** buffer,
                                      uint32_t* size) {
  // The wire call has no place for a count, so the one Serve fills in is dropped.
  uint32_t count = 0;
  return Serve(buffer, size, &count);
}
HRESULT cfxRpcServerGetReferences(void*, void*, uint32_t, int32_t, cfxID, cfxID, uint32_t, uint32_t* objectsFetched,
                                  unsigned char** buffer, uint32_t* size) {
  return Serve(buffer, size, objectsFetched);
}
HRESULT cfxRpcServerGetReference(void*, void*, uint32_t, int32_t, cfxID, cfxID, uint32_t, unsigned char** buffer,
                                 uint32_t* size) {
  Give({}, buffer, size);
  return E_NOTIMPL;
}
HRESULT cfxRpcServerRunResourceExperts(void*, void*, uint32_t, uint32_t, cfxID*, uint32_t, unsigned char*,
                                       unsigned char** serverChangeBuffer, uint32_t* serverChangeBufferSize,
                                       uint32_t* changeNumber, bool) {
  Give({}, serverChangeBuffer, serverChangeBufferSize);
  *changeNumber = 0;
  return E_NOTIMPL;
}
HRESULT cfxRpcGetDictionaries(void*, void*, uint32_t, cfxDictionaryDependency** array, uint32_t* dictCount) {
  *array = nullptr;
  *dictCount = 0;
  return E_NOTIMPL;
}
HRESULT cfxRpcGetDictionaryClasses(void*, void*, uint32_t, cfxID, cfxID** array, uint32_t* classCount) {
  *array = nullptr;
  *classCount = 0;
  return E_NOTIMPL;
}
// Does not look at the client's changes: the answer depends only on the script and on whether
// changed objects were asked for.
HRESULT cfxRpcServerCommitChanges(void*, void*, uint32_t, uint32_t, const unsigned char*,
                                  unsigned char** serverChangeBuffer, uint32_t* serverChangeBufferSize,
                                  uint32_t* changeNumber, BOOL returnChangedObjects, uint32_t* changedObjectCount,
                                  unsigned char** changedObjectsBuffer, uint32_t* changedObjectsBufferSize) {
  std::lock_guard<std::mutex> hold(script.lock);
  ++script.calls;
  // Kept for the test, which checks that the proxy asked exactly when it had two or more
  // observers.
  script.askedForChanged = returnChangedObjects;
  Give(script.serverChanges, serverChangeBuffer, serverChangeBufferSize);
  *changeNumber = 77;
  if (returnChangedObjects) {
    // Sent only on request, so the reply out of shape reaches the proxy only in the case with two
    // observers.
    Give(script.reply, changedObjectsBuffer, changedObjectsBufferSize);
    *changedObjectCount = script.count;
  } else {
    Give({}, changedObjectsBuffer, changedObjectsBufferSize);
    *changedObjectCount = 0;
  }
  return S_OK;
}
HRESULT cfxRpcServerGetWorkingSet(void*, void*, uint32_t, uint32_t* count, unsigned char** buffer, uint32_t* size) {
  *count = 0;
  Give({}, buffer, size);
  return S_OK;
}
HRESULT cfxRpcServerGetLastPastDueExpert(void*, void*, wchar_t* expertName) {
  // Writes just the terminator, which makes the name an empty string and not an unset buffer.
  expertName[0] = L'\0';
  return S_OK;
}
HRESULT cfxRpcServerGetCurrentExpert(void*, void*, wchar_t* expertName) {
  expertName[0] = L'\0';
  return S_OK;
}
HRESULT cfxRpcServerEnumObjects(void*, void*, uint32_t, uint32_t, unsigned char*, uint32_t* objectCount,
                                unsigned char** buffer, uint32_t* objectBufferSize) {
  // Serve takes the size before the count, the reverse of their order in this signature; both are
  // uint32_t pointers, so the compiler would not notice a swap.
  return Serve(buffer, objectBufferSize, objectCount);
}
HRESULT cfxRpcServerExportToFile(void*, void*, uint32_t, uint32_t, cfxID*, uint32_t, wchar_t*) { return E_NOTIMPL; }
HRESULT cfxRpcServerImportFromFile(void*, void*, uint32_t, uint32_t, wchar_t*, unsigned char** serverChangeBuffer,
                                   uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  Give({}, serverChangeBuffer, serverChangeBufferSize);
  *changeNumber = 0;
  return E_NOTIMPL;
}
HRESULT cfxRpcEnumCreate(void*, void*, uint32_t, BOOL, BOOL, uint32_t, unsigned char*, void** enumContext) {
  *enumContext = nullptr;
  return E_NOTIMPL;
}
// Enumeration contexts are never handed out by the routines here, so there is none to destroy.
HRESULT cfxRpcEnumDestroy(void*, void**) { return E_INVALIDARG; }
HRESULT cfxRpcEnumNext(void*, void*, uint32_t, GUID*, uint32_t* fetched) {
  *fetched = 0;
  return E_NOTIMPL;
}
HRESULT cfxRpcEnumNextObject(void*, void*, uint32_t, uint32_t* fetchedObjectCount, unsigned char** buffer,
                             uint32_t* objectsBufferSize) {
  *fetchedObjectCount = 0;
  Give({}, buffer, objectsBufferSize);
  return E_NOTIMPL;
}
HRESULT cfxRpcEnumSkip(void*, void*, uint32_t) { return E_NOTIMPL; }
HRESULT cfxRpcEnumReset(void*, void*) { return E_NOTIMPL; }
HRESULT cfxRpcEnumClone(void*, void*, void** clone) {
  *clone = nullptr;
  return E_NOTIMPL;
}
void cfxRpcEnumContext_rundown(void*) {}
HRESULT cfxRpcServerRefreshHook(void*, void*) { return S_OK; }
// The runtime calls this when a client goes away with its context still open. There is nothing to
// free, since the context is only the number kCookie.
void cfxRpcServerContext_rundown(void*) {}
