// The storage proxy's users, files, client transactions and expert runs
// against a scripted service: the time-out each call runs with on the shared
// binding, how raised statuses map, and what a lost connection still sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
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
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Client/proxy/QuietQueue.h"
#include "tests/source/Servers/Out/Client/proxy/ScriptedContext.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace {

using clienttest::Id;
using clienttest::QuietQueue;
using clienttest::kContext;

using Bytes = std::vector<unsigned char>;

// True when every byte of the ID is zero, which is how the expert run tests recognise the ID sent
// in place of a list.
bool IsNil(const cfxID& id) {
  const cfxID nil{};
  return std::memcmp(&id, &nil, sizeof id) == 0;
}

// Differs from each time-out a call sets for itself (3000, 1800000, kTeardownTimeoutMs), so a
// time-out left behind on the binding shows up in a comparison.
constexpr int32_t kBindingDefault = 5;  // a level, as a fresh binding holds

// What reached the scripted service, and what it answers.
struct CallScript {
  // Guards the records and the hold flags, which several threads touch. The answer function is set
  // and called without it, so a test replaces it only while no call is under way.
  std::mutex lock;
  std::vector<std::string> sent;      // operation names, in order
  // Grows together with sent under one lock: timeoutSeen[i] belongs to sent[i].
  std::vector<int32_t> timeoutSeen;   // the binding's time-out during each
  int32_t timeout = kBindingDefault;  // the binding's
  // What the next bind reports about the service's host, so a test sets it before Open.
  bool local = true;
  std::function<HRESULT(const std::string&)> answer = [](const std::string&) { return S_OK; };  // may raise
  // Expert runs: what was sent.
  uint32_t count = 0;
  cfxID firstId{};
  uint32_t userSize = 0;
  // Client transactions: the IDs sent.
  uint32_t processID = 0;
  uint32_t threadID = 0;
  uint32_t groupLength = 0;
  Bytes changes;  // the change buffer an import or expert run returns
  std::wstring expert = L"late expert";
  // Blocks a status call on the wire until released.
  bool holdStatus = false;
  bool statusEntered = false;
  // Signalled in both directions: by a status call when it has arrived, and by the test when it
  // lets that call go.
  std::condition_variable moved;
};
// The scripted entries capture nothing and find their script through this pointer, so it must be
// set for as long as a proxy can still call the table.
CallScript* callScript = nullptr;

// Records the operation and the binding's time-out first and answers afterwards, so a call whose
// answer raises still leaves its record. The lock is released before the answer runs, because the
// answer may throw or take time.
HRESULT Reach(const std::string& operation) {
  {
    std::lock_guard<std::mutex> guard(callScript->lock);
    callScript->sent.push_back(operation);
    callScript->timeoutSeen.push_back(callScript->timeout);
  }
  return callScript->answer(operation);
}

// Hands out a fresh copy of the scripted changes, which the receiver owns; an empty script gives a
// null buffer and size 0. It takes the script's lock itself, and that mutex is not recursive, so
// the caller must not hold it.
HRESULT GiveChanges(unsigned char** buffer, uint32_t* size) {
  std::lock_guard<std::mutex> guard(callScript->lock);
  *size = static_cast<uint32_t>(callScript->changes.size());
  *buffer = nullptr;
  if (!callScript->changes.empty()) {
    *buffer = static_cast<unsigned char*>(cfxRpcAllocBuffer(callScript->changes.size()));
    std::memcpy(*buffer, callScript->changes.data(), callScript->changes.size());
  }
  return S_OK;
}

// Shared by both forms of an expert run. The arguments are stored before Reach, so they are known
// even if the answer raises; in that case neither the change number nor the buffer is written.
HRESULT Experts(const char* operation, uint32_t count, const cfxID* ids, uint32_t userSize,
                unsigned char** buffer, uint32_t* size, uint32_t* change) {
  {
    std::lock_guard<std::mutex> guard(callScript->lock);
    callScript->count = count;
    // Reads the first ID without looking at the count, so the proxy has to send at least one ID; a
    // run of all experts arrives as one nil ID.
    callScript->firstId = ids[0];
    callScript->userSize = userSize;
  }
  const HRESULT result = Reach(operation);
  *change = 9;
  GiveChanges(buffer, size);
  return result;
}

// Answers a status call, which a test can hold on the wire. Reach comes first, so whoever sees
// statusEntered also finds the operation and its time-out in the records.
HRESULT Name(const char* operation, wchar_t* name) {
  const HRESULT result = Reach(operation);
  std::unique_lock<std::mutex> hold(callScript->lock);
  callScript->statusEntered = true;
  callScript->moved.notify_all();
  // Waiting gives up the lock, so another call that reached the wire meanwhile could record
  // itself; the test of two threads depends on that to notice one. With holdStatus false it passes
  // straight through.
  callScript->moved.wait(hold, [] { return !callScript->holdStatus; });
  // Fills all 255 characters, padding a shorter name with nulls, so the proxy's buffer must hold
  // at least that many. The pad also terminates the name.
  std::wcsncpy(name, callScript->expert.c_str(), 255);
  return result;
}

