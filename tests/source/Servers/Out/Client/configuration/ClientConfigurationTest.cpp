// The client configuration without a service: its interfaces, its counting
// and the registry of open configurations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "source/Common/IcfxStorageObserver.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/cfxClientRegistry.h"

namespace {

using Configuration = CZKComObject<CcfxClientConfiguration>;

// CreateInstance hands the object over with no reference counted yet: a test takes the first by
// AddRef or a successful QueryInterface, and the Release that answers 0 ends the object. EXPECT is
// used because gtest's ASSERT macros need a function that returns void.
Configuration* Make() {
  Configuration* made = nullptr;
  EXPECT_EQ(Configuration::CreateInstance(&made), S_OK);
  return made;
}

// The upcast picks the IcfxConfiguration6 sub-object, whose address can then be compared as a
// void* with what QueryInterface stored. Other bases of the same object sit at other addresses.
IcfxConfiguration6* Primary(Configuration* c) { return c; }

TEST(ClientConfiguration, AnswersItsInterfacesThroughEverySubObjectButTheChangeTarget) {
  Configuration* c = Make();
  void* unknown = nullptr;
  // This successful query also takes the reference that keeps the object alive through the loop
  // below. Without it, the first case's Release would drop the count to 0 and destroy the
  // configuration.
  ASSERT_EQ(Primary(c)->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, Primary(c)) << "IUnknown is the primary interface";
  struct Case {
    const IID* iid;
    void* expected;
  };
  // The static_casts adjust the pointer to the sub-object expected for each IID. The older
  // configuration interfaces and IcfxStorage share the primary address, and both remote observer
  // IIDs share the IcfxRemoteStorageObserver2 one.
  const std::vector<Case> cases = {
      {&IID_IcfxStorage, Primary(c)},
      {&IID_IcfxConfiguration, Primary(c)},
      {&IID_IcfxConfiguration2, Primary(c)},
      {&IID_IcfxConfiguration3, Primary(c)},
      {&IID_IcfxConfiguration4, Primary(c)},
      {&IID_IcfxConfiguration5, Primary(c)},
      {&IID_IcfxConfiguration6, Primary(c)},
      {&IID_IcfxServiceStatus, static_cast<IcfxServiceStatus*>(c)},
      {&IID_IcfxRemoteStorageObserver, static_cast<IcfxRemoteStorageObserver2*>(c)},
      {&IID_IcfxRemoteStorageObserver2, static_cast<IcfxRemoteStorageObserver2*>(c)},
      {&IID_IcfxStorageImport, static_cast<IcfxStorageImport*>(c)},
      {&IID_IcfxStorageExport, static_cast<IcfxStorageExport*>(c)},
      {&IID_IcfxClient, static_cast<IcfxClient*>(c)},
      {&IID_IcfxDictionaryDependencies, static_cast<IcfxDictionaryDependencies*>(c)},
      {&IID_IcfxDictionaryMapping, static_cast<IcfxDictionaryMapping*>(c)},
      {&IID_IcfxFastStorage, static_cast<IcfxFastStorage*>(c)},
      {&IID_IcfxChangeNotify, static_cast<IcfxChangeNotify*>(c)},
      {&IID_IcfxChangeNotifyByID, static_cast<IcfxChangeNotifyByID*>(c)},
      {&IID_IcfxSynchronizedStorage, static_cast<IcfxSynchronizedStorage*>(c)},
      {&IID_IcfxEnumStorage, static_cast<IcfxEnumStorage*>(c)},
      {&IID_IcfxSynchronizedConfiguration, static_cast<IcfxSynchronizedConfiguration*>(c)},
      {&IID_IcfxOptModsChangeTarget, static_cast<IcfxOptModsChangeTarget*>(c)},
  };
  // Asked through a sub-object far from the primary one, as the proxies ask.
  IUnknown* through = static_cast<IcfxClient*>(c);
  for (const Case& each : cases) {
    void* out = nullptr;
    EXPECT_EQ(through->QueryInterface(*each.iid, &out), S_OK);
    EXPECT_EQ(out, each.expected);
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  }
  // Starts non-null, so the null found afterwards shows that a refused query clears its out
  // pointer.
  void* target = &target;
  EXPECT_EQ(through->QueryInterface(IID_IcfxChangeTarget, &target), E_NOINTERFACE);
  EXPECT_EQ(target, nullptr) << "only the configuration hands its change target to its lists";
  // Each successful query in the loop was paired with a Release, so only the reference from the
  // IUnknown query is left and this answers 0.
  EXPECT_EQ(Primary(c)->Release(), 0u);
}

TEST(ClientConfiguration, FixedAnswersBeforeAnyConnection) {
  Configuration* c = Make();
  // Counts the first reference, which the Release at the end of the test gives back.
  Primary(c)->AddRef();
  EXPECT_EQ(static_cast<IcfxClient*>(c)->IsDisconnected(), 0) << "connected from construction";
  EXPECT_EQ(static_cast<IcfxClient*>(c)->Operation4(), E_FAIL);
  EXPECT_EQ(static_cast<IcfxServiceStatus*>(c)->Operation3(), S_OK);
  uint32_t version = 7;
  EXPECT_EQ(c->GetServerVersion(&version), E_FAIL) << "no version probe answered";
  EXPECT_EQ(c->GetServerVersion(nullptr), E_POINTER);
  // Only some failure code is asked for, not a particular one; the zero count on the next line
  // shows that the refused buffer left no deferred list behind.
  EXPECT_TRUE(FAILED(c->NotifyChanges(0, nullptr))) << "an empty buffer holds no list";
  EXPECT_EQ(c->DeferredListCountForTest(), 0u);
  wchar_t* name = nullptr;
  EXPECT_EQ(c->GetCurrentExpert(&name), E_NOINTERFACE) << "no storage proxy";
  cfxID id{};
  EXPECT_EQ(c->GetConfigurationID(&id), S_OK);
  EXPECT_EQ(c->GetConfigurationID(nullptr), E_POINTER);
  Primary(c)->Release();
}

// The real-time target replaces a URL's port, unless the URL names a target.
TEST(ClientConfiguration, UrlWithARealTimeTarget) {
  struct Case {
    const wchar_t* url;
    const wchar_t* target;
    const wchar_t* expected;
  };
  // The text from the last colon on is cut and "::" plus the target is joined: "host:1" gives
  // "host" + "::" + "RT::x", and "a:1:2" loses only ":2". "host" has no port to replace,
  // "host::RT::x" keeps the target it already names, and an empty target leaves the URL as it was.
  const Case cases[] = {
      {L"host:1", L"RT::x", L"host::RT::x"},
      {L"host::RT::x", L"RT::y", L"host::RT::x"},
      {L"host", L"RT::x", L"host"},
      {L"127.0.0.1:61900", L"", L"127.0.0.1:61900"},
      {L"a:1:2", L"RT::x", L"a:1::RT::x"},
  };
  for (const Case& each : cases) {
    // A new configuration for each case keeps one case's URL and target out of the next.
    Configuration* c = Make();
    Primary(c)->AddRef();
    ASSERT_EQ(c->SetRTTargetText(each.target), S_OK);
    c->SetStorageUrlForTest(each.url);
    wchar_t* url = nullptr;
    ASSERT_EQ(c->GetURL(&url), S_OK);
    EXPECT_EQ(std::wstring(url), each.expected) ;
    // GetURL hands its text to the caller, who gives it back with cfxFree.
    cfxFree(url);
    EXPECT_EQ(c->GetURL(nullptr), E_POINTER);
    Primary(c)->Release();
  }
}

// An observer that, when the configuration drops it at the configuration's
// end, tries to take and drop a reference on that configuration.
class LateObserver : public IcfxStorageObserver {
 public:
  explicit LateObserver(IcfxConfiguration6* configuration) : configuration_(configuration) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++count_; }
  // Reaching 0 deletes nothing, as the observer lives on the test's stack. It calls back into the
  // configuration instead, which at that moment is inside its own last Release.
  uint32_t Release() override {
    const uint32_t count = --count_;
    if (count == 0) {
      addRefDuringEnd = configuration_->AddRef();
      releaseDuringEnd = configuration_->Release();
    }
    return count;
  }
  HRESULT OnBeginChange(uint32_t) override { return S_OK; }
  HRESULT OnEndChange(uint32_t) override { return S_OK; }
  HRESULT OnObjectAdded(IcfxStorage*, IcfxObject*) override { return S_OK; }
  HRESULT Reserved5() override { return S_OK; }
  HRESULT OnObjectRemoved(IcfxStorage*, cfxID, uint32_t) override { return S_OK; }
  HRESULT Reserved9() override { return S_OK; }
  HRESULT OnObjectModified(IcfxStorage*, IcfxObject*, uint32_t, const cfxAttributeID*) override { return S_OK; }

