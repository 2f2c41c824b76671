// A client configuration's reads over the program's real cfxd: objects and
// classes through its cache, misses remembered only when the service said so,
// the service found gone, the ID-only reply entry, and queries. The remote
// calls are counted by a table of proxy calls that passes each one on to the
// real stub (and can answer one call with a failure of its own instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/configuration/ForeignQuery.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Stub/StubTestPoints.h"

namespace outtest {
namespace {

constexpr GUID kDisplayedClass = {0xc6f302b8, 0x5260, 0x43c3, {0xa8, 0x1d, 0xbf, 0x74, 0x1e, 0x6d, 0x3a, 0x80}};
constexpr GUID kBusClass = {0x94eb0249, 0xe15a, 0x4d37, {0x81, 0xc2, 0x8b, 0x15, 0x1a, 0x80, 0x0d, 0x61}};

// ---- The counting table

std::mutex g_lock;
std::map<uint32_t, int> g_getObjectCalls;  // by the ID's first word
int g_byClassCalls = 0;
std::atomic<HRESULT> g_failNextGetObject{S_OK};
std::atomic<bool> g_idOnlyReplies{false};
std::atomic<bool> g_damageNextBody{false};
std::vector<uint32_t> g_missingTags;  // answered as objects the service does not have

uint32_t Tag(const cfxID* id) { return id->Data1; }

HRESULT CountingGetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                          uint32_t* size) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_getObjectCalls[Tag(id)];
  }
  const HRESULT failure = g_failNextGetObject.exchange(S_OK);
  if (failure != S_OK) return failure;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (uint32_t tag : g_missingTags)
      if (tag == Tag(id)) return CFX_E_NOOBJECT;
  }
  const HRESULT result = cfxRealProxyCalls().getObject(context, identity, id, buffer, size);
  if (result != S_OK || !g_damageNextBody.exchange(false)) return result;
  // The head kept (version, IDs, number: 40 bytes), then one string array
  // whose second string claims more units than the reply holds.
  constexpr uint32_t kHead = 40;
  const unsigned char list[] = {1, 0, 0, 0, 0x0B, 0, 0xC0, 0xB8, 11, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 100, 0, 0, 0};
  auto* damaged = static_cast<unsigned char*>(cfxAlloc(kHead + sizeof list));
  std::memcpy(damaged, *buffer, kHead);
  std::memcpy(damaged + kHead, list, sizeof list);
  cfxFree(*buffer);
  *buffer = damaged;
  *size = kHead + sizeof list;
  return result;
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
  if (result != S_OK || !g_idOnlyReplies || count != 1 || *size < 4 + kCfxReplyMinBody) return result;
  auto* reply = static_cast<unsigned char*>(cfxAlloc(4 + kCfxReplyIdSize));
  const uint32_t entry = kCfxReplyIdOnly;
  std::memcpy(reply, &entry, 4);  // little-endian on every target this runs on
  std::memcpy(reply + 4, *buffer + 4 + 4, kCfxReplyIdSize);
  cfxFree(*buffer);
  *buffer = reply;
  *size = 4 + kCfxReplyIdSize;
  return result;
}

CcfxRpcProxyCalls& CountingCalls() {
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
  return g_getObjectCalls[Tag(&id)];
}

int ByClassCalls() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_byClassCalls;
}

void Let(CcfxClientObject* proxy) { static_cast<IcfxObject2*>(proxy)->Release(); }

// Every test's objects have IDs of their own (the first word).
cfxID Id(uint32_t tag) { return cfxID{tag, 0x74c, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}}; }

constexpr uint32_t kProductNumber = 0x58C00010;  // u32 of a device
constexpr uint32_t kDependencies = 0xE2C0C005;  // reference array of every configured object
constexpr uint32_t kDisplayName = 0xB8C0000B;    // string of every displayed object

// One commit that sets one attribute of one device to `value` (type byte, then
// the value's stream form).
std::vector<unsigned char> Modifying(const cfxID& object, uint32_t attribute, unsigned char type,
                                     const std::vector<unsigned char>& value) {
  using svrtest::ChangeBuffer;
  std::vector<unsigned char> out;
  for (uint32_t word : {1u, 0u, 0u, 1u}) ChangeBuffer::U32(out, word);
  ChangeBuffer::Guid(out, GUID{});
  for (uint32_t word : {0u, 0u, 0u, 1u, 3u}) ChangeBuffer::U32(out, word);  // no name, adds, child adds; one modify
  ChangeBuffer::Guid(out, object);
  ChangeBuffer::Guid(out, kDeviceClass);
  for (uint32_t word : {0u, 0u, 0u, 1u, attribute}) ChangeBuffer::U32(out, word);
  out.push_back(type);
  out.insert(out.end(), value.begin(), value.end());
  ChangeBuffer::U32(out, 0);  // removes
  ChangeBuffer::U32(out, 0);  // nested lists
  return out;
}

std::vector<unsigned char> SettingDependencies(const cfxID& object, const std::vector<cfxID>& targets) {
  std::vector<unsigned char> value;
  svrtest::ChangeBuffer::U32(value, static_cast<uint32_t>(targets.size()));
  for (const cfxID& target : targets) {
    svrtest::ChangeBuffer::Guid(value, target);
    value.insert(value.end(), 20, 0);  // the reserved bytes and the object word
  }
  return Modifying(object, kDependencies, 12, value);
}

std::vector<unsigned char> Naming(const cfxID& object, const std::wstring& name) {
  std::vector<unsigned char> value;
  svrtest::ChangeBuffer::U32(value, static_cast<uint32_t>(name.size()));
  for (wchar_t c : name) {
    value.push_back(static_cast<unsigned char>(c & 0xFF));
    value.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
  }
  return Modifying(object, kDisplayName, 4, value);
}