// Builds a whole transport table without a transport. The first entries are set by position and
// must stay in the order the table declares them; the rest are set by name. The binding and
// context handed out are mere markers that no entry dereferences. Entries that tests count go
// through Reach; binding, context creation and the time-out entries do not, so they never appear
// in sent.
CcfxRpcProxyCalls MakeScripted() {
  CcfxRpcProxyCalls calls = {
      [](const wchar_t*, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t, BOOL, const wchar_t*,
         uint32_t* version) {
        *binding = reinterpret_cast<RpcBinding*>(0x2000);
        *local = callScript->local ? 1 : 0;
        *version = 4;
        return S_OK;
      },
      [](RPC_BINDING_HANDLE, const wchar_t*, uint32_t, uint32_t, uint32_t* version, NDR_CCONTEXT* context) {
        *context = kContext;
        *version = 0x30000;
        return S_OK;
      },
      [](RPC_BINDING_HANDLE, NDR_CCONTEXT* context) {
        const HRESULT result = Reach("destroy");  // may raise, leaving the context
        *context = nullptr;
        // An answer that is only a failure code still clears the context; a raised status never
        // gets this far.
        return result;
      },
      [](NDR_CCONTEXT, const cfxID*, uint32_t userLength, const wchar_t*, uint32_t, const wchar_t*, uint32_t,
         uint32_t* identity, uint32_t* change) -> HRESULT {
        *identity = 7;
        *change = 0;
        // The connection's own registration sends empty names.
        return userLength == 1 ? S_OK : Reach("registerUser");
      },
      [](NDR_CCONTEXT, uint32_t, const cfxID*, unsigned char** buffer, uint32_t* size) -> HRESULT {
        // Every object read returns the same 16 bytes, the service's identity, whichever object
        // was asked for. That is enough for opening and reconnecting, where the proxy reads the
        // identity.
        const HRESULT result = Reach("getObject");  // the identity, or a read
        const cfxID identity = Id(1);
        *buffer = static_cast<unsigned char*>(cfxAlloc(16));
        std::memcpy(*buffer, &identity, 16);
        *size = 16;
        return result;
      },
      [](BOOL, const wchar_t*, const wchar_t*, IcfxRemoteEventQueue** out) -> HRESULT {
        *out = new QuietQueue;
        // Each queue is a new object that belongs to the caller from here on.
        return S_OK;
      },
      [](uint32_t) {},
      [](RPC_BINDING_HANDLE* binding) { *binding = nullptr; },
      [](NDR_CCONTEXT* context) { *context = nullptr; },
  };
  calls.unregisterUser = [](NDR_CCONTEXT, uint32_t) { return Reach("unregisterUser"); };
  calls.exportToFile = [](NDR_CCONTEXT, uint32_t, uint32_t, const cfxID*, uint32_t, const wchar_t*) {
    return Reach("exportToFile");
  };
  calls.importFromFile = [](NDR_CCONTEXT, uint32_t, uint32_t, const wchar_t*, unsigned char** buffer,
                            uint32_t* size, uint32_t* change) {
    const HRESULT result = Reach("importFromFile");
    *change = 8;
    GiveChanges(buffer, size);
    return result;
  };
  calls.beginTransaction = [](NDR_CCONTEXT, uint32_t process, uint32_t thread, uint32_t length, const wchar_t*,
                              BOOL* can, uint32_t* last) {
    {
      // The lock covers only this block because Reach takes the same mutex below. The IDs are
      // stored before the answer, and the end of a transaction overwrites them.
      std::lock_guard<std::mutex> guard(callScript->lock);
      callScript->processID = process;
      callScript->threadID = thread;
      callScript->groupLength = length;
    }
    *can = 1;
    *last = 3;
    return Reach("beginTransaction");
  };
  calls.endTransaction = [](NDR_CCONTEXT, uint32_t process, uint32_t thread, uint32_t length, const wchar_t*) {
    {
      std::lock_guard<std::mutex> guard(callScript->lock);
      callScript->processID = process;
      callScript->threadID = thread;
      callScript->groupLength = length;
    }
    return Reach("endTransaction");
  };
  calls.runExperts = [](NDR_CCONTEXT, uint32_t, uint32_t count, const cfxID* ids, uint32_t userSize,
                        const unsigned char*, unsigned char** buffer, uint32_t* size, uint32_t* change) {
    return Experts("runExperts", count, ids, userSize, buffer, size, change);
  };
  calls.runExpertsForObjects = [](NDR_CCONTEXT, uint32_t, uint32_t count, const cfxID* ids, uint32_t userSize,
                                  const unsigned char*, unsigned char** buffer, uint32_t* size, uint32_t* change) {
    return Experts("runExpertsForObjects", count, ids, userSize, buffer, size, change);
  };
  calls.lastPastDueExpert = [](NDR_CCONTEXT, wchar_t* name) { return Name("lastPastDueExpert", name); };
  calls.currentExpert = [](NDR_CCONTEXT, wchar_t* name) { return Name("currentExpert", name); };
  calls.refreshHook = [](NDR_CCONTEXT) { return Reach("refreshHook"); };
  // Together with setComTimeout this models the shared binding: one value for whatever handle is
  // passed, which Reach samples while a call is on the wire.
  calls.inqComTimeout = [](RPC_BINDING_HANDLE, int32_t* value) -> RPC_STATUS {
    std::lock_guard<std::mutex> guard(callScript->lock);
    *value = callScript->timeout;
    return RPC_S_OK;
  };
  calls.setComTimeout = [](RPC_BINDING_HANDLE, int32_t value) -> RPC_STATUS {
    std::lock_guard<std::mutex> guard(callScript->lock);
    callScript->timeout = value;
    return RPC_S_OK;
  };
  return calls;
}

