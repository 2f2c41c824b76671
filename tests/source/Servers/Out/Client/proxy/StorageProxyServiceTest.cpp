// The storage proxy of this process connected to a real cfxd: connect,
// disconnect, reconnect to the same service, to the same service restarted on
// its data, and to one that came back as another service.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorageObserver.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/ServiceStorage.h"

namespace outtest {
namespace {

using clienttest::Same;
bool IsNil(const cfxID& id) { return Same(id, cfxID{}); }

// The service's URL on this machine, as a configuration names it.
std::wstring g_url;

// Every test starts in a directory of its own, with no settings there: this
// process takes the service's client environment again before each one, or its
// local proxy would look for the default change region and events, which only
// a machine's own installation provides.
class StorageProxyService : public testing::Test {
 protected:
  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    g_url = LocalServiceUrl(RunningService::Get());
    ASSERT_FALSE(g_url.empty());
  }
};

CcfxRpcStorageProxy* Open(HRESULT* result, const std::wstring& url = g_url) {
  cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
  IcfxRemoteStorage* storage = nullptr;
  *result = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
  return static_cast<CcfxRpcStorageProxy*>(storage);
}

HRESULT Reconnect(CcfxRpcStorageProxy* proxy) {
  cfxStartupOptions options = cfxShortStartupOptions(g_url.c_str(), 0);
  IcfxHandleWrapper* completion = nullptr;
  const HRESULT result = proxy->Reconnect(&options, &completion);
  if (completion != nullptr) completion->Release();
  return result;
}

void Release(CcfxRpcStorageProxy* proxy) {
  if (proxy != nullptr) static_cast<IcfxRemoteStorage*>(proxy)->Release();
}

TEST_F(StorageProxyService, ReconnectsToTheSameServiceAndRefusesAnother) {
  RunningService& service = RunningService::Get();
  HRESULT result = E_FAIL;
  CcfxRpcStorageProxy* proxy = Open(&result);
  ASSERT_EQ(result, S_OK);
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->IsDisconnected());
  const cfxID identity = proxy->ServerIdentityForTest();
  EXPECT_FALSE(IsNil(identity)) << "the service tells its identity";
  CcfxRpcStorageProxy* again = Open(&result);
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(again, proxy);
  Release(again);

  EXPECT_EQ(proxy->Disconnect(1, 1), S_OK);
  again = Open(&result);
  EXPECT_EQ(result, CFX_S_RECONNECT);
  EXPECT_EQ(again, proxy);
  Release(again);
  EXPECT_EQ(Reconnect(proxy), S_OK);
  EXPECT_FALSE(proxy->IsDisconnected());
  EXPECT_EQ(Reconnect(proxy), S_FALSE);

  // Restarted on its data: the same service.
  ASSERT_TRUE(service.restart(false));
  EXPECT_EQ(proxy->Disconnect(1, 1), S_OK) << "the old context is gone with the old process";
  EXPECT_EQ(Reconnect(proxy), S_OK);
  EXPECT_FALSE(proxy->IsDisconnected());
  EXPECT_TRUE(Same(proxy->ServerIdentityForTest(), identity));

  // Restarted as another service.
  ASSERT_TRUE(service.restart(true));
  EXPECT_EQ(proxy->Disconnect(1, 1), S_OK);
  EXPECT_EQ(Reconnect(proxy), CFX_E_SERVERCHANGED);
  EXPECT_TRUE(proxy->IsDisconnected());
  EXPECT_TRUE(CcfxRpcConnectionManager::IsChangedServerProxyForTest(proxy->ProxyKey()));
  CcfxRpcStorageProxy* next = Open(&result);
  EXPECT_EQ(result, S_OK);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, proxy) << "the name was given up";
  EXPECT_FALSE(next->IsDisconnected());
  EXPECT_FALSE(Same(next->ServerIdentityForTest(), identity));
  Release(next);
  Release(proxy);
}

// The same service named as another machine: probed, bound over TCP, its
// change stream opened; a proxy of its own, the same identity.
TEST_F(StorageProxyService, ARemoteNameHasAProxyOfItsOwn) {
  const ServicePorts& ports = RunningService::Get().ports();
  const std::wstring remote = L"127.0.0.2:" + std::to_wstring(ports.remote) + L"," + std::to_wstring(ports.events) +
                              L"," + std::to_wstring(ports.bootstrap);
  HRESULT result = E_FAIL;
  CcfxRpcStorageProxy* local = Open(&result);
  ASSERT_EQ(result, S_OK);
  CcfxRpcStorageProxy* proxy = Open(&result, remote);
  ASSERT_EQ(result, S_OK);
  ASSERT_NE(proxy, nullptr);
  EXPECT_NE(proxy, local);
  EXPECT_FALSE(proxy->IsDisconnected());
  EXPECT_TRUE(Same(proxy->ServerIdentityForTest(), local->ServerIdentityForTest()));
  EXPECT_EQ(proxy->Disconnect(1, 1), S_OK);
  cfxStartupOptions options = cfxShortStartupOptions(remote.c_str(), 0);
  IcfxHandleWrapper* completion = nullptr;
  EXPECT_EQ(proxy->Reconnect(&options, &completion), S_OK) << "the change stream is opened again";
  if (completion != nullptr) completion->Release();
  EXPECT_FALSE(proxy->IsDisconnected());
  Release(proxy);
  Release(local);
}

