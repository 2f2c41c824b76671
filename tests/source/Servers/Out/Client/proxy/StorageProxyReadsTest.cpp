// The storage proxy's reads against a scripted service: the cache answers
// repeated reads, crafted multi-object replies are refused whole, and a lost
// connection silences every read until a reconnection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/RpcStatus.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Client/proxy/QuietQueue.h"
#include "tests/source/Servers/Out/Client/proxy/ScriptedContext.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

using clienttest::Body;
using clienttest::Bytes;
using clienttest::Id;
using clienttest::PutId;
using clienttest::PutU32;
using clienttest::Reply;
using clienttest::Same;
using clienttest::kContext;

unsigned char* Give(const Bytes& bytes) {
  // An empty reply becomes a null buffer with size 0, not a block of zero bytes.
  if (bytes.empty()) return nullptr;
  auto* block = static_cast<unsigned char*>(cfxRpcAllocBuffer(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}


// What the scripted service answers to the reads and how many reached it.
struct ReadScript {
  // Held by the table's entries, which may run on several reader threads. The tests change the
  // script without it, so they do so only while no read is under way.
  std::mutex lock;
  int reads = 0;
  // Runs with the lock held and before any output is written, so an answer that raises leaves the
  // caller's buffer, size and count as they were.
  std::function<HRESULT()> answer = [] { return S_OK; };  // may raise
  Bytes reply;
  uint32_t count = 0;  // the reply's object count where the read has one
  // Commits: the service's own change list, what it was asked for.
  Bytes serverChanges;
  // Noted on a commit so the test can compare what the proxy asked for with the number of
  // observers. A commit whose answer raises leaves it unchanged.
  BOOL askedForChanged = 0;
  uint32_t changeNumber = 0;
};
// The table's lambdas capture nothing, so they reach the running test's script through this
// pointer. Outside a test it is null.
ReadScript* reads = nullptr;

// Common end of the scripted reads. A failure that is returned, not raised, still fills the buffer
// and size, so the proxy is also tested with a block that comes along with an error and must not
// reach its caller.
HRESULT Serve(unsigned char** buffer, uint32_t* size, uint32_t* count = nullptr) {
  std::lock_guard<std::mutex> guard(reads->lock);
  // Counted before the answer runs, so a call that raises has still reached the service and counts
  // as 1.
  ++reads->reads;
  const HRESULT result = reads->answer();
  *buffer = Give(reads->reply);
  *size = static_cast<uint32_t>(reads->reply.size());
  // Reads whose reply has no separate object count pass no pointer here.
  if (count != nullptr) *count = reads->count;
  return result;
}

// The entries fill the table by position, so their order must follow the fields of
// CcfxRpcProxyCalls. The binding is a made-up pointer value that these entries hand out and clear
// but never dereference.
const CcfxRpcProxyCalls kScriptedReads = clienttest::WithStandInTimeouts({
    [](const wchar_t*, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t, BOOL, const wchar_t*, uint32_t* version) {
      *binding = reinterpret_cast<RpcBinding*>(0x2000);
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
      *context = nullptr;
      return S_OK;
    },
    [](NDR_CCONTEXT, const cfxID*, uint32_t, const wchar_t*, uint32_t, const wchar_t*, uint32_t, uint32_t* identity,
       uint32_t* change) {
      *identity = 7;
      *change = 0;
      return S_OK;
    },
    [](NDR_CCONTEXT context, uint32_t, const cfxID* id, unsigned char** buffer, uint32_t* size) -> HRESULT {
      EXPECT_EQ(context, kContext);
      // The identity read belongs to connecting, so it is answered apart from the script. It
      // neither raises the read count nor takes the scripted reply, and a reconnection in the
      // middle of a test leaves both as the test set them.
      if (Same(*id, kServerIdentityObjectID)) {
        // The same identity on every connection, so a reconnection finds the service it left.
        const cfxID identity = Id(1);
        *buffer = static_cast<unsigned char*>(cfxAlloc(16));
        std::memcpy(*buffer, &identity, 16);
        *size = 16;
        return S_OK;
      }
      return Serve(buffer, size);
    },
    [](BOOL, const wchar_t*, const wchar_t*, IcfxRemoteEventQueue** out) -> HRESULT {
      *out = new clienttest::QuietQueue;
      return S_OK;
    },
    [](uint32_t) {},
    [](RPC_BINDING_HANDLE* binding) { *binding = nullptr; },
    [](NDR_CCONTEXT* context) { *context = nullptr; },
    [](NDR_CCONTEXT, uint32_t, const cfxID*, unsigned char** buffer, uint32_t* size) { return Serve(buffer, size); },
    [](NDR_CCONTEXT, uint32_t, uint32_t, const cfxID*, const cfxID*, unsigned char** buffer, uint32_t* size) {
      return Serve(buffer, size);
    },
    [](NDR_CCONTEXT, uint32_t, int32_t, const cfxID*, const cfxID*, uint32_t, uint32_t* count, unsigned char** buffer,
       uint32_t* size) { return Serve(buffer, size, count); },
    [](NDR_CCONTEXT, uint32_t, int32_t, const cfxID*, const cfxID*, uint32_t, unsigned char** buffer,
       uint32_t* size) { return Serve(buffer, size); },
    [](NDR_CCONTEXT, uint32_t, uint32_t, const unsigned char*, uint32_t* count, unsigned char** buffer,
       uint32_t* size) { return Serve(buffer, size, count); },
    [](NDR_CCONTEXT, uint32_t, cfxDictionaryDependency** array, uint32_t* count) {
      unsigned char* buffer = nullptr;
      uint32_t size = 0;
      // The scripted bytes are handed out as the array itself, and the count follows from their
      // length. If Serve raises, the array and count stay untouched.
      const HRESULT result = Serve(&buffer, &size);
      *array = reinterpret_cast<cfxDictionaryDependency*>(buffer);
      *count = size / sizeof(cfxDictionaryDependency);
      return result;
    },
    [](NDR_CCONTEXT, uint32_t, const cfxID*, cfxID** array, uint32_t* count) {
      unsigned char* buffer = nullptr;
      uint32_t size = 0;
      // As for the dictionaries, the count is the length divided by the element size: 32 bytes of
      // reply make two 16-byte IDs.
      const HRESULT result = Serve(&buffer, &size);
      *array = reinterpret_cast<cfxID*>(buffer);
      *count = size / sizeof(cfxID);
      return result;
    },
    [](NDR_CCONTEXT, uint32_t, uint32_t, const unsigned char*, unsigned char** server, uint32_t* serverSize,
       uint32_t* change, BOOL returnChanged, uint32_t* changedCount, unsigned char** changed, uint32_t* changedSize) {
      // The changed objects use the ordinary reply and count, while the service's own change list
      // comes from serverChanges. Serve has let go of the lock when it returns. It must not be
      // called with the lock held, since a std::mutex cannot be taken twice by one thread.
      const HRESULT result = Serve(changed, changedSize, changedCount);
      std::lock_guard<std::mutex> guard(reads->lock);
      reads->askedForChanged = returnChanged;
      *server = Give(reads->serverChanges);
      *serverSize = static_cast<uint32_t>(reads->serverChanges.size());
      *change = reads->changeNumber;
      return result;
    },
});

// Gives each test a connected proxy and a fresh script. The googletest framework builds a new
// fixture object per test, so counts and replies do not carry over.
class StorageProxyReads : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the creation below, whose bind, create, register and identity steps already run
    // through the table.
    reads = &script_;
    cfxSetProxyCallsForTest(&kScriptedReads);
    cfxStartupOptions options = cfxShortStartupOptions(L"reads", 0);
    IcfxRemoteStorage* storage = nullptr;
    // When this fails the test body is skipped and proxy_ stays null, which TearDown allows for.
    ASSERT_EQ(cfxCreateRpcRemoteStorage(&options, &storage, nullptr), S_OK);
    proxy_ = static_cast<CcfxRpcStorageProxy*>(storage);
  }
  void TearDown() override {
    // Released while the table and script are still in place, because ending the connection calls
    // back into them.
    if (proxy_ != nullptr) static_cast<IcfxRemoteStorage*>(proxy_)->Release();
    cfxSetProxyCallsForTest(nullptr);
    reads = nullptr;
  }
  uint32_t CacheSize() const {
    uint32_t size = 0;
    static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->GetCacheSize(&size);
    return size;
  }
  // Tells whether the cache holds the body of object n. The lookup hands out a buffer that belongs
  // to the caller, so it is freed here and only the hit is reported.
  bool Cached(uint32_t n) const {
    unsigned char* bytes = nullptr;
    uint32_t size = 0;
    const bool hit = proxy_->CacheForTest()->GetCachedObjectBuffer(Id(n), &size, &bytes) == S_OK;
    cfxFree(bytes);
    return hit;
  }
  // Each read the proxy serves, with what it hands out freed.
  std::vector<std::pair<const char*, std::function<HRESULT()>>> EveryRead() {
    // Each entry is a closure that makes its call when invoked, so one list can be walked after
    // the connection is lost. A read added to the proxy needs an entry here to be covered by that
    // test.
    return {
        {"GetClass", [this] { return Read([&](auto b, auto s) { return proxy_->GetClass(7, &id_, b, s); }); }},
        {"GetObject", [this] { return Read([&](auto b, auto s) { return proxy_->GetObject(7, &id_, b, s); }); }},
        {"GetObjectsByClass",
         [this] { return Read([&](auto b, auto s) { return proxy_->GetObjectsByClass(7, 1, &id_, &id_, b, s); }); }},
        {"GetReferences",
         [this] {
           uint32_t n = 0;
           return Read([&](auto b, auto s) { return proxy_->GetReferences(7, 1, &id_, &id_, 2, &n, b, s); });
         }},
        {"GetReference",
         [this] { return Read([&](auto b, auto s) { return proxy_->GetReference(7, 1, &id_, &id_, 2, b, s); }); }},
        {"EnumObjects",
         [this] {
           uint32_t n = 0;
           cfxQuery query{};
           return Read([&](auto b, auto s) { return proxy_->EnumObjects(7, &query, &n, b, s); });
         }},
        {"GetDictionaries",
         [this] {
           cfxDictionaryDependency* array = nullptr;
           uint32_t n = 0;
           const HRESULT result = proxy_->GetDictionaries(7, &array, &n);
           cfxFree(array);
           return result;
         }},
        {"GetDictionaryClasses",
         [this] {
           cfxID* array = nullptr;
           uint32_t n = 0;
           const HRESULT result = proxy_->GetDictionaryClasses(7, &id_, &array, &n);
           cfxFree(array);
           return result;
         }},
        {"CreateObjectEnum",
         [this] {
           IcfxRemoteEnum* out = nullptr;
           cfxQuery query{};
           const HRESULT result = proxy_->CreateObjectEnum(7, &query, &out);
           // Holds because the list is walked only while the proxy is disconnected. On a live
           // connection an enumerator could be handed out, and it would have to be released here.
           EXPECT_EQ(out, nullptr);
           return result;
         }},
    };
  }
  // Supplies the buffer and size for one read, checks that a failure leaves the buffer null, and
  // frees what came back so that the caller sees only the result.
  template <class F>
  static HRESULT Read(F&& read) {
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    const HRESULT result = read(&buffer, &size);
    if (FAILED(result)) {
      EXPECT_EQ(buffer, nullptr) << "a failed read hands out nothing";
    }
    cfxFree(buffer);
    return result;
  }

  ReadScript script_;
  CcfxRpcStorageProxy* proxy_ = nullptr;
  // Matches Body(9), so a scripted body answers the object that was asked for.
  cfxID id_ = Id(9);
};