class ClientConfigurationReads : public testing::Test {
 protected:
  static void SetUpTestSuite() { cfxSetProxyCallsForTest(&CountingCalls()); }

  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    UseService(RunningService::Get());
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
    if (config_ != nullptr) Primary(config_)->Release();
  }

  void AddDevices(std::initializer_list<cfxID> ids) {
    svrtest::ChangeBuffer changes;
    for (const cfxID& id : ids) changes.Add(kDeviceClass, id);
    Commit(changes.Bytes());
  }

  void Commit(const std::vector<unsigned char>& bytes) {
    // As the configuration's own commit: its notification does not come back
    // to cache the objects behind the reads' backs.
    ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(config_->StorageForTest()),
                                 config_->ObserverCookieForTest(), bytes),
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
  EXPECT_EQ(first, second);
  EXPECT_TRUE(zk::qal::GuidEquals(first->Values().ObjectID(), present));
  EXPECT_TRUE(zk::qal::GuidEquals(first->Values().ClassID(), kDeviceClass));
  Let(first);
  Let(second);
  EXPECT_EQ(GetObjectCalls(present), 1);

  for (int i = 0; i < 2; ++i) {
    CcfxClientObject* none = reinterpret_cast<CcfxClientObject*>(1);
    EXPECT_EQ(config_->InternalGetObject(missing, &none), CFX_E_NOOBJECT);
    EXPECT_EQ(none, nullptr);
  }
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
  Let(proxy);
  EXPECT_EQ(GetObjectCalls(late), 2);

  g_failNextGetObject = CFX_E_DATABASE;
  EXPECT_EQ(config_->InternalGetObject(absent, &proxy), CFX_E_DATABASE);
  EXPECT_EQ(config_->InternalGetObject(absent, &proxy), CFX_E_NOOBJECT);
  EXPECT_EQ(config_->InternalGetObject(absent, &proxy), CFX_E_NOOBJECT);
  EXPECT_EQ(GetObjectCalls(absent), 2);
  EXPECT_EQ(config_->IsDisconnected(), 0);
}

TEST_F(ClientConfigurationReads, TheServiceFoundGoneMarksDisconnectedAndTheReadAfterReconnectionAsks) {
  const cfxID id = Id(0x3001);
  CcfxClientObject* proxy = nullptr;
  g_failNextGetObject = CFX_E_NOSERVER;
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), CFX_E_NOSERVER);
  EXPECT_EQ(config_->IsDisconnected(), 1);
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), CFX_E_DISCONNECTED);
  // Every read answers so first, null arguments too.
  const std::pair<const char*, std::function<HRESULT()>> reads[] = {
      {"InternalGetObject", [&] { return config_->InternalGetObject(id, nullptr); }},
      {"GetObject", [&] { return config_->GetObject(id, nullptr); }},
      {"GetObjects", [&] { return config_->GetObjects(1, nullptr, nullptr); }},
      {"GetObject by class", [&] { return config_->GetObject(id, kDeviceClass, nullptr); }},
      {"GetObjectU32Value", [&] { return config_->GetObjectU32Value(id, kProductNumber, nullptr); }},
      {"GetClass", [&] { return config_->GetClass(kDeviceClass, nullptr); }},
      {"CreateObjectQuery", [&] { return config_->CreateObjectQuery(kDeviceClass, 1, 0, nullptr); }},
      {"EnumClasses", [&] { return config_->EnumClasses(nullptr, nullptr); }},
      {"EnumObjects", [&] { return config_->EnumObjects(nullptr, static_cast<IcfxEnumObject**>(nullptr)); }},
      {"EnumObjects as IDs", [&] { return config_->EnumObjects(nullptr, static_cast<IcfxEnumID**>(nullptr)); }},
      {"EnumObjects of a type", [&] { return config_->EnumObjects(nullptr, 2, nullptr); }},
      {"InternalGetReferences", [&] { return config_->InternalGetReferences(1, id, kDeviceClass, 1, nullptr, nullptr); }},
      {"LoadObjectsFromBuffer", [&] { return config_->LoadObjectsFromBuffer(1, nullptr, 0, nullptr, true, 0); }},
  };
  for (const auto& [name, read] : reads) EXPECT_EQ(read(), CFX_E_DISCONNECTED) << name;
  EXPECT_EQ(GetObjectCalls(id), 1);

  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  BOOL changed = 1;
  ASSERT_TRUE(SUCCEEDED(config_->Reconnect2(&options, &changed)));
  ASSERT_EQ(config_->IsDisconnected(), 0);
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), CFX_E_NOOBJECT);
  EXPECT_EQ(GetObjectCalls(id), 2);
}

TEST_F(ClientConfigurationReads, ReadsByClassUseTheCachedProxyOnlyWhenItIsOfThatClass) {
  const cfxID id = Id(0x4001);
  AddDevices({id});
  CcfxClientObject* cached = nullptr;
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
  int calls = byClass;
  for (const Case& c : cases) {
    CcfxClientObject* found = nullptr;
    cfxID objectID = id;
    cfxID classID = c.classID;
    EXPECT_EQ(config_->InternalGetObjects(1, &objectID, &classID, &found, false), c.expected) << c.name;
    calls += c.remoteCalls;
    EXPECT_EQ(ByClassCalls(), calls) << c.name;
    if (c.expected == S_OK) {
      EXPECT_EQ(found, cached) << c.name;
    }
    if (found != nullptr) Let(found);
  }
  Let(cached);

  CcfxClientObject* found = nullptr;
  cfxID objectID = id;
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
  g_idOnlyReplies = false;
  ASSERT_EQ(result, S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(proxy->Values().ObjectID(), id));
  EXPECT_EQ(GetObjectCalls(id), 1);
  // Cached now: a plain read asks nobody.
  CcfxClientObject* again = nullptr;
  ASSERT_EQ(config_->InternalGetObject(id, &again), S_OK);
  EXPECT_EQ(again, proxy);
  EXPECT_EQ(GetObjectCalls(id), 1);
  Let(again);
  Let(proxy);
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
  cfxFree(name);
  int32_t index = -1;
  cfxID ancestor = kDisplayedClass;
  EXPECT_EQ(first->IsType(1, &ancestor, &index), S_OK);
  first->Release();
  second->Release();

  const cfxID noClass = Id(0x6001);
  IcfxClass* none = nullptr;
  const HRESULT missing = config_->GetClass(noClass, &none);
  EXPECT_TRUE(FAILED(missing));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(config_->GetClass(noClass, &none), missing);
  EXPECT_EQ(config_->GetClass(kDeviceClass, nullptr), E_POINTER);
}