// Runs a real storage proxy on the scripted table. SetUp installs the table, Open makes the
// connection, and a test then changes the script between calls. The script and the table are
// members, so they outlive the proxy that TearDown releases.
class StorageProxyCalls : public testing::Test {
 protected:
  void SetUp() override {
    callScript = &script_;
    calls_ = MakeScripted();
    // Passed by address: the reconnection test replaces entries of calls_ after this and relies on
    // the proxy using the replacements.
    cfxSetProxyCallsForTest(&calls_);
  }
  // Connects a new proxy and forgets what connecting sent, so a test counts its own calls only. It
  // overwrites proxy_, so an earlier proxy must have been released first.
  void Open() {
    // Connecting itself sends calls such as the identity read, so a failing answer left from an
    // earlier round must go first.
    script_.answer = [](const std::string&) { return S_OK; };
    cfxStartupOptions options = cfxShortStartupOptions(L"calls", 0);
    IcfxRemoteStorage* storage = nullptr;
    ASSERT_EQ(cfxCreateRpcRemoteStorage(&options, &storage, nullptr), S_OK);
    proxy_ = static_cast<CcfxRpcStorageProxy*>(storage);
    std::lock_guard<std::mutex> guard(script_.lock);
    script_.sent.clear();
    script_.timeoutSeen.clear();
  }
  void TearDown() override {
    // The release comes before the table and the script are taken away, because a proxy that goes
    // away still uses the table, for one thing to free its binding.
    if (proxy_ != nullptr) static_cast<IcfxRemoteStorage*>(proxy_)->Release();
    cfxSetProxyCallsForTest(nullptr);
    callScript = nullptr;
  }
  size_t Sent() {
    std::lock_guard<std::mutex> guard(script_.lock);
    return script_.sent.size();
  }

  enum class Kind {
    kOrdinary,  // a raised status disconnects
    kStatus,    // sent whatever the proxy's state; its own time-out everywhere
    kTeardown,  // its own time-out everywhere; a raised status disconnects nothing
  };
  struct Operation {
    const char* wire;
    // For an ordinary call a value here counts only when the service is on this host: exportToFile
    // runs with 1800000 locally and with the binding's 5 remotely. Status and teardown calls use
    // theirs in both cases.
    int32_t localTimeout;  // 0: the binding's own
    Kind kind;
    std::function<HRESULT(CcfxRpcStorageProxy*)> call;
  };
  // One entry for each call the tests sweep over, with valid arguments throughout, so that any
  // failure comes from the script. The form of an expert run that takes objects is left to the
  // test of argument shapes.
  static std::vector<Operation> Every() {
    // Static, so the entries can use it without capturing it and it is still there when they run,
    // after this function has returned.
    static const cfxID ids[1] = {Id(4)};
    // Frees what the call handed out once it returned.
    auto name = [](const std::function<HRESULT(wchar_t**)>& call) {
      wchar_t* text = nullptr;
      const HRESULT result = call(&text);
      cfxFree(text);
      return result;
    };
    // Supplies the three outputs that imports and expert runs share and keeps only the result, so
    // such an entry compares like the others.
    auto changes = [](const std::function<HRESULT(unsigned char**, uint32_t*, uint32_t*)>& call) {
      unsigned char* buffer = nullptr;
      uint32_t size = 0, change = 0;
      const HRESULT result = call(&buffer, &size, &change);
      cfxFree(buffer);
      return result;
    };
    // The file name length 6 is the five characters of a.cfx and the terminator. The helpers are
    // captured by copy, since they are locals that are gone when the entries run.
    return {
        {"registerUser", 0, Kind::kOrdinary,
         [](CcfxRpcStorageProxy* p) {
           uint32_t identity = 0, change = 0;
           const cfxID user = Id(3);
           return p->RegisterUser(&user, L"ann", L"staff", 0, &identity, &change);
         }},
        {"unregisterUser", kTeardownTimeoutMs, Kind::kTeardown,
         [](CcfxRpcStorageProxy* p) { return p->UnregisterUser(7); }},
        {"exportToFile", 1800000, Kind::kOrdinary,
         [](CcfxRpcStorageProxy* p) { return p->ExportToFile(7, 1, ids, 6, L"a.cfx"); }},
        {"importFromFile", 1800000, Kind::kOrdinary,
         [changes](CcfxRpcStorageProxy* p) {
           return changes([p](auto b, auto s, auto c) { return p->ImportFromFile(7, 1, 6, L"a.cfx", b, s, c); });
         }},
        {"beginTransaction", 0, Kind::kOrdinary,
         [](CcfxRpcStorageProxy* p) {
           BOOL can = 0;
           uint32_t last = 0;
           return p->ClientBeginTransaction(L"group", &can, &last);
         }},
        {"endTransaction", 0, Kind::kOrdinary, [](CcfxRpcStorageProxy* p) { return p->ClientEndTransaction(L"group"); }},
        {"runExperts", 0, Kind::kOrdinary,
         [changes](CcfxRpcStorageProxy* p) {
           return changes(
               [p](auto b, auto s, auto c) { return p->RunResourceExperts(7, 1, 0, 1, ids, 0, nullptr, b, s, c); });
         }},
        {"lastPastDueExpert", 3000, Kind::kStatus,
         [name](CcfxRpcStorageProxy* p) { return name([p](wchar_t** t) { return p->GetLastPastDueExpert(t); }); }},
        {"currentExpert", 3000, Kind::kStatus,
         [name](CcfxRpcStorageProxy* p) { return name([p](wchar_t** t) { return p->GetCurrentExpert(t); }); }},
        {"refreshHook", 3000, Kind::kStatus, [](CcfxRpcStorageProxy* p) { return p->RefreshHook(); }},
    };
  }

