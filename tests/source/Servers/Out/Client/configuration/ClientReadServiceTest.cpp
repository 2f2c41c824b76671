// The client library as a whole over a real cfxd whose storage the in-process
// library filled before it started (ReadConfiguration.h: 20,000 objects, 100,000
// under CFX_LONG_TESTS): an application's program reads all of it, every
// operation answers while the connection is lost and the next read after the
// reconnection reloads (remote reads counted where the storage proxy makes
// them, CountingCalls.h), and another process's commit reaches a held proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxQuery.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/IcfxClient.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/configuration/CountingCalls.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

using clienttest::CountingCalls;

// The presence of the variable decides, not its value. The fill program, the size of the ID list
// and the reader's arguments all take the count from here and so agree.
uint32_t ObjectCount() { return std::getenv("CFX_LONG_TESTS") != nullptr ? 100000u : 20000u; }

// Runs while globals are initialised, before main starts any test, so the counting hooks and the
// service's options are in place before a test first uses the service. The fill writes its IDs to
// the file that Ids() reads back. The bool exists only to give the lambda a variable to
// initialise.
[[maybe_unused]] const bool g_configured = [] {
  CountingCalls::Install();
  ServiceOptions options;
  options.fill = {CFX_FILL_PROGRAM, std::to_string(ObjectCount()), "@DIR@/fill.ids"};
  options.dictionaries = {{CFX_READ_DICTIONARY, readtest::kDictionaryIdentifier}};
  RunningService::Configure(options);
  return true;
}();

// The IDs the fill gave, in creation order.
const std::vector<cfxID>& Ids() {
  // Read once, on the first call, and kept for all tests. The file is a plain array of 16-byte
  // IDs, 320,000 bytes for 20,000 objects. A missing or short file gives an empty list rather than
  // a partly filled one, which SetUp then reports.
  static const std::vector<cfxID> ids = [] {
    std::vector<cfxID> read(ObjectCount());
    FILE* in = std::fopen(RunningService::Get().file("fill.ids").c_str(), "rb");
    if (in == nullptr || std::fread(read.data(), sizeof(cfxID), read.size(), in) != read.size()) read.clear();
    if (in != nullptr) std::fclose(in);
    return read;
  }();
  return ids;
}

// Every test gets its own connected configuration, while the service and the filled storage behind
// it are shared. A test that commits or kills the service has to leave both usable for the next
// one.
class ClientRead : public testing::Test {
 protected:
  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    UseService(RunningService::Get());
    // Checked before any test body runs, since the tests index Ids() without looking at its size.
    ASSERT_EQ(Ids().size(), ObjectCount()) << "the fill's IDs";
    HRESULT result = E_FAIL;
    // A private configuration per test: its object cache starts empty.
    configuration_ = Open(&result, cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE));
    ASSERT_EQ(result, S_OK);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no configuration.
    if (configuration_ != nullptr) Primary(configuration_)->Release();
  }
  // The view that applications use; the class has several interface bases, so the one meant is
  // picked explicitly.
  IcfxConfiguration6* c() { return Primary(configuration_); }
  // The same object through another interface, whose EnumObjects hands out objects where the one
  // of c() hands out IDs.
  IcfxFastStorage* fast() { return configuration_; }
  // Until the object proxy's reads are merged, the tests that need them skip.
  bool ReadsBuilt() {
    // Probes with the first object: both finding it and reading one value must give S_OK. If
    // GetObject fails, its result is kept as the answer.
    IcfxObject* object = nullptr;
    HRESULT probe = c()->GetObject(Ids()[0], &object);
    uint32_t value = 0;
    if (object != nullptr) probe = object->GetU32(readtest::kU32, &value);
    if (object != nullptr) object->Release();
    return probe == S_OK;
  }

  CcfxClientConfiguration* configuration_ = nullptr;
};

TEST_F(ClientRead, TheServiceServesTheFilledStorage) {
  // Asks the storage proxy directly, so the answers come from the service and not from the
  // configuration's object cache.
  IcfxRemoteStorage* storage = configuration_->StorageForTest();
  const uint32_t last = ObjectCount() - 1;
  // The ends of the range and a few between. An index the fill removed must answer CFX_E_NOOBJECT,
  // though its ID is still in the list.
  for (uint32_t i : {0u, 1u, 2u, 49u, last}) {
    unsigned char* body = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(storage->GetObject(0, &Ids()[i], &body, &size), readtest::IsRemoved(i) ? CFX_E_NOOBJECT : S_OK)
        << "object " << i;
    cfxFree(body);
  }
}

