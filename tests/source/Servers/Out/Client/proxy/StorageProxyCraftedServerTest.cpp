// The storage proxy, through its real binding and stubs, against a service
// that runs the real server stubs on the RPC runtime in this process but
// answers from this file's manager routines: replies out of shape, sent
// whole over the wire, are refused before anything is kept, and the
// connection stays for the next read.
//
// Only the change queue is a quiet one: changes never reach the proxy here,
// though it takes observers. The client configuration is read over the same
// service: its object and class buffers and enumeration batches out of shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/configuration/IcfxClient.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/rpc/RpcTestListen.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

using clienttest::Body;
using clienttest::Bytes;
using clienttest::Id;
using clienttest::Reply;
using clienttest::Same;
using cfxtest::ClassBytes;

// What the test service answers, shared with the runtime's call threads.
struct Script {
  std::mutex lock;
  Bytes reply;          // the reads' multi-object reply, and a commit's changed objects
  uint32_t count = 0;   // the object count a read answers with it
  Bytes serverChanges;  // a commit's own change list
  BOOL askedForChanged = 0;
  int calls = 0;
  // Object bodies answered by ID (its first word), and the calls for them.
  std::map<uint32_t, Bytes> objects;
  int objectCalls = 0;
  // Every class read answers this buffer.
  Bytes classBody;
  int classCalls = 0;
  // A remote enumeration's one batch and its object count; later batches are empty.
  Bytes batch;
  uint32_t batchCount = 0;
  bool batchGiven = false;
};
Script script;

constexpr uintptr_t kCookie = 0x51;

// Exactly as long as its bytes, so that a read past it is seen on either side.
void Give(const Bytes& bytes, unsigned char** buffer, uint32_t* size) {
  *buffer = nullptr;
  *size = 0;
  if (bytes.empty()) return;
  *buffer = static_cast<unsigned char*>(std::malloc(bytes.size()));
  std::memcpy(*buffer, bytes.data(), bytes.size());
  *size = static_cast<uint32_t>(bytes.size());
}
HRESULT Serve(unsigned char** buffer, uint32_t* size, uint32_t* count) {
  std::lock_guard<std::mutex> hold(script.lock);
  ++script.calls;
  Give(script.reply, buffer, size);
  *count = script.count;
  return S_OK;
}

// A change queue that hears nothing from the service but takes observers: its
// pump hands each registration and removal to the proxy, then waits for the
// next one or for the end.
class ObserverQueue final : public IcfxRemoteEventQueue {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT QueueAddObserver(IcfxRemoteStorageObserver* observer, IcfxHandleWrapper* completion,
                           uint32_t* cookie) override {
    return Queue({observer, 0, completion, cookie});
  }
  HRESULT QueueRemoveObserver(uint32_t cookie, IcfxHandleWrapper* completion) override {
    return Queue({nullptr, cookie, completion, nullptr});
  }
  HRESULT QueueNotifyChanges(uint32_t, uint32_t, const unsigned char*) override { return E_NOTIMPL; }
  HRESULT QueueConnectionStatusChange(BOOL, IcfxHandleWrapper*) override { return S_OK; }
  HRESULT WaitForEvents(IcfxRemoteEventHandler* handler, int32_t) override {
    Request next;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return ended_ || !requests_.empty(); });
      if (ended_) return 1;
      next = requests_.front();
      requests_.erase(requests_.begin());
    }
    if (next.observer != nullptr)
      handler->HandleObserverAdd(next.observer, next.completion, next.cookiePlace);
    else
      handler->HandleObserverRemove(next.cookie, next.completion);
    if (next.completion != nullptr) next.completion->Release();
    return 0;
  }
  HRESULT SignalQueued() override { return S_OK; }
  HRESULT SignalTerminate() override {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    wake_.notify_all();
    return S_OK;
  }
  HRESULT Reinitialize(const wchar_t*, const wchar_t*) override { return S_OK; }

 private:
  struct Request {
    IcfxRemoteStorageObserver* observer = nullptr;  // null: a removal
    uint32_t cookie = 0;
    IcfxHandleWrapper* completion = nullptr;
    uint32_t* cookiePlace = nullptr;
  };
  ~ObserverQueue() {
    for (Request& r : requests_)
      if (r.completion != nullptr) r.completion->Release();
  }
  HRESULT Queue(Request request) {
    if (request.completion != nullptr) request.completion->AddRef();
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(request);
    wake_.notify_all();
    return S_OK;
  }

  std::atomic<uint32_t> references_{1};
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Request> requests_;
  bool ended_ = false;
};

