// A client configuration's reads over the program's real cfxd: objects and
// classes through its cache, misses remembered only when the service said so,
// the service found gone, the ID-only reply entry, and queries. The remote
// calls are counted by a table of proxy calls that passes each one on to the
// real stub (and can answer one call with a failure of its own instead).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/CcfxClientClass.h"
#include "source/Servers/Out/Client/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/CcfxClientObject.h"
#include "source/Servers/Out/Client/CcfxClientQuery.h"
#include "source/Servers/Out/Client/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/cfxRpcProxyCalls.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "tests/source/Servers/Out/Client/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace outtest {
namespace {

// Checks when a client configuration answers from its cache and when it goes to the running
// service. The reads under test pass through a table of proxy calls, in which two entries are
// replaced by functions that count under g_lock and then forward to the real calls. Two switches
// alter replies: one makes the next GetObject call fail, the other shortens by-class replies to a
// bare ID. The table and its counters serve the whole suite and are not reset, so each test uses
// IDs with a first word of its own or compares with a count taken earlier.
constexpr GUID kDisplayedClass = {0xc6f302b8, 0x5260, 0x43c3, {0xa8, 0x1d, 0xbf, 0x74, 0x1e, 0x6d, 0x3a, 0x80}};
constexpr GUID kBusClass = {0x94eb0249, 0xe15a, 0x4d37, {0x81, 0xc2, 0x8b, 0x15, 0x1a, 0x80, 0x0d, 0x61}};

// ---- The counting table

std::mutex g_lock;
// IDs with the same first word would share one count, so a new test needs first words that no
// other test uses.
std::map<uint32_t, int> g_getObjectCalls;  // by the ID's first word
// One total for all objects and classes, so a test has to take its value beforehand and compare
// the difference.
int g_byClassCalls = 0;
// Good for a single call: the call that meets the failure also clears it.
std::atomic<HRESULT> g_failNextGetObject{S_OK};
// Stays on until the test switches it off, unlike the one-time failure above.
std::atomic<bool> g_idOnlyReplies{false};

uint32_t Tag(const cfxID* id) { return id->Data1; }

HRESULT CountingGetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                          uint32_t* size) {
  {
    // The lock covers only the count and is free again before the remote call, so a slow call does
    // not hold up the functions that read the counts.
    std::lock_guard<std::mutex> guard(g_lock);
    // Counted before a failure is injected, so a call that is made to fail still counts as having
    // asked the service.
    ++g_getObjectCalls[Tag(id)];
  }
  // Reading and clearing in one atomic step gives the failure to exactly one call, even when calls
  // run on several threads.
  const HRESULT failure = g_failNextGetObject.exchange(S_OK);
  if (failure != S_OK) return failure;
  return cfxRealProxyCalls().getObject(context, identity, id, buffer, size);
}

// With g_idOnlyReplies, a reply of one body becomes the reply of that
// object's ID alone, as the service sends it to a client that holds the body.
HRESULT CountingGetObjectsByClass(NDR_CCONTEXT context, uint32_t identity, uint32_t count, const cfxID* objectIDs,
                                  const cfxID* classIDs, unsigned char** buffer, uint32_t* size) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_byClassCalls;
  }
  const HRESULT result = cfxRealProxyCalls().getObjectsByClass(context, identity, count, objectIDs, classIDs,
                                                               buffer, size);
  // Only a successful reply for a single object that is large enough to hold a body is rewritten;
  // everything else passes through as the service sent it.
  if (result != S_OK || !g_idOnlyReplies || count != 1 || *size < 4 + kCfxReplyMinBody) return result;
  // Comes from cfxAlloc because it takes the place of a buffer that is released with cfxFree.
  auto* reply = static_cast<unsigned char*>(cfxAlloc(4 + kCfxReplyIdSize));
  const uint32_t entry = kCfxReplyIdOnly;
  std::memcpy(reply, &entry, 4);  // little-endian on every target this runs on
  // In the full reply the ID begins 8 bytes in, 4 bytes after the entry word; in the short reply
  // it follows the entry word directly.
  std::memcpy(reply + 4, *buffer + 4 + 4, kCfxReplyIdSize);
  // The service's buffer may go only now, after the ID has been copied out of it.
  cfxFree(*buffer);
  *buffer = reply;
  *size = 4 + kCfxReplyIdSize;
  return result;
}

