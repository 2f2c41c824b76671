// The client's handle of a service enumerator against a listener that answers
// by hand and counts what reaches the wire: the query goes out as its stream,
// argument errors and a lost service send nothing more, and the service's
// enumerator is ended once, only while the handle is open.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcEnumProxy.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "support/Tracer.h"
#include "tests/source/Servers/Out/Client/FakeRemoteStorage.h"
#include "tests/source/Servers/Out/Client/proxy/RawListener.h"
#include "tests/source/Servers/Out/Client/proxy/StubCalls.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"

namespace {

using clienttest::Append;
using clienttest::FakeStorage;
using clienttest::Bytes;
using clienttest::LongReply;
using clienttest::Put32;
using clienttest::RawListener;
using svrtest::kServerBytes;

constexpr uint32_t kEnumHandle = 0x80000009;
const cfxID kClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};

struct WireBody {
  Bytes b;
  WireBody& u32(uint32_t v) {
    Put32(b, v);
    return *this;
  }
  WireBody& raw(const Bytes& more) {
    Append(b, more);
    return *this;
  }
};
WireBody Handle(uint32_t value) {
  WireBody body;
  body.u32(value);
  body.b.insert(body.b.end(), 16, 0);
  return body;
}
// Empty: the listener closes the connection, and the call raises a status.
const WireBody kHangUp{};

// A service in a listener's place, a storage, and handles opened on them.
class EnumProxy : public testing::Test {
 protected:
  EnumProxy()
      : listener_([this](uint32_t callId, size_t) {
          std::unique_lock<std::mutex> lock(mutex_);
          spoken_.wait(lock, [this] { return !silent_; });  // a stopped service
          if (queue_.empty()) return Bytes{};
          const Bytes next = queue_.front().b;
          queue_.pop_front();
          return next.empty() ? Bytes{} : LongReply(kServerBytes, callId, next, 0x10);
        }) {
    binding_ = clienttest::BindWithTimeOut(listener_.port());
    serverContext_.binding = binding_;
    life_ = std::make_shared<CcfxRpcContextLife>(binding_, &calls_);
    query_.classID = kClass;
  }
  ~EnumProxy() override { RpcBindingFree(&binding_); }

  // While silent, no request is answered.
  void Silent(bool silent) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      silent_ = silent;
    }
    spoken_.notify_all();
  }
  void Queue(const WireBody& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(body);
  }
  // A handle opened on the service (its create answered), or null.
  IcfxRemoteEnum* Open(BOOL objects = 1, BOOL ids = 1) {
    IcfxRemoteEnum* walk = nullptr;
    EXPECT_EQ(OpenAnswered(Handle(kEnumHandle).u32(S_OK), &walk, objects, ids), S_OK);
    return walk;
  }
  // A new handle (one reference) whose create the service answers so.
  HRESULT OpenAnswered(const WireBody& answer, IcfxRemoteEnum** out, BOOL objects = 1, BOOL ids = 1) {
    Queue(answer);
    CZKComObject<CcfxRpcEnumProxy>* made = nullptr;
    const HRESULT created = CZKComObject<CcfxRpcEnumProxy>::CreateInstance(&made);
    if (created != S_OK) return created;
    made->AddRef();
    *out = made;
    return made->Initialize(&storage_, life_, &serverContext_, 3, objects, ids, &query_);
  }
  // The operation numbers of the requests that reached the wire.
  std::vector<uint32_t> Sent() {
    std::vector<uint32_t> operations;
    for (const Bytes& request : listener_.Requests()) {
      uint32_t operation;
      std::memcpy(&operation, request.data(), 4);
      operations.push_back(operation);
    }
    return operations;
  }
  Bytes Request(size_t n) { return listener_.Requests().at(n); }
  void RenewContext() { life_ = std::make_shared<CcfxRpcContextLife>(binding_, &calls_); }
  int32_t BindingTimeout() {
    int32_t value = 0;
    EXPECT_EQ(RpcMgmtInqComTimeout(binding_, &value), RPC_S_OK);
    return value;
  }

  FakeStorage storage_;
  cfxQuery query_{};
  std::shared_mutex calls_;  // the storage's calls lock
  std::shared_ptr<CcfxRpcContextLife> life_;  // the server context's, as a storage keeps it

 private:
  std::mutex mutex_;
  std::condition_variable spoken_;
  bool silent_ = false;
  std::deque<WireBody> queue_;
  RawListener listener_;
  RPC_BINDING_HANDLE binding_ = nullptr;
  NdrClientContext serverContext_{nullptr, 7};
};