  CallScript script_;
  CcfxRpcProxyCalls calls_{};
  // Holds the test's one reference. A test that releases it early sets it to null, or TearDown
  // would release it again.
  CcfxRpcStorageProxy* proxy_ = nullptr;
};

// Each call sets its own time-out (files only for a service on this host) and
// gives the binding's back afterwards, also after a failure.
TEST_F(StorageProxyCalls, EachCallRunsWithItsOwnTimeOutAndRestoresTheBindings) {
  for (bool local : {true, false}) {
    script_.local = local;
    Open();
    for (bool fails : {false, true}) {
      for (const Operation& op : Every()) {
        SCOPED_TRACE(std::string(op.wire) + (local ? " local" : " remote") + (fails ? " failing" : ""));
        // The failure is an ordinary answer, not a raised status, so the connection survives and
        // the same proxy serves the next operation in the loop.
        script_.answer = [fails](const std::string&) { return fails ? E_ACCESSDENIED : S_OK; };
        script_.timeoutSeen.clear();
        script_.sent.clear();
        EXPECT_EQ(op.call(proxy_), fails ? E_ACCESSDENIED : S_OK);
        ASSERT_EQ(script_.sent, std::vector<std::string>{op.wire});
        // refreshHook is expected to run with 3000 for either host, importFromFile with 1800000
        // locally and 5 remotely, and registerUser with 5 for both.
        const int32_t expected =
            op.kind != Kind::kOrdinary || (local && op.localTimeout != 0) ? op.localTimeout : kBindingDefault;
        // Index 0 exists because exactly one operation was sent, and each sent operation records
        // one time-out.
        EXPECT_EQ(script_.timeoutSeen[0], expected);
        EXPECT_EQ(script_.timeout, kBindingDefault);
      }
    }
    // Whether the service is local is learned at the bind, so the other case needs a new proxy.
    static_cast<IcfxRemoteStorage*>(proxy_)->Release();
    proxy_ = nullptr;
  }
}

// A transport failure disconnects: afterwards nothing is sent, and the status
// and teardown calls answer CFX_E_NOSERVER without disconnecting on a failure
// of their own.
TEST_F(StorageProxyCalls, AfterALostConnectionNothingIsSent) {
  Open();
  const std::vector<Operation> every = Every();
  // The status and teardown calls go first, while the connection is still up: once an ordinary
  // call has lost it, they would no longer reach the script and their own failures would go
  // untested.
  for (const Operation& op : every) {
    if (op.kind == Kind::kOrdinary) continue;
    SCOPED_TRACE(op.wire);
    script_.answer = [](const std::string&) -> HRESULT { throw RpcStatusError(RPC_S_SERVER_UNAVAILABLE); };
    EXPECT_EQ(op.call(proxy_), CFX_E_NOSERVER);
    EXPECT_FALSE(proxy_->IsDisconnected());
  }
  for (const Operation& op : every) {
    if (op.kind != Kind::kOrdinary) continue;
    SCOPED_TRACE(op.wire);
    script_.answer = [](const std::string&) -> HRESULT { throw RpcStatusError(RPC_S_SERVER_UNAVAILABLE); };
    ASSERT_EQ(op.call(proxy_), CFX_E_NOSERVER);
    EXPECT_TRUE(proxy_->IsDisconnected());
    // Counted after the failing call, which did reach the script. From here on the number must
    // stand still, although the loop also makes status and teardown calls.
    const size_t before = Sent();
    for (const Operation& other : every) EXPECT_EQ(other.call(proxy_), CFX_E_NOSERVER) << other.wire;
    EXPECT_EQ(Sent(), before);
    // Reconnecting sends calls too, so the script must answer again before it; each ordinary
    // operation then starts from a live connection.
    script_.answer = [](const std::string&) { return S_OK; };
    cfxStartupOptions options = cfxShortStartupOptions(L"calls", 0);
    IcfxHandleWrapper* completion = nullptr;
    ASSERT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
    if (completion != nullptr) completion->Release();
  }
  // The service's own "no server" or "unexpected" answer is a lost connection too.
  for (HRESULT answer : {CFX_E_NOSERVER, CFX_E_UNEXPECTED}) {
    // Unlike a raised status, which leaves a teardown call's connection up, these two codes
    // returned as an answer disconnect even here, and both reach the caller as CFX_E_NOSERVER.
    script_.answer = [answer](const std::string&) { return answer; };
    EXPECT_EQ(proxy_->UnregisterUser(7), CFX_E_NOSERVER);
    EXPECT_TRUE(proxy_->IsDisconnected());
    script_.answer = [](const std::string&) { return S_OK; };
    cfxStartupOptions options = cfxShortStartupOptions(L"calls", 0);
    IcfxHandleWrapper* completion = nullptr;
    ASSERT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
    if (completion != nullptr) completion->Release();
  }
}