TEST_F(ClientConfigurationReads, ReferenceTargetsTheServiceDoesNotHaveAreLeftOutOfThePackedArray) {
  const cfxID holder = Id(0x8001);
  const cfxID targets[] = {Id(0x8002), Id(0x8003), Id(0x8004)};
  AddDevices({holder, targets[0], targets[1], targets[2]});
  Commit(SettingDependencies(holder, {targets[0], targets[1], targets[2]}));
  CcfxClientObject* proxy = nullptr;
  ASSERT_EQ(config_->InternalGetObject(holder, &proxy), S_OK);
  const int32_t number = proxy->Values().ObjectNumber();
  Let(proxy);

  struct Case {
    const char* name;
    std::vector<uint32_t> missing;
    HRESULT expected;
    std::vector<cfxID> resolved;
  };
  const Case cases[] = {
      {"all there", {}, S_OK, {targets[0], targets[1], targets[2]}},
      {"the second gone", {0x8003}, CFX_S_NOOBJECT, {targets[0], targets[2]}},
      {"all gone", {0x8002, 0x8003, 0x8004}, CFX_E_NOOBJECT, {}},
  };
  for (const Case& c : cases) {
    // A configuration of its own for each case: nothing cached from before.
    HRESULT opened = E_FAIL;
    cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
    options.flags |= CFX_STARTUP_MODE;
    options.mode = CFX_MODE_PRIVATE;
    CcfxClientConfiguration* fresh = Open(&opened, options);
    ASSERT_EQ(opened, S_OK);
    // The reference reply brings the targets' bodies, which the connection keeps:
    // without a flush its reply cache would answer for a target declared gone.
    static_cast<CcfxRpcStorageProxy*>(fresh->StorageForTest())->CacheForTest()->FlushCache();
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_missingTags = c.missing;
    }
    uint32_t count = 99;
    cfxReference* records = nullptr;
    EXPECT_EQ(fresh->InternalGetReferences(number, holder, kDeviceClass, kDependencies, &count, &records), c.expected)
        << c.name;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_missingTags.clear();
    }
    ASSERT_EQ(count, c.resolved.size()) << c.name;
    // A failure hands nothing out: the caller frees nothing then.
    EXPECT_EQ(records == nullptr, FAILED(c.expected)) << c.name;
    for (uint32_t i = 0; i < count; ++i)
      EXPECT_TRUE(zk::qal::GuidEquals(records[i].id, c.resolved[i])) << c.name << " " << i;
    cfxFree(records);
    Primary(fresh)->Release();
  }
}

// A removal whose record cannot be kept in the pending list changes nothing:
// the object is not removed here either, and nothing is pending.
TEST_F(ClientConfigurationReads, ARemovalThatCannotBeRecordedLeavesTheObjectAsItWas) {
  const cfxID id = Id(0x8101);
  AddDevices({id});  // as this configuration's own commit: no news comes back while points are armed
  IcfxObject* object = nullptr;
  ASSERT_EQ(config_->GetObject(id, &object), S_OK);
  stubtest::TakeLockdown();
  stubtest::ArmPointsOf("CcfxChangeList.cpp\"");
  const HRESULT removed = config_->RemoveObject(id, nullptr);
  stubtest::ArmPointsOf("");
  EXPECT_EQ(removed, E_OUTOFMEMORY);
  EXPECT_TRUE(stubtest::TakeLockdown());
  EXPECT_EQ(config_->PendingChanges()->HasChanges(), S_FALSE);
  IcfxObject* again = nullptr;
  ASSERT_EQ(config_->GetObject(id, &again), S_OK) << "still there";
  EXPECT_EQ(again, object);
  EXPECT_EQ(again->SetU32(kProductNumber, 3), S_OK) << "not gone";
  again->Release();
  object->Release();
  EXPECT_EQ(config_->Revert(), S_OK);
}

TEST_F(ClientConfigurationReads, ABatchOutOfFrameKeepsNothing) {
  // One whole object buffer of an unknown object, then a length past the end.
  std::vector<unsigned char> record;
  svrtest::ChangeBuffer::U32(record, 1);
  svrtest::ChangeBuffer::Guid(record, Id(0x9001));
  svrtest::ChangeBuffer::Guid(record, kDeviceClass);
  svrtest::ChangeBuffer::U32(record, 7);
  svrtest::ChangeBuffer::U32(record, 0);
  std::vector<unsigned char> batch = {0, 0, 0, static_cast<unsigned char>(record.size())};
  batch.insert(batch.end(), record.begin(), record.end());
  batch.insert(batch.end(), {0, 0, 1, 0, 1, 2});
  const size_t cached = config_->ClientCacheForTest()->objectCount();
  IcfxObject* out[2] = {reinterpret_cast<IcfxObject*>(1), reinterpret_cast<IcfxObject*>(1)};
  EXPECT_EQ(config_->LoadObjectsFromBuffer(2, out, uint32_t(batch.size()), batch.data(), false, 0),
            CFX_E_INVALIDOBJECT);
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], nullptr);
  EXPECT_EQ(config_->ClientCacheForTest()->objectCount(), cached);
}


cfxID IdOf(IcfxObject* object) {
  cfxID id{};
  EXPECT_EQ(object->GetID(&id), S_OK);
  return id;
}

