// Enumerators and files over the service's interfaces: the walks equal the
// service's own, a handle counts only for its owner, a killed client process
// loses everything it held, and files are reached only for a known local user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Server/RpcOwnedClient.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

// Every device, as a query stream: version 1, the class, no subclasses, all
// terms must hold, no terms.
Bytes DeviceQuery() {
  CcfxOutputStream stream;
  stream.WriteI32(1);
  stream.WriteGuid(kDeviceClass);
  stream.WriteI32(0);
  stream.WriteI32(0);
  stream.WriteU32(0);
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// The IDs the service's own enumerator of the query hands out, in its order.
std::vector<cfxID> InProcessIds(CcfxRpcContext& context, const Bytes& query) {
  std::shared_ptr<CcfxRpcEnum> walk;
  EXPECT_EQ(context.Enum(1, 1, static_cast<uint32_t>(query.size()), query.data(), walk), S_OK);
  std::vector<cfxID> ids(1000);
  uint32_t fetched = 0;
  if (walk != nullptr) walk->Next(static_cast<uint32_t>(ids.size()), ids.data(), &fetched);
  ids.resize(fetched);
  return ids;
}

bool Holds(const std::vector<cfxID>& ids, const cfxID& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const cfxID& each) { return SameId(each, id); });
}

void* Handle(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// The records of an enumeration batch: per object a big-endian length, then
// its body (a 16-byte record would be an ID alone, which a batch never holds).
std::vector<Record> ReadBatch(const Bytes& batch) {
  std::vector<Record> records;
  size_t at = 0;
  while (at + 4 <= batch.size()) {
    const uint32_t length = Be32(batch.data() + at);
    if (batch.size() - at - 4 < length) break;
    records.push_back(
        Record{length == 16, std::vector<unsigned char>(batch.begin() + at + 4, batch.begin() + at + 4 + length)});
    at += 4 + length;
  }
  EXPECT_EQ(at, batch.size()) << "a batch holds whole records only";
  return records;
}

TEST(RpcEnumerators, WalkWhatTheServiceWalksAndCountOnlyForTheirOwner) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    auto local = ContextOf(first);
    for (uint32_t p = 1; p <= 5; ++p) MakeDevice(local->GetConfiguration(), 100 + p);
    const Bytes query = DeviceQuery();
    const std::vector<cfxID> all = InProcessIds(*local, query);
    ASSERT_GE(all.size(), 5u);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    OwnedClient client;
    ASSERT_NO_FATAL_FAILURE(OpenOwnedClient(port, L"{walker}", client));
    auto [owner, other, context, user] = client;
    NdrClientContext foreignContext{other, context->value};

    // IDs in batches, the window as wide as asked; skip and reset move the walk.
    NDR_CCONTEXT ids = nullptr;
    ASSERT_EQ(CallEnumCreate(owner, context, user, 1, 1, query, &ids), S_OK);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids->value & 0xF0000000u, 0x80000000u) << "a tagged number, never an address or a cookie";
    std::vector<GUID> batch;
    Bytes got;
    uint32_t maximum = 0;
    EXPECT_EQ(CallEnumNext(owner, ids, 2, batch, &maximum), S_OK);
    EXPECT_EQ(maximum, 2u);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_TRUE(SameId(batch[0], all[0]) && SameId(batch[1], all[1]));
    EXPECT_EQ(CallEnumNext(owner, ids, 1000, batch, &maximum), S_FALSE) << "fewer than asked";
    EXPECT_EQ(maximum, 1000u);
    ASSERT_EQ(batch.size(), all.size() - 2);
    EXPECT_TRUE(SameId(batch.back(), all.back()));
    const uint32_t one = 1;
    EXPECT_EQ(CallContextOnly(owner, cfxrpc::kEnumReset, ids, nullptr), S_OK);
    EXPECT_EQ(CallContextOnly(owner, cfxrpc::kEnumSkip, ids, &one), S_OK);
    EXPECT_EQ(CallEnumNext(owner, ids, 1, batch), S_OK);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(SameId(batch[0], all[1]));
    // A count the enumerator may not be asked for: refused, nothing sent.
    EXPECT_EQ(CallEnumNext(owner, ids, kCfxMaxNextCount + 1, batch, &maximum), E_INVALIDARG);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(maximum, kCfxMaxNextCount + 1);

    // Objects in batches of whole bodies; the ID walk's operation on them is unexpected.
    NDR_CCONTEXT objects = nullptr;
    ASSERT_EQ(CallEnumCreate(owner, context, user, 1, 0, query, &objects), S_OK);
    ASSERT_NE(objects, nullptr);
    EXPECT_NE(objects->value, ids->value);
    uint32_t fetched = 0;
    EXPECT_EQ(CallEnumNextObject(owner, objects, 2, &fetched, got), S_OK);
    EXPECT_EQ(fetched, 2u);
    const std::vector<Record> records = ReadBatch(got);
    ASSERT_EQ(records.size(), 2u);
    for (const Record& record : records) {
      EXPECT_TRUE(Holds(all, record.Id()));
      EXPECT_FALSE(record.idOnly) << "whole bodies";
    }
    // Fetched again, once the client holds them: still whole bodies, never IDs.
    EXPECT_EQ(CallContextOnly(owner, cfxrpc::kEnumReset, objects, nullptr), S_OK);
    EXPECT_EQ(CallEnumNextObject(owner, objects, 2, &fetched, got), S_OK);
    EXPECT_EQ(fetched, 2u);
    for (const Record& record : ReadBatch(got)) EXPECT_FALSE(record.idOnly) << "whole bodies the second time too";
    EXPECT_EQ(CallEnumNextObject(owner, objects, kCfxMaxNextCount + 1, &fetched, got), E_INVALIDARG);
    EXPECT_EQ(fetched, 0u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(CallEnumNext(owner, objects, 1, batch), E_UNEXPECTED);
    EXPECT_TRUE(batch.empty());

    // Every device in one multi-object reply (the two above as IDs alone).
    uint32_t count = 0;
    EXPECT_EQ(CallEnumObjects(owner, context, user, query, &count, got), S_OK);
    ASSERT_EQ(count, all.size());
    uint32_t idsAlone = 0;
    for (const Record& record : RecordsOf(count, got)) {
      EXPECT_TRUE(Holds(all, record.Id()));
      idsAlone += record.idOnly ? 1 : 0;
    }
    EXPECT_EQ(idsAlone, 2u);

    // A clone is a live handle of its own (it shares the walk: skip none).
    NDR_CCONTEXT clone = nullptr;
    ASSERT_EQ(CallEnumClone(owner, ids, &clone), S_OK);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone->value, ids->value);
    const uint32_t none = 0;
    EXPECT_EQ(CallContextOnly(owner, cfxrpc::kEnumSkip, clone, &none), S_OK);

    // Another connection: every use refused with empty outputs, a failed
    // destruction keeps the handle; the owner's walk has not moved.
    NdrClientContext foreign{other, ids->value};
    NdrClientContext foreignObjects{other, objects->value};
    EXPECT_EQ(CallEnumNext(other, &foreign, 1, batch), CFX_E_NOSERVER);
    EXPECT_TRUE(batch.empty());
    fetched = 7;
    EXPECT_EQ(CallEnumNextObject(other, &foreignObjects, 1, &fetched, got), CFX_E_NOSERVER);
    EXPECT_EQ(fetched, 0u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(CallContextOnly(other, cfxrpc::kEnumSkip, &foreign, &one), CFX_E_NOSERVER);
    EXPECT_EQ(CallContextOnly(other, cfxrpc::kEnumReset, &foreign, nullptr), CFX_E_NOSERVER);
    NDR_CCONTEXT foreignClone = nullptr;
    EXPECT_EQ(CallEnumClone(other, &foreign, &foreignClone), CFX_E_NOSERVER);
    EXPECT_EQ(foreignClone, nullptr);
    NDR_CCONTEXT kept = HandleRecord(other, ids->value);
    EXPECT_EQ(CallDestroy(other, &kept, cfxrpc::kEnumDestroy), E_INVALIDARG);
    ASSERT_NE(kept, nullptr) << "the handle stays open after a failed destruction";
    std::free(kept);
    NDR_CCONTEXT made = nullptr;
    EXPECT_EQ(CallEnumCreate(other, &foreignContext, user, 1, 1, query, &made), CFX_E_NOSERVER);
    EXPECT_EQ(made, nullptr);
    count = 9;
    EXPECT_EQ(CallEnumObjects(other, &foreignContext, user, query, &count, got), CFX_E_NOSERVER);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(CallEnumNext(owner, ids, 1, batch), S_OK);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(SameId(batch[0], all[2])) << "the foreign skip and reset changed nothing";
    // The other connection ending runs none of the owner's enumerators down.
    RpcBindingFree(&other);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CallEnumNext(owner, ids, 1, batch), S_OK);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_TRUE(SameId(batch[0], all[3]));

    // The kinds never pass for each other; an unknown number is nobody's.
    NdrClientContext enumAsCookie{owner, ids->value};
    EXPECT_EQ(CallGetOne(owner, cfxrpc::kGetObject, &enumAsCookie, user, all[0], got), CFX_E_NOSERVER);
    for (const uint32_t value : {context->value, 0x80001234u, 0u}) {
      NdrClientContext notAnEnumerator{owner, value};
      EXPECT_EQ(CallEnumNext(owner, value == 0 ? nullptr : &notAnEnumerator, 1, batch), CFX_E_NOSERVER) << value;
    }

    // A query the service cannot read: no handle.
    NDR_CCONTEXT refused = nullptr;
    EXPECT_TRUE(FAILED(CallEnumCreate(owner, context, user, 1, 1, Bytes{1, 0}, &refused)));
    EXPECT_EQ(refused, nullptr);

    // A destroyed enumerator's handle closes; kept by a client, it is stale.
    const uint32_t cloneValue = clone->value;
    EXPECT_EQ(CallDestroy(owner, &clone, cfxrpc::kEnumDestroy), S_OK);
    EXPECT_EQ(clone, nullptr);
    NdrClientContext stale{owner, cloneValue};
    EXPECT_EQ(CallEnumNext(owner, &stale, 1, batch), CFX_E_NOSERVER);
    NDR_CCONTEXT staleKept = HandleRecord(owner, cloneValue);
    EXPECT_EQ(CallDestroy(owner, &staleKept, cfxrpc::kEnumDestroy), E_INVALIDARG);
    EXPECT_NE(staleKept, nullptr);
    std::free(staleKept);

    // The rundown of a lost enumeration handle ends that enumerator alone.
    NDR_CCONTEXT lost = nullptr;
    ASSERT_EQ(CallEnumCreate(owner, context, user, 1, 1, query, &lost), S_OK);
    std::shared_ptr<CcfxRpcEnum> gone;
    cfxRpcEnumContext_rundown(Handle(lost->value));
    EXPECT_EQ(manager->GetEnumContext(Handle(lost->value), gone), CFX_E_NOSERVER);
    EXPECT_EQ(CallEnumNext(owner, ids, 1, batch), S_OK) << "the context and its other enumerators stay";
    std::free(lost);

    // A context's destruction takes its enumerators along.
    const uint32_t idsValue = ids->value, objectsValue = objects->value;
    EXPECT_EQ(CallDestroy(owner, &context), S_OK);
    EXPECT_EQ(CallEnumNext(owner, ids, 1, batch), CFX_E_NOSERVER);
    for (const uint32_t value : {idsValue, objectsValue})
      EXPECT_EQ(manager->GetEnumContext(Handle(value), gone), CFX_E_NOSERVER) << value;
    std::free(ids);
    std::free(objects);
    RpcBindingFree(&owner);
    StopRpcServer();
  });
}