// Ending a context is a teardown call too, with the teardown time-out. Once
// one went unanswered, the next context end sends nothing (the service ends
// the context when the connection closes), until a new context is made.
TEST_F(StorageProxyCalls, AfterAnUnansweredTeardownCallAContextEndsWithItsConnection) {
  Open();
  // The order matters: the second round runs on the context that the first round's reconnection
  // made, and so shows that a new context is ended with a call again.
  for (const bool unanswered : {true, false}) {
    SCOPED_TRACE(unanswered ? "the unregistration unanswered" : "answered, on the next context");
    // Only the unregistration goes unanswered. A context end would be answered if it were sent, so
    // an empty record means that the proxy chose not to send it.
    script_.answer = [unanswered](const std::string& operation) -> HRESULT {
      if (unanswered && operation == "unregisterUser") throw RpcStatusError(RPC_S_CALL_FAILED);
      return S_OK;
    };
    EXPECT_EQ(proxy_->UnregisterUser(7), unanswered ? CFX_E_NOSERVER : S_OK);
    EXPECT_FALSE(proxy_->IsDisconnected());
    // Drops the unregistration from the records, so that what follows is the work of Disconnect
    // alone.
    script_.sent.clear();
    script_.timeoutSeen.clear();
    EXPECT_EQ(proxy_->Disconnect(1, 0), S_OK);
    if (unanswered) {
      EXPECT_TRUE(script_.sent.empty());
    } else {
      EXPECT_EQ(script_.sent, std::vector<std::string>{"destroy"});
      EXPECT_EQ(script_.timeoutSeen, std::vector<int32_t>{kTeardownTimeoutMs});
    }
    EXPECT_EQ(script_.timeout, kBindingDefault);
    cfxStartupOptions options = cfxShortStartupOptions(L"calls", 0);
    IcfxHandleWrapper* completion = nullptr;
    ASSERT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
    if (completion != nullptr) completion->Release();
  }
}

// A status raised before anything is sent is the caller's error: the
// connection stays. A file name must end inside its length.
TEST_F(StorageProxyCalls, ArgumentsTheWireRefusesAreTheCallersError) {
  Open();
  for (const Operation& op : Every()) {
    if (op.kind == Kind::kStatus) continue;
    // A raised RPC_X_NULL_REF_POINTER comes back as E_POINTER and a raised 87 as E_INVALIDARG. As
    // neither disconnects, one proxy can run through all the operations without reconnecting.
    for (auto [raised, expected] : {std::pair<uint32_t, HRESULT>{RPC_X_NULL_REF_POINTER, E_POINTER},
                                    std::pair<uint32_t, HRESULT>{87, E_INVALIDARG}}) {
      SCOPED_TRACE(op.wire);
      // A plain copy for the lambda to capture, since a structured binding cannot be captured
      // before C++20.
      const uint32_t status = raised;
      script_.answer = [status](const std::string&) -> HRESULT { throw RpcStatusError(status); };
      EXPECT_EQ(op.call(proxy_), expected);
      EXPECT_FALSE(proxy_->IsDisconnected());
    }
  }
  const size_t before = Sent();
  unsigned char* buffer = nullptr;
  uint32_t size = 0, change = 0;
  EXPECT_EQ(proxy_->ExportToFile(7, 0, nullptr, 5, L"a.cfx"), E_INVALIDARG);  // no terminator within 5
  // A length of 0 leaves no room for a terminator, so the name is refused however it reads.
  EXPECT_EQ(proxy_->ImportFromFile(7, 1, 0, L"a.cfx", &buffer, &size, &change), E_INVALIDARG);
  // Here the name is in order, with its terminator as the sixth character; what is refused is the
  // promise of two IDs with a null list.
  EXPECT_EQ(proxy_->ExportToFile(7, 2, nullptr, 6, L"a.cfx"), E_POINTER);
  // All three were refused before the wire, so the script saw none of them.
  EXPECT_EQ(Sent(), before);
}