// A body read once is answered by the cache afterwards, whichever read
// brought it: no second call reaches the service.
TEST_F(StorageProxyReads, RepeatedReadsAreAnsweredByTheCache) {
  script_.reply = Body(9);
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  // The second round must return the same bytes although the count below stays at 1.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(proxy_->GetObject(7, &id_, &buffer, &size), S_OK);
    EXPECT_EQ(Bytes(buffer, buffer + size), Body(9));
    cfxFree(buffer);
  }
  EXPECT_EQ(script_.reads, 1);

  // A by-class reply goes on as received; its bodies feed the cache.
  Bytes records = Body(20);
  const Bytes second = Body(21, 30);
  records.insert(records.end(), second.begin(), second.end());
  // The table holds one offset into the records per requested ID. Objects 19 and 20 both have 0,
  // where the body of 20 lies, so 19 has none. Object 21 starts right after the body of 20.
  script_.reply = Reply({0, 0, static_cast<uint32_t>(Body(20).size())}, records);  // one not found
  const cfxID ids[3] = {Id(19), Id(20), Id(21)};
  // The ID array also serves as the class array, since the scripted service looks at neither.
  ASSERT_EQ(proxy_->GetObjectsByClass(7, 3, ids, ids, &buffer, &size), S_OK);
  EXPECT_EQ(Bytes(buffer, buffer + size), script_.reply);
  cfxFree(buffer);
  EXPECT_TRUE(Cached(20));
  EXPECT_TRUE(Cached(21));

  // A collapsed read hands out IDs, keeps the bodies and answers itself again.
  script_.reads = 0;
  script_.count = 2;
  records = Body(30);
  // The second record is a bare ID without a body. The high bit in its table entry says so, and
  // the remaining bits are its offset, the length of Body(30). The body of 20 is already cached
  // from the step before.
  PutId(records, Id(20));
  script_.reply = Reply({0, 0x80000000u | static_cast<uint32_t>(Body(30).size())}, records);
  // The first round goes to the service and the second must not, so the count ends at 1.
  for (int round = 0; round < 2; ++round) {
    uint32_t count = 0;
    ASSERT_EQ(proxy_->GetReferences(7, 1, &id_, &id_, 2, &count, &buffer, &size), S_OK);
    ASSERT_EQ(count, 2u);
    // Two IDs of 16 bytes each, with the body of 30 left out of what the caller gets.
    ASSERT_EQ(size, 32u);
    EXPECT_TRUE(Same(reinterpret_cast<cfxID*>(buffer)[0], Id(30)));
    EXPECT_TRUE(Same(reinterpret_cast<cfxID*>(buffer)[1], Id(20)));
    cfxFree(buffer);
  }
  EXPECT_EQ(script_.reads, 1);
  EXPECT_TRUE(Cached(30));
}