TEST_F(ClientConfigurationReads, GetObjectsHandsOutAllOrNothingByTheLastAnswer) {
  const cfxID a = Id(0xa001);
  const cfxID b = Id(0xa002);
  const cfxID missing = Id(0xa003);
  AddDevices({a, b});
  struct Case {
    const char* name;
    std::vector<cfxID> ids;
    HRESULT expected;
    std::vector<bool> handedOut;
  };
  const Case cases[] = {
      {"all there", {a, b}, S_OK, {true, true}},
      {"the last missing: the first two let go", {a, b, missing}, CFX_E_NOOBJECT, {false, false, false}},
      {"the first missing: a null entry", {missing, a, b}, S_OK, {false, true, true}},
      {"the nil ID last", {a, kCfxNilID}, CFX_E_NOOBJECT, {false, false}},
  };
  for (const Case& c : cases) {
    std::vector<cfxID> ids = c.ids;
    std::vector<IcfxObject*> out(ids.size(), reinterpret_cast<IcfxObject*>(1));
    EXPECT_EQ(config_->GetObjects(uint32_t(ids.size()), ids.data(), out.data()), c.expected) << c.name;
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(out[i] != nullptr, c.handedOut[i]) << c.name << " " << i;
      if (out[i] != nullptr) {
        EXPECT_TRUE(zk::qal::GuidEquals(IdOf(out[i]), ids[i])) << c.name << " " << i;
        out[i]->Release();
      }
    }
  }
  IcfxObject* one = nullptr;
  EXPECT_EQ(config_->GetObjects(1, nullptr, &one), E_POINTER);
  EXPECT_EQ(config_->GetObjects(0, nullptr, nullptr), E_POINTER);
}

TEST_F(ClientConfigurationReads, ValuesByObjectIdAndTheFastReadByClass) {
  const cfxID id = Id(0xb001);
  AddDevices({id});
  Commit(svrtest::ChangeBuffer().ModifyU32(kDeviceClass, id, kProductNumber, 0x8000002Au).Bytes());
  uint32_t u = 0;
  int32_t i = 0;
  EXPECT_EQ(config_->GetObjectU32Value(id, kProductNumber, &u), S_OK);
  EXPECT_EQ(u, 0x8000002Au);
  EXPECT_EQ(config_->GetObjectI32Value(id, kProductNumber, &i), S_OK);
  EXPECT_EQ(i, int32_t(0x8000002Au));
  double f = 5;
  EXPECT_TRUE(FAILED(config_->GetObjectF64Value(id, kProductNumber, &f)));
  GUID g = kDeviceClass;
  EXPECT_TRUE(FAILED(config_->GetObjectGuidValue(Id(0xb002), kProductNumber, &g)));
  EXPECT_TRUE(zk::qal::GuidEquals(g, kCfxNilID));
  EXPECT_EQ(config_->GetObjectU32Value(id, kProductNumber, nullptr), E_POINTER);

  IcfxObject* fast = nullptr;
  ASSERT_EQ(config_->GetObject(id, kDisplayedClass, &fast), S_OK);
  IcfxObject* plain = nullptr;
  ASSERT_EQ(config_->GetObject(id, &plain), S_OK);
  EXPECT_EQ(fast, plain);
  fast->Release();
  plain->Release();
  cfxID objects[1] = {id};
  cfxID classes[1] = {kDeviceClass};
  EXPECT_EQ(config_->GetObjects(1, objects, classes, &fast), E_NOTIMPL);
}

// A device the service does not have yet: its object buffer, as one created
// here would carry it, with its product number.
std::vector<unsigned char> LocalDevice(const cfxID& id, uint32_t product) {
  std::vector<unsigned char> out;
  svrtest::ChangeBuffer::U32(out, 1);
  svrtest::ChangeBuffer::Guid(out, id);
  svrtest::ChangeBuffer::Guid(out, kDeviceClass);
  svrtest::ChangeBuffer::U32(out, 0);  // no database object yet
  svrtest::ChangeBuffer::U32(out, 1);
  svrtest::ChangeBuffer::U32(out, kProductNumber);
  out.push_back(2);
  svrtest::ChangeBuffer::U32(out, product);
  return out;
}

std::vector<cfxID> Drain(IcfxEnumObject* objects) {
  std::vector<cfxID> ids;
  IcfxObject* batch[7] = {};
  uint32_t fetched = 0;
  HRESULT result = S_OK;
  do {
    result = objects->Next(7, batch, &fetched);
    for (uint32_t i = 0; i < fetched; ++i) {
      ids.push_back(IdOf(batch[i]));
      batch[i]->Release();
    }
  } while (result == S_OK);
  EXPECT_EQ(result, S_FALSE);
  return ids;
}

bool Contains(const std::vector<cfxID>& ids, const cfxID& id) {
  for (const cfxID& each : ids)
    if (zk::qal::GuidEquals(each, id)) return true;
  return false;
}

TEST_F(ClientConfigurationReads, TheStoragesEnumerationsMergeThePendingChanges) {
  constexpr uint32_t kProduct = 0x74C0FFEE;
  const cfxID kept = Id(0xc001);
  const cfxID removed = Id(0xc002);
  const cfxID created = Id(0xc003);
  const cfxID other = Id(0xc004);
  AddDevices({kept, removed, other});
  Commit(svrtest::ChangeBuffer()
             .ModifyU32(kDeviceClass, kept, kProductNumber, kProduct)
             .ModifyU32(kDeviceClass, removed, kProductNumber, kProduct)
             .ModifyU32(kDeviceClass, other, kProductNumber, kProduct + 1)
             .Bytes());

  // Until objects can be created and removed here, the changes go straight
  // onto the pending list.
  IcfxObject* gone = nullptr;
  ASSERT_EQ(config_->GetObject(removed, &gone), S_OK);
  ASSERT_EQ(config_->PendingChanges()->AppendRemoveObject(gone), S_OK);
  gone->Release();
  CZKComObject<CcfxClientObject>* made = nullptr;
  ASSERT_EQ(CZKComObject<CcfxClientObject>::CreateInstance(&made), S_OK);
  CcfxClientObject* local = made;
  static_cast<IcfxObject2*>(local)->AddRef();
  ASSERT_EQ(local->Initialize(config_, created), S_OK);
  const std::vector<unsigned char> buffer = LocalDevice(created, kProduct);
  CcfxInputStream stream(uint32_t(buffer.size()), buffer.data());
  ASSERT_EQ(local->Load(&stream), S_OK);
  ASSERT_EQ(config_->PendingChanges()->AppendAddObject(static_cast<IcfxObject2*>(local), 0), S_OK);
  Let(local);

  IcfxQuery* query = nullptr;
  ASSERT_EQ(config_->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
  ASSERT_EQ(query->AddU32Term(kProductNumber, kProduct), S_OK);
  IcfxEnumObject* objects = nullptr;
  ASSERT_EQ(config_->EnumObjects(query, &objects), S_OK);
  std::vector<cfxID> found = Drain(objects);
  objects->Release();
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(Contains(found, kept));
  EXPECT_TRUE(Contains(found, created));
  EXPECT_FALSE(Contains(found, removed));

  // The same as IDs.
  IcfxEnumID* ids = nullptr;
  ASSERT_EQ(config_->EnumObjects(query, &ids), S_OK);
  cfxID batch[4] = {};
  uint32_t fetched = 0;
  EXPECT_EQ(ids->Next(4, batch, &fetched), S_FALSE);
  ids->Release();
  ASSERT_EQ(fetched, 2u);
  EXPECT_TRUE(Contains({batch[0], batch[1]}, kept));
  EXPECT_TRUE(Contains({batch[0], batch[1]}, created));

  // The query of every object (none given): the nil class matches the
  // created one too.
  ASSERT_EQ(config_->EnumObjects(nullptr, &objects), S_OK);
  found = Drain(objects);
  objects->Release();
  EXPECT_TRUE(Contains(found, kept));
  EXPECT_TRUE(Contains(found, other));
  EXPECT_TRUE(Contains(found, created));
  EXPECT_FALSE(Contains(found, removed));

  // Through the remote enumerator, in batches: the same merge.
  IUnknown* remote = nullptr;
  ASSERT_EQ(config_->EnumObjects(query, 2, &remote), S_OK);
  ASSERT_EQ(remote->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects)), S_OK);
  remote->Release();
  found = Drain(objects);
  objects->Release();
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(Contains(found, kept));
  EXPECT_TRUE(Contains(found, created));
  query->Release();
}