TEST_F(StorageProxyCalls, ClientTransactionsSendThisProcessAndItsKernelThread) {
  Open();
  uint32_t kernelThread = 0;
  // The calls come from a second thread because on the main thread the kernel's thread ID equals
  // the process ID, and a proxy that mixed up the two would pass unnoticed.
  std::thread other([&] {
    kernelThread = static_cast<uint32_t>(::gettid());
    BOOL can = 0;
    uint32_t last = 0;
    EXPECT_EQ(proxy_->ClientBeginTransaction(L"group", &can, &last), S_OK);
    EXPECT_EQ(can, 1);
    EXPECT_EQ(last, 3u);
    // Checked between the two calls, because the end stores its own thread ID over the one from
    // the begin.
    EXPECT_EQ(script_.threadID, kernelThread);
    EXPECT_EQ(proxy_->ClientEndTransaction(L"group"), S_OK);
  });
  other.join();
  EXPECT_EQ(script_.processID, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(script_.threadID, kernelThread);
  // The five characters of the group name and its terminator.
  EXPECT_EQ(script_.groupLength, 6u);
}

// What an expert run sends for each shape of its arguments.
TEST_F(StorageProxyCalls, ExpertRunsSendTheirArgumentsInTheServicesShape) {
  Open();
  const cfxID ids[2] = {Id(4), Id(5)};
  const unsigned char user[3] = {1, 2, 3};
  struct Case {
    const char* what;
    BOOL forObjects;
    uint32_t count;
    const cfxID* ids;
    uint32_t userSize;
    const unsigned char* user;
    HRESULT expected;
    // Null when the proxy must refuse the arguments itself, before anything is sent.
    const char* wire;
    uint32_t sentCount;
    bool sentNil;
    uint32_t sentUserSize;
  };
  // With no user data the proxy still sends 16 bytes, and with no IDs it sends one nil ID: the
  // case with nothing more goes out as count 1, a nil ID and size 16. Three bytes of user data go
  // out as 3. A size or a count whose pointer is null is refused with E_FAIL.
  const Case cases[] = {
      {"objects, no user buffer", 1, 2, ids, 0, nullptr, S_OK, "runExpertsForObjects", 2, false, 16},
      {"objects with a user buffer", 1, 2, ids, 3, user, S_OK, "runExpertsForObjects", 2, false, 3},
      {"experts by ID", 0, 2, ids, 0, nullptr, S_OK, "runExperts", 2, false, 16},
      {"all experts, a user buffer", 0, 0, nullptr, 3, user, S_OK, "runExperts", 1, true, 3},
      {"all experts, nothing more", 0, 0, nullptr, 0, nullptr, S_OK, "runExperts", 1, true, 16},
      {"objects, a size but no buffer", 1, 2, ids, 3, nullptr, E_FAIL, nullptr, 0, false, 0},
      {"a count without IDs", 0, 2, nullptr, 0, nullptr, E_FAIL, nullptr, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script_.sent.clear();
    // A pointer that is not null, so that finding null after a refused run proves the proxy
    // cleared the output.
    unsigned char* buffer = reinterpret_cast<unsigned char*>(1);
    uint32_t size = 0, change = 0;
    EXPECT_EQ(proxy_->RunResourceExperts(7, 1, c.forObjects, c.count, c.ids, c.userSize, c.user, &buffer, &size,
                                         &change),
              c.expected);
    if (c.wire == nullptr) {
      EXPECT_TRUE(script_.sent.empty());
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    ASSERT_EQ(script_.sent, std::vector<std::string>{c.wire});
    EXPECT_EQ(script_.count, c.sentCount);
    EXPECT_EQ(IsNil(script_.firstId), c.sentNil);
    EXPECT_EQ(script_.userSize, c.sentUserSize);
    EXPECT_EQ(change, 9u);
    cfxFree(buffer);
  }
}

// A failed run with an expert past its time is the caller's news; without
// one the service counts as lost.
TEST_F(StorageProxyCalls, AFailedRunWithALateExpertKeepsTheConnection) {
  Open();
  // The named case comes first because it keeps the connection that the second case needs; the
  // second one loses it.
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "a late expert" : "none named");
    // Only the run itself raises. When the proxy then asks for the late expert, S_OK brings the
    // scripted name, while E_FAIL means none can be had.
    script_.answer = [named](const std::string& operation) -> HRESULT {
      if (operation == "runExperts") throw RpcStatusError(1726);
      return named ? S_OK : E_FAIL;
    };
    unsigned char* buffer = nullptr;
    uint32_t size = 0, change = 0;
    EXPECT_EQ(proxy_->RunResourceExperts(7, 1, 0, 0, nullptr, 0, nullptr, &buffer, &size, &change),
              named ? CFX_E_ERRORINFO : CFX_E_NOSERVER);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(proxy_->IsDisconnected(), named ? 0 : 1);
  }
}

// The changes an import or an expert run made on the service leave nothing
// stale in the cache; a list that cannot be read empties it and is refused.
TEST_F(StorageProxyCalls, ImportsAndExpertRunsBringTheCacheUpToDate) {
  Open();
  // A well-formed change list after which object 50 must be gone from the cache and object 60 must
  // still be there.
  const Bytes removal = svrtest::ChangeBuffer().Remove(Id(2), Id(50)).Bytes();
  // Lacks the last three bytes, so the list ends in the middle of an entry.
  const Bytes cut(removal.begin(), removal.end() - 3);
  for (bool import : {true, false}) {
    for (bool readable : {true, false}) {
      SCOPED_TRACE(std::string(import ? "import" : "experts") + (readable ? "" : ", cut short"));
      // Both objects are cached anew in every round, since the round before removed one of them or
      // both.
      const Bytes body(24, 1);
      for (uint32_t n : {50u, 60u})
        proxy_->CacheForTest()->CacheObjectBuffer(Id(n), static_cast<uint32_t>(body.size()), body.data());
      script_.changes = readable ? removal : cut;
      unsigned char* buffer = nullptr;
      uint32_t size = 0, change = 0;
      EXPECT_EQ(import ? proxy_->ImportFromFile(7, 1, 6, L"a.cfx", &buffer, &size, &change)
                       : proxy_->RunResourceExperts(7, 1, 0, 0, nullptr, 0, nullptr, &buffer, &size, &change),
                readable ? S_OK : CFX_E_INVALIDOBJECT);
      if (readable) {
        // The size has to match before the comparison below reads that many bytes from both
        // buffers.
        ASSERT_EQ(size, script_.changes.size());
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(std::memcmp(buffer, script_.changes.data(), size), 0);
      } else {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0u);
      }
      cfxFree(buffer);
      for (uint32_t n : {50u, 60u}) {
        unsigned char* cached = nullptr;
        uint32_t cachedSize = 0;
        // Only object 60 after a readable list is still found. Object 50 was removed by the list,
        // and after a list cut short neither remains, as the proxy cannot tell what else changed.
        EXPECT_EQ(proxy_->CacheForTest()->GetCachedObjectBuffer(Id(n), &cachedSize, &cached) == S_OK,
                  readable && n == 60) << n;
        cfxFree(cached);
      }
      EXPECT_FALSE(proxy_->IsDisconnected());
    }
  }
}

