// A client configuration's dictionaries and object cache over a real cfxd:
// what it keeps at open for a name on another host and for a private one on
// this machine, the dictionary slots, and the cache sizes it takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Utilities/cfxSettings.h"
#include "zk/qal/osdep/Event.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

using Configuration = CZKComObject<CcfxClientConfiguration>;

using clienttest::Same;

std::wstring LocalUrl() {
  for (const auto& [name, value] : RunningService::Get().clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  wchar_t* text = nullptr;
  EXPECT_EQ(cfxGetLocalConfigurationURL(&text), S_OK);
  const std::wstring url = text == nullptr ? L"" : text;
  cfxFree(text);
  // A connection an earlier test's restart left lost, unknown to its proxy
  // until its next call, is made again first.
  cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), 0);
  IcfxRemoteStorage* storage = nullptr;
  const HRESULT opened = cfxCreateRpcRemoteStorage(&options, &storage, nullptr);
  EXPECT_TRUE(SUCCEEDED(opened)) << std::hex << opened;
  cfxDictionaryDependency* probe = nullptr;
  uint32_t count = 0;
  if (storage != nullptr &&
      (opened == CFX_S_RECONNECT || storage->GetDictionaries(0, &probe, &count) == CFX_E_NOSERVER ||
       storage->IsDisconnected())) {
    IcfxHandleWrapper* completion = nullptr;
    EXPECT_EQ(storage->Reconnect(&options, &completion), S_OK);
    // Until the pump has told the observers, a new one could still hear of it.
    void* handle = nullptr;
    if (completion != nullptr && SUCCEEDED(completion->GetHandle(&handle)) && handle != nullptr) {
      EXPECT_TRUE(static_cast<CfxLocalEventCell*>(handle)->event->wait(30000));
    }
    if (completion != nullptr) completion->Release();
  }
  cfxFree(probe);
  if (storage != nullptr) storage->Release();
  return url;
}

// The name a client on another host would give: the service's remote ports.
std::wstring OtherHostUrl() {
  const ServicePorts& ports = RunningService::Get().ports();
  return L"127.0.0.2:" + std::to_wstring(ports.remote) + L"," + std::to_wstring(ports.events) + L"," +
         std::to_wstring(ports.bootstrap);
}

// A configuration opened as the client library opens one (null when it failed).
Configuration* Open(const std::wstring& url, bool isPrivate, HRESULT* result, const uint32_t* cacheSizes = nullptr) {
  cfxStartupOptions options = cfxShortStartupOptions(url.c_str(), isPrivate ? CFX_MODE_PRIVATE : 0);
  if (cacheSizes != nullptr) {
    options.flags |= CFX_STARTUP_CACHESIZES;
    options.cacheSizes[0] = cacheSizes[0];
    options.cacheSizes[1] = cacheSizes[1];
  }
  Configuration* made = nullptr;
  EXPECT_EQ(Configuration::CreateInstance(&made), S_OK);
  static_cast<IcfxConfiguration6*>(made)->AddRef();
  if (isPrivate) made->MarkNotShared();
  *result = made->Initialize(&options);
  if (FAILED(*result)) {
    static_cast<IcfxConfiguration6*>(made)->Release();
    return nullptr;
  }
  return made;
}

void Release(Configuration* c) {
  if (c != nullptr) {
    EXPECT_EQ(static_cast<IcfxConfiguration6*>(c)->Release(), 0u);
  }
}