// The proxy's real steps, but a change queue that hears nothing.
const CcfxRpcProxyCalls& CraftedCalls() {
  static const CcfxRpcProxyCalls calls = [] {
    CcfxRpcProxyCalls table = cfxRealProxyCalls();
    table.createQueue = [](BOOL, const wchar_t*, const wchar_t*, IcfxRemoteEventQueue** out) -> HRESULT {
      *out = new ObserverQueue;
      return S_OK;
    };

    return table;
  }();
  return calls;
}

class CraftedServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(RpcServerRegisterIf(cfxRpcServerInterface(), nullptr, nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerRegisterIf(cfxRpcBootstrapInterface(), nullptr, nullptr), RPC_S_OK);
    port_ = rpctest::ListenOnChosenPort();
    ASSERT_NE(port_, 0);
  }
  static void TearDownTestSuite() { rpctest::StopListening(); }

  void SetUp() override {
    ASSERT_NE(port_, 0);
    cfxSetProxyCallsForTest(&CraftedCalls());
    const std::wstring url = L"127.0.0.1:" + std::to_wstring(port_);
    cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
    IcfxRemoteStorage* storage = nullptr;
    ASSERT_EQ(cfxCreateRpcRemoteStorage(&options, &storage, nullptr), S_OK);
    proxy_ = static_cast<CcfxRpcStorageProxy*>(storage);
    ASSERT_FALSE(proxy_->IsDisconnected());
  }
  void TearDown() override {
    if (proxy_ != nullptr) static_cast<IcfxRemoteStorage*>(proxy_)->Release();
    cfxSetProxyCallsForTest(nullptr);
  }
  void Answer(const Bytes& reply, uint32_t count) {
    std::lock_guard<std::mutex> hold(script.lock);
    script.reply = reply;
    script.count = count;
  }
  uint32_t CacheSize() const {
    uint32_t size = 0;
    static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->GetCacheSize(&size);
    return size;
  }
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
    ASSERT_EQ(proxy_->GetObjectsByClass(7, 1, &id, &id, &buffer, &size), S_OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), good);
    cfxFree(buffer);
    EXPECT_TRUE(Cached(70));
    static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->FlushCache();
  }

  static inline uint16_t port_ = 0;
  CcfxRpcStorageProxy* proxy_ = nullptr;
};