// While a call with a time-out of its own is on the binding, another thread's
// call waits and then runs with the binding's time-out.
TEST_F(StorageProxyCalls, AnotherThreadsCallNeverRunsWithAStatusCallsTimeOut) {
  Open();
  // Set before the thread starts, so the status call is certain to find it when it arrives.
  script_.holdStatus = true;
  std::thread status([&] {
    wchar_t* name = nullptr;
    EXPECT_EQ(proxy_->GetCurrentExpert(&name), S_OK);
    EXPECT_STREQ(name, L"late expert");
    cfxFree(name);
  });
  {
    // Once this returns, the status call is recorded and sits on the wire with its own time-out on
    // the binding.
    std::unique_lock<std::mutex> hold(script_.lock);
    script_.moved.wait(hold, [&] { return script_.statusEntered; });
  }
  std::thread other([&] { EXPECT_EQ(proxy_->ClientEndTransaction(L"group"), S_OK); });
  // Give the other call its chance to reach the wire too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> guard(script_.lock);
    // If the other thread is slow to start, this passes without having tested anything, but it
    // cannot fail by chance. It does not end the test on a mismatch: both threads must still be
    // released and joined, or destroying them would terminate the process.
    EXPECT_EQ(script_.sent, std::vector<std::string>{"currentExpert"});
    script_.holdStatus = false;
  }
  script_.moved.notify_all();
  status.join();
  other.join();
  ASSERT_EQ(script_.sent, (std::vector<std::string>{"currentExpert", "endTransaction"}));
  // The first value is the status call's own, the second the binding's, so the restore came before
  // the other call was sent.
  EXPECT_EQ(script_.timeoutSeen, (std::vector<int32_t>{3000, kBindingDefault}));
  EXPECT_EQ(script_.timeout, kBindingDefault);
}

// The bindings a scripted transport made, as the real entry does: a bind frees
// the binding already in its output. The status call's time-out step waits
// inside the binding replacement of a reconnection on another thread.
struct Bindings {
  std::mutex lock;
  std::condition_variable moved;
  // Handles made and not yet freed, kept as numbers because there is no object behind them.
  std::set<uintptr_t> live;
  // Raised by 0x10 before each use, so the first handle is 0x3010 and the next 0x3020. No value
  // returns, and a freed binding can never pass for a live one.
  uintptr_t next = 0x3000;
  int freedTouched = 0;  // time-outs read or set on a freed binding
  // Off while the proxy is opened and disconnected, since each side of the meeting waits for the
  // other and would wait for ever alone.
  bool trap = false;
  bool statusInside = false;
  bool bindInside = false;
  // Counts the time-outs set while the trap is on. The second, which restores the binding's value,
  // marks the end of the status call's use.
  int sets = 0;
};
Bindings* bindings = nullptr;

// Counts a use of a freed handle; the test checks the total at the end. The caller must hold the
// lock of bindings.
void Touch(RPC_BINDING_HANDLE binding) {
  if (bindings->live.count(reinterpret_cast<uintptr_t>(binding)) == 0) ++bindings->freedTouched;
}