// A reply out of shape is refused before anything is kept or handed out, and
// the connection stays. Each reply is exactly as long as its bytes (ASan sees
// a read past it).
TEST_F(StorageProxyReads, CraftedRepliesAreRefusedWhole) {
  // The cases repeat the same reads with the same arguments, so an answer wrongly kept from one of
  // them would hide the next.
  for (const clienttest::CraftedReply& c : clienttest::CraftedReplies()) {
    SCOPED_TRACE(c.what);
    script_.reply = c.reply;
    script_.count = c.count;
    // As many IDs as the reply claims objects, so the refusal comes from the reply's shape and not
    // from a count that differs from the request.
    std::vector<cfxID> ids(c.count, Id(40));
    unsigned char* buffer = nullptr;
    // Size and count start at 7, so the zeros expected later show that the proxy wrote them.
    uint32_t size = 7;
    uint32_t count = 7;
    // Replies marked this way are tried on the collapsed reads alone.
    if (!c.collapsedOnly) {
      EXPECT_EQ(proxy_->GetObjectsByClass(7, c.count, ids.data(), ids.data(), &buffer, &size), CFX_E_INVALIDOBJECT);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(proxy_->GetReferences(7, 1, &id_, &id_, 2, &count, &buffer, &size), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(count, 0u);
    cfxQuery query{};
    EXPECT_EQ(proxy_->EnumObjects(7, &query, &count, &buffer, &size), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(buffer, nullptr);
    // Zero even when a well-formed record comes before the broken one, so the whole reply has to
    // be checked before its first body is cached.
    EXPECT_EQ(CacheSize(), 0u) << "nothing cached";
    EXPECT_FALSE(proxy_->IsDisconnected());
  }
}

// A lost connection (a raised status, or the service's own "no server" or
// "unexpected") disconnects; from then on no read reaches the service.
// A status raised before sending is the caller's error and keeps it.
TEST_F(StorageProxyReads, ALostConnectionSilencesEveryRead) {
  // Pairs an answer with the result the caller sees and with whether the connection counts as
  // lost. The two need not agree in code: a returned CFX_E_UNEXPECTED reaches the caller as
  // CFX_E_NOSERVER and disconnects, while a raised 87 becomes E_INVALIDARG and does not.
  struct Case {
    const char* what;
    std::function<HRESULT()> answer;
    HRESULT expected;
    bool lost;
  } cases[] = {
      {"a null argument", [] () -> HRESULT { throw RpcStatusError{RPC_X_NULL_REF_POINTER}; }, E_POINTER, false},
      {"an unsendable string", [] () -> HRESULT { throw RpcStatusError{87}; }, E_INVALIDARG, false},
      {"an object not found", [] { return CFX_E_NOOBJECT; }, CFX_E_NOOBJECT, false},
      {"the call failed", [] () -> HRESULT { throw RpcStatusError{RPC_S_CALL_FAILED}; }, CFX_E_NOSERVER, true},
      {"the context lost", [] { return CFX_E_NOSERVER; }, CFX_E_NOSERVER, true},
      {"the service failed", [] { return CFX_E_UNEXPECTED; }, CFX_E_NOSERVER, true},
  };
  // Sent along even with a returned failure, so the null buffer expected below shows that the
  // proxy withheld it.
  script_.reply = Body(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.answer = c.answer;
    script_.reads = 0;
    unsigned char* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(proxy_->GetObject(7, &id_, &buffer, &size), c.expected);
    EXPECT_EQ(buffer, nullptr);
    // Also shows that no earlier failure left its body in the cache, since a cached object 9 would
    // make this 0.
    EXPECT_EQ(script_.reads, 1);
    EXPECT_EQ(proxy_->IsDisconnected() != 0, c.lost);
    // The connection survived, so the next case goes on with it.
    if (!c.lost) continue;
    for (auto& [name, read] : EveryRead()) EXPECT_EQ(read(), CFX_E_NOSERVER) << name;
    // Still the one GetObject from above: none of the reads in the list added to it.
    EXPECT_EQ(script_.reads, 1) << "nothing sent while disconnected";
    script_.answer = [] { return S_OK; };
    cfxStartupOptions options = cfxShortStartupOptions(L"reads", 0);
    IcfxHandleWrapper* completion = nullptr;
    // The next case needs a live connection, or its read would be turned away before reaching the
    // script.
    ASSERT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
    if (completion != nullptr) completion->Release();
  }
}

// Reads on several threads while the connection is dropped and made again:
// each read is served or answered CFX_E_NOSERVER, and none uses a context
// record being freed (ThreadSanitizer and ASan see it).
TEST_F(StorageProxyReads, ReadsRaceDisconnections) {
  // Atomic because the readers poll it without a lock while the main thread sets it.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      const cfxID id = Id(60);
      while (!done) {
        unsigned char* buffer = nullptr;
        uint32_t size = 0;
        // The script's reply is left empty here, so a served read comes back from the service with
        // S_OK, a null buffer and size 0.
        const HRESULT result = proxy_->GetObjectsByClass(7, 1, &id, &id, &buffer, &size);
        EXPECT_TRUE(result == S_OK || result == CFX_E_NOSERVER) << std::hex << result;
        cfxFree(buffer);
      }
    });
  cfxStartupOptions options = cfxShortStartupOptions(L"reads", 0);
  for (int round = 0; round < 30; ++round) {
    proxy_->Disconnect(0, 1);
    IcfxHandleWrapper* completion = nullptr;
    // An EXPECT and not an ASSERT: leaving the test here would destroy threads that are still
    // joinable, which ends the process.
    EXPECT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
    if (completion != nullptr) completion->Release();
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) reader.join();
}

// A commit applies its own changes and the service's to the cache, asks for
// the changed objects only when other observers need them, and refuses a
// service change list or changed-objects reply it cannot read; a service list
// it cannot read empties the cache, since what it changed is not known.
TEST_F(StorageProxyReads, CommitsApplyTheirChangesAndTheServiceOnes) {
  // This list removes object 50 and the service's list removes 51, so the cache shows which of the
  // two was applied.
  const Bytes mine = svrtest::ChangeBuffer().Remove(Id(2), Id(50)).Bytes();
  const Bytes theirs = svrtest::ChangeBuffer().Remove(Id(2), Id(51)).Bytes();
  Bytes version2 = theirs;
  // The first byte of a change list carries its version, so this copy differs from the good list
  // in that alone.
  version2[0] = 2;
  // Three bytes short, so the list ends in the middle of its data.
  const Bytes cut(theirs.begin(), theirs.end() - 3);
  const Bytes changed = Reply({0}, Body(52));
  struct Case {
    const char* what;
    uint32_t observers;
    Bytes serverChanges;
    Bytes changedReply;
    uint32_t changedCount;
    HRESULT expected;
    // Whether the service's list was applied and handed to the caller. The next field says whether
    // the cache was emptied instead, and no case has both.
    bool serverApplied;
    bool flushed;
  } cases[] = {
      {"one observer", 1, {}, {}, 0, S_OK, false, false},
      {"two observers", 2, {}, changed, 1, S_OK, false, false},
      {"with the service's changes", 2, theirs, changed, 1, S_OK, true, false},
      {"a service list of version 2", 2, version2, changed, 1, CFX_E_INVALIDOBJECT, false, true},
      {"a service list cut short", 2, cut, changed, 1, CFX_E_INVALIDOBJECT, false, true},
      {"changed objects out of shape", 2, {}, Reply({0}, Bytes(12, 1)), 1, CFX_E_INVALIDOBJECT, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with exactly 50 and 51 cached, whatever the one before left behind.
    static_cast<IcfxBufferCache*>(proxy_->CacheForTest())->FlushCache();
    for (uint32_t n : {50u, 51u}) {
      const Bytes body = Body(n);
      ASSERT_EQ(proxy_->CacheForTest()->CacheObjectBuffer(Id(n), static_cast<uint32_t>(body.size()), body.data()),
                S_OK);
    }
    // Set directly in place of registering observers. From two upwards the proxy must ask for the
    // changed objects.
    proxy_->observerCount_ = c.observers;
    script_.serverChanges = c.serverChanges;
    script_.reply = c.changedReply;
    script_.count = c.changedCount;
    // Expected back in every case below, including those where the commit's reply is refused.
    script_.changeNumber = 77;
    auto* list = new CcfxChangeList(1, cfxID{}, nullptr);
    // The test holds its own reference across the commit and drops it afterwards.
    list->AddRef();
    CcfxInputStream in(static_cast<uint32_t>(mine.size()), mine.data());
    ASSERT_EQ(list->Load(&in), S_OK);
    CcfxChangeList* server = nullptr;
    uint32_t change = 0;
    EXPECT_EQ(proxy_->CommitChanges(L"group", 7, 3, list, &server, &change), c.expected);
    list->Release();
    EXPECT_EQ(change, 77u);
    EXPECT_EQ(script_.askedForChanged, c.observers >= 2 ? 1 : 0);
    // Holds for the failing cases too, as the service had carried out the commit before its reply
    // was found unreadable.
    EXPECT_FALSE(Cached(50)) << "the commit's own removal reached the cache";
    // Object 51 survives unless the service's list removed it or an unreadable list emptied the
    // cache. A bad changed-objects reply alone leaves it cached.
    EXPECT_EQ(Cached(51), !c.serverApplied && !c.flushed);
    EXPECT_EQ(server != nullptr, c.serverApplied);
    // With an unreadable service list the changed reply is well formed, yet 52 must be missing as
    // well. In the last case twelve bytes cannot even hold a 16-byte ID, so nothing is kept from
    // them.
    EXPECT_EQ(Cached(52), c.changedReply == changed && !c.flushed)
        << "changed bodies are kept, a bad reply not at all";
    if (server != nullptr) server->Release();
    EXPECT_FALSE(proxy_->IsDisconnected());
  }
}

}  // namespace