// One raw connection: create, an ID enumerator, a batch of two, a count too
// large for the enumerator, a window that disagrees with its count, the
// destruction; each reply byte for byte.
TEST(RpcEnumerators, AnIdWalkByteForByte) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    auto local = ContextOf(first);
    for (uint32_t p = 1; p <= 3; ++p) MakeDevice(local->GetConfiguration(), 200 + p);
    const Bytes query = DeviceQuery();
    const std::vector<cfxID> all = InProcessIds(*local, query);
    ASSERT_GE(all.size(), 3u);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    const GUID server = AsGuid(kServerBytes);
    RawSession session(port);
    const Bytes created = session.Call(server, cfxrpc::kCreate, 1, CreateBody("{raw}", 0, kNewClient));
    ASSERT_EQ(created.size(), 28u + 28u);
    const Bytes slot(created.begin() + 32, created.begin() + 52);

    // The context, identity 0, objects and IDs set, the query counted twice.
    Bytes create = slot;
    Put32(create, 0), Put32(create, 1), Put32(create, 1);
    Put32(create, static_cast<uint32_t>(query.size())), Put32(create, static_cast<uint32_t>(query.size()));
    create.insert(create.end(), query.begin(), query.end());
    // The manager's first enumeration number: 1 with the top bit set, in a 20-byte slot; S_OK.
    Bytes body = {0x01, 0x00, 0x00, 0x80};
    body.insert(body.end(), 16, 0);
    Put32(body, 0);
    EXPECT_EQ(session.Call(server, cfxrpc::kEnumCreate, 2, create), ShortReply(kServerBytes, 2, body));
    const Bytes enumSlot(body.begin(), body.begin() + 20);

    // Count 2; the window: maximum 2, first 0, none sent.
    Bytes next = enumSlot;
    Put32(next, 2), Put32(next, 2), Put32(next, 0), Put32(next, 0);
    body.clear();
    Put32(body, 2), Put32(body, 0), Put32(body, 2);
    PutGuid(body, all[0]), PutGuid(body, all[1]);
    Put32(body, 2), Put32(body, 0);
    EXPECT_EQ(session.Call(server, cfxrpc::kEnumNext, 3, next), ShortReply(kServerBytes, 3, body));

    // The largest count there is: E_INVALIDARG and an empty window, nothing allocated for it.
    Bytes huge = enumSlot;
    Put32(huge, 0xFFFFFFFF), Put32(huge, 0xFFFFFFFF), Put32(huge, 0), Put32(huge, 0);
    body.clear();
    Put32(body, 0xFFFFFFFF), Put32(body, 0), Put32(body, 0), Put32(body, 0), Put32(body, 0x80070057);
    EXPECT_EQ(session.Call(server, cfxrpc::kEnumNext, 4, huge), ShortReply(kServerBytes, 4, body));
    // A window wider than the count is bad stub data (the connection stays).
    Bytes wider = enumSlot;
    Put32(wider, 1), Put32(wider, 2), Put32(wider, 0), Put32(wider, 0);
    EXPECT_EQ(session.Call(server, cfxrpc::kEnumNext, 5, wider), FaultReply(kServerBytes, 5, 1766));

    // Destroyed: a zero slot and S_OK; then the same handle is nobody's.
    EXPECT_EQ(session.Call(server, cfxrpc::kEnumDestroy, 6, enumSlot), ShortReply(kServerBytes, 6, Bytes(24, 0)));
    body.clear();
    Put32(body, 2), Put32(body, 0), Put32(body, 0), Put32(body, 0), Put32(body, 0x80040309);
    EXPECT_EQ(session.Call(server, cfxrpc::kEnumNext, 7, next), ShortReply(kServerBytes, 7, body));
    StopRpcServer();
  });
}