// The storage's own enumerations (as IDs and as objects) bring the bodies in
// the enumeration's batches. Objects whose bodies the service once sent this
// client, and which neither of its caches still holds, must not cost a read
// each: the service would send such an object's ID alone in a reply of every
// object, and the client ask for its body on its own.
TEST_F(ClientConfigurationReads, TheStoragesEnumerationsBringTheBodiesInBatches) {
  constexpr uint32_t kDevices = 600;
  constexpr uint32_t kBase = 0x7d000000u;
  svrtest::ChangeBuffer adds;
  for (uint32_t n = 0; n < kDevices; ++n) adds.Add(kDeviceClass, Id(kBase + n));
  Commit(adds.Bytes());
  // A cache of four objects: what was read and let go is not kept.
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CACHESIZES;
  options.mode = CFX_MODE_PRIVATE;
  options.cacheSizes[0] = 4;
  options.cacheSizes[1] = 20;
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* small = Open(&opened, options);
  ASSERT_EQ(opened, S_OK);
  const auto reads = [] {
    int all = 0;
    for (uint32_t n = 0; n < kDevices; ++n) all += GetObjectCalls(Id(kBase + n));
    return all;
  };
  const auto forgetBodies = [&] {
    static_cast<CcfxRpcStorageProxy*>(small->StorageForTest())->CacheForTest()->FlushCache();
  };
  for (uint32_t n = 0; n < kDevices; ++n) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(small->GetObject(Id(kBase + n), &object), S_OK);
    object->Release();
  }
  ASSERT_EQ(reads(), int{kDevices});

  // One object a call, as a caller walking an enumerator often asks.
  const auto mine = [](const cfxID& id) { return id.Data1 - kBase < kDevices; };
  const struct {
    const char* face;
    std::function<uint32_t()> walk;
  } faces[] = {
      {"IcfxStorage",
       [&] {
         IcfxEnumID* ids = nullptr;
         EXPECT_EQ(small->EnumObjects(nullptr, &ids), S_OK);
         uint32_t seen = 0, fetched = 0;
         cfxID id{};
         while (ids != nullptr && ids->Next(1, &id, &fetched) == S_OK) seen += mine(id) ? 1 : 0;
         if (ids != nullptr) ids->Release();
         return seen;
       }},
      {"IcfxFastStorage",
       [&] {
         IcfxEnumObject* objects = nullptr;
         EXPECT_EQ(small->EnumObjects(nullptr, &objects), S_OK);
         uint32_t seen = 0, fetched = 0;
         IcfxObject* object = nullptr;
         while (objects != nullptr && objects->Next(1, &object, &fetched) == S_OK) {
           cfxID id{};
           EXPECT_EQ(object->GetID(&id), S_OK);
           seen += mine(id) ? 1 : 0;
           object->Release();
         }
         if (objects != nullptr) objects->Release();
         return seen;
       }},
  };
  // A caller asking for everything in one call: more than one batch may hold.
  const auto everything = [&] {
    IcfxEnumID* ids = nullptr;
    EXPECT_EQ(small->EnumObjects(nullptr, &ids), S_OK);
    if (ids == nullptr) return 0u;
    std::vector<cfxID> all(kCfxMaxNextCount + 1);
    uint32_t fetched = 0;
    EXPECT_EQ(ids->Next(static_cast<uint32_t>(all.size()), all.data(), &fetched), S_FALSE);
    ids->Release();
    return static_cast<uint32_t>(std::count_if(all.begin(), all.begin() + fetched, mine));
  };
  for (const auto& face : faces) {
    SCOPED_TRACE(face.face);
    forgetBodies();
    EXPECT_EQ(face.walk(), kDevices);
    EXPECT_EQ(reads(), int{kDevices}) << "a body read on its own";
    EXPECT_LE(small->ClientCacheForTest()->objectCount(), 5u);
  }
  EXPECT_EQ(everything(), kDevices) << "a count past what the service takes in one batch";
  Primary(small)->Release();
}