using cfxrpc::kEnumCreate;
using cfxrpc::kEnumDestroy;
using cfxrpc::kEnumNext;
using cfxrpc::kEnumNextObject;
using cfxrpc::kEnumReset;
using cfxrpc::kEnumSkip;

TEST_F(EnumProxy, OpensWithTheQueryStreamAndEndsTheServiceEnumeratorOnce) {
  IcfxRemoteEnum* walk = Open(1, 0);
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(storage_.references, 2) << "the handle holds the storage once";
  CcfxOutputStream stream;
  ASSERT_EQ(cfxMarshalQueryToStream(&query_, &stream), S_OK);
  const Bytes create = Request(0);
  Bytes tail;  // identity, objects, ids, count, then the array's count and bytes
  for (uint32_t v : {3u, 1u, 0u, stream.Size(), stream.Size()}) Put32(tail, v);
  tail.insert(tail.end(), stream.Data(), stream.Data() + stream.Size());
  ASSERT_GE(create.size(), tail.size());
  EXPECT_EQ(Bytes(create.end() - static_cast<ptrdiff_t>(tail.size()), create.end()), tail);

  // A batch of two IDs, one object, a skip and a reset, then the end.
  Queue(WireBody().u32(4).u32(0).u32(2).raw(Bytes(32, 0xAB)).u32(2).u32(S_FALSE));
  cfxID ids[4] = {};
  uint32_t fetched = 0;
  EXPECT_EQ(walk->Next(4, ids, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(ids[1].Data1, 0xABABABABu);
  Queue(WireBody().u32(1).u32(3).raw({'a', 'b', 'c', 0}).u32(3).u32(S_OK));
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(walk->NextObject(1, &fetched, &buffer, &size), S_OK);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{'a', 'b', 'c'}));
  cfxFree(buffer);
  Queue(WireBody().u32(S_OK));
  EXPECT_EQ(walk->Skip(5), S_OK);
  Queue(WireBody().u32(S_OK));
  EXPECT_EQ(walk->Reset(), S_OK);
  Queue(Handle(0).u32(S_OK));
  walk->Release();
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{kEnumCreate, kEnumNext, kEnumNextObject, kEnumSkip, kEnumReset,
                                           kEnumDestroy}));
  const Bytes skip = Request(3);
  Bytes count;
  Put32(count, 5);
  EXPECT_EQ(Bytes(skip.end() - 4, skip.end()), count) << "the count goes out as given";
  EXPECT_EQ(storage_.references, 1);
}

// Checked before anything else: even a disconnected storage is not asked.
TEST_F(EnumProxy, ArgumentErrorsComeFirstAndSendNothing) {
  IcfxRemoteEnum* walk = Open();
  ASSERT_NE(walk, nullptr);
  storage_.disconnected = 1;
  cfxID ids[2];
  uint32_t n = 0;
  unsigned char* buffer = nullptr;
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"Next, count 0", [&] { return walk->Next(0, ids, &n); }, E_INVALIDARG},
      {"Next, no IDs", [&] { return walk->Next(1, nullptr, &n); }, E_POINTER},
      {"Next, no fetched", [&] { return walk->Next(1, ids, nullptr); }, E_POINTER},
      {"NextObject, count 0", [&] { return walk->NextObject(0, &n, &buffer, &n); }, E_INVALIDARG},
      {"NextObject, no fetched", [&] { return walk->NextObject(1, nullptr, &buffer, &n); }, E_POINTER},
      {"NextObject, no buffer place", [&] { return walk->NextObject(1, &n, nullptr, &n); }, E_POINTER},
      {"NextObject, no size place", [&] { return walk->NextObject(1, &n, &buffer, nullptr); }, E_POINTER},
      {"Skip, count 0", [&] { return walk->Skip(0); }, E_INVALIDARG},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(walk->Reset(), CFX_E_NOSERVER) << "the disconnected storage closes it";
  storage_.disconnected = 0;
  EXPECT_EQ(walk->Next(1, ids, &n), CFX_E_NOSERVER) << "closed is final";
  walk->Release();
  EXPECT_EQ(Sent(), std::vector<uint32_t>{kEnumCreate}) << "not even the end of the enumerator";
  EXPECT_EQ(storage_.references, 1);
}