CcfxRpcProxyCalls& CountingCalls() {
  // Static, because the address of the table is handed to the proxy code and has to stay valid
  // after this function returns. The other entries stay as copied from the real table.
  static CcfxRpcProxyCalls calls = [] {
    CcfxRpcProxyCalls c = cfxRealProxyCalls();
    c.getObject = CountingGetObject;
    c.getObjectsByClass = CountingGetObjectsByClass;
    return c;
  }();
  return calls;
}

int GetObjectCalls(const cfxID& id) {
  std::lock_guard<std::mutex> guard(g_lock);
  // For an ID that was never read, the lookup adds an entry of zero, so the answer is 0 and not an
  // error.
  return g_getObjectCalls[Tag(&id)];
}

int ByClassCalls() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_byClassCalls;
}

// Every test's objects have IDs of their own (the first word).
cfxID Id(uint32_t tag) { return cfxID{tag, 0x74c, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}}; }

class ClientConfigurationReads : public testing::Test {
 protected:
  // Runs once, before the first SetUp opens a configuration, so the counting covers each
  // configuration's calls from the start.
  static void SetUpTestSuite() { cfxSetProxyCallsForTest(&CountingCalls()); }

  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    // Only the first test finds no URL and has to choose the service; the later ones keep using
    // it.
    if (Url().empty()) UseService(RunningService::Get());
    // A private configuration: its cache is this test's alone, and it can
    // be reconnected.
    cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
    options.flags |= CFX_STARTUP_MODE;
    options.mode = CFX_MODE_PRIVATE;
    HRESULT opened = E_FAIL;
    config_ = Open(&opened, options);
    ASSERT_EQ(opened, S_OK);
  }
  void TearDown() override {
    // The pointer is still null when SetUp ended before it opened a configuration.
    if (config_ != nullptr) Primary(config_)->Release();
  }

  void AddDevices(std::initializer_list<cfxID> ids) {
    svrtest::ChangeBuffer changes;
    for (const cfxID& id : ids) changes.Add(kDeviceClass, id);
    // The devices are committed through the storage proxy and not created as client objects, so
    // the first read of each still has to ask the service. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(config_->StorageForTest()), 0xFFFFFFFE,
                                 changes.Bytes()),
              S_OK);
  }

  CcfxClientConfiguration* config_ = nullptr;
};

TEST_F(ClientConfigurationReads, ARepeatedReadAndARepeatedMissAskTheServiceOnce) {
  const cfxID present = Id(0x1001);
  const cfxID missing = Id(0x1002);
  AddDevices({present});
  CcfxClientObject* first = nullptr;
  CcfxClientObject* second = nullptr;
  ASSERT_EQ(config_->InternalGetObject(present, &first), S_OK);
  ASSERT_EQ(config_->InternalGetObject(present, &second), S_OK);
  // Both reads give the same client object, but each adds a reference, hence the two releases
  // below.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(zk::qal::GuidEquals(first->Values().ObjectID(), present));
  EXPECT_TRUE(zk::qal::GuidEquals(first->Values().ClassID(), kDeviceClass));
  first->Release();
  second->Release();
  EXPECT_EQ(GetObjectCalls(present), 1);

  for (int i = 0; i < 2; ++i) {
    // A junk value that is not null shows that each miss clears the pointer, the remembered one
    // included.
    CcfxClientObject* none = reinterpret_cast<CcfxClientObject*>(1);
    EXPECT_EQ(config_->InternalGetObject(missing, &none), CFX_E_NOOBJECT);
    EXPECT_EQ(none, nullptr);
  }
  // Two misses and one call: the second answer came from the client's own memory.
  EXPECT_EQ(GetObjectCalls(missing), 1);

  // The nil ID asks nobody.
  CcfxClientObject* none = nullptr;
  EXPECT_EQ(config_->InternalGetObject(kCfxNilID, &none), CFX_E_NOOBJECT);
  IcfxObject* object = nullptr;
  EXPECT_EQ(config_->GetObject(kCfxNilID, &object), CFX_E_NOOBJECT);
  EXPECT_EQ(GetObjectCalls(kCfxNilID), 0);
}