constexpr char kKilledPort[] = "CFX_RPC_KILLED_CLIENT_PORT";
constexpr char kKilledMark[] = "CFX_RPC_KILLED_CLIENT_MARK";

// Run by the test below as a process of its own: a client inside a client
// transaction with two open enumerators, waiting to be killed. It writes its
// cookie and enumeration handles to the mark file once all is in place.
TEST(RpcKilledClient, Run) {
  const char* port = std::getenv(kKilledPort);
  const char* mark = std::getenv(kKilledMark);
  if (port == nullptr || mark == nullptr) GTEST_SKIP() << "runs only as the killed-client test's helper";
  RPC_BINDING_HANDLE binding = BindTo(static_cast<uint16_t>(std::atoi(port)));
  uint32_t version = 0, last = 0;
  NDR_CCONTEXT context = nullptr, ids = nullptr, objects = nullptr;
  ASSERT_EQ(CallCreate(binding, L"{killed}", 0, kNewClient, &version, &context), S_OK);
  BOOL granted = 0;
  ASSERT_EQ(CallBeginTransaction(binding, context, static_cast<uint32_t>(::getpid()), 1, L"group", &granted, &last),
            S_OK);
  ASSERT_EQ(granted, 1);
  ASSERT_EQ(CallEnumCreate(binding, context, 0, 1, 1, DeviceQuery(), &ids), S_OK);
  ASSERT_EQ(CallEnumCreate(binding, context, 0, 1, 0, DeviceQuery(), &objects), S_OK);
  std::vector<GUID> batch;
  ASSERT_TRUE(SUCCEEDED(CallEnumNext(binding, ids, 1, batch)));
  const std::string temporary = std::string(mark) + ".part";
  {
    std::ofstream out(temporary);
    out << context->value << ' ' << ids->value << ' ' << objects->value << '\n';
  }
  ASSERT_EQ(std::rename(temporary.c_str(), mark), 0);
  for (;;) ::pause();
}