// CFX_E_NOSERVER, CFX_E_UNEXPECTED or a raised status from any operation close
// it for good, traced: later calls and its destruction send nothing.
TEST_F(EnumProxy, ALostServiceClosesItForGood) {
  cfxID ids[2];
  uint32_t n = 0;
  auto skip = [](IcfxRemoteEnum* e) { return e->Skip(1); };
  auto reset = [](IcfxRemoteEnum* e) { return e->Reset(); };
  auto next = [&](IcfxRemoteEnum* e) { return e->Next(2, ids, &n); };
  const std::string raised = "caught unknown exception 0x";
  const struct {
    const char* name;
    WireBody answer;
    std::function<HRESULT(IcfxRemoteEnum*)> call;
    uint32_t operation;
    std::string trace;
  } cases[] = {
      {"Skip: CFX_E_NOSERVER", WireBody().u32(CFX_E_NOSERVER), skip, kEnumSkip,
       "cfxRpcEnumSkip: server returned CFX_E_NOSERVER"},
      {"Skip: CFX_E_UNEXPECTED", WireBody().u32(CFX_E_UNEXPECTED), skip, kEnumSkip,
       "cfxRpcEnumSkip: server returned CFX_E_UNEXPECTED"},
      {"Reset: CFX_E_UNEXPECTED", WireBody().u32(CFX_E_UNEXPECTED), reset, kEnumReset,
       "cfxRpcEnumReset: server returned CFX_E_UNEXPECTED"},
      {"Next: CFX_E_NOSERVER", WireBody().u32(2).u32(0).u32(0).u32(0).u32(CFX_E_NOSERVER), next, kEnumNext,
       "cfxRpcEnumNext: server returned CFX_E_NOSERVER"},
      {"Next: hang-up", kHangUp, next, kEnumNext, "cfxRpcEnumNext: " + raised},
      {"Next: a reply past the caller's IDs", WireBody().u32(2).u32(0).u32(3).raw(Bytes(48, 0)).u32(3).u32(S_OK), next,
       kEnumNext, "cfxRpcEnumNext: " + raised + "000006f7 "},
      {"Skip: hang-up", kHangUp, skip, kEnumSkip, "cfxRpcEnumSkip: " + raised},
      {"Reset: hang-up", kHangUp, reset, kEnumReset, "cfxRpcEnumReset: " + raised},
  };
  cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Sent().size();
    IcfxRemoteEnum* walk = Open();
    ASSERT_NE(walk, nullptr);
    Queue(c.answer);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(walk), CFX_E_NOSERVER);
    const std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_NE(traced.find("CcfxRpcEnumProxy: " + c.trace), std::string::npos) << traced;
    EXPECT_EQ(walk->Reset(), CFX_E_NOSERVER);
    walk->Release();
    const std::vector<uint32_t> sent = Sent();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent.back(), c.operation);
    EXPECT_EQ(storage_.references, 1);
  }
  cfTraceShutdown();
}

// A reconnection ends the context the handle was opened on and frees its
// binding, while the storage itself reports connected again.
TEST_F(EnumProxy, AHandleWhoseContextEndedNeverReachesTheServiceAgain) {
  const std::function<HRESULT(IcfxRemoteEnum*)> calls[] = {
      [](IcfxRemoteEnum* e) { return e->Skip(1); },
      [](IcfxRemoteEnum* e) { return e->Reset(); },
      [](IcfxRemoteEnum* e) {
        cfxID ids[2];
        uint32_t n = 0;
        return e->Next(2, ids, &n);
      },
      [](IcfxRemoteEnum*) { return S_OK; },  // released only
  };
  for (const auto& call : calls) {
    IcfxRemoteEnum* walk = Open();
    ASSERT_NE(walk, nullptr);
    const size_t before = Sent().size();
    life_->End();
    const HRESULT result = call(walk);
    EXPECT_TRUE(result == S_OK || result == CFX_E_NOSERVER) << std::hex << result;
    walk->Release();
    EXPECT_EQ(Sent().size(), before) << "nothing after the context ended, not even the end of the enumerator";
    EXPECT_EQ(storage_.references, 1);
    RenewContext();
  }
}