  // Held without a reference: a counted one would keep the configuration alive, so its last
  // Release, which this test is about, would never come.
  IcfxConfiguration6* configuration_;
  // Starts at 1 for the test's own reference.
  std::atomic<uint32_t> count_{1};
  // 99 is an answer neither call is expected to give, so the checks fail if the count never
  // reaches 0 and the calls are never made.
  uint32_t addRefDuringEnd = 99;
  uint32_t releaseDuringEnd = 99;
};

TEST(ClientConfiguration, AReleasedConfigurationTakesNoReferenceAndASecondReleaseAnswersOne) {
  Configuration* c = Make();
  Primary(c)->AddRef();
  LateObserver observer(Primary(c));
  // The configuration takes its own reference, bringing the observer to 2. The test's Release then
  // leaves 1, so the drop to 0 can only come from the configuration.
  ASSERT_EQ(Primary(c)->AddObserver(0, cfxID{}, &observer), S_OK);
  observer.Release();  // the manager's reference is the last
  EXPECT_EQ(Primary(c)->Release(), 0u);
  // AddRef answers 0 once the end has begun, so the late caller gets no reference and the object
  // isn't revived. The observer outlives the configuration, so its fields can still be read here.
  EXPECT_EQ(observer.addRefDuringEnd, 0u);
  EXPECT_EQ(observer.releaseDuringEnd, 1u) << "no second destruction";
}