TEST_F(CraftedServer, RepliesOutOfShapeAreRefusedWholeAndTheConnectionStays) {
  for (const clienttest::CraftedReply& c : clienttest::CraftedReplies()) {
    SCOPED_TRACE(c.what);
    Answer(c.reply, c.count);
    const std::vector<cfxID> ids(c.count, Id(40));
    const cfxID one = Id(9);
    unsigned char* buffer = nullptr;
    uint32_t size = 7;
    uint32_t count = 7;
    if (!c.collapsedOnly) {
      EXPECT_EQ(proxy_->GetObjectsByClass(7, c.count, ids.data(), ids.data(), &buffer, &size), CFX_E_INVALIDOBJECT);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(proxy_->GetReferences(7, 1, &one, &one, 2, &count, &buffer, &size), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(count, 0u);
    cfxQuery query{};
    count = 7;
    EXPECT_EQ(proxy_->EnumObjects(7, &query, &count, &buffer, &size), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CacheSize(), 0u) << "nothing cached";
    EXPECT_FALSE(proxy_->IsDisconnected());
    ExpectAGoodRead();
  }
}

// A commit whose reply the proxy cannot read: its own changes reach the
// cache, the service's list and bodies out of shape never do, and a service
// list it cannot read empties the cache (what it changed is not known).
TEST_F(CraftedServer, CommitRepliesOutOfShapeAreRefused) {
  const Bytes mine = svrtest::ChangeBuffer().Remove(Id(2), Id(50)).Bytes();
  const Bytes theirs = svrtest::ChangeBuffer().Remove(Id(2), Id(51)).Bytes();
  Bytes version2 = theirs;
  version2[0] = 2;
  const Bytes cut(theirs.begin(), theirs.end() - 3);
  struct Case {
    const char* what;
    uint32_t observers;
    Bytes serverChanges;
    Bytes changedReply;
    HRESULT expected;
    bool serverApplied;
    bool flushed;
  } cases[] = {
      {"the service's own changes", 1, theirs, {}, S_OK, true, false},
      {"a service list of version 2", 1, version2, {}, CFX_E_INVALIDOBJECT, false, true},
      {"a service list cut short", 1, cut, {}, CFX_E_INVALIDOBJECT, false, true},
      {"changed objects out of shape", 2, {}, Reply({0}, Bytes(12, 1)), CFX_E_INVALIDOBJECT, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* cache = proxy_->CacheForTest();
    static_cast<IcfxBufferCache*>(cache)->FlushCache();
    for (uint32_t n : {50u, 51u}) {
      const Bytes body = Body(n);
      ASSERT_EQ(cache->CacheObjectBuffer(Id(n), static_cast<uint32_t>(body.size()), body.data()), S_OK);
    }
    proxy_->observerCount_ = c.observers;
    {
      std::lock_guard<std::mutex> hold(script.lock);
      script.serverChanges = c.serverChanges;
      script.reply = c.changedReply;
      script.count = c.changedReply.empty() ? 0 : 1;
    }
    auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
    list->AddRef();
    CcfxInputStream in(static_cast<uint32_t>(mine.size()), mine.data());
    ASSERT_EQ(list->Load(&in), S_OK);
    CcfxChangeList* server = nullptr;
    uint32_t change = 0;
    EXPECT_EQ(proxy_->CommitChanges(L"group", 7, 3, list, &server, &change), c.expected);
    list->Release();
    EXPECT_EQ(change, 77u);
    {
      std::lock_guard<std::mutex> hold(script.lock);
      EXPECT_EQ(script.askedForChanged, c.observers >= 2 ? 1 : 0);
    }
    EXPECT_FALSE(Cached(50)) << "the commit's own removal reached the cache";
    EXPECT_EQ(Cached(51), !c.serverApplied && !c.flushed);
    EXPECT_EQ(server != nullptr, c.serverApplied);
    EXPECT_EQ(CacheSize(), c.serverApplied || c.flushed ? 0u : Body(51).size()) << "nothing else kept (bytes)";
    if (server != nullptr) server->Release();
    proxy_->observerCount_ = 0;
    EXPECT_FALSE(proxy_->IsDisconnected());
    ExpectAGoodRead();
  }
}

// ---- The client configuration over the same service: object and class
// buffers and enumeration batches out of shape are refused with a clear error,
// nothing of them is kept (the next read asks again), and nothing outside the
// bytes is read (the program runs under AddressSanitizer).

// An object buffer: version, object ID, class ID, database number, then the
// attribute count and u32 values (ID, type byte 2, value).
Bytes ObjectBuffer(uint32_t version, uint32_t n, const std::vector<uint32_t>& attributes, uint32_t count) {
  Bytes out;
  clienttest::PutU32(out, version);
  clienttest::PutId(out, Id(n));
  clienttest::PutId(out, Id(900));
  clienttest::PutU32(out, n);
  clienttest::PutU32(out, count);
  for (uint32_t attribute : attributes) {
    clienttest::PutU32(out, attribute);
    out.push_back(2);
    clienttest::PutU32(out, attribute & 0xFF);
  }
  return out;
}

Bytes Cut(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

// A record of an enumeration batch: its length, big-endian, then its bytes.
void PutRecord(Bytes& out, const Bytes& record, uint32_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(length >> shift));
  out.insert(out.end(), record.begin(), record.end());
}

class CraftedConfiguration : public CraftedServer {
 protected:
  void SetUp() override {
    CraftedServer::SetUp();
    const std::wstring url = L"127.0.0.1:" + std::to_wstring(port_);
    cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), CFX_MODE_PRIVATE);
    CZKComObject<CcfxClientConfiguration>* made = nullptr;
    ASSERT_EQ(CZKComObject<CcfxClientConfiguration>::CreateInstance(&made), S_OK);
    configuration_ = made;
    Primary()->AddRef();
    ASSERT_EQ(made->Initialize(&options), S_OK);
  }
  void TearDown() override {
    if (configuration_ != nullptr) Primary()->Release();
    {
      std::lock_guard<std::mutex> hold(script.lock);
      script.objects.clear();
      script.classBody.clear();
      script.batch.clear();
      script.batchCount = 0;
    }
    CraftedServer::TearDown();
  }
  IcfxConfiguration6* Primary() { return configuration_; }
  void Serve(uint32_t n, const Bytes& body) {
    std::lock_guard<std::mutex> hold(script.lock);
    script.objects[n] = body;
  }
  int ObjectCalls() {
    std::lock_guard<std::mutex> hold(script.lock);
    return script.objectCalls;
  }

  CcfxClientConfiguration* configuration_ = nullptr;
};

TEST_F(CraftedConfiguration, ObjectBuffersOutOfShapeAreRefusedAndNotKept) {
  const uint32_t a = 0x58C00101, b = 0x58C00102, c = 0x58C00103;
  // A buffer cut short fails as the stream's read does.
  const struct {
    const char* what;
    Bytes body;  // its ID is set to the object asked for
    HRESULT expected;
  } cases[] = {
      {"version 2", ObjectBuffer(2, 0, {a, b}, 2), CFX_E_INVALIDOBJECT},
      {"attributes out of order", ObjectBuffer(1, 0, {b, a, c}, 3), CFX_E_INVALIDOBJECT},
      {"an attribute repeated", ObjectBuffer(1, 0, {a, b, b}, 3), CFX_E_INVALIDOBJECT},
      {"a count past the end", ObjectBuffer(1, 0, {a, b}, 1000), CFX_E_INVALIDOBJECT},
      {"a count of every bit", ObjectBuffer(1, 0, {a}, 0xFFFFFFFF), CFX_E_INVALIDOBJECT},
      {"a value cut short", Cut(ObjectBuffer(1, 0, {a, b}, 2), ObjectBuffer(1, 0, {a, b}, 2).size() - 2), E_FAIL},
      {"a buffer cut in its head", Cut(ObjectBuffer(1, 0, {a}, 1), 30), E_FAIL},
  };
  uint32_t n = 500;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    ++n;
    Bytes body = each.body;
    const cfxID id = Id(n);
    std::memcpy(body.data() + 4, &id, sizeof id);
    Serve(n, body);
    const int before = ObjectCalls();
    for (int round = 0; round < 2; ++round) {
      IcfxObject* object = reinterpret_cast<IcfxObject*>(0x1);
      EXPECT_EQ(Primary()->GetObject(Id(n), &object), each.expected);
      EXPECT_EQ(object, nullptr);
      // The storage proxy's reply cache keeps what it received; the
      // configuration must keep nothing of it.
      static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->FlushCache();
    }
    EXPECT_EQ(ObjectCalls(), before + 2) << "no miss was kept";
    // The service's next answer is read as it is.
    Serve(n, ObjectBuffer(1, n, {a, b}, 2));
    IcfxObject* object = nullptr;
    ASSERT_EQ(Primary()->GetObject(Id(n), &object), S_OK);
    uint32_t value = 0;
    EXPECT_EQ(object->GetU32(b, &value), S_OK);
    EXPECT_EQ(value, b & 0xFF);
    object->Release();
  }
}