// A full cache makes room at the next read for what its callers let go: the
// proxies' last releases reach the cache, which must not refuse the add.
TEST_F(ClientConfigurationReads, ProxiesLetGoMakeRoomInAFullCacheAtTheNextRead) {
  constexpr uint32_t kBase = 0x7f000000u;
  svrtest::ChangeBuffer adds;
  for (uint32_t n = 0; n < 8; ++n) adds.Add(kDeviceClass, Id(kBase + n));
  Commit(adds.Bytes());
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CACHESIZES;
  options.mode = CFX_MODE_PRIVATE;
  options.cacheSizes[0] = 4;
  options.cacheSizes[1] = 20;
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* small = Open(&opened, options);
  ASSERT_EQ(opened, S_OK);
  const auto forgetReplies = [&] {
    static_cast<CcfxRpcStorageProxy*>(small->StorageForTest())->CacheForTest()->FlushCache();
  };
  std::vector<IcfxObject*> held;
  for (uint32_t n = 0; n < 6; ++n) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(small->GetObject(Id(kBase + n), &object), S_OK);
    held.push_back(object);
  }
  EXPECT_EQ(small->ClientCacheForTest()->objectCount(), 5u) << "past the limit by one, the rest refused";
  for (IcfxObject* object : held) object->Release();
  for (int read = 0; read < 2; ++read) {
    forgetReplies();
    IcfxObject* object = nullptr;
    ASSERT_EQ(small->GetObject(Id(kBase + 6), &object), S_OK);
    object->Release();
  }
  EXPECT_EQ(GetObjectCalls(Id(kBase + 6)), 1) << "the first read's proxy was cached";
  EXPECT_LE(small->ClientCacheForTest()->objectCount(), 5u);
  Primary(small)->Release();
}

// A whole walk of the storage's enumeration is kept as its query's answer, so
// that walking an unchanged store again asks the service for no bodies; a
// change made since must drop it. Either walk answers Next (0) with how many
// objects are left, as the read-now sequence does.
TEST_F(ClientConfigurationReads, AKeptWalkLastsUntilTheNextChangeAndCountsWhatIsLeft) {
  constexpr uint32_t kDevices = 300;
  constexpr uint32_t kBase = 0x7e000000u;
  svrtest::ChangeBuffer adds;
  for (uint32_t n = 0; n < kDevices; ++n) adds.Add(kDeviceClass, Id(kBase + n));
  Commit(adds.Bytes());
  IcfxQuery* query = nullptr;
  ASSERT_EQ(config_->CreateObjectQuery(kDeviceClass, 1, 0, &query), S_OK);
  CcfxClientQuery* own = nullptr;
  ASSERT_EQ(CcfxClientQuery::FromInterface(query, &own), S_OK);
  const auto kept = [&] {
    uint32_t count = 0, size = 0;
    unsigned char* ids = nullptr;
    const HRESULT result = config_->StorageForTest()->KeptEnumeration(own->Record(), &count, &ids, &size);
    cfxFree(ids);
    return result;
  };
  // The tags of this test's devices a walk hands out; every count it is told
  // along the way checked against what it then hands out.
  const auto walk = [&] {
    std::set<uint32_t> tags;
    IcfxEnumObject* objects = nullptr;
    EXPECT_EQ(config_->EnumObjects(query, &objects), S_OK);
    if (objects == nullptr) return tags;
    IcfxObject* none = nullptr;
    uint32_t left = 0;
    EXPECT_EQ(objects->Next(0, &none, nullptr), E_INVALIDARG);
    EXPECT_EQ(objects->Next(1, nullptr, &left), E_INVALIDARG);
    std::vector<IcfxObject*> batch(7, nullptr);
    const auto take = [&](uint32_t n) {
      for (uint32_t i = 0; i < n; ++i) {
        cfxID id{};
        EXPECT_EQ(batch[i]->GetID(&id), S_OK);
        if (id.Data1 - kBase < kDevices + 1) tags.insert(id.Data1 - kBase);
        batch[i]->Release();
      }
    };
    uint32_t handed = 0, fetched = 0;
    EXPECT_EQ(objects->Next(7, batch.data(), nullptr), S_OK) << "fetched may be null";
    take(7);
    handed += 7;
    EXPECT_EQ(objects->Next(0, &none, &left), S_OK);
    for (;;) {
      const HRESULT result = objects->Next(7, batch.data(), &fetched);
      take(fetched);
      handed += fetched;
      if (result != S_OK) break;
    }
    EXPECT_EQ(handed, left + 7) << "Next (0) told how many were left";
    objects->Release();
    return tags;
  };
  std::set<uint32_t> all;
  for (uint32_t n = 0; n < kDevices; ++n) all.insert(n);

  EXPECT_EQ(kept(), S_FALSE);
  EXPECT_EQ(walk(), all);
  EXPECT_EQ(kept(), S_OK) << "a whole walk of an unchanged store is kept";
  EXPECT_EQ(walk(), all);

  // The collector let the proxies go: the walk is not read object by object.
  const auto reads = [] {
    int all = 0;
    for (uint32_t n = 0; n < kDevices; ++n) all += GetObjectCalls(Id(kBase + n));
    return all;
  };
  const int before = reads();
  config_->ReleaseUnusedObjects();
  EXPECT_EQ(walk(), all);
  EXPECT_EQ(reads(), before);

  Commit(svrtest::ChangeBuffer().Remove(kDeviceClass, Id(kBase + 100)).Add(kDeviceClass, Id(kBase + kDevices)).Bytes());
  EXPECT_EQ(kept(), S_FALSE) << "a change drops the kept walk";
  const std::set<uint32_t> changed = walk();
  EXPECT_EQ(changed.count(100), 0u) << "the removed device";
  EXPECT_EQ(changed.count(kDevices), 1u) << "the added device";
  own->Release();
  query->Release();
}