TEST(ClientConfigurationRegistry, OneEntryPerUrlAndEachRemovesOnlyItsOwn) {
  // The registry is shared by the whole process, so the checks compare with the count at the start
  // rather than with 0.
  const size_t before = cfxOpenConfigurationCountForTest();
  Configuration* first = Make();
  Primary(first)->AddRef();
  // The entry itself adds no reference: first stays at 1, which the three Release answers further
  // down depend on.
  ASSERT_EQ(RegisterOpenConfiguration(L"registry-url", first, nullptr), S_OK);

  CcfxClientConfiguration* found = nullptr;
  // A successful find takes a reference for the caller, so first is now at 2. The failed finds
  // below add none, and a miss sets the out pointer to null.
  ASSERT_EQ(FindOpenConfiguration(L"registry-url", &found), S_OK);
  EXPECT_EQ(found, static_cast<CcfxClientConfiguration*>(first)) << "one reference per call";
  EXPECT_EQ(FindOpenConfiguration(L"other-url", &found), E_FAIL);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(FindOpenConfiguration(L"registry-url", nullptr), E_POINTER);

  // Another thread's configuration for the same URL loses the race: it takes
  // the registered one and lets its own go without touching the entry.
  Configuration* second = Make();
  Primary(second)->AddRef();
  CcfxClientConfiguration* registered = nullptr;
  // S_FALSE says the URL was already taken. The third argument receives the registered
  // configuration with a reference of its own, which brings first to 3.
  EXPECT_EQ(RegisterOpenConfiguration(L"registry-url", second, &registered), S_FALSE);
  EXPECT_EQ(registered, static_cast<CcfxClientConfiguration*>(first));
  // Must come before the Release, so that the loser's end leaves alone the entry that first holds
  // under the same URL.
  second->MarkNotShared();
  EXPECT_EQ(Primary(second)->Release(), 0u);
  EXPECT_EQ(UnregisterOpenConfiguration(second), false);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before + 1);

  // Three references now: the last release unregisters.
  EXPECT_EQ(Primary(first)->Release(), 2u);
  // One reference still keeps the entry in place; only the Release that answers 0 takes it out,
  // after which the URL can't be found.
  EXPECT_EQ(Primary(first)->Release(), 1u);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before + 1);
  EXPECT_EQ(Primary(first)->Release(), 0u);
  EXPECT_EQ(cfxOpenConfigurationCountForTest(), before);
  EXPECT_EQ(FindOpenConfiguration(L"registry-url", &found), E_FAIL);
}

}  // namespace