TEST(RpcEnumerators, AClientProcessKilledInsideATransactionLosesItsContextTransactionAndEnumerators) {
  CFX_IN_SERVER_INSTALLATION([] {
    using zk::qal::osdep::test::StartSelf;
    using zk::qal::osdep::test::WaitFor;
    using zk::qal::osdep::test::WaitForFile;
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    MakeDevice(ContextOf(first)->GetConfiguration(), 301);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    const std::string mark = "/tmp/cfxrpckilled" + std::to_string(::getpid());
    ::unlink(mark.c_str());
    const pid_t client = StartSelf("RpcKilledClient.Run", {{kKilledPort, std::to_string(port)}, {kKilledMark, mark}});
    ASSERT_TRUE(WaitForFile(mark)) << "the client process did not get its transaction and enumerators";
    uint32_t cookie = 0, ids = 0, objects = 0;
    {
      std::ifstream in(mark);
      in >> cookie >> ids >> objects;
    }
    ::unlink(mark.c_str());
    EXPECT_EQ(manager->GetServerContextCount(), 2u);
    std::shared_ptr<CcfxRpcEnum> found;
    for (const uint32_t handle : {ids, objects}) EXPECT_EQ(manager->GetEnumContext(Handle(handle), found), S_OK);
    found.reset();

    RPC_BINDING_HANDLE next = BindTo(port);
    uint32_t version = 0, last = 0;
    NDR_CCONTEXT context = nullptr;
    ASSERT_EQ(CallCreate(next, L"{next}", 0, kNewClient, &version, &context), S_OK);
    BOOL granted = 1;
    ASSERT_TRUE(SUCCEEDED(CallBeginTransaction(next, context, 77, 1, L"group", &granted, &last)));
    EXPECT_EQ(granted, 0) << "the client process holds the transaction";

    ::kill(client, SIGKILL);
    EXPECT_EQ(WaitFor(client), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContextCount() == 2; })) << "the killed client's context ends";
    std::shared_ptr<CcfxRpcContext> gone;
    EXPECT_EQ(manager->GetServerContext(static_cast<int32_t>(cookie), gone), CFX_E_NOSERVER);
    for (const uint32_t handle : {ids, objects})
      EXPECT_EQ(manager->GetEnumContext(Handle(handle), found), CFX_E_NOSERVER) << "enumerator " << handle;
    // The context ends after its last running operation: the grant may lag its removal.
    EXPECT_TRUE(WaitUntil([&] {
      return SUCCEEDED(CallBeginTransaction(next, context, 77, 1, L"group", &granted, &last)) && granted == 1;
    })) << "the transaction is free for the next client";
    EXPECT_EQ(CallEndTransaction(next, context, 77, 1, L"group"), S_OK);
    EXPECT_EQ(CallDestroy(next, &context), S_OK);
    RpcBindingFree(&next);
    StopRpcServer();
  });
}