TEST_F(CraftedConfiguration, ClassBuffersOutOfShapeAreRefused) {
  const Bytes named = ClassBytes().Head(1, 9, u"A long class name", 0, 9).bytes;
  const struct {
    const char* what;
    Bytes body;
    HRESULT expected;
  } cases[] = {
      {"version 2", ClassBytes().Head(2, 9, u"Bad", 0, 9).U32(0).U32(0).bytes, CFX_E_INVALIDOBJECT},
      {"a meta-attribute count past the end", ClassBytes().Head(1, 9, u"Bad", 0, 9).U32(500).U32(0).bytes,
       CFX_E_INVALIDOBJECT},
      {"values out of order",
       ClassBytes().Head(1, 9, u"Bad", 0, 9).U32(0).U32(2).I32Entry(0x5AC00002, 1).I32Entry(0x5AC00001, 2).bytes,
       CFX_E_INVALIDOBJECT},
      {"a name cut short", Cut(named, 28), E_FAIL},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    int before = 0;
    {
      std::lock_guard<std::mutex> hold(script.lock);
      script.classBody = each.body;
      before = script.classCalls;
    }
    for (int round = 0; round < 2; ++round) {
      IcfxClass* klass = reinterpret_cast<IcfxClass*>(0x1);
      EXPECT_EQ(Primary()->GetClass(Id(77), &klass), each.expected);
      EXPECT_EQ(klass, nullptr);
      static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->FlushCache();
    }
    std::lock_guard<std::mutex> hold(script.lock);
    EXPECT_EQ(script.classCalls, before + 2) << "nothing kept";
  }
}