// The whole configuration read by an application's program (ReadClient.cpp).
TEST_F(ClientRead, AProgramOfLibcfxReadsTheWholeConfiguration) {
  if (!ReadsBuilt()) GTEST_SKIP() << "the object proxy's reads are not on this branch yet";
  // libcfx finds libcfxout through the directory file: in a mount namespace
  // of its own it names the build tree.
  const ClientRun run =
      RunClient("unshare",
                UnshareWithTree(cfxtest::TestDir() + "/ns", CFX_BUILD_TREE,
                                {CFX_READ_CLIENT, std::to_string(ObjectCount()), RunningService::Get().file("fill.ids")}),
                "reader", std::chrono::seconds(900));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  uint32_t removed = 0;
  // Removed objects keep their place in the ID file but cannot be read, so they are taken off the
  // expected count. Were 100 of 20,000 removed, the line would have to say "19900 19900".
  for (uint32_t i = 0; i < ObjectCount(); ++i) removed += readtest::IsRemoved(i) ? 1 : 0;
  EXPECT_EQ(ClientLines(run.out)["done"], std::to_string(ObjectCount() - removed) + " " +
                                              std::to_string(ObjectCount() - removed));
}

// Polls every 2 ms for at most 30 s. The condition is asked once more after the loop, so one that
// comes true right at the deadline still counts. It therefore runs at least twice and must bear
// being repeated.
bool Until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// A failed read gives 0xFFFFFFFF, so inside Until a passing failure simply looks like "not yet"
// and polling goes on.
uint32_t U32Of(IcfxObject* object) {
  uint32_t value = 0;
  return object->GetU32(readtest::kU32, &value) == S_OK ? value : 0xFFFFFFFF;
}

// Has a separate program set the value on count objects starting at index first. The program finds
// them through the same ID file, so the indices mean the same on both sides.
ClientRun CommitFromAnotherProcess(uint32_t first, uint32_t count, uint32_t value) {
  return RunClient(CFX_COMMIT_CLIENT,
                   {RunningService::Get().file("fill.ids"), std::to_string(ObjectCount()), std::to_string(first),
                    std::to_string(count), std::to_string(value)},
                   "commit");
}

TEST_F(ClientRead, AnotherProcessesCommitIsShownAfterItsNotification) {
  if (!ReadsBuilt()) GTEST_SKIP() << "the object proxy's reads are not on this branch yet";
  constexpr uint32_t kIndex = 301;
  IcfxObject* held = nullptr;
  ASSERT_EQ(c()->GetObject(Ids()[kIndex], &held), S_OK);
  // Besides checking the start value, this read makes the held proxy load its old state, so the
  // 4242 seen later has to come from a reload.
  EXPECT_EQ(U32Of(held), readtest::ValueU32(kIndex));
  const ClientRun run = CommitFromAnotherProcess(kIndex, 1, 4242);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The notification may come after the committing process ended: what a
  // read promises holds once it was applied here.
  EXPECT_TRUE(Until([&] { return U32Of(held) == 4242; })) << "the held proxy reloaded";
  {
    HRESULT result = E_FAIL;
    // A second private configuration with an empty cache has to fetch the object, which shows that
    // the value is in the service and not just in the held proxy.
    CcfxClientConfiguration* other = Open(&result, cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE));
    IcfxObject* fresh = nullptr;
    ASSERT_EQ(Primary(other)->GetObject(Ids()[kIndex], &fresh), S_OK);
    EXPECT_EQ(U32Of(fresh), 4242u) << "a configuration that never held it";
    fresh->Release();
    Primary(other)->Release();
  }
  IcfxObject* again = nullptr;
  ASSERT_EQ(c()->GetObject(Ids()[kIndex], &again), S_OK);
  // The cache hands out the very proxy that is still held, with a further reference, hence the two
  // releases below.
  EXPECT_EQ(again, held) << "one proxy per object";
  EXPECT_EQ(U32Of(again), 4242u);
  again->Release();
  held->Release();
}