TEST_F(ClientConfigurationReads, AMissAfterATransientFailureAsksAgain) {
  const cfxID late = Id(0x2001);
  const cfxID absent = Id(0x2002);
  CcfxClientObject* proxy = nullptr;
  // The object exists, but the service's first answer is a failure of the moment.
  AddDevices({late});
  g_failNextGetObject = E_OUTOFMEMORY;
  EXPECT_EQ(config_->InternalGetObject(late, &proxy), E_OUTOFMEMORY);
  ASSERT_EQ(config_->InternalGetObject(late, &proxy), S_OK);
  proxy->Release();
  // One call met the injected failure and one reached the service. Had the failure been remembered
  // as a miss, the second read would not have found the object.
  EXPECT_EQ(GetObjectCalls(late), 2);

  g_failNextGetObject = CFX_E_DATABASE;
  EXPECT_EQ(config_->InternalGetObject(absent, &proxy), CFX_E_DATABASE);
  EXPECT_EQ(config_->InternalGetObject(absent, &proxy), CFX_E_NOOBJECT);
  EXPECT_EQ(config_->InternalGetObject(absent, &proxy), CFX_E_NOOBJECT);
  // Of three reads, the first met the injected failure, the second got the service's own answer
  // that there is no such object, and the third was answered from memory.
  EXPECT_EQ(GetObjectCalls(absent), 2);
  // Neither failure says that the service is gone, so the configuration stays connected.
  EXPECT_EQ(config_->IsDisconnected(), 0);
}

TEST_F(ClientConfigurationReads, TheServiceFoundGoneMarksDisconnectedAndTheReadAfterReconnectionAsks) {
  const cfxID id = Id(0x3001);
  CcfxClientObject* proxy = nullptr;
  g_failNextGetObject = CFX_E_NOSERVER;
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), CFX_E_NOSERVER);
  EXPECT_EQ(config_->IsDisconnected(), 1);
  // The error changes from CFX_E_NOSERVER to CFX_E_DISCONNECTED because the configuration now
  // refuses by itself, without trying the service.
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), CFX_E_DISCONNECTED);
  IcfxObject* object = nullptr;
  EXPECT_EQ(config_->GetObject(id, &object), CFX_E_DISCONNECTED);
  // Only the read that found the service gone made a call; the two refused ones did not.
  EXPECT_EQ(GetObjectCalls(id), 1);

  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  BOOL changed = 1;
  ASSERT_TRUE(SUCCEEDED(config_->Reconnect2(&options, &changed)));
  ASSERT_EQ(config_->IsDisconnected(), 0);
  // No device with this ID was ever added, so CFX_E_NOOBJECT is the service's real answer, and the
  // count of 2 shows that it was asked.
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), CFX_E_NOOBJECT);
  EXPECT_EQ(GetObjectCalls(id), 2);
}

TEST_F(ClientConfigurationReads, ReadsByClassUseTheCachedProxyOnlyWhenItIsOfThatClass) {
  const cfxID id = Id(0x4001);
  AddDevices({id});
  CcfxClientObject* cached = nullptr;
  // This read puts the object into the cache, which the cases below depend on.
  ASSERT_EQ(config_->InternalGetObject(id, &cached), S_OK);
  const int byClass = ByClassCalls();

  struct Case {
    const char* name;
    cfxID classID;
    HRESULT expected;
    int remoteCalls;
  };
  const Case cases[] = {
      {"own class", kDeviceClass, S_OK, 0},
      {"an ancestor", kDisplayedClass, S_OK, 0},
      {"any class", kCfxNilID, S_OK, 0},
      {"an unrelated class: the service decides", kBusClass, CFX_E_NOOBJECT, 1},
  };
  // Carries the expected total from case to case: it stays at the starting value for the first
  // three and rises by one for the unrelated class.
  int calls = byClass;
  for (const Case& c : cases) {
    CcfxClientObject* found = nullptr;
    cfxID objectID = id;
    cfxID classID = c.classID;
    EXPECT_EQ(config_->InternalGetObjects(1, &objectID, &classID, &found, false), c.expected) << c.name;
    calls += c.remoteCalls;
    EXPECT_EQ(ByClassCalls(), calls) << c.name;
    if (c.expected == S_OK) {
      // The same pointer as the cached object, so no second client object was made for the ID.
      EXPECT_EQ(found, cached) << c.name;
    }
    // A hit in the cache hands out a reference of its own too.
    if (found != nullptr) found->Release();
  }
  cached->Release();

  CcfxClientObject* found = nullptr;
  cfxID objectID = id;
  // More than one object per call is not supported, while a count of 0 succeeds with nothing to
  // do.
  EXPECT_EQ(config_->InternalGetObjects(2, &objectID, &objectID, &found, false), E_NOTIMPL);
  EXPECT_EQ(config_->InternalGetObjects(0, &objectID, &objectID, &found, false), S_OK);
}