// Export and import reach a file only for a local caller whose user the
// service knows; a caller that said it is remote, or another connection's
// cookie, reaches none; a name must hold its terminator within its count.
TEST(RpcFiles, ExportAndImportReachAFileOnlyForAKnownLocalUser) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    const cfxID device = MakeDevice(ContextOf(first)->GetConfiguration(), 401);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    RPC_BINDING_HANDLE owner = BindTo(port);
    RPC_BINDING_HANDLE other = BindTo(port);
    const std::string path = cfxtest::TestDir() + "/rpc-export.cfx";
    const std::wstring widePath(path.begin(), path.end());
    auto exists = [&] {
      struct stat info{};
      return ::stat(path.c_str(), &info) == 0;
    };

    uint32_t version = 0, change = 0, localUser = 0, remoteUser = 0;
    NDR_CCONTEXT localContext = nullptr, remoteContext = nullptr;
    ASSERT_EQ(CallCreate(owner, L"{local}", 0, kNewClient, &version, &localContext), S_OK);
    ASSERT_EQ(CallCreate(owner, L"{remote}", kCfxModeRemote, kNewClient, &version, &remoteContext), S_OK);
    ASSERT_EQ(CallRegisterUser(owner, localContext, cfxID{}, L"user", L"", 0, &localUser, &change), S_OK);
    ASSERT_EQ(CallRegisterUser(owner, remoteContext, cfxID{}, L"user", L"", 0, &remoteUser, &change), S_OK);
    NdrClientContext foreign{other, localContext->value};

    const struct {
      const char* what;
      RPC_BINDING_HANDLE binding;
      NDR_CCONTEXT context;
      uint32_t user;
      HRESULT result;
    } refusals[] = {{"a caller that said it is remote", owner, remoteContext, remoteUser, E_ACCESSDENIED},
                    {"another connection's cookie", other, &foreign, localUser, CFX_E_NOSERVER}};
    for (const auto& r : refusals) {
      EXPECT_EQ(CallExportToFile(r.binding, r.context, r.user, {device}, widePath), r.result) << r.what;
      EXPECT_FALSE(exists()) << r.what;
      Bytes server{1};
      uint32_t changeNumber = 5;
      EXPECT_EQ(CallImportFromFile(r.binding, r.context, r.user, widePath, server, &changeNumber), r.result) << r.what;
      EXPECT_TRUE(server.empty()) << r.what;
      EXPECT_EQ(changeNumber, 0u) << r.what;
    }

    // The loopback caller: its file when the service knows its user, else nothing.
    const bool userKnown = ContextOf(static_cast<int32_t>(localContext->value))->Caller().userKnown;
    std::printf("the local caller's user is %s\n", userKnown ? "known: a round trip" : "not known: refused");
    Bytes server;
    uint32_t changeNumber = 0;
    if (userKnown) {
      // What the configuration answers is the answer (the in-process storage
      // exports nothing); a failed export leaves no file.
      const HRESULT exported = CallExportToFile(owner, localContext, localUser, {device}, widePath);
      EXPECT_NE(exported, E_ACCESSDENIED);
      EXPECT_EQ(exists(), SUCCEEDED(exported));
      std::ofstream(path) << "not an export";
      EXPECT_NE(CallImportFromFile(owner, localContext, localUser, widePath, server, &changeNumber), E_ACCESSDENIED)
          << "the caller's own file is reached";
    } else {
      EXPECT_EQ(CallExportToFile(owner, localContext, localUser, {device}, widePath), E_ACCESSDENIED);
      EXPECT_FALSE(exists());
      EXPECT_EQ(CallImportFromFile(owner, localContext, localUser, widePath, server, &changeNumber), E_ACCESSDENIED);
      EXPECT_TRUE(server.empty());
    }

    // A name whose count ends before its terminator: bad stub data.
    const Bytes slot = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes exportName = slot;
    Put32(exportName, 0), Put32(exportName, 0), Put32(exportName, 0);  // identity, no IDs, an empty ID array
    Put32(exportName, 1), Put32(exportName, 1);
    exportName.insert(exportName.end(), {'a', 0});
    Bytes importName = slot;
    Put32(importName, 0), Put32(importName, 0), Put32(importName, 0);  // identity, a name of no characters
    const GUID interface = AsGuid(kServerBytes);
    EXPECT_EQ(RawCall(port, interface, cfxrpc::kExportToFile, 8, exportName), FaultReply(kServerBytes, 8, 1766));
    EXPECT_EQ(RawCall(port, interface, cfxrpc::kImportFromFile, 9, importName), FaultReply(kServerBytes, 9, 1766));

    EXPECT_EQ(CallDestroy(owner, &localContext), S_OK);
    EXPECT_EQ(CallDestroy(owner, &remoteContext), S_OK);
    RpcBindingFree(&owner);
    RpcBindingFree(&other);
    StopRpcServer();
  });
}

}  // namespace
}  // namespace svrtest