TEST_F(CraftedConfiguration, EnumerationBatchesOutOfShapeAreRefusedWhole) {
  // Each case's records carry an object of its own: the length written before
  // each record, as bodies of that object plus extra bytes.
  const struct {
    const char* what;
    uint32_t count;
    std::vector<std::pair<uint32_t, uint32_t>> lengths;  // (bodies, extra) per record
    bool filler;                                         // the record is 20 bytes of no object
  } cases[] = {
      {"a length past the batch", 1, {{1, 1}}, false},
      {"a length of every bit", 1, {{0, 0xFFFFFFFF}}, false},
      {"a second length past the batch", 2, {{1, 0}, {2, 0}}, false},
      {"fewer records than counted", 3, {{1, 0}}, false},
      {"a record that is no object", 1, {{0, 20}}, true},
  };
  uint32_t n = 600;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    ++n;
    {
      std::lock_guard<std::mutex> hold(script.lock);
      script.batch.clear();
      const Bytes body = each.filler ? Bytes(20, 0xEE) : ObjectBuffer(1, n, {0x58C00101}, 1);
      for (const auto& [bodies, extra] : each.lengths)
        PutRecord(script.batch, body, bodies * static_cast<uint32_t>(body.size()) + extra);
      script.batchCount = each.count;
    }
    IcfxEnumStorage* storage = nullptr;
    ASSERT_EQ(Primary()->QueryInterface(IID_IcfxEnumStorage, reinterpret_cast<void**>(&storage)), S_OK);
    IUnknown* made = nullptr;
    ASSERT_EQ(storage->EnumObjects(nullptr, 0, &made), S_OK);
    storage->Release();
    IcfxEnumObject* objects = nullptr;
    ASSERT_EQ(made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects)), S_OK);
    made->Release();
    IcfxObject* out[4] = {};
    uint32_t fetched = 7;
    EXPECT_EQ(objects->Next(4, out, &fetched), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(fetched, 0u);
    for (IcfxObject* o : out) EXPECT_EQ(o, nullptr);
    objects->Release();
    // Not kept: a read of the batch's object asks the service (which has none).
    IcfxObject* object = nullptr;
    const int before = ObjectCalls();
    EXPECT_EQ(Primary()->GetObject(Id(n), &object), CFX_E_NOOBJECT);
    EXPECT_EQ(ObjectCalls(), before + 1);
  }
}

}  // namespace

// ---- The test service's manager routines: what the proxy's connection,
// reads and commits call; anything else is not implemented here.