// An object read by class a second time comes back as its ID alone (the
// service remembers it sent the body); the proxy kept the body the first
// time, so the object is still read here without a call.
TEST_F(StorageProxyService, ASecondReadByClassComesBackAsTheIdAndTheCacheHoldsTheBody) {
  const char* const kObject = "5e7e0003-1234-4000-8001-020304050607";
  const ClientRun writer = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", kObject, "0x5a17c0de"}, "writer");
  ASSERT_EQ(writer.status, 0) << writer.err;
  const std::string text = kObject;
  const cfxID object = cfxGuidFromString(std::wstring(text.begin(), text.end()).c_str());

  HRESULT result = E_FAIL;
  CcfxRpcStorageProxy* proxy = Open(&result);
  ASSERT_EQ(result, S_OK);
  unsigned char* reply = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(proxy->GetObjectsByClass(0, 1, &object, &kDeviceClass, &reply, &size), S_OK);
  ASSERT_GE(size, 4u + 20u) << "the body the first time";
  EXPECT_EQ(std::memcmp(reply + 8, &object, 16), 0);
  cfxFree(reply);
  unsigned char* cached = nullptr;
  uint32_t cachedSize = 0;
  ASSERT_EQ(proxy->CacheForTest()->GetCachedObjectBuffer(object, &cachedSize, &cached), S_OK);
  EXPECT_EQ(cachedSize, size - 4);
  cfxFree(cached);

  ASSERT_EQ(proxy->GetObjectsByClass(0, 1, &object, &kDeviceClass, &reply, &size), S_OK);
  ASSERT_EQ(size, 20u) << "its table entry and its ID";
  const unsigned char idOnly[4] = {0, 0, 0, 0x80};
  EXPECT_EQ(std::memcmp(reply, idOnly, 4), 0);
  EXPECT_EQ(std::memcmp(reply + 4, &object, 16), 0);
  cfxFree(reply);
  ASSERT_EQ(proxy->GetObject(0, &object, &cached, &cachedSize), S_OK);
  EXPECT_EQ(std::memcmp(cached + 4, &object, 16), 0);
  cfxFree(cached);
}

// Notes the connection news it hears.
class NewsObserver final : public IcfxRemoteStorageObserver {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyChanges(uint32_t, const unsigned char*) override { return S_OK; }
  HRESULT NotifyDisconnected() override { return Note("disconnected"); }
  HRESULT NotifyConnected() override { return Note("connected"); }
  std::vector<std::string> Heard(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(20), [&] { return heard_.size() >= count; });
    return heard_;
  }

 private:
  HRESULT Note(const char* what) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      heard_.emplace_back(what);
    }
    changed_.notify_all();
    return S_OK;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> heard_;
};

// After a cut-off the proxy also connects again by itself, on its collector's
// thread, 0.25 s and 1.25 s after the loss: a restart that outlasts one would
// be told as a reconnection before the loss could be seen. Only the test's own
// thread binds to the service, so the application's reconnection is the one told.
std::thread::id g_testThread;
HRESULT TestThreadBindsOnly(const wchar_t* url, RPC_BINDING_HANDLE* binding, BOOL* local, uint32_t rtTarget,
                            BOOL offline, const wchar_t* offlineName, uint32_t* serverVersion) {
  if (std::this_thread::get_id() != g_testThread) return CFX_E_SERVERBUSY;
  return cfxRealProxyCalls().bind(url, binding, local, rtTarget, offline, offlineName, serverVersion);
}

// The change stream of a remote name ends with the service: the proxy
// disconnects by itself and its observer hears it; a reconnection is told too.
TEST_F(StorageProxyService, ALostChangeStreamDisconnectsTheProxy) {
  g_testThread = std::this_thread::get_id();
  static const CcfxRpcProxyCalls calls = [] {
    CcfxRpcProxyCalls c = cfxRealProxyCalls();
    c.bind = TestThreadBindsOnly;
    return c;
  }();
  cfxSetProxyCallsForTest(&calls);
  struct RealCalls {
    ~RealCalls() { cfxSetProxyCallsForTest(nullptr); }
  } realCalls;
  RunningService& service = RunningService::Get();
  const ServicePorts& ports = service.ports();
  const std::wstring remote = L"127.0.0.2:" + std::to_wstring(ports.remote) + L"," + std::to_wstring(ports.events) +
                              L"," + std::to_wstring(ports.bootstrap);
  HRESULT result = E_FAIL;
  CcfxRpcStorageProxy* proxy = Open(&result, remote);
  ASSERT_EQ(result, S_OK);
  NewsObserver observer;
  IcfxRemoteStorageMonitor* monitor = nullptr;
  ASSERT_EQ(proxy->QueueAddObserver(0, &observer, &monitor), S_OK);
  uint32_t cookie = 0xDEAD;
  EXPECT_EQ(monitor->Wait(&cookie), S_OK);
  monitor->Release();

  ASSERT_TRUE(service.restart(false));
  EXPECT_EQ(observer.Heard(1), std::vector<std::string>{"disconnected"});
  EXPECT_TRUE(proxy->IsDisconnected());
  cfxStartupOptions options = cfxShortStartupOptions(remote.c_str(), 0);
  IcfxHandleWrapper* completion = nullptr;
  EXPECT_EQ(proxy->Reconnect(&options, &completion), S_OK);
  ASSERT_NE(completion, nullptr);
  void* handle = nullptr;
  completion->GetHandle(&handle);
  EXPECT_TRUE(static_cast<CfxLocalEventCell*>(handle)->event->wait(20000));
  completion->Release();
  EXPECT_EQ(observer.Heard(2), (std::vector<std::string>{"disconnected", "connected"}));

  ASSERT_EQ(proxy->QueueRemoveObserver(0, cookie, &monitor), S_OK);
  EXPECT_EQ(monitor->Wait(nullptr), S_OK);
  monitor->Release();
  Release(proxy);
}

}  // namespace
}  // namespace outtest