TEST_F(ClientConfigurationReads, QueriesAreMadeForExistingClassesAndForeignOnesAreRefused) {
  IcfxQuery* query = nullptr;
  ASSERT_EQ(config_->CreateObjectQuery(kDeviceClass, 1, 0, &query), S_OK);
  CcfxClientQuery* own = nullptr;
  ASSERT_EQ(CcfxClientQuery::FromInterface(query, &own), S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(own->Record()->classID, kDeviceClass));
  own->Release();
  query->Release();
  EXPECT_TRUE(FAILED(config_->CreateClassQuery(Id(0x7001), 1, 0, &query)));
  EXPECT_EQ(config_->CreateObjectQuery(kDeviceClass, 1, 0, nullptr), E_POINTER);

  clienttest::ForeignQuery foreign;
  IcfxEnumObject* objects = nullptr;
  EXPECT_EQ(config_->EnumObjects(&foreign, &objects), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(objects, nullptr);
}

// The service folds case in its answer; the pending changes are judged by the
// query's own folding of the objects' local values.
TEST_F(ClientConfigurationReads, CaseInsensitiveTermsFoldAlikeOnBothSides) {
  const cfxID renamed = Id(0xf001);
  const cfxID unnamed = Id(0xf002);
  const cfxID longer = Id(0xf003);
  AddDevices({renamed, unnamed, longer});
  Commit(Naming(renamed, L"abc"));
  Commit(Naming(unnamed, L"Strasse"));
  Commit(Naming(longer, L"STRASSE x"));

  IcfxQuery* query = nullptr;
  ASSERT_EQ(config_->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
  IcfxQuery2* folding = nullptr;
  ASSERT_EQ(query->QueryInterface(IID_IcfxQuery2, reinterpret_cast<void**>(&folding)), S_OK);
  ASSERT_EQ(folding->AddCaseInsensitiveStringTerm(kDisplayName, L"stra\u00dfe"), S_OK);
  folding->Release();
  IcfxEnumObject* objects = nullptr;
  ASSERT_EQ(config_->EnumObjects(query, &objects), S_OK);
  std::vector<cfxID> found = Drain(objects);
  objects->Release();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(zk::qal::GuidEquals(found[0], unnamed));

  // Renamed here, not committed: one now matches only locally, the other no longer.
  IcfxObject* object = nullptr;
  ASSERT_EQ(config_->GetObject(renamed, &object), S_OK);
  ASSERT_EQ(object->SetString(kDisplayName, L"STRASSE"), S_OK);
  object->Release();
  ASSERT_EQ(config_->GetObject(unnamed, &object), S_OK);
  ASSERT_EQ(object->SetString(kDisplayName, L"Strand"), S_OK);
  object->Release();
  for (cfxEnumType type : {1u, 2u}) {
    IUnknown* made = nullptr;
    ASSERT_EQ(config_->EnumObjects(query, type, &made), S_OK);
    ASSERT_EQ(made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects)), S_OK);
    made->Release();
    found = Drain(objects);
    objects->Release();
    ASSERT_EQ(found.size(), 1u) << "type " << type;
    EXPECT_TRUE(zk::qal::GuidEquals(found[0], renamed)) << "type " << type;
  }
  query->Release();
}

// Random devices with random products, then random local changes (products
// set, devices removed, devices added), each enumeration of a product compared
// with a plain model: read now and through the remote enumerator, each object
// once. CFX_READS_SEED repeats a run; CFX_LONG_TESTS runs longer.
TEST_F(ClientConfigurationReads, EnumerationsUnderRandomPendingChangesMatchAPlainModel) {
  const char* fixed = std::getenv("CFX_READS_SEED");
  const uint32_t seed =
      fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("configuration reads seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const bool longRun = std::getenv("CFX_LONG_TESTS") != nullptr;
  const uint32_t devices = longRun ? 400 : 30;
  const int steps = longRun ? 600 : 30;
  constexpr uint32_t kProducts[] = {0x7E570001, 0x7E570002, 0x7E570003};
  const auto product = [&] { return kProducts[random() % 3]; };
  // Tags of their own per run, so that runs in one service never meet.
  const uint32_t base = 0x100000u + (seed % 0x1000u) * 0x1000u;

  std::map<uint32_t, uint32_t> model;  // tag -> product, for every device the caller sees
  svrtest::ChangeBuffer adds;
  svrtest::ChangeBuffer products;
  for (uint32_t n = 0; n < devices; ++n) {
    adds.Add(kDeviceClass, Id(base + n));
    model[base + n] = product();
    products.ModifyU32(kDeviceClass, Id(base + n), kProductNumber, model[base + n]);
  }
  Commit(adds.Bytes());
  Commit(products.Bytes());

  // The objects created here are nowhere but in the pending list (and here):
  // the service does not know them, so they are reached through these.
  std::map<uint32_t, IcfxObject*> createdHere;
  const auto objectOf = [&](uint32_t tag) {
    IcfxObject* object = nullptr;
    if (const auto local = createdHere.find(tag); local != createdHere.end()) {
      object = local->second;
      object->AddRef();
    } else {
      EXPECT_EQ(config_->GetObject(Id(tag), &object), S_OK) << tag;
    }
    return object;
  };
  uint32_t nextTag = base + devices;
  for (int step = 0; step < steps; ++step) {
    auto chosen = model.begin();
    std::advance(chosen, random() % model.size());
    const uint32_t tag = chosen->first;
    switch (random() % 3) {
      case 0: {  // a product set here
        IcfxObject* object = objectOf(tag);
        ASSERT_NE(object, nullptr);
        const uint32_t value = product();
        ASSERT_EQ(object->SetU32(kProductNumber, value), S_OK);
        object->Release();
        chosen->second = value;
        break;
      }
      case 1: {  // a stored device removed here (one stays, so that a pick always finds one)
        if (model.size() < 2 || createdHere.count(tag) != 0) break;
        IcfxObject* object = objectOf(tag);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(config_->PendingChanges()->AppendRemoveObject(object), S_OK);
        object->Release();
        model.erase(chosen);
        break;
      }
      default: {  // created here
        const uint32_t created = nextTag++;
        const uint32_t value = product();
        CZKComObject<CcfxClientObject>* made = nullptr;
        ASSERT_EQ(CZKComObject<CcfxClientObject>::CreateInstance(&made), S_OK);
        CcfxClientObject* local = made;
        static_cast<IcfxObject2*>(local)->AddRef();
        ASSERT_EQ(local->Initialize(config_, Id(created)), S_OK);
        const std::vector<unsigned char> buffer = LocalDevice(Id(created), value);
        CcfxInputStream stream(uint32_t(buffer.size()), buffer.data());
        ASSERT_EQ(local->Load(&stream), S_OK);
        ASSERT_EQ(config_->PendingChanges()->AppendAddObject(static_cast<IcfxObject2*>(local), 0), S_OK);
        createdHere[created] = static_cast<IcfxObject2*>(local);
        model[created] = value;
        break;
      }
    }
  }

  for (const uint32_t wanted : kProducts) {
    std::set<uint32_t> expected;
    for (const auto& [tag, value] : model)
      if (value == wanted) expected.insert(tag);
    IcfxQuery* query = nullptr;
    ASSERT_EQ(config_->CreateObjectQuery(kDeviceClass, 0, 0, &query), S_OK);
    ASSERT_EQ(query->AddU32Term(kProductNumber, wanted), S_OK);
    for (cfxEnumType type : {1u, 2u}) {
      IUnknown* made = nullptr;
      ASSERT_EQ(config_->EnumObjects(query, type, &made), S_OK);
      IcfxEnumObject* objects = nullptr;
      ASSERT_EQ(made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&objects)), S_OK);
      made->Release();
      std::vector<uint32_t> found;
      for (const cfxID& id : Drain(objects))
        if (id.Data2 == 0x74c && id.Data1 >= base && id.Data1 < nextTag) found.push_back(id.Data1);
      objects->Release();
      const std::set<uint32_t> distinct(found.begin(), found.end());
      EXPECT_EQ(distinct.size(), found.size()) << "an object handed out twice, type " << type;
      EXPECT_EQ(distinct, expected) << "product " << std::hex << wanted << std::dec << ", type " << type;
    }
    query->Release();
  }
  for (const auto& [tag, object] : createdHere) object->Release();
}