HRESULT cfxRpcServerGetVersion(void*, uint32_t maxClientVersion, uint32_t, uint32_t* serverVersion) {
  *serverVersion = maxClientVersion;
  return S_OK;
}
HRESULT cfxRpcServerCreate(void*, const wchar_t*, uint32_t, uint32_t clientVersion, uint32_t* serverVersion,
                           void** context) {
  *serverVersion = clientVersion;
  *context = reinterpret_cast<void*>(kCookie);
  return S_OK;
}
HRESULT cfxRpcServerDestroy(void*, void** context) {
  *context = nullptr;
  return S_OK;
}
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
  std::lock_guard<std::mutex> hold(script.lock);
  ++script.classCalls;
  Give(script.classBody, buffer, size);
  return script.classBody.empty() ? CFX_E_NOTFOUND : S_OK;
}
// Only the service's identity is read one object at a time here.
HRESULT cfxRpcServerGetObject(void*, void*, uint32_t, cfxID objectID, unsigned char** buffer, uint32_t* size) {
  if (!Same(objectID, kServerIdentityObjectID)) {
    std::lock_guard<std::mutex> hold(script.lock);
    ++script.objectCalls;
    const auto found = script.objects.find(objectID.Data1);
    Give(found != script.objects.end() ? found->second : Bytes{}, buffer, size);
    return found != script.objects.end() ? S_OK : CFX_E_NOOBJECT;
  }
  const cfxID identity = Id(1);
  const auto* p = reinterpret_cast<const unsigned char*>(&identity);
  Give(Bytes(p, p + sizeof identity), buffer, size);
  return S_OK;
}
HRESULT cfxRpcServerGetObjectsByClass(void*, void*, uint32_t, uint32_t, cfxID*, cfxID*, unsigned char** buffer,
                                      uint32_t* size) {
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
// A service without dictionaries: a configuration opens over it.
HRESULT cfxRpcGetDictionaries(void*, void*, uint32_t, cfxDictionaryDependency** array, uint32_t* dictCount) {
  *array = nullptr;
  *dictCount = 0;
  return S_OK;
}
HRESULT cfxRpcGetDictionaryClasses(void*, void*, uint32_t, cfxID, cfxID** array, uint32_t* classCount) {
  *array = nullptr;
  *classCount = 0;
  return S_OK;
}
HRESULT cfxRpcServerCommitChanges(void*, void*, uint32_t, uint32_t, const unsigned char*,
                                  unsigned char** serverChangeBuffer, uint32_t* serverChangeBufferSize,
                                  uint32_t* changeNumber, BOOL returnChangedObjects, uint32_t* changedObjectCount,
                                  unsigned char** changedObjectsBuffer, uint32_t* changedObjectsBufferSize) {
  std::lock_guard<std::mutex> hold(script.lock);
  ++script.calls;
  script.askedForChanged = returnChangedObjects;
  Give(script.serverChanges, serverChangeBuffer, serverChangeBufferSize);
  *changeNumber = 77;
  if (returnChangedObjects) {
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
  expertName[0] = L'\0';
  return S_OK;
}
HRESULT cfxRpcServerGetCurrentExpert(void*, void*, wchar_t* expertName) {
  expertName[0] = L'\0';
  return S_OK;
}
HRESULT cfxRpcServerEnumObjects(void*, void*, uint32_t, uint32_t, unsigned char*, uint32_t* objectCount,
                                unsigned char** buffer, uint32_t* objectBufferSize) {
  return Serve(buffer, objectBufferSize, objectCount);
}
HRESULT cfxRpcServerExportToFile(void*, void*, uint32_t, uint32_t, cfxID*, uint32_t, wchar_t*) { return E_NOTIMPL; }
HRESULT cfxRpcServerImportFromFile(void*, void*, uint32_t, uint32_t, wchar_t*, unsigned char** serverChangeBuffer,
                                   uint32_t* serverChangeBufferSize, uint32_t* changeNumber) {
  Give({}, serverChangeBuffer, serverChangeBufferSize);
  *changeNumber = 0;
  return E_NOTIMPL;
}
// One enumeration at a time, its context a fixed cookie.
HRESULT cfxRpcEnumCreate(void*, void*, uint32_t, BOOL, BOOL, uint32_t, unsigned char*, void** enumContext) {
  std::lock_guard<std::mutex> hold(script.lock);
  script.batchGiven = false;
  *enumContext = reinterpret_cast<void*>(kCookie + 1);
  return S_OK;
}
HRESULT cfxRpcEnumDestroy(void*, void** enumContext) {
  *enumContext = nullptr;
  return S_OK;
}
HRESULT cfxRpcEnumNext(void*, void*, uint32_t, GUID*, uint32_t* fetched) {
  *fetched = 0;
  return E_NOTIMPL;
}
HRESULT cfxRpcEnumNextObject(void*, void*, uint32_t, uint32_t* fetchedObjectCount, unsigned char** buffer,
                             uint32_t* objectsBufferSize) {
  std::lock_guard<std::mutex> hold(script.lock);
  const bool first = !script.batchGiven;
  script.batchGiven = true;
  *fetchedObjectCount = first ? script.batchCount : 0;
  Give(first ? script.batch : Bytes{}, buffer, objectsBufferSize);
  return first ? S_OK : S_FALSE;
}
HRESULT cfxRpcEnumSkip(void*, void*, uint32_t) { return E_NOTIMPL; }
HRESULT cfxRpcEnumReset(void*, void*) { return E_NOTIMPL; }
HRESULT cfxRpcEnumClone(void*, void*, void** clone) {
  *clone = nullptr;
  return E_NOTIMPL;
}
void cfxRpcEnumContext_rundown(void*) {}
HRESULT cfxRpcServerRefreshHook(void*, void*) { return S_OK; }
void cfxRpcServerContext_rundown(void*) {}