// The local change queue does not see the service go: the next call does.
void LoseConnection(CcfxClientConfiguration* configuration) {
  // An ID outside the storage. With the service running it would be answered as a missing object;
  // CFX_E_NOSERVER shows that the call did not get through.
  cfxID nobody = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  unsigned char* body = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(configuration->StorageForTest()->GetObject(0, &nobody, &body, &size), CFX_E_NOSERVER);
  cfxFree(body);
  // The failed call only sets the disconnection going; the flag may follow later, so it is waited
  // for before the tests rely on it.
  EXPECT_TRUE(Until([configuration] { return configuration->IsDisconnected() == 1; }));
}

TEST_F(ClientRead, WhileDisconnectedEveryOperationAnswersSoAndAReconnectionReloads) {
  if (!ReadsBuilt()) GTEST_SKIP() << "the object proxy's reads are not on this branch yet";
  constexpr uint32_t kIndex = 410;  // holds a blob
  ASSERT_TRUE(readtest::HasBlob(kIndex));
  IcfxObject* object = nullptr;
  IcfxClass* klass = nullptr;
  IcfxBlob* blob = nullptr;
  IcfxQuery* query = nullptr;
  IUnknown* remote = nullptr;
  IcfxEnumObject* objects = nullptr;
  IcfxEnumID* ids = nullptr;
  IcfxEnumID* classes = nullptr;
  IcfxEnumStorage* enumStorage = nullptr;
  // Everything the cases call into is fetched while the service still runs, because afterwards
  // these very calls are refused.
  ASSERT_EQ(c()->GetObject(Ids()[kIndex], &object), S_OK);
  ASSERT_EQ(c()->GetClass(readtest::kLeafClass, &klass), S_OK);
  ASSERT_EQ(object->GetBlob(readtest::kBlob, &blob), S_OK);
  ASSERT_EQ(c()->CreateObjectQuery(readtest::kItemClass, 1, 0, &query), S_OK);
  // The enumerators that walk the service's answer batch by batch.
  ASSERT_EQ(c()->QueryInterface(IID_IcfxEnumStorage, reinterpret_cast<void**>(&enumStorage)), S_OK);
  ASSERT_EQ(enumStorage->EnumObjects(query, 0, &remote), S_OK);
  // Both enumerators are interfaces of the one remote answer, each with its own reference to
  // release.
  ASSERT_EQ(remote->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects)), S_OK);
  ASSERT_EQ(remote->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&ids)), S_OK);
  ASSERT_EQ(c()->EnumClasses(nullptr, &classes), S_OK);

  RunningService& service = RunningService::Get();
  ASSERT_TRUE(service.kill());
  LoseConnection(configuration_);
  uint32_t u32 = 0;
  int32_t i32 = 0;
  uint32_t n = 0;
  wchar_t* text = nullptr;
  IcfxObject* got = nullptr;
  IcfxClass* gotClass = nullptr;
  IcfxEnumAttributeID* attributes = nullptr;
  IcfxMetaAttribute* meta = nullptr;
  IcfxBlob* gotBlob = nullptr;
  IcfxEnumObject* gotObjects = nullptr;
  IcfxEnumID* gotIds = nullptr;
  IcfxQuery* gotQuery = nullptr;
  unsigned char bytes[8];
  cfxID id{};
  cfxID kinds[] = {readtest::kItemClass};
  IcfxObject* targets[4] = {};
  cfxID idBatch[4];
  // One call for each operation, run after the connection is lost. The rows marked (null) pass a
  // null output on purpose: they must report the lost connection too, so that check has to come
  // before the check of the arguments. The lambdas capture by reference, so the variables above
  // must outlive the loop.
  const struct {
    const char* what;
    std::function<HRESULT()> call;
  } cases[] = {
      {"object GetID", [&] { return object->GetID(&id); }},
      {"object GetU32", [&] { return object->GetU32(readtest::kU32, &u32); }},
      {"object GetU32 (null)", [&] { return object->GetU32(readtest::kU32, nullptr); }},
      {"object GetI32", [&] { return object->GetI32(readtest::kI32, &i32); }},
      {"object GetString (null)", [&] { return object->GetString(readtest::kString, nullptr); }},
      {"object GetU32Array", [&] { return object->GetU32Array(readtest::kU32Array, 4, &u32, &n); }},
      {"object GetReference", [&] { return object->GetReference(readtest::kReference, &got); }},
      {"object GetReferenceArray", [&] { return object->GetReferenceArray(readtest::kReferenceArray, 4, targets, &n); }},
      {"object GetBlob", [&] { return object->GetBlob(readtest::kBlob, &gotBlob); }},
      {"object GetClass", [&] { return object->GetClass(&gotClass); }},
      {"object IsType", [&] { return object->IsType(1, kinds, &i32); }},
      {"object EnumAttributes (null)", [&] { return object->EnumAttributes(nullptr); }},
      {"object SetU32", [&] { return object->SetU32(readtest::kU32, 1); }},
      {"class GetName", [&] { return klass->GetName(&text); }},
      {"class GetBaseClass (null)", [&] { return klass->GetBaseClass(nullptr); }},
      {"class GetMetaAttribute", [&] { return klass->GetMetaAttribute(readtest::kU32, &meta); }},
      {"class EnumMetaAttributes", [&] { return klass->EnumMetaAttributes(&attributes); }},
      {"class GetU32", [&] { return klass->GetU32(readtest::kClassOnlyU32, &u32); }},
      {"blob GetBytes", [&] { return blob->GetBytes(sizeof bytes, bytes, &n); }},
      {"blob GetBytes (null)", [&] { return blob->GetBytes(sizeof bytes, bytes, nullptr); }},
      {"enumerator Next", [&] { return objects->Next(4, targets, &n); }},
      {"enumerator Skip", [&] { return objects->Skip(1); }},
      {"enumerator Reset", [&] { return objects->Reset(); }},
      {"ID enumerator Next", [&] { return ids->Next(4, idBatch, &n); }},
      {"ID enumerator Skip", [&] { return ids->Skip(1); }},
      {"class enumerator Next", [&] { return classes->Next(4, idBatch, &n); }},
      {"class enumerator Reset", [&] { return classes->Reset(); }},
      {"GetObject", [&] { return c()->GetObject(Ids()[kIndex + 1], &got); }},
      {"GetClass (null)", [&] { return c()->GetClass(readtest::kItemClass, nullptr); }},
      {"EnumObjects with a query", [&] { return fast()->EnumObjects(query, &gotObjects); }},
      {"EnumObjects of IDs (null)", [&] { return c()->EnumObjects(query, nullptr); }},
      {"EnumClasses", [&] { return c()->EnumClasses(nullptr, &gotIds); }},
      {"CreateObjectQuery", [&] { return c()->CreateObjectQuery(readtest::kItemClass, 1, 0, &gotQuery); }},
  };
  // The name in the message tells which row failed, and EXPECT lets the remaining rows run.
  for (const auto& op : cases) EXPECT_EQ(op.call(), CFX_E_DISCONNECTED) << op.what;
  // None of the refused calls may leave an object behind; a non-null pointer here would be a
  // reference nobody releases.
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(gotClass, nullptr);
  EXPECT_EQ(gotBlob, nullptr);
  EXPECT_EQ(gotObjects, nullptr);
  EXPECT_EQ(gotIds, nullptr);
  EXPECT_EQ(gotQuery, nullptr);

  // The remote enumerators go while the connection is lost: they hold the
  // storage's binding, which a reconnection replaces.
  for (IUnknown* each : std::initializer_list<IUnknown*>{classes, ids, objects, remote}) each->Release();

  // Back: the next read that refreshes asks the service again.
  ASSERT_TRUE(service.relaunch());
  // The same URL and private mode as in SetUp, so the existing configuration is connected again
  // and the proxies taken before the loss remain in use.
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE);
  BOOL changed = 0;
  ASSERT_EQ(c()->Reconnect2(&options, &changed), S_OK);
  // Taken after the reconnection, so that reads made by Reconnect2 itself do not enter the count.
  const uint32_t before = CountingCalls::Count(clienttest::Read::kObject);
  EXPECT_EQ(U32Of(object), readtest::ValueU32(kIndex));
  // Exactly one remote read: none would mean that the value came from the state held before the
  // loss, and two that one access loaded the object twice.
  EXPECT_EQ(CountingCalls::Count(clienttest::Read::kObject), before + 1) << "the object reloaded once";
  n = 0;
  // The blob fetched before the loss works again. S_FALSE says that the eight bytes were filled
  // and more remain, so n must equal the buffer's size.
  EXPECT_EQ(blob->GetBytes(sizeof bytes, bytes, &n), S_FALSE) << "a longer blob";
  EXPECT_EQ(n, sizeof bytes);
  // These outlived the reconnection, unlike the remote enumerators, and go before TearDown
  // releases the configuration they came from.
  for (IUnknown* each :
       std::initializer_list<IUnknown*>{enumStorage, query, blob, klass, object})
    each->Release();
}

}  // namespace
}  // namespace outtest