TEST_F(ClientConfigurationReads, ClassEnumerationsFollowTheQuerysClassAndFlag) {
  IcfxQuery* query = nullptr;
  ASSERT_EQ(config_->CreateClassQuery(kDisplayedClass, 1, 0, &query), S_OK);
  IcfxEnumID* classes = nullptr;
  ASSERT_EQ(config_->EnumClasses(query, &classes), S_OK);
  std::vector<cfxID> found;
  cfxID batch[10];
  uint32_t fetched = 0;
  HRESULT result = S_OK;
  do {
    result = classes->Next(10, batch, &fetched);
    found.insert(found.end(), batch, batch + fetched);
  } while (result == S_OK);
  classes->Release();
  query->Release();
  EXPECT_TRUE(Contains(found, kDeviceClass));
  EXPECT_TRUE(Contains(found, kBusClass));

  clienttest::ForeignQuery foreign;
  EXPECT_EQ(config_->EnumClasses(&foreign, &classes), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(config_->EnumClasses(nullptr, nullptr), E_POINTER);
}

TEST_F(ClientConfigurationReads, AnAllocationFailureKeepsNothingAndNoMiss) {
  const cfxID id = Id(0xe001);
  AddDevices({id});
  CcfxClientObject* proxy = nullptr;
  IcfxClass* bus = nullptr;
  stubtest::ArmPointsOf("CcfxClientConfigurationReads");
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), E_OUTOFMEMORY);
  EXPECT_EQ(config_->GetClass(kBusClass, &bus), E_OUTOFMEMORY);
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());
  EXPECT_EQ(proxy, nullptr);
  EXPECT_EQ(bus, nullptr);
  ASSERT_EQ(config_->InternalGetObject(id, &proxy), S_OK);
  Let(proxy);
  ASSERT_EQ(config_->GetClass(kBusClass, &bus), S_OK);
  bus->Release();
}

// Values are decoded when first read, but a damaged reply fails the read that
// received it, caches nothing and remembers no miss; a value whose decoding
// cannot get its memory fails that getter alone, and the next one decodes it.
TEST_F(ClientConfigurationReads, ADamagedReplyFailsItsReadAndADecodingFailureOnlyItsGetter) {
  const cfxID id = Id(0xe101);
  AddDevices({id});
  Commit(Naming(id, L"scope"));
  CcfxClientObject* proxy = nullptr;
  g_damageNextBody = true;
  EXPECT_EQ(config_->InternalGetObject(id, &proxy), E_FAIL);
  EXPECT_EQ(proxy, nullptr);
  ASSERT_EQ(config_->InternalGetObject(id, &proxy), S_OK);
  EXPECT_EQ(GetObjectCalls(id), 2);

  IcfxObject* object = static_cast<IcfxObject2*>(proxy);
  wchar_t* name = nullptr;
  stubtest::ArmPointsOf("CcfxInputStream");
  EXPECT_EQ(object->GetString(kDisplayName, &name), E_OUTOFMEMORY);
  stubtest::ArmPointsOf("");
  EXPECT_TRUE(stubtest::TakeLockdown());
  EXPECT_EQ(name, nullptr);
  ASSERT_EQ(object->GetString(kDisplayName, &name), S_OK);
  EXPECT_EQ(std::wstring(name), L"scope");
  cfxFree(name);
  Let(proxy);
  EXPECT_EQ(GetObjectCalls(id), 2);
}

// Readers on several threads while another trims the cache as the proxy's
// collector does: the trim reads reference counts, which every reader changes
// under the configuration's lock only.
TEST_F(ClientConfigurationReads, ReadersOnSeveralThreadsWhileTheCacheIsTrimmed) {
  std::vector<cfxID> ids;
  svrtest::ChangeBuffer changes;
  for (uint32_t n = 0; n < 40; ++n) {
    ids.push_back(Id(0xd000 + n));
    changes.Add(kDeviceClass, ids.back());
  }
  Commit(changes.Bytes());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = t; i < ids.size(); i += 2) {
          IcfxObject* object = nullptr;
          if (config_->GetObject(ids[i], &object) != S_OK) {
            ++failures;
            continue;
          }
          if (!zk::qal::GuidEquals(IdOf(object), ids[i])) ++failures;
          object->Release();
        }
        IcfxClass* device = nullptr;
        if (config_->GetClass(kDeviceClass, &device) == S_OK)
          device->Release();
        else
          ++failures;
      }
    });
  }
  std::thread collector([&] {
    while (!stop) config_->ReleaseUnusedObjects();
  });
  for (std::thread& reader : readers) reader.join();
  stop = true;
  collector.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace outtest