TEST_F(ClientConfigurationReads, AnIdOnlyReplyEntryMakesOneFurtherCallForTheBody) {
  const cfxID id = Id(0x5001);
  AddDevices({id});
  g_idOnlyReplies = true;
  CcfxClientObject* proxy = nullptr;
  cfxID objectID = id;
  cfxID classID = kDeviceClass;
  const HRESULT result = config_->InternalGetObjects(1, &objectID, &classID, &proxy, false);
  // Switched off before the ASSERT, which would otherwise leave the test with the switch still on
  // for those that follow.
  g_idOnlyReplies = false;
  ASSERT_EQ(result, S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(proxy->Values().ObjectID(), id));
  // This is the further call for the body. The by-class call that brought the bare ID is counted
  // separately.
  EXPECT_EQ(GetObjectCalls(id), 1);
  // Cached now: a plain read asks nobody.
  CcfxClientObject* again = nullptr;
  ASSERT_EQ(config_->InternalGetObject(id, &again), S_OK);
  EXPECT_EQ(again, proxy);
  EXPECT_EQ(GetObjectCalls(id), 1);
  again->Release();
  proxy->Release();
}

TEST_F(ClientConfigurationReads, ClassesAreReadOnceAndAMissingClassIsRemembered) {
  IcfxClass* first = nullptr;
  IcfxClass* second = nullptr;
  ASSERT_EQ(config_->GetClass(kDeviceClass, &first), S_OK);
  ASSERT_EQ(config_->GetClass(kDeviceClass, &second), S_OK);
  EXPECT_EQ(first, second);
  wchar_t* name = nullptr;
  ASSERT_EQ(first->GetName(&name), S_OK);
  EXPECT_EQ(std::wstring(name), L"Device");
  // GetName hands over a string that the caller has to free with cfxFree.
  cfxFree(name);
  int32_t index = -1;
  cfxID ancestor = kDisplayedClass;
  // Device has the displayed class among its ancestors; the test of reads by class relies on the
  // same relation.
  EXPECT_EQ(first->IsType(1, &ancestor, &index), S_OK);
  first->Release();
  second->Release();

  const cfxID noClass = Id(0x6001);
  IcfxClass* none = nullptr;
  const HRESULT missing = config_->GetClass(noClass, &none);
  EXPECT_TRUE(FAILED(missing));
  EXPECT_EQ(none, nullptr);
  // The exact error is not fixed by the test; the repeated request only has to give the same one
  // as the first.
  EXPECT_EQ(config_->GetClass(noClass, &none), missing);
  EXPECT_EQ(config_->GetClass(kDeviceClass, nullptr), E_POINTER);
}

// A query of another implementation: answers IcfxQuery, not the private identity.
class ForeignQuery : public IcfxQuery {
 public:
  // Answers the two public interfaces without counting a reference, since the object lives on the
  // stack. A request for any other identity fails, which is how the configuration can tell that
  // the query is not its own.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (std::memcmp(&iid, &IID_IcfxQuery, 16) == 0 || std::memcmp(&iid, &IID_IUnknown, 16) == 0) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT AddI32Term(cfxAttributeID, int32_t) override { return S_OK; }
  HRESULT AddU32Term(cfxAttributeID, uint32_t) override { return S_OK; }
  HRESULT AddF64Term(cfxAttributeID, double) override { return S_OK; }
  HRESULT AddStringTerm(cfxAttributeID, const wchar_t*) override { return S_OK; }
  HRESULT AddGuidTerm(cfxAttributeID, GUID) override { return S_OK; }
};

TEST_F(ClientConfigurationReads, QueriesAreMadeForExistingClassesAndForeignOnesAreRefused) {
  IcfxQuery* query = nullptr;
  ASSERT_EQ(config_->CreateObjectQuery(kDeviceClass, 1, 0, &query), S_OK);
  CcfxClientQuery* own = nullptr;
  // Succeeds only for the client's own kind of query and gives a reference, released separately
  // from the one on the public interface.
  ASSERT_EQ(CcfxClientQuery::FromInterface(query, &own), S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(own->Record()->classID, kDeviceClass));
  own->Release();
  query->Release();
  // The class has to exist when the query is made; an unknown one is refused here and not later,
  // at the enumeration.
  EXPECT_TRUE(FAILED(config_->CreateClassQuery(Id(0x7001), 1, 0, &query)));
  EXPECT_EQ(config_->CreateObjectQuery(kDeviceClass, 1, 0, nullptr), E_POINTER);

  ForeignQuery foreign;
  IcfxEnumObject* objects = nullptr;
  // Being a working IcfxQuery is not enough: the configuration needs the record inside its own
  // kind of query.
  EXPECT_EQ(config_->EnumObjects(&foreign, &objects), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(objects, nullptr);
}

}  // namespace
}  // namespace outtest