// Its calls share the binding with the storage's: none goes out while a call
// of the storage holds it alone (with a time-out of its own set on it).
TEST_F(EnumProxy, ACallWaitsWhileTheStorageHoldsTheBindingAlone) {
  IcfxRemoteEnum* walk = Open();
  ASSERT_NE(walk, nullptr);
  Queue(WireBody().u32(S_OK));
  std::unique_lock<std::shared_mutex> alone(calls_);
  std::thread skip([&] { EXPECT_EQ(walk->Skip(1), S_OK); });
  // Give the skip its chance to reach the wire too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Sent(), std::vector<uint32_t>{kEnumCreate});
  alone.unlock();
  skip.join();
  Queue(Handle(0).u32(S_OK));
  walk->Release();
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{kEnumCreate, kEnumSkip, kEnumDestroy}));
}

// Its end is a teardown call: a service that does not answer holds the release
// kTeardownTimeoutMs, not the binding's 5 s; nothing is disconnected, and the
// binding has its own time-out again for the next call, which skips the late
// reply.
TEST_F(EnumProxy, ItsEndWaitsOnASilentServiceTheTeardownTimeOutOnly) {
  IcfxRemoteEnum* walk = Open();
  ASSERT_NE(walk, nullptr);
  Queue(Handle(0).u32(S_OK));
  Silent(true);
  const auto start = std::chrono::steady_clock::now();
  walk->Release();
  const auto took = std::chrono::steady_clock::now() - start;
  Silent(false);
  EXPECT_GE(took, std::chrono::milliseconds(kTeardownTimeoutMs));
  EXPECT_LT(took, std::chrono::milliseconds(kTeardownTimeoutMs + 2000));
  EXPECT_EQ(BindingTimeout(), 5000);
  EXPECT_EQ(storage_.references, 1);
  IcfxRemoteEnum* next = Open();
  ASSERT_NE(next, nullptr);
  Queue(Handle(0).u32(S_OK));
  next->Release();
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{kEnumCreate, kEnumDestroy, kEnumCreate, kEnumDestroy}));
}

TEST_F(EnumProxy, AFailedNextObjectHandsOutNoBufferAndTellsWhetherItStaysOpen) {
  // A plain failure with a buffer: freed, the handle stays open.
  IcfxRemoteEnum* walk = Open(1, 0);
  ASSERT_NE(walk, nullptr);
  Queue(WireBody().u32(1).u32(3).raw({'a', 'b', 'c', 0}).u32(3).u32(E_FAIL));
  unsigned char* buffer = reinterpret_cast<unsigned char*>(&walk);
  uint32_t fetched = 0, size = 0;
  EXPECT_EQ(walk->NextObject(1, &fetched, &buffer, &size), E_FAIL);
  EXPECT_EQ(buffer, nullptr);
  Queue(WireBody().u32(CFX_E_NOOBJECT));
  EXPECT_EQ(walk->Skip(1), CFX_E_NOOBJECT) << "other failures are the caller's, unchanged";
  // The transport fails: closed.
  Queue(kHangUp);
  buffer = reinterpret_cast<unsigned char*>(&walk);
  EXPECT_EQ(walk->NextObject(1, &fetched, &buffer, &size), CFX_E_NOSERVER);
  EXPECT_EQ(buffer, nullptr);
  walk->Release();
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{kEnumCreate, kEnumNextObject, kEnumSkip, kEnumNextObject}));
}

// A create the service refuses: its failure as it came, or CFX_E_NOSERVER
// for a lost service; either way there is no enumerator to end.
TEST_F(EnumProxy, AFailedOpenLeavesNothingToEnd) {
  const std::pair<HRESULT, HRESULT> cases[] = {{CFX_E_NOOBJECT, CFX_E_NOOBJECT}, {CFX_E_UNEXPECTED, CFX_E_NOSERVER}};
  for (const auto& [answer, expected] : cases) {
    IcfxRemoteEnum* walk = nullptr;
    EXPECT_EQ(OpenAnswered(Handle(0).u32(static_cast<uint32_t>(answer)), &walk), expected);
    ASSERT_NE(walk, nullptr);
    walk->Release();
  }
  EXPECT_EQ(Sent(), (std::vector<uint32_t>{kEnumCreate, kEnumCreate}));
  EXPECT_EQ(storage_.references, 1);
}

}  // namespace