TEST_F(StorageProxyCalls, AReconnectionReplacesTheBindingOnlyWhenNoStatusCallUsesIt) {
  Bindings made;
  bindings = &made;
  calls_.bind = [](const wchar_t*, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t, BOOL, const wchar_t*,
                   uint32_t* version) {
    std::unique_lock<std::mutex> hold(bindings->lock);
    // A proxy that passed in its current handle would lose it here, and the status call's next
    // time-out step would then count as a touch of a freed binding.
    if (*binding != nullptr) bindings->live.erase(reinterpret_cast<uintptr_t>(*binding));
    if (bindings->trap) {
      bindings->bindInside = true;
      bindings->moved.notify_all();
      // Holds the replacement open until the status call has set and restored its time-out, which
      // is the moment when freeing the old binding too early would show.
      bindings->moved.wait(hold, [] { return bindings->sets == 2; });  // the status call is done
    }
    *binding = reinterpret_cast<RPC_BINDING_HANDLE>(bindings->next += 0x10);
    bindings->live.insert(reinterpret_cast<uintptr_t>(*binding));
    *local = 1;
    *version = 4;
    return S_OK;
  };
  calls_.freeBinding = [](RPC_BINDING_HANDLE* binding) {
    std::lock_guard<std::mutex> hold(bindings->lock);
    bindings->live.erase(reinterpret_cast<uintptr_t>(*binding));
    *binding = nullptr;
  };
  calls_.inqComTimeout = [](RPC_BINDING_HANDLE binding, int32_t* value) -> RPC_STATUS {
    std::unique_lock<std::mutex> hold(bindings->lock);
    Touch(binding);
    if (bindings->trap) {
      bindings->statusInside = true;
      bindings->moved.notify_all();
      // The status call has read from the old binding and now waits until the reconnection is
      // inside its bind, so that its two sets fall in the middle of the replacement.
      bindings->moved.wait(hold, [] { return bindings->bindInside; });
    }
    *value = kBindingDefault;
    return RPC_S_OK;
  };
  calls_.setComTimeout = [](RPC_BINDING_HANDLE binding, int32_t) -> RPC_STATUS {
    std::lock_guard<std::mutex> hold(bindings->lock);
    Touch(binding);
    if (bindings->trap && ++bindings->sets == 2) bindings->moved.notify_all();
    return RPC_S_OK;
  };
  Open();
  // Leaves the proxy without a connection, so Reconnect has one to make and the status call goes
  // through its time-out steps but sends nothing.
  ASSERT_EQ(proxy_->Disconnect(1, 1), S_OK);
  {
    std::lock_guard<std::mutex> hold(made.lock);
    made.trap = true;
  }
  std::thread status([&] {
    wchar_t* name = nullptr;
    EXPECT_EQ(proxy_->GetCurrentExpert(&name), CFX_E_NOSERVER) << "nothing sent while disconnected";
    cfxFree(name);
  });
  {
    // Reconnecting only after the status call is inside its time-out step fixes the order: it
    // reads the time-out, the bind begins, it sets twice, the bind ends.
    std::unique_lock<std::mutex> hold(made.lock);
    made.moved.wait(hold, [&] { return made.statusInside; });
  }
  cfxStartupOptions options = cfxShortStartupOptions(L"calls", 0);
  IcfxHandleWrapper* completion = nullptr;
  EXPECT_EQ(proxy_->Reconnect(&options, &completion), S_OK);
  if (completion != nullptr) completion->Release();
  status.join();
  {
    std::lock_guard<std::mutex> hold(made.lock);
    EXPECT_EQ(made.freedTouched, 0) << "a time-out set on a freed binding";
    EXPECT_EQ(made.live.size(), 1u) << "the old binding freed once nothing used it";
  }
  // Released here and not in TearDown, because the table's entries use made through the pointer,
  // and made is gone once the test body ends.
  static_cast<IcfxRemoteStorage*>(proxy_)->Release();  // frees the binding through this table
  proxy_ = nullptr;
  bindings = nullptr;
}

TEST_F(StorageProxyCalls, CachedObjectIdsAreKeptInOrder) {
  Open();
  // Opening may have left IDs of its own, so the test looks only at what is added after them.
  const std::vector<cfxID> before = proxy_->CachedIdsForTest();
  const cfxID ids[3] = {Id(7), Id(8), Id(9)};
  // A null list with a count of 0 is accepted and adds nothing, as the size check below confirms.
  EXPECT_EQ(proxy_->AddCachedObjectIds(nullptr, 0), S_OK);
  EXPECT_EQ(proxy_->AddCachedObjectIds(ids, 3), S_OK);
  const std::vector<cfxID> after = proxy_->CachedIdsForTest();
  // Ends the test on a wrong size, since the comparison after it reads three IDs beyond the
  // earlier ones.
  ASSERT_EQ(after.size(), before.size() + 3);
  EXPECT_EQ(std::memcmp(after.data() + before.size(), ids, sizeof ids), 0);
}

}  // namespace