TEST(ClientConfigurationDictionaries, AnotherHostsNameSnapshotsAtOpenAndTheSlotsAnswerFromIt) {
  CFX_REQUIRE_RUNNING_SERVICE();
  LocalUrl();
  HRESULT result = E_FAIL;
  Configuration* c = Open(OtherHostUrl(), false, &result);
  ASSERT_EQ(result, S_OK);
  EXPECT_EQ(c->DictionarySnapshotCountForTest(), 1u) << "a name of another host takes a snapshot at open";

  auto* dependencies = static_cast<IcfxDictionaryDependencies*>(c);
  auto* mapping = static_cast<IcfxDictionaryMapping*>(c);
  IcfxEnumDictionaryDependency* records = nullptr;
  ASSERT_EQ(dependencies->EnumDependencies(&records), S_OK);
  cfxDictionaryDependency core{};
  uint32_t fetched = 0;
  ASSERT_EQ(records->Next(1, &core, &fetched), S_OK);
  records->Release();
  EXPECT_EQ(dependencies->EnumDependencies(nullptr), E_POINTER);
  EXPECT_EQ(dependencies->DependencyQuery(1), E_FAIL);
  EXPECT_EQ(dependencies->Operation5(core.dictionary), E_FAIL);

  IcfxEnumID* classes = nullptr;
  ASSERT_EQ(mapping->GetClasses(core.dictionary, &classes), S_OK);
  cfxID first{};
  ASSERT_EQ(classes->Next(1, &first, &fetched), S_OK);
  classes->Release();
  cfxID dictionary{};
  ASSERT_EQ(mapping->GetDictionary(first, &dictionary), S_OK);
  EXPECT_TRUE(Same(dictionary, core.dictionary));
  cfxID unlisted{};
  unlisted.Data1 = 0x0badc1a5;
  EXPECT_EQ(mapping->GetDictionary(unlisted, &dictionary), E_FAIL);
  classes = nullptr;
  EXPECT_EQ(mapping->GetClasses(unlisted, &classes), E_FAIL);
  EXPECT_EQ(classes, nullptr);

  uint32_t value = 0;
  EXPECT_EQ(c->GetDictionaryDependencyValue(core.dictionary, &value), S_OK);
  EXPECT_EQ(value, core.secondVersion);
  EXPECT_EQ(c->GetDictionaryDependencyValue(cfxID{}, &value), E_INVALIDARG);

  // While disconnected the slots answer so, without a call.
  c->MarkDisconnected();
  EXPECT_EQ(dependencies->EnumDependencies(&records), CFX_E_DISCONNECTED);
  EXPECT_EQ(mapping->GetClasses(core.dictionary, &classes), CFX_E_DISCONNECTED);
  EXPECT_EQ(mapping->GetDictionary(first, &dictionary), CFX_E_DISCONNECTED);
  Release(c);
}

// A private one on this machine keeps the records alone, which its
// reconnection compares against. The options' cache sizes count only for a
// private one.
TEST(ClientConfigurationDictionaries, ThisMachinesNamesAndTheCacheSizes) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const std::wstring url = LocalUrl();
  uint32_t settingsLimit = 0;
  ASSERT_EQ(cfxGetClientCacheSettings(&settingsLimit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      0, nullptr),
            S_OK);
  const uint32_t sizes[2] = {5, 50};
  HRESULT result = E_FAIL;
  Configuration* shared = Open(url, false, &result, sizes);
  ASSERT_EQ(result, S_OK);
  Configuration* own = Open(url, true, &result, sizes);
  ASSERT_EQ(result, S_OK);
  // (The shared one may hear of an earlier reconnection of the connection once
  // it listens, and then keeps a snapshot too.)
  EXPECT_EQ(own->DictionarySnapshotCountForTest(), 1u);
  ASSERT_NE(shared->ClientCacheForTest(), nullptr);
  ASSERT_NE(own->ClientCacheForTest(), nullptr);
  EXPECT_EQ(shared->ClientCacheForTest()->objectLimit(), settingsLimit);
  EXPECT_EQ(own->ClientCacheForTest()->objectLimit(), 5u);
  EXPECT_DOUBLE_EQ(own->ClientCacheForTest()->flushFraction(), 0.5);

  uint32_t value = 0;
  IcfxEnumDictionaryDependency* records = nullptr;
  ASSERT_EQ(static_cast<IcfxDictionaryDependencies*>(shared)->EnumDependencies(&records), S_OK);
  cfxDictionaryDependency core{};
  uint32_t fetched = 0;
  ASSERT_EQ(records->Next(1, &core, &fetched), S_OK);
  EXPECT_GE(shared->DictionarySnapshotCountForTest(), 1u) << "taken on first need";
  // The enumerator holds the configuration: it is let go last.
  static_cast<IcfxConfiguration6*>(shared)->AddRef();
  EXPECT_EQ(static_cast<IcfxConfiguration6*>(shared)->Release(), 2u);
  EXPECT_EQ(own->GetDictionaryDependencyValue(core.dictionary, &value), S_OK);
  EXPECT_EQ(value, core.secondVersion);
  EXPECT_EQ(static_cast<IcfxConfiguration6*>(shared)->Release(), 1u);
  records->Release();
  Release(own);
}

}  // namespace
}  // namespace outtest
